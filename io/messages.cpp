#include "io/messages.h"

#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "io/run_context.h"

namespace {
// Each thread's own, so outside the run context.
thread_local std::string* t_capture = nullptr;
thread_local int t_captured_status = kExitOk;

bool is_key_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
}

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Whether the key of a key=value pair names a secret.
bool secret_key(const char* key, std::size_t n) {
  char lower[64];
  if (n == 0 || n >= sizeof lower) return false;
  for (std::size_t i = 0; i < n; ++i)
    lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(key[i])));
  lower[n] = '\0';
  for (const char* word : {"pass", "pwd", "secret", "token", "credential"})
    if (std::strstr(lower, word)) return true;
  return n >= 3 && std::strcmp(lower + n - 3, "key") == 0;
}

// Where the value that starts at `i` ends: after its closing quote when
// quoted, else at a blank or an unescaped quote (which closes the
// message's own quoting of the name).
std::size_t value_end(const char* text, std::size_t n, std::size_t i) {
  if (i < n && (text[i] == '\'' || text[i] == '"')) {
    const char quote = text[i++];
    while (i < n && text[i] != quote) i += text[i] == '\\' ? 2 : 1;
    return i < n ? i + 1 : n;
  }
  while (i < n && !is_space(text[i]) && text[i] != '\'' && text[i] != '"')
    i += text[i] == '\\' ? 2 : 1;
  return i < n ? i : n;
}

// Calls put for the pieces of `text` with every secret replaced by "***".
// Allocates nothing, so that out of memory can still be said.
template <class Put>
void put_redacted(const char* text, std::size_t n, Put put) {
  std::size_t from = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (text[i] == '=') {
      std::size_t key = i;
      while (key > 0 && is_key_char(text[key - 1])) --key;
      if (!secret_key(text + key, i - key)) continue;
      const std::size_t end = value_end(text, n, i + 1);
      if (end == i + 1) continue;
      put(text + from, i + 1 - from);
      put("***", 3);
      from = end;
      i = end - 1;
    } else if (text[i] == ':' && i + 2 < n && text[i + 1] == '/' && text[i + 2] == '/') {
      // scheme://user:password@host
      std::size_t at = i + 3, colon = 0;
      while (at < n && !is_space(text[at]) && !std::memchr("/@'\"?#", text[at], 6)) {
        if (text[at] == ':' && colon == 0) colon = at;
        ++at;
      }
      if (at >= n || text[at] != '@' || colon == 0) continue;
      put(text + from, colon + 1 - from);
      put("***", 3);
      from = at;
      i = at;
    }
  }
  put(text + from, n - from);
}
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

std::string redact_secrets(const std::string& text) {
  std::string out;
  put_redacted(text.data(), text.size(),
               [&](const char* piece, std::size_t n) { out.append(piece, n); });
  return out;
}

// Formats on the stack (the heap only for a long message, which out of
// memory cuts short), then writes the redacted text.
void vmessage(const char* format, va_list args) {
  char small[4096];
  va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (length < 0) return;
  std::size_t n = static_cast<std::size_t>(length);
  char* text = small;
  char* big = nullptr;
  if (n >= sizeof small) {
    big = static_cast<char*>(std::malloc(n + 1));
    if (big) {
      std::vsnprintf(big, n + 1, format, args);
      text = big;
    } else {
      n = sizeof small - 1;
    }
  }
  if (t_capture)
    put_redacted(text, n, [](const char* piece, std::size_t k) { t_capture->append(piece, k); });
  else
    put_redacted(text, n,
                 [](const char* piece, std::size_t k) { std::fwrite(piece, 1, k, stderr); });
  std::free(big);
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
  if (const FatalHook hook = run_context().fatal_hook) hook(status);
  std::exit(status);
}

void fatal(int status, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vmessage(format, args);
  va_end(args);
  end_fatally(status);
}

void set_fatal_hook(FatalHook hook) { run_context().fatal_hook = hook; }

void raise_exit_status(int status) {
  if (t_capture && status > t_captured_status) t_captured_status = status;
  std::atomic<int>& raised = run_context().exit_status;
  int now = raised.load();
  while (status > now && !raised.compare_exchange_weak(now, status)) {
  }
}

int exit_status() { return run_context().exit_status; }

void reset_exit_status() { run_context().exit_status = kExitOk; }
