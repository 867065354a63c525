#pragma once
#include <cstdint>
#include <cstdio>

#include "formats/tqb_layout.h"
#include "io/block_output.h"
#include "stream/tqwriter.h"

// Writes the tqb binary line stream, little-endian, in blocks of 32
// elements behind a vertex mask. The header goes out just before the first
// element (or at close for an empty stream, so the file stays complete).
class TQwriter_tqb : public TQwriter {
 public:
  using TQwriter::write_line;
  using TQwriter::write_vertex;

  bool open(std::FILE* stream);
  void write_vertex(const float pos[3]) override;
  void write_line(const int idx[2], const bool final[2]) override;
  void write_finalized(int idx) override;
  void finalize_cell(int cell) override;
  void close(bool close_file) override;

 private:
  void write_header();
  void put_element(uint32_t a, uint32_t b, uint32_t c, bool vertex);
  void flush_block();

  std::FILE* stream_ = nullptr;
  BlockOutput out_;  // the blocks; format code and header go straight to stream_
  bool header_written_ = false;
  unsigned char buffer_[tqb::kElementBytes * tqb::kBlockElements];
  int count_ = 0;      // elements in buffer_
  uint32_t mask_ = 0;  // bit i: element i is a vertex
};
