#pragma once
#include <cstdint>
#include <vector>

#include "lines/srs.h"
#include "lines/tqreader.h"

// Reads a line or polygon layer of any GDAL vector data source, one feature
// at a time, as a pre-order stream like the shapefile reader's: every part
// (line, ring; multi-geometries split) becomes a chain of new vertices, each
// finalized by the last segment that uses it.
class TQreader_ogr : public TQreader {
 public:
  TQreader_ogr() = default;
  ~TQreader_ogr() override;

  // `layer_name` null: the first layer with line or polygon geometry.
  // `zfield` null: z from the geometry, or from the one field with an
  // elevation name when the layer is 2D. False after a message.
  bool open(const char* data_source, const char* layer_name, const char* zfield);
  int32_t next_event() override;
  int32_t next_event_explicit() override;
  void close(bool close_file) override;

  // The layer's coordinate system; unknown when it has none.
  const OgrSrs& coordinate_system() const { return srs_; }

 private:
  enum class State { kPartStart, kVertex, kSegment };

  bool load_feature();  // false at the end of the layer
  // Appends the parts of `geometry` (an OGRGeometryH) to the tables.
  void add_parts(void* geometry, bool has_z, double zvalue);
  void release();

  void* dataset_ = nullptr;  // GDALDatasetH
  void* layer_ = nullptr;    // OGRLayerH, owned by the dataset
  void* pending_ = nullptr;  // OGRFeatureH read by open, not delivered yet
  int zfield_ = -1;          // field index for z; -1: from the geometry
  OgrSrs srs_;
  bool ended_ = true;
  int64_t skipped_ = 0;      // point and empty geometries
  // Part k runs over points [part_starts_[k], part_starts_[k + 1]).
  std::vector<int32_t> part_starts_;
  int32_t num_parts_ = 0;
  std::vector<float> points_;    // x, y, z relative to offset_d
  std::vector<double> scratch_;  // one part's absolute coordinates
  int32_t part_ = 0, next_point_ = 0;
  State state_ = State::kPartStart;
};
