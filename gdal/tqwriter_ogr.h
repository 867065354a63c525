#pragma once
#include <vector>

#include "formats/gdal_backend.h"
#include "gdal/ogr_layer_writer.h"
#include "stream/chained_polyline_writer.h"

// Writes the surviving polylines into a new layer of a GDAL vector data
// source (GeoPackage, GeoJSON, FlatGeobuf, ...): one LineString Z feature
// per polyline, the moment it is complete, with ID and ELEV (its largest
// z) as the shapefile writer gives them.
class TQwriter_ogr : public ChainedPolylineWriter {
 public:
  TQwriter_ogr();
  ~TQwriter_ogr() override;

  // False after a message when the data source or layer cannot be made.
  bool open(const gdal::WriterRequest& request);

  bool keeps_m() const override { return layer_.measured(); }
  void set_attributes(const AttributeRows* rows) override;

 private:
  void write_head() override {}
  void write_polyline(const ChainedPolyline& line) override;
  void write_tail(bool close_file) override;

  OgrLayerWriter layer_;
  std::vector<double> xyz_;  // one polyline's absolute points, reused
  std::vector<double> m_;    // and their M values
  bool failed_ = false;      // a feature was refused: write no more
};
