#include "formats/tqwriter_kml.h"

#include "lines/index_limits.h"
#include "lines/messages.h"
#include "lines/stream_mode.h"

TQwriter_kml::TQwriter_kml() = default;

TQwriter_kml::~TQwriter_kml() = default;

bool TQwriter_kml::open(std::FILE* stream) {
  if (!stream) return false;
  if (stream == stdout && !set_text_mode(stdout))
    message("ERROR: cannot set stdout to text (translated) mode\n");
  stream_ = stream;
  chainer_ = std::make_unique<SegmentChainer<KmlPoint>>(static_cast<PolylineSink<KmlPoint>*>(this));
  v_count = 0;
  l_count = 0;
  header_written_ = false;
  return true;
}

void TQwriter_kml::write_vertex(const float pos[3]) {
  check_vertex_count(v_count);
  KmlPoint p;
  if (offset_d) {
    p.x = offset_d[0] + pos[0];
    p.y = offset_d[1] + pos[1];
    p.z = static_cast<float>(offset_d[2] + pos[2]);
  } else {
    p.x = pos[0];
    p.y = pos[1];
    p.z = pos[2];
  }
  chainer_->add_vertex(v_count, p);
  v_count++;
}

void TQwriter_kml::write_line(const int idx[2], const bool final[2]) {
  check_segment_count(l_count);
  chainer_->add_segment(idx, final);
  l_count++;
}

void TQwriter_kml::write_finalized(int idx) { chainer_->finalize_vertex(idx); }

void TQwriter_kml::finalize_cell(int /*cell*/) {
  message("WARNING: finalize_cell not implemented\n");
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

void TQwriter_kml::write_header() {
  header_written_ = true;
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

void TQwriter_kml::write_polyline(bool ring, const KmlPoint* const* points, int32_t count) {
  if (!header_written_) write_header();
  std::fputs(
      "   <LineString>\n"
      "    <tessellate>0</tessellate>\n"
      "    <extrude>0</extrude>\n"
      "    <altitudeMode>absolute</altitudeMode>\n"
      "    <coordinates>\n",
      stream_);
  for (int32_t i = 0; i < count; ++i) {
    const KmlPoint& p = *points[i];
    // The closing point of a ring shows its z at full float precision.
    std::fprintf(stream_, ring && i == count - 1 ? "%4.10f,%4.10f,%.8g\n" : "%4.10f,%4.10f,%g\n",
                 p.x, p.y, static_cast<double>(p.z));
  }
  std::fputs("    </coordinates>\n   </LineString>\n", stream_);
}

void TQwriter_kml::close(bool close_file) {
  close_counts();
  chainer_->flush();
  if (!header_written_) write_header();
  std::fputs("  </MultiGeometry>\n  </Placemark>\n </Document>\n</kml>\n", stream_);
  finish_stream(stream_, close_file);
  stream_ = nullptr;
  chainer_.reset();
}
