#include "formats/tqwriter_kml.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "io/messages.h"
#include "io/text_numbers.h"
#include "stream/attributes.h"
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
  next_id_ = 1;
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
  if (each_) {
    // Namespace-aware readers see a KML root only in its namespace.
    put_text(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<kml xmlns=\"http://www.opengis.net/kml/2.2\">\n <Document>\n");
  } else {
    put_text("<kml>\n <Document>\n");
  }
  write_name();
  put_text(
      "  <Style id=\"yellow\">\n"
      "   <LineStyle>\n"
      "   <color>7f00ffff</color>\n"
      "   <width>2</width>\n"
      "   </LineStyle>\n"
      "  </Style>\n");
  if (each_) {
    write_schema();
    return;
  }
  put_text("  <Placemark>\n");
  write_name();
  put_text("   <styleUrl>#yellow</styleUrl>\n   <MultiGeometry>\n");
}

namespace {
// A KML SimpleField type for a field of `kind`.
const char* kml_type(FieldKind kind) {
  switch (kind) {
    case FieldKind::kInteger:
    case FieldKind::kInteger64:
      return "int";
    case FieldKind::kReal:
      return "double";
    default:
      return "string";
  }
}
}  // namespace

namespace {
// Whether the n bytes at `text` are well-formed UTF-8.
bool is_utf8(const char* text, std::size_t n) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    std::size_t more = 0;
    uint32_t code = c;
    if (c >= 0xF0 && c <= 0xF4) {
      more = 3;
      code = c & 0x07u;
    } else if (c >= 0xE0) {
      more = c <= 0xEF ? 2 : 9;
      code = c & 0x0Fu;
    } else if (c >= 0xC2) {
      more = 1;
      code = c & 0x1Fu;
    } else if (c >= 0x80) {
      return false;
    }
    if (more > 3 || n - i <= more) return more == 0;
    for (std::size_t k = 1; k <= more; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      code = (code << 6) | (p[i + k] & 0x3Fu);
    }
    // Overlong forms, surrogates and past U+10FFFF are no UTF-8.
    if ((more == 2 && code < 0x800) || (more == 3 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code <= 0xDFFF))
      return false;
    i += more + 1;
  }
  return true;
}
}  // namespace

void TQwriter_kml::put_escaped(const char* text, std::size_t n) {
  // KML is UTF-8: text of a table in a code page, or that is not UTF-8
  // whatever its table says, is read as ISO-8859-1, so no byte is lost.
  const bool latin1 =
      (rows_ && !rows_->encoding().empty() && rows_->encoding() != "UTF-8") || !is_utf8(text, n);
  const char* run = text;
  for (const char* p = text; p < text + n; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    const char* entity = c == '&'   ? "&amp;"
                         : c == '<' ? "&lt;"
                         : c == '>' ? "&gt;"
                         : c == '"' ? "&quot;"
                                    : nullptr;
    // Control characters other than tab and line ends cannot stand in XML 1.0.
    const bool dropped = c < 0x20 && c != '\t' && c != '\n' && c != '\r';
    const bool widened = latin1 && c >= 0x80;
    if (!entity && !dropped && !widened) continue;
    out_.put(run, static_cast<std::size_t>(p - run));
    if (entity) out_.put(entity, std::strlen(entity));
    if (widened) {
      const char two[2] = {static_cast<char>(0xC0 | (c >> 6)),
                           static_cast<char>(0x80 | (c & 0x3F))};
      out_.put(two, 2);
    }
    run = p + 1;
  }
  out_.put(run, static_cast<std::size_t>(text + n - run));
}

// The fields' declaration, which typed readers (LIBKML) go by.
void TQwriter_kml::write_schema() {
  put_text(
      "  <Schema name=\"lines\" id=\"lines\">\n"
      "   <SimpleField name=\"ID\" type=\"int\"></SimpleField>\n"
      "   <SimpleField name=\"ELEV\" type=\"double\"></SimpleField>\n");
  if (rows_) {
    for (const FieldDef& f : rows_->fields()) {
      if (f.role != FieldRole::kCarried) continue;  // gives ID or ELEV
      put_text("   <SimpleField name=\"");
      put_escaped(f.name.c_str(), f.name.size());
      put_text("\" type=\"");
      const char* type = kml_type(f.kind);
      out_.put(type, std::strlen(type));
      put_text("\"></SimpleField>\n");
    }
  }
  put_text("  </Schema>\n");
}

void TQwriter_kml::write_placemark_head(const ChainedPolyline& line) {
  // ID and ELEV as the other outputs give them: the input's own where it
  // has them, else the number of the polyline and its largest z.
  const std::vector<FieldDef>* fields = rows_ && line.row >= 0 ? &rows_->fields() : nullptr;
  bool own_id = false, own_elev = false;
  FieldValue id, elev_value;
  for (std::size_t k = 0; fields && k < fields->size(); ++k) {
    const FieldRole role = (*fields)[k].role;
    if (role == FieldRole::kCarried) continue;
    (role == FieldRole::kId ? own_id : own_elev) = true;
    rows_->value(line.row, static_cast<int>(k), role == FieldRole::kId ? &id : &elev_value);
  }
  if (!own_id) {
    id.tag = FieldValue::Tag::kInteger;
    id.integer = next_id_;
  }
  ++next_id_;
  double elev = line.absolute(0, 2);
  for (int32_t i = 1; i < line.count; ++i) elev = std::max(elev, line.absolute(i, 2));
  if (own_elev && elev_value.tag == FieldValue::Tag::kReal) elev = elev_value.real;
  if (own_elev && elev_value.tag == FieldValue::Tag::kInteger)
    elev = static_cast<double>(elev_value.integer);
  const bool elev_null = own_elev && elev_value.tag == FieldValue::Tag::kNull;
  char elev_text[kShortestRoom];
  const std::size_t elev_n = static_cast<std::size_t>(
      std::to_chars(elev_text, elev_text + sizeof elev_text, elev).ptr - elev_text);
  put_text("  <Placemark>\n   <name>");
  if (!elev_null) out_.put(elev_text, elev_n);
  put_text(
      "</name>\n   <styleUrl>#yellow</styleUrl>\n   <ExtendedData>\n"
      "    <SchemaData schemaUrl=\"#lines\">\n");
  char* out = nullptr;
  if (id.tag == FieldValue::Tag::kInteger) {
    put_text("     <SimpleData name=\"ID\">");
    out = std::to_chars(out_.room(), out_.room() + kShortestRoom, id.integer).ptr;
    out_.commit(out);
    put_text("</SimpleData>\n");
  }
  if (!elev_null) {
    put_text("     <SimpleData name=\"ELEV\">");
    out_.put(elev_text, elev_n);
    put_text("</SimpleData>\n");
  }
  for (std::size_t k = 0; fields && k < fields->size(); ++k) {
    if ((*fields)[k].role != FieldRole::kCarried) continue;
    FieldValue v;
    rows_->value(line.row, static_cast<int>(k), &v);
    if (v.tag == FieldValue::Tag::kNull) continue;  // an unset field, as GDAL leaves it
    put_text("     <SimpleData name=\"");
    const std::string& name = (*fields)[k].name;
    put_escaped(name.c_str(), name.size());
    put_text("\">");
    out = out_.room();
    switch (v.tag) {
      case FieldValue::Tag::kInteger:
        out = std::to_chars(out, out + kShortestRoom, v.integer).ptr;
        break;
      case FieldValue::Tag::kReal:
        out = std::to_chars(out, out + kShortestRoom, v.real).ptr;
        break;
      case FieldValue::Tag::kDate:
        out += std::snprintf(out, kShortestRoom, "%04d/%02d/%02d", v.year % 10000, v.month % 100,
                             v.day % 100);
        break;
      default:
        break;
    }
    out_.commit(out);
    if (v.tag == FieldValue::Tag::kText) put_escaped(v.text, v.length);
    put_text("</SimpleData>\n");
  }
  put_text("    </SchemaData>\n   </ExtendedData>\n");
}

void TQwriter_kml::write_polyline(const ChainedPolyline& line) {
  if (each_) {
    write_placemark_head(line);
    // In the order KML 2.2's schema gives them.
    put_text(
        "   <LineString>\n"
        "    <extrude>0</extrude>\n"
        "    <tessellate>0</tessellate>\n"
        "    <altitudeMode>absolute</altitudeMode>\n"
        "    <coordinates>\n");
    write_coordinates(line);
    put_text("    </coordinates>\n   </LineString>\n  </Placemark>\n");
    return;
  }
  put_text(
      "   <LineString>\n"
      "    <tessellate>0</tessellate>\n"
      "    <extrude>0</extrude>\n"
      "    <altitudeMode>absolute</altitudeMode>\n"
      "    <coordinates>\n");
  write_coordinates(line);
  put_text("    </coordinates>\n   </LineString>\n");
}

void TQwriter_kml::write_coordinates(const ChainedPolyline& line) {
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
  if (each_)
    put_text(" </Document>\n</kml>\n");
  else
    put_text("  </MultiGeometry>\n  </Placemark>\n </Document>\n</kml>\n");
  out_.close();
  finish_stream(stream_, close_file);
  stream_ = nullptr;
}
