#pragma once
// Shared by the libFuzzer targets: fatal errors come back as exceptions
// instead of ending the process, inputs arrive as streams.
#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "io/messages.h"
#include "stream/tqreader.h"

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

// Removes every file in `dir` (targets leave no folders there).
inline void remove_files_in(const std::string& dir) {
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") ::unlink((dir + "/" + n).c_str());
    }
    ::closedir(d);
  }
}

// This process's folder for the files a target must name (readers that
// open by name, writers that need a name, side files), removed at exit.
inline const std::string& scratch_dir() {
  static const std::string dir = [] {
    const char* base = std::getenv("TMPDIR");
    std::string name = std::string(base && *base ? base : "/tmp") + "/dorvex_fuzz_XXXXXX";
    if (!::mkdtemp(&name[0])) std::abort();
    return name;
  }();
  static const bool removed_at_exit = (std::atexit([] {
                                         remove_files_in(scratch_dir());
                                         ::rmdir(scratch_dir().c_str());
                                       }),
                                       true);
  (void)removed_at_exit;
  return dir;
}

// A path in the scratch folder; the shapefile writer needs a name.
inline std::string scratch_path(const std::string& name) { return scratch_dir() + "/" + name; }

// Writes `size` bytes to `path`; false when it cannot.
inline bool write_scratch(const std::string& path, const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

// Empties the scratch folder after an input: what one run wrote must not
// reach the next, nor stay behind.
inline void clear_scratch() { remove_files_in(scratch_dir()); }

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
