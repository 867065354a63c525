/*
 * Prints diagnostics on stderr and keeps the run's exit status. fatal() ends the process with its
 * own status, while raise_exit_status() only records one for exit_status() to return.
 */
#include "io/messages.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {
FatalHook g_fatal_hook = nullptr;
int g_exit_status = kExitOk;
}  // namespace

void vmessage(const char* format, va_list args) { std::vfprintf(stderr, format, args); }

void message(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vmessage(format, args);
  va_end(args);
}

void end_fatally(int status) {
  std::fflush(stderr);
  // A hook may leave by throwing; if it returns, std::exit still keeps the noreturn promise.
  if (g_fatal_hook) g_fatal_hook(status);
  std::exit(status);
}

void fatal(int status, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vmessage(format, args);
  va_end(args);
  end_fatally(status);
}

void set_fatal_hook(FatalHook hook) { g_fatal_hook = hook; }

void raise_exit_status(int status) {
  if (status > g_exit_status) g_exit_status = status;
}

int exit_status() { return g_exit_status; }

void reset_exit_status() { g_exit_status = kExitOk; }
