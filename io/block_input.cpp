/*
 * Keeps one block of input in which pos_ to end_ marks the bytes read but not yet consumed. fill()
 * and take() both draw on read_more(), which appends behind end_ either straight from the
 * descriptor or through stdio, as open() decided. The end of the stream or an error sets ended_,
 * after which read_more() returns 0 until open() or discard() on a live stream clears it.
 */
#include "io/block_input.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

void BlockInput::open(std::FILE* stream, std::size_t block) {
  if (block == 0) block = 1;
  if (capacity_ < block) {
    buffer_.reset(new unsigned char[block + 1]);
    capacity_ = block;
  }
  stream_ = stream;
  pos_ = end_ = 0;
  ended_ = stream == nullptr;
  failed_ = false;
  // A regular file has all its bytes at hand: stdio may as well fill the
  // block. Anything else is read as it comes.
  fd_ = -1;
  const int fd = stream ? ::fileno(stream) : -1;
  struct stat st;
  if (fd >= 0 && ::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) fd_ = fd;
}

void BlockInput::close() {
  stream_ = nullptr;
  fd_ = -1;
  pos_ = end_ = 0;
  ended_ = true;
}

void BlockInput::compact() {
  if (pos_ == 0) return;
  const std::size_t rest = end_ - pos_;
  // The two ranges may overlap, which memcpy would not allow.
  std::memmove(buffer_.get(), buffer_.get() + pos_, rest);
  pos_ = 0;
  end_ = rest;
}

std::size_t BlockInput::read_more() {
  if (ended_) return 0;
  if (end_ == capacity_) compact();
  const std::size_t want = capacity_ - end_;
  if (want == 0) return 0;
  unsigned char* to = buffer_.get() + end_;
  std::size_t got = 0;
  if (fd_ >= 0) {
    for (;;) {
      const ssize_t r = ::read(fd_, to, want);
      if (r >= 0) {
        got = static_cast<std::size_t>(r);
        if (got == 0) ended_ = true;
        break;
      }
      if (errno != EINTR) {
        ended_ = failed_ = true;
        break;
      }
    }
  } else {
    // Short only at the end of the file or on an error.
    got = std::fread(to, 1, want, stream_);
    if (got < want) {
      ended_ = true;
      failed_ = std::ferror(stream_) != 0;
    }
  }
  end_ += got;
  return got;
}

std::size_t BlockInput::fill(std::size_t n) {
  if (n > capacity_) n = capacity_;
  if (available() >= n) return available();
  // Bytes move only when the tail is too short: with capacity 100, pos_ 90 and end_ 95, fill(20)
  // shifts 5 bytes to the front and leaves room for 95 more.
  if (capacity_ - pos_ < n) compact();
  while (available() < n && read_more() > 0) {
  }
  return available();
}

std::size_t BlockInput::take(void* out, std::size_t n) {
  unsigned char* to = static_cast<unsigned char*>(out);
  std::size_t got = 0;
  while (got < n) {
    if (pos_ == end_) {
      // Nothing is unread here, so resetting to the front gives read_more() the whole block
      // without a memmove.
      pos_ = end_ = 0;
      if (read_more() == 0) break;
    }
    std::size_t chunk = end_ - pos_;
    if (chunk > n - got) chunk = n - got;
    std::memcpy(to + got, buffer_.get() + pos_, chunk);
    pos_ += chunk;
    got += chunk;
  }
  return got;
}

void BlockInput::discard() {
  pos_ = end_ = 0;
  ended_ = stream_ == nullptr;
  failed_ = false;
}
