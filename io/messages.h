#pragma once
#include <cstdarg>
#include <string>

// Exit statuses of the program.
enum : int {
  kExitOk = 0,     // the run completed
  kExitUsage = 1,  // usage error, input or output that cannot be opened
  kExitData = 2    // damaged input or a fatal data error stopped the run
};

// Prints on stderr; the format holds the whole line, prefix and newline.
// Secrets in the text (see redact_secrets) are shown as "***".
void message(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Prints, then ends the process with `status` through the fatal hook.
// Nothing is closed, so no writer patches its header.
[[noreturn]] void fatal(int status, const char* format, ...) __attribute__((format(printf, 2, 3)));

// While a capture is set on a thread, what that thread's messages would
// print is appended to it instead (workers and checks that report in
// input order); null: stderr again. Returns the capture it replaces.
std::string* capture_messages(std::string* into);
// The largest status this thread raised while capturing since the last
// call (kExitOk: none); set back to kExitOk.
int take_captured_status();

// The two halves of `fatal`, which the GDAL module calls through its
// table: message with the arguments as a va_list, and the end after it.
void vmessage(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
[[noreturn]] void end_fatally(int status);

// `text` as every message shows it: the value of a key=value pair whose
// key names a secret (password, pwd, secret, token, any key ending in
// "key"; quoted or not) and the password of a URL's user:password@ are
// "***", so that a connection string is never printed with its password.
std::string redact_secrets(const std::string& text);

// The last step of `fatal`. The default calls std::exit; a fuzz harness
// installs one that throws back into the harness. It must not return.
using FatalHook = void (*)(int status);
void set_fatal_hook(FatalHook hook);

// Non-fatal damage seen during the run: the status the run ends with is
// the largest one raised.
void raise_exit_status(int status);
int exit_status();
void reset_exit_status();

// A message that could repeat once per record or per line: the first
// kShown occurrences are printed by the caller, the rest are counted and
// summed up by the caller at the end, so that a damaged file of a million
// records says so in a few lines.
class RepeatedMessage {
 public:
  static constexpr int kShown = 5;

  // Counts one occurrence; true when it is to be printed.
  bool count() { return ++seen_ <= kShown; }
  int seen() const { return seen_; }
  // Occurrences not printed, for the summing-up line.
  int hidden() const { return seen_ > kShown ? seen_ - kShown : 0; }
  void reset() { seen_ = 0; }

 private:
  int seen_ = 0;
};
