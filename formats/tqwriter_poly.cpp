/*
 * Buffers vertices and segments in GrowVectors as they arrive and prints them as text only when
 * close() is called. The set_nverts() and set_nlines() calls just store a count and size a buffer
 * ahead. close() settles the counts, runs write_file(), finishes the stream and frees both
 * buffers.
 */
#include "formats/tqwriter_poly.h"

#include <cstring>

#include "io/messages.h"
#include "io/text_numbers.h"
#include "stream/index_limits.h"
#include "stream/stream_mode.h"

namespace {
constexpr std::size_t kFirstVertices = 1024;
constexpr std::size_t kFirstSegments = 2048;
}  // namespace

bool TQwriter_poly::open(std::FILE* stream) {
  if (!stream) return false;
  if (stream == stdout && !set_text_mode(stdout))
    message("ERROR: cannot set stdout to text (translated) mode\n");
  stream_ = stream;
  v_count = 0;
  l_count = 0;
  vertices_.reserve(kFirstVertices);
  segments_.reserve(kFirstSegments);
  return true;
}

void TQwriter_poly::set_nverts(int n) {
  nverts = n;
  if (n > 0) vertices_.reserve(static_cast<std::size_t>(n));
}

void TQwriter_poly::set_nlines(int n) {
  nlines = n;
  if (n > 0) segments_.reserve(static_cast<std::size_t>(n));
}

void TQwriter_poly::write_vertex(const float pos[3]) {
  // Checked before the push, so a vertex past the limit is never stored.
  check_vertex_count(v_count);
  reserve_one_more(vertices_, kFirstVertices);
  vertices_.push_back(Position{{pos[0], pos[1], pos[2]}});
  v_count++;
}

void TQwriter_poly::write_line(const int idx[2], const bool* /*final*/) {
  check_segment_count(l_count);
  reserve_one_more(segments_, kFirstSegments);
  segments_.push_back(Segment{{idx[0], idx[1]}});
  l_count++;
}

// The loops run to nverts and nlines, not to the buffers' sizes, so both counts must match what
// was buffered by the time this runs.
void TQwriter_poly::write_file() {
  // A line holds at most three "%lf" values of the largest doubles.
  static_assert(3 * 330 + 16 <= BlockOutput::kMaxPiece, "a line fits one piece");
  out_.open(stream_);
  char* p = out_.room();
  p += format_int(p, nverts);
  std::memcpy(p, " 3 0 0\n", 7);
  out_.commit(p + 7);
  for (int32_t i = 0; i < nverts; ++i) {
    const float* xyz = vertices_[i].xyz;
    p = out_.room();
    p += format_int(p, i);
    for (int k = 0; k < 3; ++k) {
      *p++ = ' ';
      // With an offset the float is widened to double before the addition, so small parts survive
      // next to large offsets: 5000000 + 0.125 prints as 5000000.125000.
      if (offset_d)
        p = format_fixed(p, static_cast<double>(xyz[k]) + offset_d[k], 6);  // "%lf"
      else
        p += format_g8(p, xyz[k]);
    }
    *p++ = '\n';
    out_.commit(p);
  }
  p = out_.room();
  p += format_int(p, nlines);
  std::memcpy(p, " 0\n", 3);
  out_.commit(p + 3);
  for (int32_t i = 0; i < nlines; ++i) {
    p = out_.room();
    p += format_int(p, i);
    for (int k = 0; k < 2; ++k) {
      *p++ = ' ';
      p += format_int(p, segments_[i].ends[k]);
    }
    *p++ = '\n';
    out_.commit(p);
  }
  out_.close();
}

void TQwriter_poly::close(bool close_file) {
  // A second close finds no stream and does nothing.
  if (!stream_) return;
  close_counts();
  write_file();
  finish_stream(stream_, close_file);
  stream_ = nullptr;
  release(vertices_);
  release(segments_);
}
