#pragma once
#include <string>

#include "stream/tqwriter.h"

// Writer that logs every call the way a test wants to compare them:
// "v x y z", "l a b" (a trailing '*' on an index marks its final flag),
// "x i" for write_finalized, "c n" for finalize_cell.
class RecordingWriter : public TQwriter {
 public:
  using TQwriter::write_line;
  using TQwriter::write_vertex;

  RecordingWriter() { v_count = l_count = 0; }
  void write_vertex(const float pos[3]) override;
  void write_line(const int idx[2], const bool final[2]) override;
  void write_finalized(int idx) override { log += "x " + std::to_string(idx) + "\n"; }
  void finalize_cell(int cell) override { log += "c " + std::to_string(cell) + "\n"; }
  void close(bool) override { close_counts(); }

  std::string log;
};
