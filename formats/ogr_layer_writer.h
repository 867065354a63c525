#pragma once
#include <cstdint>
#include <string>
#include <vector>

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
  // One feature of `n` points of x, y, z (absolute). False after a message
  // when GDAL could not write it.
  bool add_polyline(const double* xyz, int n, double elev);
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
};
