#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// The features of a GDAL layer read a batch at a time through the layer's
// Arrow stream, for drivers that produce it natively (GeoPackage): several
// times faster than one feature at a time. Only layers whose every field
// comes out of a batch exactly as out of a feature qualify: integer,
// 64-bit integer, real and string fields without a subtype (a date, a
// boolean or a 32-bit real differs in a batch, or warns only feature by
// feature), and one geometry field. Read on one thread, as the rest.
class OgrBatch {
 public:
  ~OgrBatch();
  OgrBatch(const OgrBatch&) = delete;
  OgrBatch& operator=(const OgrBatch&) = delete;

  // Starts reading `layer` (an OGRLayerH, from its start) in batches, its
  // fields `wanted` (indices into the layer's definition) read and the
  // others ignored from now on; null, the layer untouched, when it does
  // not qualify or its features are large (`source_bytes`, the size of
  // its data source, per feature; 0: unknown).
  static std::unique_ptr<OgrBatch> start(void* layer, const std::vector<int>& wanted,
                                         int64_t source_bytes);

  // To the next feature. False at the end, and when a batch failed, came
  // back empty or GDAL said anything while making it (failed()): its features are then
  // to be read one at a time from index() on, where GDAL says it again.
  bool next();
  bool failed() const { return failed_; }
  // Features of the layer before the current one.
  int64_t index() const { return base_ + row_; }

  // The current feature's geometry as WKB, or null when it has none.
  const uint8_t* wkb(std::size_t* size) const;
  // Field `field` (an index into the layer's definition, one of `wanted`)
  // of the current feature.
  bool is_null(int field) const;
  int64_t integer(int field) const;                      // an integer field's value
  double real(int field) const;                          // a real field's value
  const char* text(int field, std::size_t* size) const;  // a string field's bytes
  // As a feature's value as a double: 0 when null.
  double as_double(int field) const;

 private:
  OgrBatch() = default;
  struct Column {
    int child = -1;   // the stream's column, -1: not read
    char format = 0;  // 'i', 'l', 'g', 'u'
  };
  struct Stream;  // the Arrow stream, schema and current batch
  // A new stream from the layer's start, `features` a batch, the columns
  // of the fields `read` (by field index) found; false when it cannot be
  // read exactly.
  bool open_stream(void* layer, const std::vector<bool>& read, int64_t features);
  bool fetch();
  int64_t at(int child) const;  // the current row's index into column `child`

  std::unique_ptr<Stream> stream_;
  std::vector<Column> columns_;  // by field index
  int geometry_child_ = -1;
  int64_t base_ = 0;    // features before the current batch
  int64_t row_ = -1;    // within the batch
  int64_t length_ = 0;  // of the batch
  bool failed_ = false;
  bool ended_ = false;
};
