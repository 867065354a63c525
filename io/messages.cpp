#include "io/messages.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {
FatalHook g_fatal_hook = nullptr;
std::atomic<int> g_exit_status{kExitOk};
thread_local std::string* t_capture = nullptr;
thread_local int t_captured_status = kExitOk;
}  // namespace

int take_captured_status() {
  const int status = t_captured_status;
  t_captured_status = kExitOk;
  return status;
}

std::string* capture_messages(std::string* into) {
  std::string* previous = t_capture;
  t_capture = into;
  return previous;
}

void vmessage(const char* format, va_list args) {
  if (!t_capture) {
    std::vfprintf(stderr, format, args);
    return;
  }
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, again);
  va_end(again);
  if (n <= 0) return;
  const std::size_t at = t_capture->size();
  t_capture->resize(at + static_cast<std::size_t>(n) + 1);
  std::vsnprintf(&(*t_capture)[at], static_cast<std::size_t>(n) + 1, format, args);
  t_capture->resize(at + static_cast<std::size_t>(n));
}

void message(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vmessage(format, args);
  va_end(args);
}

void end_fatally(int status) {
  if (t_capture) {  // what was held back, the reason last
    std::fputs(t_capture->c_str(), stderr);
    t_capture = nullptr;
  }
  std::fflush(stderr);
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
  if (t_capture && status > t_captured_status) t_captured_status = status;
  int now = g_exit_status.load();
  while (status > now && !g_exit_status.compare_exchange_weak(now, status)) {
  }
}

int exit_status() { return g_exit_status; }

void reset_exit_status() { g_exit_status = kExitOk; }
