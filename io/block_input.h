#pragma once
#include <cstddef>
#include <cstdio>
#include <memory>

// A reader's own input buffer: the stream is read a block at a time and
// its bytes are decoded where they lie, instead of one library call per
// element. On a regular file (or a stream without a descriptor) a read
// asks stdio for the whole block; on a pipe, terminal or socket it takes
// what the descriptor has now, so a filter passes on each piece of its
// input as it arrives and never waits for more than it needs. That is why
// the stream must reach open() unread: bytes stdio holds already would
// be passed over on a pipe.
class BlockInput {
 public:
  static constexpr std::size_t kBlock = std::size_t{1} << 16;

  BlockInput() = default;
  BlockInput(const BlockInput&) = delete;
  BlockInput& operator=(const BlockInput&) = delete;

  // Reads `stream` from here on through a block of `block` bytes (kept
  // from an earlier open when it is large enough).
  void open(std::FILE* stream, std::size_t block = kBlock);
  // Forgets the stream and what was read ahead; the caller closes it.
  void close();

  // The unread bytes: available() of them from data() on, with one
  // writable spare byte behind them (room for a terminator).
  unsigned char* data() { return buffer_.get() + pos_; }
  std::size_t available() const { return end_ - pos_; }
  void consume(std::size_t n) { pos_ += n; }

  // At least n bytes (n <= block size) ahead unless the stream ends
  // first; returns how many are ahead.
  std::size_t fill(std::size_t n);
  // Up to n bytes copied to `out`; fewer only at the end of the stream.
  std::size_t take(void* out, std::size_t n);
  // Moves the unread bytes to the front of the block.
  void compact();
  // One read behind the unread bytes (the block compacted first when
  // its end is reached); how many bytes came, 0 at the end of the stream,
  // on a read error or with the block full.
  std::size_t read_more();
  // Forgets what was read ahead, after the stream was repositioned.
  void discard();

  // The end of the stream was seen (or a read failed).
  bool ended() const { return ended_; }
  // A read failed.
  bool failed() const { return failed_; }

 private:
  std::unique_ptr<unsigned char[]> buffer_;  // capacity_ + 1 bytes
  std::size_t capacity_ = 0;
  std::FILE* stream_ = nullptr;
  int fd_ = -1;  // read directly when not a regular file; -1: through stdio
  std::size_t pos_ = 0, end_ = 0;
  bool ended_ = true, failed_ = false;
};
