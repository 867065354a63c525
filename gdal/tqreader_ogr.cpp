#include "gdal/tqreader_ogr.h"

#include <cpl_error.h>
#include <gdal.h>
#include <ogr_api.h>
#include <ogr_srs_api.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "formats/elevation_field.h"
#include "io/messages.h"
#include "stream/index_limits.h"

namespace {
bool numeric(OGRFieldType type) {
  return type == OFTInteger || type == OFTInteger64 || type == OFTReal;
}

// Layers that can hold lines or polygons; mixed ones (GeoJSON) report
// unknown or a collection.
bool line_or_polygon_layer(OGRwkbGeometryType type) {
  switch (wkbFlatten(type)) {
    case wkbUnknown:
    case wkbLineString:
    case wkbPolygon:
    case wkbMultiLineString:
    case wkbMultiPolygon:
    case wkbGeometryCollection:
    case wkbCircularString:
    case wkbCompoundCurve:
    case wkbCurvePolygon:
    case wkbMultiCurve:
    case wkbMultiSurface:
    case wkbCurve:
    case wkbSurface:
    case wkbPolyhedralSurface:
    case wkbTIN:
    case wkbTriangle:
      return true;
    default:
      return false;
  }
}

// A geometry with points: what the read-ahead stops at.
bool has_geometry(OGRFeatureH feature) {
  OGRGeometryH g = OGR_F_GetGeometryRef(feature);
  return g && !OGR_G_IsEmpty(g);
}
}  // namespace

namespace {
FieldKind ogr_kind(OGRFieldType type) {
  switch (type) {
    case OFTInteger:
      return FieldKind::kInteger;
    case OFTInteger64:
      return FieldKind::kInteger64;
    case OFTReal:
      return FieldKind::kReal;
    case OFTString:
      return FieldKind::kString;
    case OFTDate:
      return FieldKind::kDate;
    default:
      return FieldKind::kOther;
  }
}
}  // namespace

OgrRows::OgrRows(void* layer_defn) : defn_(layer_defn) {
  OGRFeatureDefnH defn = static_cast<OGRFeatureDefnH>(defn_);
  OGR_FD_Reference(defn);
  for (int i = 0; i < OGR_FD_GetFieldCount(defn); ++i) {
    OGRFieldDefnH f = OGR_FD_GetFieldDefn(defn, i);
    FieldDef d;
    d.name = OGR_Fld_GetNameRef(f);
    d.kind = ogr_kind(OGR_Fld_GetType(f));
    d.width = OGR_Fld_GetWidth(f);
    d.decimals = OGR_Fld_GetPrecision(f);
    d.source = i;
    fields_.push_back(d);
  }
}

OgrRows::~OgrRows() {
  for (void* f : features_)
    if (f) OGR_F_Destroy(static_cast<OGRFeatureH>(f));
  OGR_FD_Release(static_cast<OGRFeatureDefnH>(defn_));
}

int32_t OgrRows::adopt(void* feature) {
  const int32_t slot = new_slot();
  const std::size_t at = static_cast<std::size_t>(slot);
  if (features_.size() <= at) features_.resize(at + 1);
  features_[static_cast<std::size_t>(slot)] = feature;
  return slot;
}

void OgrRows::free_row(int32_t slot) {
  void*& f = features_[static_cast<std::size_t>(slot)];
  OGR_F_Destroy(static_cast<OGRFeatureH>(f));
  f = nullptr;
}

void OgrRows::value(int32_t slot, int field, FieldValue* out) const {
  OGRFeatureH f = static_cast<OGRFeatureH>(feature(slot));
  const FieldDef& d = fields_[static_cast<std::size_t>(field)];
  *out = FieldValue();
  if (!f || !OGR_F_IsFieldSetAndNotNull(f, d.source)) return;
  switch (d.kind) {
    case FieldKind::kInteger:
    case FieldKind::kInteger64:
      out->tag = FieldValue::Tag::kInteger;
      out->integer = OGR_F_GetFieldAsInteger64(f, d.source);
      return;
    case FieldKind::kReal:
      out->tag = FieldValue::Tag::kReal;
      out->real = OGR_F_GetFieldAsDouble(f, d.source);
      return;
    case FieldKind::kDate: {
      int h, mi, s, tz;
      out->tag = FieldValue::Tag::kDate;
      OGR_F_GetFieldAsDateTime(f, d.source, &out->year, &out->month, &out->day, &h, &mi, &s, &tz);
      return;
    }
    default:
      out->tag = FieldValue::Tag::kText;
      out->text = OGR_F_GetFieldAsString(f, d.source);
      out->length = std::strlen(out->text);
      return;
  }
}

TQreader_ogr::~TQreader_ogr() { release(); }

void TQreader_ogr::release() {
  if (pending_) OGR_F_Destroy(static_cast<OGRFeatureH>(pending_));
  pending_ = nullptr;
  if (dataset_) GDALClose(static_cast<GDALDatasetH>(dataset_));
  dataset_ = nullptr;
  layer_ = nullptr;
  stream_.reset();
  ended_ = true;
}

namespace {
constexpr const char* kStdin = "/vsistdin/";

bool plain_path(const char* source) {
  return std::strncmp(source, "/vsi", 4) != 0 && !std::strchr(source, ':');
}

// Why `source` did not open when GDAL gave no reason of its own.
std::string open_reason(const char* source, const char* driver) {
  const std::string reader =
      driver ? std::string("GDAL's ") + driver + " driver" : std::string("GDAL");
  if (std::strcmp(source, kStdin) == 0)
    return reader + " cannot read it from standard input (name the file with -i NAME)";
  struct stat st;
  if (plain_path(source) && ::stat(source, &st) != 0) return std::strerror(errno);
  return driver ? reader + " does not recognise it" : std::string("no GDAL driver recognises it");
}
}  // namespace

bool TQreader_ogr::open_source(const char* data_source, const char* layer_name,
                               const char* driver) {
  if (std::strcmp(data_source, kStdin) == 0 && driver && std::strcmp(driver, "GeoJSONSeq") == 0) {
    // GDAL's own GeoJSONSeq reader seeks back, which a pipe cannot do.
    stream_ = std::make_unique<GeoJsonSeqStream>();
    std::string reason;
    if (!stream_->open(stdin, &reason)) damaged(reason);  // then it reads as empty
    return true;
  }
  const char* const allowed[] = {driver, nullptr};
  GdalFailures failures(true);
  GDALDatasetH ds = GDALOpenEx(data_source, GDAL_OF_VECTOR | GDAL_OF_READONLY,
                               driver ? allowed : nullptr, nullptr, nullptr);
  if (!ds) {
    message("ERROR: cannot open file '%s'\n", name_.c_str());
    // Each line of the reason indented, as every open error's is.
    const std::string reason = failures.any() ? failures.first() : open_reason(data_source, driver);
    for (std::size_t at = 0, end; at < reason.size(); at = end + 1) {
      end = reason.find('\n', at);
      if (end == std::string::npos) end = reason.size();
      message("  %.*s\n", static_cast<int>(end - at), reason.c_str() + at);
    }
    return false;
  }
  dataset_ = ds;
  OGRLayerH layer = nullptr;
  if (layer_name) {
    layer = GDALDatasetGetLayerByName(ds, layer_name);
    if (!layer) {
      message("ERROR: no layer '%s' in '%s'\n", layer_name, name_.c_str());
      release();
      return false;
    }
    if (!line_or_polygon_layer(OGR_L_GetGeomType(layer))) layer = nullptr;
  } else {
    int line_layers = 0;
    for (int i = 0; i < GDALDatasetGetLayerCount(ds); ++i) {
      OGRLayerH candidate = GDALDatasetGetLayer(ds, i);
      if (!line_or_polygon_layer(OGR_L_GetGeomType(candidate))) continue;
      if (!layer) layer = candidate;
      ++line_layers;
    }
    // The others are not read: say which one is.
    if (line_layers > 1)
      message("reading layer '%s' of '%s'\n", OGR_L_GetName(layer), name_.c_str());
  }
  if (!layer) {
    message("ERROR: no line or polygon layer in '%s'\n", name_.c_str());
    release();
    return false;
  }
  layer_ = layer;
  // A source that opened but failed on the way (GML or GeoJSONSeq that
  // cannot be scanned to its end) is damaged: its features are read up
  // to the failure, and its end is no clean end.
  open_failure_ = failures.any() ? failures.first() : std::string();
  return true;
}

void TQreader_ogr::damaged(const std::string& reason) {
  message("ERROR: cannot read '%s': %s\n", name_.c_str(), reason.c_str());
  raise_exit_status(kExitData);
  ended_ = true;
}

void* TQreader_ogr::next_feature() {
  if (ended_) return nullptr;
  if (stream_) {
    std::string reason;
    void* f = stream_->next(&reason);
    if (!f && !reason.empty()) damaged(reason);
    return f;
  }
  CPLErrorReset();
  GdalFailures failures;
  OGRFeatureH f = OGR_L_GetNextFeature(static_cast<OGRLayerH>(layer_));
  // A failed read is no end of the layer: what follows it is lost. (GDAL
  // keeps the last error also when a handler pushed elsewhere took it.)
  const bool failed = failures.any() || (!f && CPLGetLastErrorType() >= CE_Failure);
  if (failed) {
    if (f) OGR_F_Destroy(f);
    damaged(failures.any() ? failures.first() : std::string(CPLGetLastErrorMsg()));
    return nullptr;
  }
  if (!f && !open_failure_.empty()) damaged(open_failure_);
  return f;
}

bool TQreader_ogr::open(const char* data_source, const char* layer_name, const char* zfield,
                        const char* driver, const char* select) {
  if (!data_source) return false;
  gdal_start();
  release();
  name_ = std::strcmp(data_source, kStdin) == 0 ? "stdin" : data_source;
  open_failure_.clear();
  ended_ = false;
  if (!open_source(data_source, layer_name, driver)) return false;
  OGRFeatureDefnH defn = stream_ ? static_cast<OGRFeatureDefnH>(stream_->definition())
                                 : OGR_L_GetLayerDefn(static_cast<OGRLayerH>(layer_));
  const OGRwkbGeometryType geometry_type =
      stream_ ? static_cast<OGRwkbGeometryType>(stream_->geometry_type())
              : OGR_L_GetGeomType(static_cast<OGRLayerH>(layer_));
  FlatZ flat;
  if (!choose_z(defn, geometry_type, zfield, &flat) || !open_rows(defn, select)) {
    release();
    return false;
  }
  has_m = OGR_GT_HasM(geometry_type) != 0;
  read_coordinate_system();
  OGRFeatureH first = static_cast<OGRFeatureH>(read_ahead());
  // A layer type without z may still hold 3D geometries (GeoJSON's).
  if (flat.unexplained && first && !OGR_G_Is3D(OGR_F_GetGeometryRef(first)))
    warn_flat_z(flat.candidates);
  set_offset_and_box(first);
  clear_parts();
  reset_event_fields();
  v_absolute = true;  // the geometries' doubles as they are
  post_order = false;
  return true;
}

bool TQreader_ogr::choose_z(void* layer_defn, int geometry_type, const char* zfield, FlatZ* flat) {
  OGRFeatureDefnH defn = static_cast<OGRFeatureDefnH>(layer_defn);
  zfield_ = -1;
  if (zfield) {
    const int i = OGR_FD_GetFieldIndex(defn, zfield);
    if (i < 0 || !numeric(OGR_Fld_GetType(OGR_FD_GetFieldDefn(defn, i)))) {
      message("ERROR: no numeric field '%s' in '%s'\n", zfield, name_.c_str());
      return false;
    }
    zfield_ = i;
  } else if (!OGR_GT_HasZ(static_cast<OGRwkbGeometryType>(geometry_type))) {
    zfield_ = elevation_field(defn, &flat->candidates);
    if (zfield_ >= 0)
      message("using field '%s' for z\n", OGR_Fld_GetNameRef(OGR_FD_GetFieldDefn(defn, zfield_)));
    flat->unexplained = zfield_ < 0;
  }
  return true;
}

int TQreader_ogr::elevation_field(void* layer_defn, std::string* candidates) {
  OGRFeatureDefnH defn = static_cast<OGRFeatureDefnH>(layer_defn);
  const ElevationField chosen = choose_elevation_field(
      OGR_FD_GetFieldCount(defn),
      [&](int i) { return OGR_Fld_GetNameRef(OGR_FD_GetFieldDefn(defn, i)); },
      [&](int i) { return numeric(OGR_Fld_GetType(OGR_FD_GetFieldDefn(defn, i))); });
  *candidates += chosen.candidates;
  return chosen.index;
}

bool TQreader_ogr::open_rows(void* layer_defn, const char* select) {
  rows_ = std::make_unique<OgrRows>(layer_defn);
  if (!rows_->select(select, name_.c_str())) {
    rows_.reset();
    return false;
  }
  attributes = rows_.get();
  row = -1;
  return true;
}

void TQreader_ogr::read_coordinate_system() {
  // A GeoJSON text sequence is WGS 84 longitude, latitude.
  OGRSpatialReferenceH stream_srs = nullptr;
  if (stream_) {
    stream_srs = OSRNewSpatialReference(nullptr);
    OSRSetWellKnownGeogCS(stream_srs, "WGS84");
  }
  OGRSpatialReferenceH layer_srs =
      stream_ ? stream_srs : OGR_L_GetSpatialRef(static_cast<OGRLayerH>(layer_));
  // GeoPackage's stand-ins for "no system" are none: lengths in degrees
  // or a WGS 84 label on metres would follow from them.
  const char* srs_name = layer_srs ? OSRGetName(layer_srs) : nullptr;
  if (srs_name &&
      (EQUAL(srs_name, "Undefined geographic SRS") || EQUAL(srs_name, "Undefined Cartesian SRS")))
    layer_srs = nullptr;
  srs_.set_from_handle(layer_srs);
  if (stream_srs) OSRRelease(stream_srs);
}

void* TQreader_ogr::read_ahead() {
  skipped_ = 0;
  if (layer_ && !ended_) OGR_L_ResetReading(static_cast<OGRLayerH>(layer_));
  OGRFeatureH first;
  while ((first = static_cast<OGRFeatureH>(next_feature())) && !has_geometry(first)) {
    ++skipped_;
    OGR_F_Destroy(first);
  }
  pending_ = first;
  return first;
}

void TQreader_ogr::set_offset_and_box(void* first_feature) {
  OGRFeatureH first = static_cast<OGRFeatureH>(first_feature);
  OGRLayerH layer = static_cast<OGRLayerH>(layer_);
  OGREnvelope extent;
  const bool have_extent = layer && OGR_L_GetExtent(layer, &extent, FALSE) == OGRERR_NONE;
  OGREnvelope3D box{};
  if (first) OGR_G_GetEnvelope3D(OGR_F_GetGeometryRef(first), &box);
  double zmin = box.MinZ, zmax = box.MaxZ;
  if (first && zfield_ >= 0) zmin = zmax = OGR_F_GetFieldAsDouble(first, zfield_);
  if (first && zfield_ < 0 && !OGR_G_Is3D(OGR_F_GetGeometryRef(first))) zmin = zmax = 0;
  make_offset();
  if (have_extent) {
    offset_d[0] = (extent.MinX + extent.MaxX) * 0.5;
    offset_d[1] = (extent.MinY + extent.MaxY) * 0.5;
  } else {
    offset_d[0] = (box.MinX + box.MaxX) * 0.5;
    offset_d[1] = (box.MinY + box.MaxY) * 0.5;
  }
  offset_d[2] = (zmin + zmax) * 0.5;
  if (!have_extent) return;
  // z of the first feature only: writers widen the box with their data.
  make_bounding_box();
  const double lo[3] = {extent.MinX, extent.MinY, zmin}, hi[3] = {extent.MaxX, extent.MaxY, zmax};
  for (int k = 0; k < 3; ++k) {
    bb_min_f[k] = static_cast<float>(lo[k] - offset_d[k]);
    bb_max_f[k] = static_cast<float>(hi[k] - offset_d[k]);
  }
}

void TQreader_ogr::add_parts(void* geometry, bool has_z, double zvalue) {
  OGRGeometryH g = static_cast<OGRGeometryH>(geometry);
  if (!g || OGR_G_IsEmpty(g)) return;
  const OGRwkbGeometryType type = wkbFlatten(OGR_G_GetGeometryType(g));
  if (type == wkbPoint || type == wkbMultiPoint) return;
  if (type != wkbLineString && type != wkbLinearRing) {  // rings, members
    for (int i = 0; i < OGR_G_GetGeometryCount(g); ++i)
      add_parts(OGR_G_GetGeometryRef(g, i), has_z, zvalue);
    return;
  }
  const int n = OGR_G_GetPointCount(g);
  if (n < 2) return;  // no segment
  const int32_t start = num_parts_ == 0 ? 0 : part_starts_[static_cast<std::size_t>(num_parts_)];
  if (static_cast<int64_t>(start) + n > INT32_MAX)
    fatal(kExitData, "FATAL ERROR: too many vertices for 32-bit indices\n");
  // The geometry's doubles go straight to the points, unchanged.
  double* p = room_for(points_, 3 * (static_cast<std::size_t>(start) + n)) +
              3 * static_cast<std::size_t>(start);
  const int stride = 3 * static_cast<int>(sizeof(double));
  if (has_m) {
    double* m = room_for(measures_, static_cast<std::size_t>(start) + n) + start;
    OGR_G_GetPointsZM(g, p, stride, p + 1, stride, has_z ? p + 2 : nullptr, stride, m,
                      static_cast<int>(sizeof(double)));
    if (!OGR_G_IsMeasured(g)) std::fill(m, m + n, 0.0);
  } else {
    OGR_G_GetPoints(g, p, stride, p + 1, stride, has_z ? p + 2 : nullptr, stride);
  }
  if (!has_z)
    for (int i = 0; i < n; ++i) p[3 * i + 2] = zvalue;
  int32_t* starts = room_for(part_starts_, static_cast<std::size_t>(num_parts_) + 2);
  starts[num_parts_] = start;
  starts[++num_parts_] = start + n;
}

bool TQreader_ogr::load_feature() {
  num_parts_ = 0;
  while (!ended_) {
    OGRFeatureH f = static_cast<OGRFeatureH>(pending_);
    pending_ = nullptr;
    if (!f) f = static_cast<OGRFeatureH>(next_feature());
    if (!f) {
      ended_ = true;
      break;
    }
    OGRGeometryH g = OGR_F_GetGeometryRef(f);
    OGRGeometryH linear = nullptr;
    if (g && OGR_G_HasCurveGeometry(g, TRUE)) g = linear = OGR_G_GetLinearGeometry(g, 0, nullptr);
    const double zvalue = zfield_ >= 0 ? OGR_F_GetFieldAsDouble(f, zfield_) : 0.0;
    add_parts(g, zfield_ < 0 && g && OGR_G_Is3D(g), zvalue);
    if (linear) OGR_G_DestroyGeometry(linear);
    if (num_parts_ > 0 && rows_) {
      // The feature is the row while its polylines are open.
      rows_->release(row);
      row = rows_->adopt(f);
      return true;
    }
    OGR_F_Destroy(f);
    if (num_parts_ > 0) return true;
    ++skipped_;
  }
  if (skipped_ > 0)
    message("WARNING: skipped %lld point or empty geometries\n", static_cast<long long>(skipped_));
  skipped_ = 0;
  return false;
}

void TQreader_ogr::close(bool close_file) {
  close_counts();
  // The rows stay: polylines still open in the writers name them.
  if (rows_) rows_->release(row);
  row = -1;
  if (close_file) release();
  ended_ = true;
}
