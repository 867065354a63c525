#pragma once
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "io/block_input.h"

// The lines of a text stream cut as fgets with a 512-byte buffer cuts
// them (at most 511 characters, the newline included; the rest of a
// longer line is the next line), read in large blocks so that a line
// costs a memchr instead of a library call.
class TextLines {
 public:
  static constexpr std::size_t kLineSize = 512;

  void open(std::FILE* stream) {
    input_.open(stream);
    open_ = stream != nullptr;
    handed_ = 0;
    held_ = '\0';
  }

  // The next line, terminated in place and writable up to its end; null
  // at the end of the stream. Valid until the next call.
  char* next() {
    if (!open_) return nullptr;
    // The last line's terminator gives its place back.
    input_.consume(handed_);
    handed_ = 0;
    *input_.data() = static_cast<unsigned char>(held_);
    if (input_.available() < kLineSize - 1 && !input_.ended() && !has_newline()) refill();
    const std::size_t avail = input_.available();
    if (avail == 0) {
      held_ = static_cast<char>(*input_.data());
      return nullptr;
    }
    const std::size_t limit = avail < kLineSize - 1 ? avail : kLineSize - 1;
    char* line = reinterpret_cast<char*>(input_.data());
    const void* nl = std::memchr(line, '\n', limit);
    handed_ = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - line) + 1 : limit;
    held_ = line[handed_];
    line[handed_] = '\0';
    return line;
  }

  // The length of the line handed out last, its newline included: more
  // than its strlen when it holds a NUL.
  std::size_t length() const { return handed_; }

  void close() {
    input_.close();
    open_ = false;
    handed_ = 0;
  }

 private:
  bool has_newline() { return std::memchr(input_.data(), '\n', input_.available()); }

  // Reads behind the unread rest until a whole line is there (or a line's
  // worth, or the end): a pipe's lines are handed on as they come, a
  // file's in blocks.
  void refill() {
    input_.compact();
    while (input_.available() < kLineSize - 1 && !has_newline() && input_.read_more() > 0) {
    }
  }

  BlockInput input_;
  bool open_ = false;
  std::size_t handed_ = 0;  // length of the line handed out last
  char held_ = '\0';        // the character its terminator covers
};
