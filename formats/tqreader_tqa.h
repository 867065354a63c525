#pragma once
#include <cstdint>
#include <cstdio>

#include "io/messages.h"
#include "io/text_lines.h"
#include "stream/line_stream.h"

// Reads the tqa text line stream: "#" header lines, then one element per
// line ("v", "l", "x", "x cell").
class TQreader_tqa : public line_stream::Reader {
 public:
  // Reads the header; a stream without any element opens as empty.
  bool open(std::FILE* stream);
  int32_t next_event() override;
  void close(bool close_file) override;

 private:
  bool read_line();  // false (and no line held) at end of stream
  // Skips the current line; a byte in it that is neither printable nor
  // white space (NUL included) is a data error, said while the line
  // itself is shown and at least once; other white space than the blank
  // is said while the line is shown, and is a data error in the header.
  void skip_line(bool in_header);

  std::FILE* stream_ = nullptr;
  TextLines lines_;
  char no_line_[1] = {'\0'};
  char* line_ = no_line_;  // the current line, in lines_
  bool have_line_ = false;
  RepeatedMessage skipped_;
  bool binary_said_ = false;
};
