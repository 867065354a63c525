#pragma once
#include <cstdint>
#include <cstdio>

#include "io/text_lines.h"
#include "stream/tqreader.h"

// Reads a poly file: a counted vertex list, then a counted segment list.
// It never finalizes anything; the stream is in pre-order.
class TQreader_poly : public TQreader {
 public:
  // `file_name` (null: standard input) names the input in messages.
  bool open(std::FILE* stream, const char* file_name = nullptr);
  int32_t next_event() override;  // -1: the segment section cannot be read
  int32_t next_event_explicit() override { return next_event(); }
  bool compute_bounding_box() override;  // scans the vertex list only
  void close(bool close_file) override;

 private:
  bool read_line();  // false (and no line held) at end of stream
  void drop_line() { have_line_ = false; }
  bool skip();  // past comment and empty lines; false (reported) at end of file
  void scan_vertex(int32_t* index, float pos[3]) const;
  bool scan_lines_header();  // into nlines; false when it is corrupt
  // 1: segments follow; 0: none declared; -1: reported, stream ended.
  int start_segments();

  std::FILE* stream_ = nullptr;
  TextLines lines_;
  char no_line_[1] = {'\0'};
  char* line_ = no_line_;   // the current line, in lines_
  bool have_line_ = false;  // false: nothing more is delivered
  int32_t index_base_ = 0;
  int32_t coordinates_ = 0;  // below 3: x y only
  int32_t skipped_ = 0;
};
