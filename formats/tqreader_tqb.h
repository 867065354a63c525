#pragma once
#include <cstdint>
#include <cstdio>

#include "formats/tqb_layout.h"
#include "io/block_input.h"
#include "stream/line_stream.h"

// Reads the tqb binary line stream: format code, header, then blocks of a
// 32-bit vertex mask and up to 32 elements of 12 bytes. Either byte order.
class TQreader_tqb : public line_stream::Reader {
 public:
  // A wrong format code is fatal (exit 2); a damaged header prints
  // "ERROR: corrupt tqb header\n" and fails.
  bool open(std::FILE* stream);
  int32_t next_event() override;
  int32_t next_events(TQevent* out, int32_t max) override;
  void close(bool close_file) override;

 private:
  static constexpr int kBlockWords = tqb::kElementWords * tqb::kBlockElements;

  bool read_header();
  bool read_bytes(void* out, std::size_t n);
  bool read_i32(int32_t* out);
  void read_block();
  void advance();

  std::FILE* stream_ = nullptr;
  BlockInput input_;
  bool swap_ = false;  // words need byte reversal on this host
  uint32_t words_[kBlockWords];
  uint32_t mask_ = 0;  // bit 0 belongs to the next element
  int nelements_ = 0, position_ = 0;
  bool damaged_end_ = false;         // reported once
  bool last_block_expected_ = true;  // nothing read yet, or a full block
  // What the header read delivered, to tell the header-less empty form
  // (format code, a zero mask, nothing else) from a cut header.
  std::size_t header_bytes_ = 0;
  bool header_all_zero_ = true;
};
