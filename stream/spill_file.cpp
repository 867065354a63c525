/*
 * Gathers small appends in memory and writes them out in blocks, giving each append the offset
 * where its bytes will end up in the file. Bytes up to `end_` are on disk and `pending_` follows
 * directly after them, so a read reaching past `end_` flushes first. The first failure is kept in
 * `error_`, which append, read and clear test before anything else.
 */
#include "stream/spill_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {
// Appends gather up to this many bytes before one write.
constexpr std::size_t kBlock = std::size_t{256} << 10;
}  // namespace

SpillFile::~SpillFile() {
  if (fd_ >= 0) ::close(fd_);
}

void SpillFile::fail(const char* what) {
  // Reads errno, so a caller must set or keep it until here; the first message stays.
  if (error_.empty()) error_ = std::string(what) + " '" + dir_ + "': " + std::strerror(errno);
}

bool SpillFile::open() {
  const char* dir = std::getenv("TMPDIR");
  dir_ = dir && *dir ? dir : "/tmp";
#ifdef O_TMPFILE
  fd_ = ::open(dir_.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
#endif
  // Also reached when the folder's file system refuses O_TMPFILE, not just where the flag is
  // undefined.
  if (fd_ < 0) {  // no unnamed files there: a named one, unlinked at once
    std::string name = dir_ + "/dorvex-spill-XXXXXX";
    fd_ = ::mkostemp(&name[0], O_CLOEXEC);
    if (fd_ >= 0) ::unlink(name.c_str());
  }
  if (fd_ < 0) {
    fail("cannot create a scratch file in");
    return false;
  }
  pending_.reserve(kBlock);
  return true;
}

bool SpillFile::flush() {
  const char* p = pending_.data();
  std::size_t left = pending_.size();
  while (left > 0) {
    // A short write advances `end_` by what was written, and the loop goes on from there.
    const ssize_t n = ::pwrite(fd_, p, left, end_);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      fail("cannot write the scratch file in");
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
    end_ += n;
  }
  pending_.clear();
  return true;
}

int64_t SpillFile::append(const void* bytes, std::size_t n) {
  if (failed() || (fd_ < 0 && !open())) return -1;
  // Taken before the flush, yet still right after it: with 200000 bytes pending and n = 100000,
  // the flush moves `end_` up by 200000, exactly to `at`.
  const int64_t at = end_ + static_cast<int64_t>(pending_.size());
  if (pending_.size() + n > kBlock && !flush()) return -1;
  if (n <= kBlock) {
    const char* b = static_cast<const char*>(bytes);
    pending_.insert(pending_.end(), b, b + n);
    return at;
  }
  // Larger than a block: written as it is.
  const char* p = static_cast<const char*>(bytes);
  for (std::size_t left = n; left > 0;) {
    const ssize_t w = ::pwrite(fd_, p, left, end_);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = ENOSPC;
      fail("cannot write the scratch file in");
      return -1;
    }
    p += w;
    left -= static_cast<std::size_t>(w);
    end_ += w;
  }
  return at;
}

bool SpillFile::read(int64_t offset, void* bytes, std::size_t n) {
  if (failed()) return false;
  if (offset + static_cast<int64_t>(n) > end_ && !flush()) return false;
  char* p = static_cast<char*>(bytes);
  while (n > 0) {
    const ssize_t r = ::pread(fd_, p, n, offset);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (r == 0) errno = EIO;  // shorter than written
      fail("cannot read the scratch file in");
      return false;
    }
    p += r;
    n -= static_cast<std::size_t>(r);
    offset += r;
  }
  return true;
}

void SpillFile::clear() {
  if (fd_ < 0 || failed()) return;
  pending_.clear();
  // Nothing has reached the file, so there is nothing to truncate.
  if (end_ == 0) return;
  end_ = 0;
  if (::ftruncate(fd_, 0) != 0) fail("cannot write the scratch file in");
}
