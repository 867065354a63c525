#pragma once
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>

#include "io/read_some.h"

// The lines of a text stream cut as fgets with a 512-byte buffer cuts
// them (at most 511 characters, the newline included; the rest of a
// longer line is the next line), read in large blocks so that a line
// costs a memchr instead of a library call.
class TextLines {
 public:
  static constexpr std::size_t kLineSize = 512;

  void open(std::FILE* stream) {
    if (!block_) block_.reset(new char[kBlockSize + 1]);
    stream_ = stream;
    begin_ = end_ = line_end_ = 0;
    at_eof_ = false;
    held_ = '\0';
  }

  // The next line, terminated in place and writable up to its end; null
  // at the end of the stream. Valid until the next call.
  char* next() {
    if (!stream_) return nullptr;
    block_[line_end_] = held_;
    begin_ = line_end_;
    if (end_ - begin_ < kLineSize - 1 && !at_eof_ && !has_newline()) refill();
    if (begin_ == end_) {
      line_end_ = begin_;
      held_ = block_[begin_];
      return nullptr;
    }
    const std::size_t avail = end_ - begin_;
    const std::size_t limit = avail < kLineSize - 1 ? avail : kLineSize - 1;
    char* line = block_.get() + begin_;
    const void* nl = std::memchr(line, '\n', limit);
    line_end_ = begin_ + (nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - line) + 1
                             : limit);
    held_ = block_[line_end_];
    block_[line_end_] = '\0';
    return line;
  }

  void close() {
    stream_ = nullptr;
    begin_ = end_ = line_end_ = 0;
  }

 private:
  static constexpr std::size_t kBlockSize = std::size_t{1} << 16;

  bool has_newline() const { return std::memchr(block_.get() + begin_, '\n', end_ - begin_); }

  // Moves the unread rest to the front and reads behind it until a whole
  // line is there (or a line's worth, or the end): a pipe's lines are
  // handed on as they come, a file's in blocks.
  void refill() {
    const std::size_t rest = end_ - begin_;
    std::memmove(block_.get(), block_.get() + begin_, rest);
    begin_ = 0;
    end_ = rest;
    while (end_ < kBlockSize && !at_eof_ && end_ < kLineSize - 1 && !has_newline()) {
      const std::size_t got = read_some(stream_, block_.get() + end_, kBlockSize - end_);
      end_ += got;
      if (got == 0) at_eof_ = true;
    }
    line_end_ = 0;
    held_ = block_[0];
  }

  std::unique_ptr<char[]> block_;  // one spare byte for the terminator
  std::FILE* stream_ = nullptr;
  std::size_t begin_ = 0, end_ = 0;  // unread text
  std::size_t line_end_ = 0;         // where the current line's terminator stands
  char held_ = '\0';                 // the character the terminator covers
  bool at_eof_ = false;
};
