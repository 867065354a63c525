#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

// The index (.shx) beside a shapefile, opened when first needed: it tells
// where the record after one whose length cannot be true begins, so that
// the reader can step over that record instead of ending there.
class ShxIndex {
 public:
  // next_after: the index ends with the record asked about.
  static constexpr int64_t kLastRecord = -2;

  ShxIndex() = default;
  ShxIndex(const ShxIndex&) = delete;
  ShxIndex& operator=(const ShxIndex&) = delete;
  ~ShxIndex() { close(); }

  // Looks in `name` from here on; "" when there is none to look in.
  void reset(std::string name);
  void close();

  // Where the record after `record` (from 1) begins, in bytes, when the
  // index agrees that `record` began at `start` (else it is not this
  // file's index); kLastRecord past its last entry; -1 when it cannot
  // tell.
  int64_t next_after(int32_t record, int64_t start);

 private:
  // Offset of record `ordinal` (from 1) in bytes, or -1.
  int64_t offset(int32_t ordinal);

  std::string name_;
  std::FILE* file_ = nullptr;
  bool tried_ = false;
};
