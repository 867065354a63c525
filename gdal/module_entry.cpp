// The entry point of dorvex-gdal.so, and the module's side of CoreLink:
// its copy of the stream code reports, dies and allocates through the
// program's run context, so that a message or a raised exit status here is
// the run's. The link is the module's one piece of process-wide state.
// Built into the module alone; a binary that links the module's objects
// has the core itself.
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "formats/gdal_backend.h"
#include "io/grow.h"
#include "io/gzip_input.h"
#include "io/messages.h"
#include "io/run_context.h"

namespace {
const ModuleTable* g_run = nullptr;  // set by the entry point, before any use
}  // namespace

void message(const char* format, ...) {
  va_list args;
  va_start(args, format);
  g_run->vmessage(format, args);
  va_end(args);
}

void fatal(int status, const char* format, ...) {
  va_list args;
  va_start(args, format);
  g_run->vmessage(format, args);
  va_end(args);
  g_run->end_fatally(status);
  std::abort();  // end_fatally does not return
}

void raise_exit_status(int status) { g_run->raise_exit_status(status); }

int exit_status() { return g_run->exit_status(); }

void close_input_stream(std::FILE* stream) { g_run->close_input_stream(stream); }

void* core_allocate(std::size_t bytes) { return g_run->allocate(bytes); }

extern "C" __attribute__((visibility("default"))) const gdal::Backend* dorvex_gdal_backend(
    const gdal::CoreLink* core) {
  if (!core || !core->program || !core->module) return nullptr;
  // Built from other headers than the program: say what this side was
  // built with and serve nothing, before any other member is read.
  constexpr gdal::AbiContract mine = gdal::abi_contract();
  *core->module = mine;
  if (std::memcmp(core->program, &mine, sizeof mine) != 0) return nullptr;
  g_run = core->run;
  return gdal::module_backend();
}
