#include "formats/tqwriter_kml.h"

#include "lines/messages.h"
#include "lines/stream_mode.h"

TQwriter_kml::TQwriter_kml() = default;

TQwriter_kml::~TQwriter_kml() = default;

bool TQwriter_kml::open(std::FILE* stream) {
  if (!stream) return false;
  if (stream == stdout && !set_text_mode(stdout))
    message("ERROR: cannot set stdout to text (translated) mode\n");
  stream_ = stream;
  start_chain();
  return true;
}

void TQwriter_kml::write_name() {
  if (bb_min_f) {
    const double east = ((offset_d ? offset_d[0] : 0.0) + bb_min_f[0]) * 0.001;
    const double north = ((offset_d ? offset_d[1] : 0.0) + bb_min_f[1]) * 0.001;
    std::fprintf(stream_, "  <name>E%.1fk N%.1fk</name>\n", east, north);
  } else {
    std::fputs("  <name>Elevation Contours</name>\n", stream_);
  }
}

void TQwriter_kml::write_head() {
  std::fputs("<kml>\n <Document>\n", stream_);
  write_name();
  std::fputs(
      "  <Style id=\"yellow\">\n"
      "   <LineStyle>\n"
      "   <color>7f00ffff</color>\n"
      "   <width>2</width>\n"
      "   </LineStyle>\n"
      "  </Style>\n"
      "  <Placemark>\n",
      stream_);
  write_name();
  std::fputs("   <styleUrl>#yellow</styleUrl>\n   <MultiGeometry>\n", stream_);
}

void TQwriter_kml::write_polyline(const ChainedPolyline& line) {
  std::fputs(
      "   <LineString>\n"
      "    <tessellate>0</tessellate>\n"
      "    <extrude>0</extrude>\n"
      "    <altitudeMode>absolute</altitudeMode>\n"
      "    <coordinates>\n",
      stream_);
  for (int32_t i = 0; i < line.count; ++i) {
    // z is shown at float precision; the closing point of a ring shows all
    // of it.
    const float z = static_cast<float>(line.absolute(i, 2));
    std::fprintf(stream_,
                 line.ring && i == line.count - 1 ? "%4.10f,%4.10f,%.8g\n" : "%4.10f,%4.10f,%g\n",
                 line.absolute(i, 0), line.absolute(i, 1), static_cast<double>(z));
  }
  std::fputs("    </coordinates>\n   </LineString>\n", stream_);
}

void TQwriter_kml::write_tail(bool close_file) {
  std::fputs("  </MultiGeometry>\n  </Placemark>\n </Document>\n</kml>\n", stream_);
  finish_stream(stream_, close_file);
  stream_ = nullptr;
}
