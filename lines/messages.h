#pragma once

// Exit statuses of the program.
enum : int {
  kExitOk = 0,     // the run completed
  kExitUsage = 1,  // usage error, input or output that cannot be opened
  kExitData = 2    // damaged input or a fatal data error stopped the run
};

// Prints on stderr; the format holds the whole line, prefix and newline.
void message(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Prints, then ends the process with `status` through the fatal hook.
// Nothing is closed, so no writer patches its header.
[[noreturn]] void fatal(int status, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The last step of `fatal`. The default calls std::exit; a fuzz harness
// installs one that throws back into the harness. It must not return.
using FatalHook = void (*)(int status);
void set_fatal_hook(FatalHook hook);

// Non-fatal damage seen during the run: the status the run ends with is
// the largest one raised.
void raise_exit_status(int status);
int exit_status();
void reset_exit_status();
