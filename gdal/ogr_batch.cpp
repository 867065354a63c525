#include "gdal/ogr_batch.h"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal.h>
#include <ogr_api.h>
#include <ogr_recordbatch.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {
// The largest feature (bytes of the source per feature) that batches read
// faster than one at a time; the bytes of a batch, and its fewest and most
// features.
constexpr int64_t kMaxFeatureBytes = 1024;
constexpr int64_t kBatchBytes = 1 << 20;
constexpr int64_t kMinBatchFeatures = 64;
constexpr int64_t kMaxBatchFeatures = 8192;

// GDAL may make the next batch on a thread of its own; the program runs on
// one. Set while the stream is read, the caller's setting back after.
class OneThread {
 public:
  OneThread() {
    const char* before = CPLGetThreadLocalConfigOption("GDAL_NUM_THREADS", nullptr);
    had_ = before != nullptr;
    if (had_) before_ = before;
    CPLSetThreadLocalConfigOption("GDAL_NUM_THREADS", "1");
  }
  ~OneThread() {
    CPLSetThreadLocalConfigOption("GDAL_NUM_THREADS", had_ ? before_.c_str() : nullptr);
  }
  OneThread(const OneThread&) = delete;
  OneThread& operator=(const OneThread&) = delete;

 private:
  bool had_ = false;
  std::string before_;
};

// Anything GDAL says while a batch is made is kept from the run: the
// features are read again one at a time, where GDAL says it as it would.
class Said {
 public:
  Said() { CPLPushErrorHandlerEx(note, &said_); }
  ~Said() { CPLPopErrorHandler(); }
  Said(const Said&) = delete;
  Said& operator=(const Said&) = delete;
  bool any() const { return said_; }

 private:
  static void CPL_STDCALL note(CPLErr level, CPLErrorNum, const char*) {
    if (level != CE_None && level != CE_Debug)
      *static_cast<bool*>(CPLGetErrorHandlerUserData()) = true;
  }
  bool said_ = false;
};

// The field types a batch gives exactly as a feature does, and their
// columns' formats.
char batch_format(OGRFieldDefnH field) {
  if (OGR_Fld_GetSubType(field) != OFSTNone) return 0;
  switch (OGR_Fld_GetType(field)) {
    case OFTInteger:
      return 'i';
    case OFTInteger64:
      return 'l';
    case OFTReal:
      return 'g';
    case OFTString:
      return 'u';
    default:
      return 0;
  }
}

bool valid_bit(const ArrowArray* column, int64_t i) {
  const auto* bits = static_cast<const uint8_t*>(column->buffers[0]);
  return column->null_count == 0 || !bits || ((bits[i >> 3] >> (i & 7)) & 1) != 0;
}
}  // namespace

struct OgrBatch::Stream {
  ArrowArrayStream stream{};
  ArrowSchema schema{};
  ArrowArray batch{};
  ~Stream() {
    if (batch.release) batch.release(&batch);
    if (schema.release) schema.release(&schema);
    if (stream.release) stream.release(&stream);
  }
};

OgrBatch::~OgrBatch() {
  OneThread one;
  stream_.reset();
}

std::unique_ptr<OgrBatch> OgrBatch::start(void* layer_handle, const std::vector<int>& wanted,
                                          int64_t source_bytes) {
  OGRLayerH layer = static_cast<OGRLayerH>(layer_handle);
  if (!OGR_L_TestCapability(layer, OLCFastGetArrowStream)) return nullptr;
  OGRFeatureDefnH defn = OGR_L_GetLayerDefn(layer);
  if (OGR_FD_GetGeomFieldCount(defn) != 1) return nullptr;
  // Large features read as fast one at a time, and a batch of them is much
  // memory (unless the whole source is small). The source's bytes per
  // feature bound their average size.
  const GIntBig count = OGR_L_GetFeatureCount(layer, FALSE);
  if (source_bytes <= 0 || count <= 0) return nullptr;
  const int64_t bytes = source_bytes / count;
  if (bytes > kMaxFeatureBytes && source_bytes > kBatchBytes) return nullptr;
  const int nfields = OGR_FD_GetFieldCount(defn);
  std::unique_ptr<OgrBatch> batch(new OgrBatch());
  batch->columns_.resize(static_cast<std::size_t>(nfields));
  for (int i = 0; i < nfields; ++i) {
    const char format = batch_format(OGR_FD_GetFieldDefn(defn, i));
    if (!format) return nullptr;
    batch->columns_[static_cast<std::size_t>(i)].format = format;
  }
  // Only the fields wanted are read, and no style.
  std::vector<bool> read(static_cast<std::size_t>(nfields), false);
  for (int i : wanted) read[static_cast<std::size_t>(i)] = true;
  std::vector<const char*> ignored;
  for (int i = 0; i < nfields; ++i)
    if (!read[static_cast<std::size_t>(i)])
      ignored.push_back(OGR_Fld_GetNameRef(OGR_FD_GetFieldDefn(defn, i)));
  ignored.push_back("OGR_STYLE");
  ignored.push_back(nullptr);
  if (OGR_L_SetIgnoredFields(layer, ignored.data()) != OGRERR_NONE) {
    OGR_L_SetIgnoredFields(layer, nullptr);
    return nullptr;
  }
  // Small features go in batches of about kBatchBytes.
  const int64_t features = std::min(
      kMaxBatchFeatures, std::max(kMinBatchFeatures, kBatchBytes / std::max<int64_t>(bytes, 1)));
  const bool ok = batch->open_stream(layer, read, features);
  if (!ok) {
    batch->stream_.reset();
    OGR_L_SetIgnoredFields(layer, nullptr);
    OGR_L_ResetReading(layer);
    return nullptr;
  }
  return batch;
}

bool OgrBatch::open_stream(void* layer_handle, const std::vector<bool>& read, int64_t features) {
  OGRLayerH layer = static_cast<OGRLayerH>(layer_handle);
  OGRFeatureDefnH defn = OGR_L_GetLayerDefn(layer);
  OneThread one;
  Said said;
  stream_.reset();
  stream_ = std::make_unique<Stream>();
  Stream& s = *stream_;
  char** options = CSLSetNameValue(nullptr, "INCLUDE_FID", "NO");
  options = CSLSetNameValue(options, "MAX_FEATURES_IN_BATCH", std::to_string(features).c_str());
  OGR_L_ResetReading(layer);
  const bool have = OGR_L_GetArrowStream(layer, &s.stream, options);
  CSLDestroy(options);
  bool ok = have && s.stream.get_schema(&s.stream, &s.schema) == 0 && !said.any();
  // Every column one of the fields read, in its format, or the geometry.
  const char* geometry_name = OGR_GFld_GetNameRef(OGR_FD_GetGeomFieldDefn(defn, 0));
  for (Column& column : columns_) column.child = -1;
  geometry_child_ = -1;
  for (int64_t c = 0; ok && c < s.schema.n_children; ++c) {
    const ArrowSchema* child = s.schema.children[c];
    const int child_index = static_cast<int>(c);
    if (std::strcmp(child->format, "z") == 0 && std::strcmp(child->name, geometry_name) == 0 &&
        geometry_child_ < 0) {
      geometry_child_ = child_index;
      continue;
    }
    const int field = OGR_FD_GetFieldIndex(defn, child->name);
    ok = field >= 0 && read[static_cast<std::size_t>(field)];
    if (!ok) break;
    Column& column = columns_[static_cast<std::size_t>(field)];
    ok = column.child < 0 && child->format[0] == column.format && child->format[1] == 0;
    column.child = child_index;
  }
  for (std::size_t i = 0; i < read.size(); ++i) ok = ok && (!read[i] || columns_[i].child >= 0);
  return ok && geometry_child_ >= 0;
}

bool OgrBatch::fetch() {
  Stream& s = *stream_;
  base_ += length_;
  row_ = 0;
  length_ = 0;
  if (s.batch.release) s.batch.release(&s.batch);
  s.batch = ArrowArray{};
  OneThread one;
  Said said;
  const int status = s.stream.get_next(&s.stream, &s.batch);
  if (status != 0 || said.any() || (s.batch.release && s.batch.n_children != s.schema.n_children)) {
    failed_ = true;
    return false;
  }
  if (!s.batch.release) {
    ended_ = true;
    return false;
  }
  // An empty batch is no end, and a stream of them never ends (a damaged
  // file gives them): the features are read one at a time from here,
  // where the damage is said.
  if (s.batch.length <= 0) {
    failed_ = true;
    return false;
  }
  length_ = s.batch.length;
  return true;
}

bool OgrBatch::next() {
  if (failed_ || ended_) return false;
  ++row_;
  while (row_ >= length_)
    if (!fetch()) return false;
  return true;
}

int64_t OgrBatch::at(int child) const { return row_ + stream_->batch.children[child]->offset; }

const uint8_t* OgrBatch::wkb(std::size_t* size) const {
  const ArrowArray* column = stream_->batch.children[geometry_child_];
  const int64_t i = at(geometry_child_);
  if (!valid_bit(column, i)) return nullptr;
  const auto* offsets = static_cast<const int32_t*>(column->buffers[1]);
  *size = static_cast<std::size_t>(offsets[i + 1] - offsets[i]);
  return static_cast<const uint8_t*>(column->buffers[2]) + offsets[i];
}

bool OgrBatch::is_null(int field) const {
  const int child = columns_[static_cast<std::size_t>(field)].child;
  return !valid_bit(stream_->batch.children[child], at(child));
}

int64_t OgrBatch::integer(int field) const {
  const Column& c = columns_[static_cast<std::size_t>(field)];
  const ArrowArray* column = stream_->batch.children[c.child];
  if (c.format == 'i') return static_cast<const int32_t*>(column->buffers[1])[at(c.child)];
  return static_cast<const int64_t*>(column->buffers[1])[at(c.child)];
}

double OgrBatch::real(int field) const {
  const int child = columns_[static_cast<std::size_t>(field)].child;
  return static_cast<const double*>(stream_->batch.children[child]->buffers[1])[at(child)];
}

const char* OgrBatch::text(int field, std::size_t* size) const {
  const int child = columns_[static_cast<std::size_t>(field)].child;
  const ArrowArray* column = stream_->batch.children[child];
  const int64_t i = at(child);
  const auto* offsets = static_cast<const int32_t*>(column->buffers[1]);
  *size = static_cast<std::size_t>(offsets[i + 1] - offsets[i]);
  return static_cast<const char*>(column->buffers[2]) + offsets[i];
}

double OgrBatch::as_double(int field) const {
  if (is_null(field)) return 0.0;
  const char format = columns_[static_cast<std::size_t>(field)].format;
  if (format == 'g') return real(field);
  return static_cast<double>(integer(field));
}
