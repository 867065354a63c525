#include "formats/tqwriter_kml.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "io/messages.h"
#include "io/text_numbers.h"
#include "stream/coordinate_system.h"
#include "stream/stream_mode.h"

TQwriter_kml::TQwriter_kml() = default;

TQwriter_kml::~TQwriter_kml() = default;

namespace {
// The shortest text of a double that reads back as that double: 17
// significant digits, sign, point and a four-character exponent at most.
constexpr std::size_t kShortestRoom = 32;

// One coordinate line: x and y in "%4.10f", z in "%.8g" or its shortest
// exact text at most, two commas and the newline.
constexpr std::size_t kCoordinateRoom =
    std::size_t{2} * fixed_room(4, 10) +
    (general_room(8) > kShortestRoom ? general_room(8) : kShortestRoom) + 3;
static_assert(kCoordinateRoom <= BlockOutput::kMaxPiece, "one coordinate line fits a piece");

bool in_lonlat_range(double x, double y) { return std::fabs(x) <= 180 && std::fabs(y) <= 90; }

// Whether every value within `bound` of `v` prints as `v` does with ten
// decimals: it lies that far from a rounding boundary (and from zero, where
// the sign shows). The slack covers the rounding of the product.
bool prints_alike_within(double v, double bound) {
  const double a = std::fabs(v);
  if (!(a > bound)) return false;
  const double scaled = a * 1e10;
  const double margin = (bound * 1e10 + scaled * 1e-15) * 2;
  return std::fabs(scaled - std::floor(scaled) - 0.5) > margin;
}
}  // namespace

bool TQwriter_kml::open(std::FILE* stream, const CoordinateSystem* srs) {
  if (!stream) return false;
  to_lonlat_.reset();
  lonlat_known_ = warned_ = transform_failed_ = false;
  // KML is WGS 84 longitude, latitude: anything else is transformed.
  if (srs && srs->known() && srs->srs()) {
    lonlat_known_ = true;
    if (!srs->is_wgs84_lonlat()) {
      to_lonlat_ = gdal::backend().to_lonlat(*srs->srs());
      if (!to_lonlat_) return false;
    }
  }
  if (stream == stdout && !set_text_mode(stdout))
    message("ERROR: cannot set stdout to text (translated) mode\n");
  stream_ = stream;
  out_.open(stream);
  start_chain();
  return true;
}

void TQwriter_kml::write_name() {
  if (bb_min_f) {
    const double east = ((offset_d ? offset_d[0] : 0.0) + bb_min_f[0]) * 0.001;
    const double north = ((offset_d ? offset_d[1] : 0.0) + bb_min_f[1]) * 0.001;
    char name[2 * fixed_room(0, 1) + 32];
    const int n = std::snprintf(name, sizeof name, "  <name>E%.1fk N%.1fk</name>\n", east, north);
    out_.put(name, static_cast<std::size_t>(n));
  } else {
    put_text("  <name>Elevation Contours</name>\n");
  }
}

void TQwriter_kml::warn_not_lonlat() {
  if (warned_) return;
  warned_ = true;
  message("WARNING: KML needs longitude/latitude: coordinates written as they are (give -s_srs)\n");
}

void TQwriter_kml::write_head() {
  if (!lonlat_known_ && bb_min_f && bb_max_f) {
    const double x0 = (offset_d ? offset_d[0] : 0.0) + bb_min_f[0];
    const double y0 = (offset_d ? offset_d[1] : 0.0) + bb_min_f[1];
    const double x1 = (offset_d ? offset_d[0] : 0.0) + bb_max_f[0];
    const double y1 = (offset_d ? offset_d[1] : 0.0) + bb_max_f[1];
    if (!in_lonlat_range(x0, y0) || !in_lonlat_range(x1, y1)) warn_not_lonlat();
  }
  put_text("<kml>\n <Document>\n");
  write_name();
  put_text(
      "  <Style id=\"yellow\">\n"
      "   <LineStyle>\n"
      "   <color>7f00ffff</color>\n"
      "   <width>2</width>\n"
      "   </LineStyle>\n"
      "  </Style>\n"
      "  <Placemark>\n");
  write_name();
  put_text("   <styleUrl>#yellow</styleUrl>\n   <MultiGeometry>\n");
}

void TQwriter_kml::write_polyline(const ChainedPolyline& line) {
  put_text(
      "   <LineString>\n"
      "    <tessellate>0</tessellate>\n"
      "    <extrude>0</extrude>\n"
      "    <altitudeMode>absolute</altitudeMode>\n"
      "    <coordinates>\n");
  const std::size_t n = static_cast<std::size_t>(line.count);
  if (xyz_.size() < 3 * n) xyz_.resize(3 * n);
  for (std::size_t i = 0; i < n; ++i)
    for (int k = 0; k < 3; ++k) xyz_[3 * i + k] = line.absolute(static_cast<int32_t>(i), k);
  if (to_lonlat_ && !transform(n) && !transform_failed_) {
    transform_failed_ = true;
    message("ERROR: cannot transform coordinates to longitude/latitude\n");
    raise_exit_status(kExitData);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const double* p = &xyz_[3 * i];
    if (!lonlat_known_ && !bb_min_f && !in_lonlat_range(p[0], p[1])) warn_not_lonlat();
    char* out = format_fixed(out_.room(), p[0], 4, 10);
    *out++ = ',';
    out = format_fixed(out, p[1], 4, 10);
    *out++ = ',';
    if (line.absolute_points) {
      // A z stored in double reads back as that double.
      out = std::to_chars(out, out + kShortestRoom, p[2]).ptr;
    } else {
      // A stream format's z is shown at float precision; the closing point
      // of a ring shows all of it.
      // ("%4.10f,%4.10f,%g\n", or "%.8g" for the closing point).
      const float z = static_cast<float>(p[2]);
      out = format_general(out, static_cast<double>(z), line.ring && i == n - 1 ? 8 : 6);
    }
    *out++ = '\n';
    out_.commit(out);
  }
  put_text("    </coordinates>\n   </LineString>\n");
}

bool TQwriter_kml::transform(std::size_t n) {
  const double bound = to_lonlat_->near_bound();
  if (bound == 0) return to_lonlat_->apply(xyz_.data(), static_cast<int>(n), 3);
  // The text is that of the exact transform: the near one decides it where
  // both print alike, the exact one transforms the other points again.
  if (source_.size() < 2 * n) {
    source_.resize(2 * n);
    again_.resize(n);
  }
  for (std::size_t i = 0; i < n; ++i) {
    source_[2 * i] = xyz_[3 * i];
    source_[2 * i + 1] = xyz_[3 * i + 1];
  }
  bool ok = to_lonlat_->apply_near(xyz_.data(), static_cast<int>(n), 3);
  std::size_t again = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (prints_alike_within(xyz_[3 * i], bound) && prints_alike_within(xyz_[3 * i + 1], bound))
      continue;
    source_[2 * again] = source_[2 * i];  // again <= i: packed in place
    source_[2 * again + 1] = source_[2 * i + 1];
    again_[again++] = i;
  }
  if (again == 0) return ok;
  ok = to_lonlat_->apply(source_.data(), static_cast<int>(again), 2) && ok;
  for (std::size_t k = 0; k < again; ++k) {
    xyz_[3 * again_[k]] = source_[2 * k];
    xyz_[3 * again_[k] + 1] = source_[2 * k + 1];
  }
  return ok;
}

void TQwriter_kml::write_tail(bool close_file) {
  put_text("  </MultiGeometry>\n  </Placemark>\n </Document>\n</kml>\n");
  out_.close();
  finish_stream(stream_, close_file);
  stream_ = nullptr;
}
