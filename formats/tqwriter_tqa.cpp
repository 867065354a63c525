/*
 * Turns vertices, segments and finalization events into text lines: "v" with three coordinates,
 * "l" with two vertex references, "x" for a finished vertex or cell. The element methods first
 * write the header if it is still due, then format their line into room taken from out_ and commit
 * it. The header goes to stream_ past out_, so it has to be written before the first commit. The
 * running v_count turns final references into negative ones.
 */
#include "formats/tqwriter_tqa.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "io/messages.h"
#include "io/text_numbers.h"
#include "stream/index_limits.h"
#include "stream/stream_mode.h"

namespace {
// The offset must read back as the same double: six decimals where they
// do, as always, else the first of "%.15g", "%.16g", "%.17g" that does.
void print_offset(std::FILE* stream, double value) {
  char text[fixed_room(0, 6) + 1];
  std::snprintf(text, sizeof text, "%f", value);
  // Six decimals turn 1e-7 into 0.000000, which reads back as 0, so the loop goes on to "%.15g"
  // and gets 1e-07. 17 digits are enough for any double. A NaN never equals itself, so without its
  // own test it would run through all three precisions for nothing.
  for (int digits = 15; digits <= 17 && std::strtod(text, nullptr) != value && !std::isnan(value);
       ++digits)
    std::snprintf(text, sizeof text, "%.*g", digits, value);
  std::fprintf(stream, " %s", text);
}
}  // namespace

bool TQwriter_tqa::open(std::FILE* stream) {
  if (!stream) return false;
  if (stream == stdout && !set_text_mode(stdout))
    message("ERROR: cannot set stdout to text (translated) mode\n");
  stream_ = stream;
  out_.open(stream);
  header_written_ = false;
  v_count = 0;
  l_count = 0;
  return true;
}

void TQwriter_tqa::write_header() {
  header_written_ = true;
  for (int32_t i = 0; i < comments.size(); ++i) std::fprintf(stream_, "# %s\n", comments[i]);
  // A count of -1 is left out, while 0 is written.
  if (nverts != -1) std::fprintf(stream_, "# nverts %d\n", nverts);
  if (nlines != -1) std::fprintf(stream_, "# nlines %d\n", nlines);
  if (offset_d) {
    std::fputs("# offset_d", stream_);
    for (int k = 0; k < 3; ++k) print_offset(stream_, offset_d[k]);
    std::fputc('\n', stream_);
  }
  if (bb_min_f)
    std::fprintf(stream_, "# bb_min_f %.8g %.8g %.8g\n", bb_min_f[0], bb_min_f[1], bb_min_f[2]);
  if (bb_max_f)
    std::fprintf(stream_, "# bb_max_f %.8g %.8g %.8g\n", bb_max_f[0], bb_max_f[1], bb_max_f[2]);
  if (offset_d && bb_min_f)
    std::fprintf(stream_, "# bb_with_offset_min %lf %lf %lf\n", bb_min_f[0] + offset_d[0],
                 bb_min_f[1] + offset_d[1], bb_min_f[2] + offset_d[2]);
  if (offset_d && bb_max_f)
    std::fprintf(stream_, "# bb_with_offset_max %lf %lf %lf\n", bb_max_f[0] + offset_d[0],
                 bb_max_f[1] + offset_d[1], bb_max_f[2] + offset_d[2]);
}

void TQwriter_tqa::write_vertex(const float pos[3]) {
  if (!header_written_) write_header();
  check_vertex_count(v_count);
  char* p = out_.room();
  *p++ = 'v';
  for (int k = 0; k < 3; ++k) {
    *p++ = ' ';
    p += format_g8(p, pos[k]);
  }
  *p++ = '\n';
  out_.commit(p);
  v_count++;
}

void TQwriter_tqa::put_line(int32_t end0, int32_t end1) {
  if (!header_written_) write_header();
  check_segment_count(l_count);
  char* p = out_.room();
  *p++ = 'l';
  *p++ = ' ';
  p += format_int(p, end0);
  *p++ = ' ';
  p += format_int(p, end1);
  *p++ = '\n';
  out_.commit(p);
  l_count++;
}

void TQwriter_tqa::write_line(const int idx[2], const bool final[2]) {
  // A final reference counts back from the newest vertex, any other is one-based: with 10 vertices
  // written, index 9 becomes -1 when final and 10 when not. Both end points must therefore be
  // written before the line.
  put_line(final[0] ? idx[0] - v_count : idx[0] + 1, final[1] ? idx[1] - v_count : idx[1] + 1);
}

void TQwriter_tqa::write_line(int idx0, int idx1, bool final0, bool final1) {
  const int idx[2] = {idx0, idx1};
  const bool fin[2] = {final0, final1};
  write_line(idx, fin);
}

void TQwriter_tqa::write_line(int idx0, int idx1) { put_line(idx0 + 1, idx1 + 1); }

void TQwriter_tqa::write_line(const int idx[2]) { put_line(idx[0] + 1, idx[1] + 1); }

void TQwriter_tqa::write_finalized(int idx) {
  if (!header_written_) write_header();
  char* p = out_.room();
  *p++ = 'x';
  *p++ = ' ';
  p += format_int(p, idx + 1);
  *p++ = '\n';
  out_.commit(p);
}

void TQwriter_tqa::finalize_cell(int cell) {
  if (!header_written_) write_header();
  char* p = out_.room();
  static const char kCell[] = "x cell ";
  // sizeof counts the terminating zero, which must not reach the file.
  std::memcpy(p, kCell, sizeof kCell - 1);
  p += sizeof kCell - 1;
  // Unlike a vertex index, the cell number is written without adding 1.
  p += format_int(p, cell);
  *p++ = '\n';
  out_.commit(p);
}

void TQwriter_tqa::close(bool close_file) {
  close_counts();
  out_.close();
  finish_stream(stream_, close_file);
  stream_ = nullptr;
}
