#include "formats/tqwriter_svg.h"

#include <fcntl.h>
#include <sys/types.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "io/messages.h"
#include "stream/stream_mode.h"

namespace {

// Fixed notation of any float difference with 9 decimals fits.
constexpr std::size_t kNumberRoom = 64;
constexpr std::size_t kPointRoom = 2 * kNumberRoom + 2;
static_assert(kPointRoom <= BlockOutput::kMaxPiece, "one point fits a piece");
constexpr int kPointsPerLine = 8;  // path data is broken into short lines
// Spaces kept in the root tag for the viewBox filled in at close.
constexpr std::size_t kViewBoxRoom = 96;

const char kDark[] = "#1f4e79";
const char kPale[] = "#e8a0a0";

// Writes `value` at `out`: fixed with `decimals`, trailing zeros dropped;
// a negative `decimals` gives the shortest text of the float value. Never
// "-0". Returns the end.
char* format_coordinate(char* out, double value, int decimals) {
  value += 0.0;  // -0 becomes 0
  if (decimals >= 0) {
    const auto r = std::to_chars(out, out + kNumberRoom, value, std::chars_format::fixed, decimals);
    if (r.ec == std::errc()) {
      char* end = r.ptr;
      if (decimals > 0) {
        while (end[-1] == '0') --end;
        if (end[-1] == '.') --end;
      }
      if (end - out == 2 && out[0] == '-' && out[1] == '0') {
        out[0] = '0';
        end = out + 1;
      }
      return end;
    }
  }
  return std::to_chars(out, out + kNumberRoom, static_cast<float>(value)).ptr;
}

// "%.4g" without printf; widths need no more.
int format_width(char* out, double value) {
  return static_cast<int>(
      std::to_chars(out, out + kNumberRoom, value, std::chars_format::general, 4).ptr - out);
}

}  // namespace

TQwriter_svg::TQwriter_svg() = default;

TQwriter_svg::~TQwriter_svg() = default;

bool TQwriter_svg::open(std::FILE* stream) {
  if (!stream) return false;
  if (stream == stdout && !set_text_mode(stdout))
    message("ERROR: cannot set stdout to text (translated) mode\n");
  stream_ = stream;
  out_.open(stream);
  start_ = ftello(stream);  // -1 for pipes
  view_box_at_ = -1;
  any_point_ = false;
  start_chain();
  return true;
}

void TQwriter_svg::put(const char* text, std::size_t size) { out_.put(text, size); }

void TQwriter_svg::put(const char* text) { put(text, std::strlen(text)); }

void TQwriter_svg::put_coordinate(double value) {
  char text[kNumberRoom];
  put(text,
      static_cast<std::size_t>(format_coordinate(text, value, boxed_ ? decimals_ : -1) - text));
}

void TQwriter_svg::write_head() {
  const double offset_x = offset_d ? offset_d[0] : 0.0;
  const double offset_y = offset_d ? offset_d[1] : 0.0;
  double width = 0, height = 0;
  if (bb_min_f && bb_max_f) {
    width = static_cast<double>(bb_max_f[0]) - bb_min_f[0];
    height = static_cast<double>(bb_max_f[1]) - bb_min_f[1];
  }
  // A box without area cannot scale anything: treated as no box.
  boxed_ = width > 0 && height > 0 && std::isfinite(width) && std::isfinite(height);
  put("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\"");
  char text[256];
  double stroke = pale_ ? 0.75 : 1;  // screen pixels, without a box
  if (boxed_) {
    origin_[0] = bb_min_f[0];
    origin_[1] = bb_max_f[1];
    // Fixed decimals fine enough for 1/10000 of the box's larger side.
    const double step = std::max(width, height) * 1e-4;
    decimals_ = std::clamp(static_cast<int>(std::ceil(-std::log10(step))), 0, 9);
    // Kept lines about a pixel wide when the whole box fills a screen.
    const double diagonal = std::hypot(width, height);
    const double margin = diagonal / 1000;
    stroke = pale_ ? diagonal / 1500 : diagonal / 1000;
    put(" viewBox=\"");
    put_coordinate(-margin);
    put(" ");
    put_coordinate(-margin);
    put(" ");
    put_coordinate(width + 2 * margin);
    put(" ");
    put_coordinate(height + 2 * margin);
    put("\">\n");
  } else {
    origin_[0] = origin_[1] = 0;
    out_.spill();
    if (start_ >= 0) view_box_at_ = start_ + out_.spilled();
    char room[kViewBoxRoom];
    std::memset(room, ' ', sizeof room);
    put(room, sizeof room);
    put(">\n");
  }
  std::snprintf(text, sizeof text, "<desc>x = %.15g + svg x, y = %.15g - svg y</desc>\n",
                offset_x + origin_[0], offset_y + origin_[1]);
  put(text);
  put("<g fill=\"none\" stroke=\"");
  put(pale_ ? kPale : kDark);
  put("\" stroke-width=\"");
  put(text, static_cast<std::size_t>(format_width(text, stroke)));
  put("\" stroke-linecap=\"round\" stroke-linejoin=\"round\">\n");
}

void TQwriter_svg::put_point(const ChainedPolyline& line, int32_t i) {
  // A picture needs no more than the floats relative to offset_d.
  const float p[2] = {line.relative(i, 0), line.relative(i, 1)};
  double x, y;
  if (boxed_) {
    x = p[0] - origin_[0];
    y = origin_[1] - p[1];
  } else {
    x = p[0];
    y = -static_cast<double>(p[1]);
    if (!any_point_) {
      any_point_ = true;
      lo_[0] = hi_[0] = x;
      lo_[1] = hi_[1] = y;
    }
    lo_[0] = std::min(lo_[0], x);
    hi_[0] = std::max(hi_[0], x);
    lo_[1] = std::min(lo_[1], y);
    hi_[1] = std::max(hi_[1], y);
  }
  const int decimals = boxed_ ? decimals_ : -1;
  char* out = out_.room();
  out = format_coordinate(out, x, decimals);
  *out++ = ' ';
  out = format_coordinate(out, y, decimals);
  out_.commit(out);
}

void TQwriter_svg::write_polyline(const ChainedPolyline& line) {
  // A ring's repeated first point becomes the closing "Z".
  const int32_t n = line.ring ? line.count - 1 : line.count;
  put("<path d=\"M");
  put_point(line, 0);
  for (int32_t i = 1; i < n; ++i) {
    if (i == 1)
      put(" L", 2);
    else
      put(i % kPointsPerLine == 0 ? "\n" : " ", 1);
    put_point(line, i);
  }
  if (line.ring) put(" Z", 2);
  if (boxed_)
    put("\"/>\n", 4);
  else  // the width is in screen pixels, whatever the scale
    put("\" vector-effect=\"non-scaling-stroke\"/>\n");
}

void TQwriter_svg::fill_in_view_box() {
  if (boxed_ || !any_point_ || view_box_at_ < 0) return;
  const int flags = fcntl(fileno(stream_), F_GETFL);
  if (flags == -1 || (flags & O_APPEND)) return;  // writes would land at the end
  const double extent = std::max(hi_[0] - lo_[0], hi_[1] - lo_[1]);
  const double margin = extent > 0 ? extent * 0.005 : 1;
  char text[kViewBoxRoom + 1];
  const int size =
      std::snprintf(text, sizeof text, " viewBox=\"%.9g %.9g %.9g %.9g\"", lo_[0] - margin,
                    lo_[1] - margin, hi_[0] - lo_[0] + 2 * margin, hi_[1] - lo_[1] + 2 * margin);
  if (size < 0 || static_cast<std::size_t>(size) > kViewBoxRoom) return;
  if (std::fflush(stream_) != 0 || fseeko(stream_, view_box_at_, SEEK_SET) != 0) return;
  std::fwrite(text, 1, static_cast<std::size_t>(size), stream_);
  fseeko(stream_, 0, SEEK_END);
}

void TQwriter_svg::write_tail(bool close_file) {
  put("</g>\n</svg>\n");
  out_.close();
  fill_in_view_box();
  finish_stream(stream_, close_file);
  stream_ = nullptr;
}
