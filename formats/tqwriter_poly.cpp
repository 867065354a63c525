#include "formats/tqwriter_poly.h"

#include <charconv>
#include <cstring>

#include "lines/index_limits.h"
#include "lines/messages.h"
#include "lines/stream_mode.h"
#include "lines/text_numbers.h"

namespace {
constexpr std::size_t kFirstVertices = 1024;
constexpr std::size_t kFirstSegments = 2048;

// The "%lf" text: six digits after the point.
int format_f6(char* buf, char* end, double value) {
  auto r = std::to_chars(buf, end, value, std::chars_format::fixed, 6);
  return static_cast<int>(r.ptr - buf);
}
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

void TQwriter_poly::write_file() {
  // Room for three "%lf" values of the largest doubles.
  char buf[3 * 330 + 16];
  char* const end = buf + sizeof buf;
  auto put = [this, &buf](char* p) { std::fwrite(buf, 1, static_cast<std::size_t>(p - buf), stream_); };
  char* p = buf;
  p += format_int(p, nverts);
  std::memcpy(p, " 3 0 0\n", 7);
  put(p + 7);
  for (int32_t i = 0; i < nverts; ++i) {
    const float* xyz = vertices_[i].xyz;
    p = buf;
    p += format_int(p, i);
    for (int k = 0; k < 3; ++k) {
      *p++ = ' ';
      if (offset_d)
        p += format_f6(p, end, static_cast<double>(xyz[k]) + offset_d[k]);
      else
        p += format_g8(p, xyz[k]);
    }
    *p++ = '\n';
    put(p);
  }
  p = buf;
  p += format_int(p, nlines);
  std::memcpy(p, " 0\n", 3);
  put(p + 3);
  for (int32_t i = 0; i < nlines; ++i) {
    p = buf;
    p += format_int(p, i);
    for (int k = 0; k < 2; ++k) {
      *p++ = ' ';
      p += format_int(p, segments_[i].ends[k]);
    }
    *p++ = '\n';
    put(p);
  }
}

void TQwriter_poly::close(bool close_file) {
  if (!stream_) return;
  close_counts();
  write_file();
  finish_stream(stream_, close_file);
  stream_ = nullptr;
  release(vertices_);
  release(segments_);
}
