#pragma once
#include <cstddef>
#include <cstdio>
#include <memory>
#include <vector>

#include "formats/gdal_backend.h"
#include "io/block_output.h"
#include "stream/chained_polyline_writer.h"

class CoordinateSystem;

// Writes the surviving polylines as one KML document: one LineString per
// connected polyline, printed the moment it is complete. By default they
// are the members of one placemark's MultiGeometry; with
// set_placemark_each(true) each is its own placemark, named by its ELEV,
// with ID, ELEV and the input's fields in its ExtendedData (KML 2.2).
class TQwriter_kml : public ChainedPolylineWriter {
 public:
  TQwriter_kml();
  ~TQwriter_kml() override;

  // `srs`, the input's system (null or unknown: none), decides whether the
  // coordinates are transformed to WGS 84 longitude, latitude. False when
  // no transformation can be made.
  bool open(std::FILE* stream, const CoordinateSystem* srs = nullptr);
  // Before open: a placemark per polyline (-lco PLACEMARK=EACH).
  void set_placemark_each(bool each) { each_ = each; }
  void set_attributes(const AttributeRows* rows) override { rows_ = rows; }

 private:
  void write_head() override;
  void write_polyline(const ChainedPolyline& line) override;
  void write_tail(bool close_file) override;
  void write_name();
  // xyz_'s first n points to lon/lat, as the exact transform prints them.
  bool transform(std::size_t n);
  // The placemark-per-polyline layout's parts.
  void write_schema();
  void write_placemark_head(const ChainedPolyline& line);
  void write_coordinates(const ChainedPolyline& line);
  // `text` with XML's special characters escaped, as element content.
  void put_escaped(const char* text, std::size_t n);
  // Text goes through out_ and reaches the stream in large blocks.
  template <std::size_t N>
  void put_text(const char (&text)[N]) {
    out_.put(text, N - 1);
  }
  // Once, when coordinates of no known system do not look like lon/lat.
  void warn_not_lonlat();

  std::FILE* stream_ = nullptr;
  std::unique_ptr<gdal::LonLatTransform> to_lonlat_;  // null: written as they are
  bool lonlat_known_ = false;  // the system is known (WGS 84, or transformed)
  bool warned_ = false, transform_failed_ = false;
  std::vector<double> xyz_;         // one polyline's transformed points, reused
  std::vector<double> source_;      // its x, y before the transform
  std::vector<std::size_t> again_;  // its points transformed exactly again
  BlockOutput out_;
  bool each_ = false;
  const AttributeRows* rows_ = nullptr;  // the input's fields; null: none
  int64_t next_id_ = 1;
};
