#pragma once
// Shared by the libFuzzer targets: fatal errors come back as exceptions
// instead of ending the process, inputs arrive as streams.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lines/messages.h"
#include "lines/tqreader.h"

struct FuzzExit {
  int status;
};

[[noreturn]] inline void throw_fuzz_exit(int status) { throw FuzzExit{status}; }

// Messages are the normal output for broken inputs; run with
// -close_fd_mask=2 to silence them (sanitizer reports still reach the log).
inline void install_fuzz_hooks() { set_fatal_hook(throw_fuzz_exit); }

// A stream over a copy of the input.
inline std::FILE* input_stream(const uint8_t* data, size_t size) {
  std::FILE* f = std::tmpfile();
  if (!f) std::abort();
  if (size) std::fwrite(data, 1, size, f);
  std::rewind(f);
  return f;
}

// A per-process scratch path; the shapefile writer needs a name.
inline std::string scratch_path(const char* suffix) {
  const char* base = std::getenv("TMPDIR");
  return std::string(base && *base ? base : "/tmp") + "/dorvex_fuzz_" +
         std::to_string(::getpid()) + suffix;
}

// Drains a reader the way the cleaning loop does; `explicit_events` uses
// next_event_explicit. A reader must reach TQ_END in bounded time: the
// limit only guards the harness, libFuzzer's timeout reports hangs.
inline void drain(TQreader* reader, bool explicit_events) {
  for (;;) {
    const int32_t e = explicit_events ? reader->next_event_explicit() : reader->next_event();
    if (e == TQ_END) break;
  }
}

// Runs `body` and swallows a fatal stop (its message was already printed).
template <class F>
void guarded(F body) {
  try {
    body();
  } catch (const FuzzExit&) {
  }
  reset_exit_status();
}
