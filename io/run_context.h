#pragma once
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string>

#include "io/grow.h"
#include "io/gzip_input.h"
#include "io/messages.h"

class BlockOutput;

// What of the run context the GDAL module receives at load: plain function
// pointers over the program's state, so that the module's messages, exit
// status, memory and gzip streams are the run's. Nothing but these crosses
// from the context; its layout is part of the module's contract.
struct ModuleTable {
  void (*vmessage)(const char* format, va_list args);
  void (*end_fatally)(int status);  // does not return
  void (*raise_exit_status)(int status);
  int (*exit_status)();                  // so far: a damaged input keeps what existed
  void* (*allocate)(std::size_t bytes);  // the context's allocator, read at each call
  void (*close_input_stream)(std::FILE* stream);
};

// The process-wide state of a run, in one place: one instance per
// process, reached through run_context(), set before any code runs (every
// member starts as a constant) and never destroyed. Each part is used only
// through the functions of its own header (messages.h, grow.h,
// gzip_input.h, temporaries.h, block_output.h); the tests swap the
// allocator here, and the module's loader hands the module
// `module_table`. The signal handler of temporaries.cpp reads
// `temporaries` only, which is why that is a fixed table of plain data.
struct RunContext {
  using Allocator = void* (*)(std::size_t bytes);

  // A gzip child of open_gzip_file, until close_input_stream reaps it.
  struct GzipChild {
    GzipChild* next;
    std::FILE* stream;
    pid_t pid;
    std::basic_string<char, std::char_traits<char>, GrowAllocator<char>> name;
  };

  // Temporaries not yet kept: the signal handler only reads these paths
  // and calls unlink.
  static constexpr int kMaxTemporaries = 16;
  struct TempSlot {
    volatile sig_atomic_t used;
    bool is_dir;  // a private directory a writer fills by name
    char path[PATH_MAX];
  };
  struct Temporaries {
    TempSlot slots[kMaxTemporaries];
    volatile pid_t owner;    // the process that made them; a forked child leaves them alone
    bool cleanup_installed;  // the handlers and the exit hook, once
  };

  // Messages: the largest status raised, and the last step of `fatal`
  // (null: std::exit). What a thread captures stays with the thread
  // (messages.cpp).
  std::atomic<int> exit_status{kExitOk};
  FatalHook fatal_hook = nullptr;

  // The one source of memory of everything that grows; tests swap it for
  // one that refuses. What it hands out is released with ::operator delete.
  Allocator allocator = default_allocator;

  GzipChild* gzip_children = nullptr;   // newest first
  bool gzip_reaper_registered = false;  // the exit hook that reaps them, once

  Temporaries temporaries{};

  // Writers' buffers not yet closed, spilled at exit (block_output.h).
  BlockOutput* open_block_outputs = nullptr;
  bool block_spill_registered = false;

  static void* default_allocator(std::size_t bytes);
  static void* allocate(std::size_t bytes);  // through `allocator`, read at each call

  // What the GDAL module receives at load (in gdal::CoreLink).
  const ModuleTable module_table{vmessage,      end_fatally, raise_exit_status,
                                 ::exit_status, allocate,    close_input_stream};
};

// The one run context of the process. Async-signal-safe.
RunContext& run_context();
