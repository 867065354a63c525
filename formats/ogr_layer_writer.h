#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "lines/attributes.h"
#include "lines/srs.h"

// Writes polylines as LineString Z features, with the fields ID (from 1)
// and ELEV, into a new layer of a GDAL vector data source. The GDAL side of
// the OGR writer; knows nothing of line streams.
class OgrLayerWriter {
 public:
  OgrLayerWriter() = default;
  ~OgrLayerWriter();  // closes if still open
  OgrLayerWriter(const OgrLayerWriter&) = delete;
  OgrLayerWriter& operator=(const OgrLayerWriter&) = delete;

  // `driver` is a GDAL driver name ("GPKG", "GeoJSON", "GeoJSONSeq",
  // "FlatGeobuf", ...); `path` null or "-" writes to standard output. An
  // existing file is replaced. The layer is named after the file's base
  // name and gets `srs`; GeoJSON and GeoJSONSeq get WGS 84 lon/lat,
  // reprojected when `srs` is known. `layer_from` names the layer (and the
  // messages) when `path` is a temporary name. False after a message.
  bool open(const char* path, const char* driver, const OgrSrs& srs,
            const char* layer_from = nullptr);
  // Before open: M values are written where the driver has them
  // (LineString ZM); measured() tells whether it does.
  bool want_m = false;
  bool measured() const { return measured_; }
  // After open, before the first feature: the fields after ID and ELEV,
  // as `rows` define them. False after a message.
  bool add_fields(const AttributeRows& rows);
  // The field values of the next feature from the row in `slot` of the
  // rows given to add_fields (-1: all null).
  void set_values(int32_t slot);
  // One feature of `n` points of x, y, z (absolute), and their M values
  // when measured() (null otherwise). False after a message when GDAL
  // could not write it.
  bool add_polyline(const double* xyz, int n, double elev, const double* m = nullptr);
  // Commits and closes; false after a message when that failed. Without
  // it (destroyed open) an earlier output stays as it was.
  bool close();

  bool is_open() const { return dataset_ != nullptr; }
  int64_t features() const { return next_id_ - 1; }
  // Features per transaction where the driver has them (GeoPackage).
  int64_t transaction_size = 100000;

 private:
  bool commit();

  void* dataset_ = nullptr;  // GDALDatasetH
  void* layer_ = nullptr;    // OGRLayerH
  void* feature_ = nullptr;  // OGRFeatureH, reused for every polyline
  std::string path_;  // where GDAL writes
  std::string name_;  // the output's own name, for messages
  OgrLonLat to_lonlat_;
  bool reproject_ = false;
  bool check_lonlat_ = false;  // GeoJSON without a known system
  bool in_transaction_ = false;
  int64_t in_batch_ = 0;
  int64_t next_id_ = 1;
  std::vector<double> scratch_;  // reprojected copy of one polyline
  bool measured_ = false;
  const AttributeRows* rows_ = nullptr;
  // Per field after ID and ELEV: copied as GDAL holds it (the source is a
  // layer and the types agree), or set from its value.
  std::vector<bool> raw_;
};
