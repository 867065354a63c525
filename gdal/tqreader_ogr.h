#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gdal/geojsons_stream.h"
#include "gdal/ogr_batch.h"
#include "gdal/srs.h"
#include "gdal/utf8_text.h"
#include "io/grow.h"
#include "stream/attributes.h"
#include "stream/polyline_parts.h"

// The fields of a GDAL layer's features: each row is the feature itself,
// kept while its polylines are open, or (keep_copies) a copy of its values.
// Names and text are UTF-8: a layer whose strings are not (`strings_utf8`
// false) has those that are not valid UTF-8 read as ISO-8859-1.
class OgrRows final : public AttributeRows {
 public:
  explicit OgrRows(void* layer_defn, bool strings_utf8 = true);  // OGRFeatureDefnH, referenced
  bool strings_utf8() const { return strings_utf8_; }
  ~OgrRows() override;
  // A new row (held once) of `feature` (an OGRFeatureH), taken over.
  int32_t adopt(void* feature);
  void* feature(int32_t slot) const { return features_[static_cast<std::size_t>(slot)]; }
  void* layer_defn() const { return defn_; }
  void value(int32_t slot, int field, FieldValue* out) const override;

  // Rows from now on are copies of the values, read as value() reads them
  // from a feature: for layers whose fields are integers, reals and
  // strings, read in batches (OgrBatch).
  void keep_copies() { copies_ = true; }
  bool keeps_copies() const { return copies_; }
  int32_t copy(void* feature);          // an OGRFeatureH, left to the caller
  int32_t copy(const OgrBatch& batch);  // its current feature

 private:
  // One field's value in a copy; text in the slot's texts_.
  struct Cell {
    FieldValue::Tag tag;
    int64_t integer;
    double real;
    std::size_t text_at, text_length;
  };
  void free_row(int32_t slot) override;
  void copied_value(int32_t slot, int field, FieldValue* out) const;
  // The cells of a new slot, its text cleared.
  Cell* new_copy(int32_t* slot);
  void* defn_;
  bool strings_utf8_;
  mutable Utf8Text text_;  // value()'s text of a layer whose strings are not UTF-8
  std::vector<void*> features_;
  bool copies_ = false;
  std::vector<Cell> cells_;         // fields().size() per slot
  std::vector<std::string> texts_;  // by slot, each value followed by a NUL
};

// Reads a line or polygon layer of any GDAL vector data source, one feature
// at a time (or in batches, OgrBatch, where they give the same), as a
// pre-order stream like the shapefile reader's: every part (line, ring;
// multi-geometries split) becomes a chain of new vertices, each finalized
// by the last segment that uses it.
class TQreader_ogr : public PolylinePartsReader {
 public:
  TQreader_ogr() = default;
  ~TQreader_ogr() override;

  // `layer_name` null: the first layer with line or polygon geometry.
  // `zfield` null: z from the geometry, or from the one field with an
  // elevation name when the layer is 2D. `driver` (a GDAL driver's short
  // name) is the only one allowed to open it; null: any. A GeoJSONSeq on
  // standard input ("/vsistdin/") is streamed, never sought in. False
  // after a message; a read error later is damage, said and ending the
  // layer. `select` names the fields that travel (null: all).
  bool open(const char* data_source, const char* layer_name, const char* zfield,
            const char* driver = nullptr, const char* select = nullptr);
  void close(bool close_file) override;

  // Before open: only the features that pass the OGR SQL filter `where`
  // and whose geometry meets the box `spat` (xmin, ymin, xmax, ymax) are
  // read; null: no such filter. A filter GDAL refuses fails open.
  void set_filters(const char* where, const double* spat);
  // Features read so far and the layer's count where the driver knows it
  // without a read (-1 otherwise): the progress line follows them.
  bool read_fraction(int64_t* done, int64_t* total) const override;

  // The layer's coordinate system; unknown when it has none.
  const OgrSrs& coordinate_system() const { return srs_; }

  // Reads in batches where the layer allows it (set before open; false: a
  // feature at a time, to hold the two against each other).
  bool batches = true;
  // Whether this layer is read in batches (from open until the first
  // feature that needs reading on its own).
  bool reading_batches() const { return batch_ != nullptr; }

 private:
  bool has_source() const override { return layer_ != nullptr || stream_ != nullptr; }
  bool load_parts() override { return load_feature(); }

  // Opens the dataset and chooses the layer (or the stream); false after
  // a message.
  bool open_source(const char* data_source, const char* layer_name, const char* driver);
  // Sets the filters on the layer; false after a message.
  bool apply_filters();
  // A 2D layer left without a field for z: said once the first feature
  // shows it is flat (warn_flat_z).
  struct FlatZ {
    bool unexplained = false;
    std::string candidates;  // the elevation-named numeric fields, quoted
  };
  // Sets zfield_ from -zfield (`zfield`), else for a 2D layer (OGRwkbGeometryType
  // `geometry_type`) from the elevation-field rule; false after a message.
  bool choose_z(void* layer_defn, int geometry_type, const char* zfield, FlatZ* flat);
  // The elevation-field rule on the fields of `layer_defn` (OGRFeatureDefnH): the
  // index of the one numeric field with an elevation name, else -1.
  static int elevation_field(void* layer_defn, std::string* candidates);
  // The fields that travel; false after a message.
  bool open_rows(void* layer_defn, const char* select);
  void read_coordinate_system();  // into srs_
  // Reads up to the first feature with a geometry, kept for load_feature;
  // it gives z (and x, y when the layer cannot tell its extent without a
  // full read). Its geometry (OGRGeometryH; the caller's when
  // batch_pending_, else the pending feature's) and, with a z field, its
  // z in *zvalue; null when there is none.
  void* read_ahead(double* zvalue);
  // The offset and, when the layer knows its extent, the bounding box,
  // from the first geometry (null: none) and its field z.
  void set_offset_and_box(void* first_geometry, double first_z);
  void* next_feature();  // OGRFeatureH; null at the end or after damage
  void damaged(const std::string& reason);
  bool load_feature();  // false at the end of the layer
  // Appends the parts of `geometry` (an OGRGeometryH) to the tables.
  void add_parts(void* geometry, bool has_z, double zvalue);
  // The same for a geometry in WKB when it is little-endian lines or
  // polygons (single or multi) with one dimension throughout; false,
  // nothing appended, for any other.
  bool add_wkb_parts(const uint8_t* wkb, std::size_t size, double zvalue);
  // The current feature of batch_ as parts: false when it must be read
  // as a feature instead (no geometry, or one GDAL may not read).
  bool load_batch_parts();
  // The rest of the layer, from batch_'s current feature, one feature at
  // a time.
  void to_features();
  void release();

  void* dataset_ = nullptr;  // GDALDatasetH
  void* layer_ = nullptr;    // OGRLayerH, owned by the dataset
  void* pending_ = nullptr;  // OGRFeatureH read by open, not delivered yet
  std::unique_ptr<OgrRows> rows_;
  std::unique_ptr<OgrBatch> batch_;  // reading in batches; null: a feature at a time
  bool batch_pending_ = false;       // batch_'s current feature read by open, not delivered
  std::unique_ptr<GeoJsonSeqStream> stream_;  // in place of a layer on stdin
  std::string name_;                          // the source as messages name it
  std::string open_failure_;  // GDAL failed while opening: the layer's end is damage
  int zfield_ = -1;           // field index for z; -1: from the geometry
  OgrSrs srs_;
  std::string where_;
  bool has_where_ = false, has_spat_ = false;
  double spat_[4] = {0, 0, 0, 0};
  int64_t features_read_ = 0;
  int64_t feature_count_ = -1;
  bool ended_ = true;
  int64_t skipped_ = 0;  // point and empty geometries
};
