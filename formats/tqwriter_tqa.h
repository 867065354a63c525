#pragma once
#include <cstdio>

#include "io/block_output.h"
#include "stream/tqwriter.h"

// Writes the tqa text line stream; the header goes out just before the
// first element, so everything set after open is in it.
class TQwriter_tqa : public TQwriter {
 public:
  using TQwriter::write_line;
  using TQwriter::write_vertex;

  bool open(std::FILE* stream);
  void write_vertex(const float pos[3]) override;
  void write_line(int idx0, int idx1, bool final0, bool final1) override;
  void write_line(int idx0, int idx1) override;
  void write_line(const int idx[2]) override;
  void write_line(const int idx[2], const bool final[2]) override;
  void write_finalized(int idx) override;
  void finalize_cell(int cell) override;
  void close(bool close_file) override;

 private:
  void write_header();
  void put_line(int32_t end0, int32_t end1);

  std::FILE* stream_ = nullptr;
  BlockOutput out_;  // the elements; the header goes straight to stream_
  bool header_written_ = false;
};
