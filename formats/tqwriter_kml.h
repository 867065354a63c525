#pragma once
#include <cstdio>

#include "formats/chained_polyline_writer.h"

// Writes the surviving polylines as one KML document: one LineString per
// connected polyline, printed the moment it is complete.
class TQwriter_kml : public ChainedPolylineWriter {
 public:
  TQwriter_kml();
  ~TQwriter_kml() override;

  bool open(std::FILE* stream);

 private:
  void write_head() override;
  void write_polyline(const ChainedPolyline& line) override;
  void write_tail(bool close_file) override;
  void write_name();

  std::FILE* stream_ = nullptr;
};
