#pragma once
#include <cstdio>
#include <memory>

#include "formats/segment_chainer.h"
#include "lines/tqwriter.h"

// The absolute position of a vertex as KML prints it.
struct KmlPoint {
  double x, y;
  float z;
};

// Writes the surviving polylines as one KML document: one LineString per
// connected polyline, printed the moment it is complete.
class TQwriter_kml : public TQwriter, private PolylineSink<KmlPoint> {
 public:
  using TQwriter::write_line;
  using TQwriter::write_vertex;

  TQwriter_kml();
  ~TQwriter_kml() override;

  bool open(std::FILE* stream);
  void write_vertex(const float pos[3]) override;
  void write_line(const int idx[2], const bool final[2]) override;
  void write_finalized(int idx) override;
  void finalize_cell(int cell) override;
  void close(bool close_file) override;

 private:
  void write_polyline(bool ring, const KmlPoint* const* points, int32_t count) override;
  void write_header();
  void write_name();

  std::FILE* stream_ = nullptr;
  std::unique_ptr<SegmentChainer<KmlPoint>> chainer_;
  bool header_written_ = false;
};
