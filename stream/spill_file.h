#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "io/grow.h"

// One scratch file for points that wait on disk: appended in blocks, read
// back by offset. It is created on the first append in TMPDIR (else /tmp)
// without a name, or unlinked at once, so that nothing is left behind,
// also when the process is killed. A failed create, write or read sets
// error() and fails every later call.
class SpillFile {
 public:
  SpillFile() = default;
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;
  ~SpillFile();

  // Appends n bytes; returns their offset, or -1 on failure.
  int64_t append(const void* bytes, std::size_t n);
  // Reads n bytes at `offset`; false on failure.
  bool read(int64_t offset, void* bytes, std::size_t n);
  // Nothing written is needed any more: the file starts over, empty.
  void clear();

  bool failed() const { return !error_.empty(); }
  // What went wrong, with the folder: empty while all is well.
  const std::string& error() const { return error_; }

 private:
  bool open();
  bool flush();
  void fail(const char* what);

  int fd_ = -1;
  int64_t end_ = 0;           // bytes in the file
  GrowVector<char> pending_;  // appended, not yet written: at end_
  std::string dir_;
  std::string error_;
};
