#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "io/block_output.h"
#include "io/grow.h"
#include "stream/tqwriter.h"

// Writes a poly file. The counts stand ahead of the lists, so every vertex
// and segment is held in memory and the whole file is written at close.
class TQwriter_poly : public TQwriter {
 public:
  using TQwriter::write_line;
  using TQwriter::write_vertex;

  bool open(std::FILE* stream);
  void set_nverts(int n) override;  // also sizes the buffers
  void set_nlines(int n) override;
  void write_vertex(const float pos[3]) override;
  void write_line(const int idx[2], const bool final[2]) override;
  void write_finalized(int) override {}
  void finalize_cell(int) override {}
  void close(bool close_file) override;

  std::size_t vertex_capacity() const { return vertices_.capacity(); }
  std::size_t segment_capacity() const { return segments_.capacity(); }

 private:
  struct Position {
    float xyz[3];
  };
  struct Segment {
    int32_t ends[2];
  };

  void write_file();

  std::FILE* stream_ = nullptr;
  BlockOutput out_;
  GrowVector<Position> vertices_;
  GrowVector<Segment> segments_;
};
