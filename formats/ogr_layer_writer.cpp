/*
 * Turns polylines into features of a new GDAL vector layer, one feature at a time. open() makes
 * the data source, the layer with its first two fields, and a single feature with a geometry;
 * add_fields() may then extend the layer. For each line, set_values() fills the attribute fields
 * of that shared feature and add_polyline() fills the rest and writes it, so the values must be
 * set first. Writes are grouped in transactions where the driver accepts them. close() commits the
 * last group and reports late errors, while destruction without it gives up the output quietly.
 */
#include "formats/ogr_layer_writer.h"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_vsi.h>
#include <gdal.h>
#include <ogr_api.h>
#include <ogr_srs_api.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "formats/tqreader_ogr.h"
#include "lines/messages.h"

namespace {
bool in_lonlat_range(const double* xyz, int n) {
  // The test is written as a negated "inside" so that a NaN coordinate, for which every comparison
  // is false, counts as out of range.
  for (int i = 0; i < n; ++i, xyz += 3)
    if (!(xyz[0] >= -180 && xyz[0] <= 180 && xyz[1] >= -90 && xyz[1] <= 90)) return false;
  return true;
}
}  // namespace

// Not closed: the run did not complete, so nothing replaces the output.
OgrLayerWriter::~OgrLayerWriter() {
  // After close() the dataset is null and there is nothing left to do. Otherwise the feature goes
  // before the dataset whose layer it was made from.
  if (!is_open()) return;
  OGR_F_Destroy(static_cast<OGRFeatureH>(feature_));
  CPLPushErrorHandler(CPLQuietErrorHandler);
  GDALClose(static_cast<GDALDatasetH>(dataset_));
  CPLPopErrorHandler();
}

bool OgrLayerWriter::open(const char* path, const char* driver_name, const OgrSrs& srs,
                          const char* layer_from) {
  gdal_start();
  GDALDriverH driver = driver_name ? GDALGetDriverByName(driver_name) : nullptr;
  if (!driver || !GDALGetMetadataItem(driver, GDAL_DCAP_VECTOR, nullptr) ||
      !GDALGetMetadataItem(driver, GDAL_DCAP_CREATE, nullptr)) {
    message("ERROR: no GDAL vector driver '%s' that can create layers\n",
            driver_name ? driver_name : "");
    return false;
  }
  const bool to_stdout = !path || std::strcmp(path, "-") == 0;
  path_ = to_stdout ? "/vsistdout/" : path;
  // The name can be compared without a null check from here on, because a null one has already
  // returned above.
  const bool geojson =
      std::strcmp(driver_name, "GeoJSON") == 0 || std::strcmp(driver_name, "GeoJSONSeq") == 0;
  // Messages name the output, also when it is written at a temporary name.
  name_ = to_stdout ? "stdout" : layer_from ? layer_from : path;
  const std::string& create_at = path_;
  VSIStatBufL st;
  if (!to_stdout && VSIStatL(create_at.c_str(), &st) == 0) {
    // Replaced, not appended to: most drivers refuse to create over a file.
    CPLPushErrorHandler(CPLQuietErrorHandler);
    // When the driver cannot delete what is there as a dataset of its own, for example a file in
    // another format, it is removed as a plain file.
    if (GDALDeleteDataset(driver, create_at.c_str()) != CE_None) VSIUnlink(create_at.c_str());
    CPLPopErrorHandler();
  }
  CPLPushErrorHandler(CPLQuietErrorHandler);
  // Zero size and zero bands ask for a dataset without raster, to which layers are added.
  GDALDatasetH ds = GDALCreate(driver, create_at.c_str(), 0, 0, 0, GDT_Unknown, nullptr);
  CPLPopErrorHandler();
  if (!ds) {
    message("ERROR: cannot open %s\n", name_.c_str());
    return false;
  }
  OGRSpatialReferenceH layer_srs = static_cast<OGRSpatialReferenceH>(srs.handle());
  OGRSpatialReferenceH wgs84 = nullptr;
  reproject_ = check_lonlat_ = false;
  if (geojson) {
    wgs84 = OSRNewSpatialReference(nullptr);
    OSRSetWellKnownGeogCS(wgs84, "WGS84");
    // Without this, GDAL 3 may take the axes in the authority's order, latitude first, while the
    // points here are x = longitude, y = latitude.
    OSRSetAxisMappingStrategy(wgs84, OAMS_TRADITIONAL_GIS_ORDER);
    // Three cases for GeoJSON: a known WGS 84 system is written as it is, another known one such
    // as a UTM zone sets reproject_, and an unknown one sets check_lonlat_, so that add_polyline()
    // looks at the ranges instead.
    if (srs.known() && !srs.is_wgs84_lonlat()) {
      if (!to_lonlat_.open(srs)) {
        message("ERROR: cannot transform the coordinate system to WGS 84\n");
        OSRRelease(wgs84);
        GDALClose(ds);
        return false;
      }
      reproject_ = true;
    }
    // Unknown: no system and no RFC 7946 mode, which would cut the
    // coordinates at the antimeridian as if they were degrees.
    check_lonlat_ = !srs.known();
    layer_srs = check_lonlat_ ? nullptr : wgs84;
  }
  // A file written at a temporary name keeps the layer name of its own.
  const std::string name =
      to_stdout ? std::string("lines") : std::string(CPLGetBasename(layer_from ? layer_from : path));
  const char* geojson_options[] = {"RFC7946=YES", nullptr};
  // A spatial index would make GDAL hold every feature's box and write
  // them sorted at the end: features leave in order, memory stays flat.
  const char* flatgeobuf_options[] = {"SPATIAL_INDEX=NO", nullptr};
  char** options = nullptr;
  if (std::strcmp(driver_name, "GeoJSON") == 0 && !check_lonlat_)
    options = const_cast<char**>(geojson_options);
  else if (std::strcmp(driver_name, "FlatGeobuf") == 0)
    options = const_cast<char**>(flatgeobuf_options);
  // M is written only when the caller asked for it and the driver declares it; the layer type and
  // the geometry made below both follow this one flag.
  measured_ = want_m && GDALGetMetadataItem(driver, GDAL_DCAP_MEASURED_GEOMETRIES, nullptr);
  const OGRwkbGeometryType type = measured_ ? wkbLineStringZM : wkbLineString25D;
  OGRLayerH layer = GDALDatasetCreateLayer(ds, name.c_str(), layer_srs, type, options);
  // Our reference is dropped only now because layer_srs may point to the same object during the
  // layer's creation. It is null for other formats.
  if (wgs84) OSRRelease(wgs84);
  bool ok = layer != nullptr;
  if (ok) {
    // The order matters: add_polyline() writes ID at index 0 and ELEV at index 1, and set_values()
    // counts its fields from 2.
    OGRFieldDefnH id = OGR_Fld_Create("ID", OFTInteger);
    OGRFieldDefnH elev = OGR_Fld_Create("ELEV", OFTReal);
    ok = OGR_L_CreateField(layer, id, TRUE) == OGRERR_NONE &&
         OGR_L_CreateField(layer, elev, TRUE) == OGRERR_NONE;
    OGR_Fld_Destroy(id);
    OGR_Fld_Destroy(elev);
  }
  if (!ok) {
    message("ERROR: cannot create the layer '%s' in %s\n", name.c_str(), name_.c_str());
    GDALClose(ds);
    return false;
  }
  // The members are set only once everything has succeeded, so after a failed open() of a fresh
  // writer is_open() stays false and the destructor has nothing to close.
  dataset_ = ds;
  layer_ = layer;
  OGRFeatureH f = OGR_F_Create(OGR_L_GetLayerDefn(layer));
  // The feature takes ownership of the geometry, which is then freed with it.
  OGR_F_SetGeometryDirectly(f, OGR_G_CreateGeometry(type));
  feature_ = f;
  next_id_ = 1;
  in_batch_ = 0;
  // Transactions where the driver has them; the others write as they go.
  CPLPushErrorHandler(CPLQuietErrorHandler);
  // FALSE refuses a slow emulation of transactions; a refusal is not an error, and features are
  // then written without batches.
  in_transaction_ = GDALDatasetStartTransaction(ds, FALSE) == OGRERR_NONE;
  CPLPopErrorHandler();
  return true;
}

namespace {
// The GDAL field a dBase field is read as, as GDAL's shapefile driver reads it.
OGRFieldType ogr_type(FieldKind kind) {
  switch (kind) {
    case FieldKind::kInteger:
      return OFTInteger;
    case FieldKind::kInteger64:
      return OFTInteger64;
    case FieldKind::kReal:
      return OFTReal;
    case FieldKind::kDate:
      return OFTDate;
    default:
      return OFTString;
  }
}
}  // namespace

// Creates one layer field per entry of rows.fields(), in the same order, and decides for each how
// set_values() will fill it. After a failure no feature is left, so the writer can only be closed
// or destroyed.
bool OgrLayerWriter::add_fields(const AttributeRows& rows) {
  if (!is_open()) return false;
  OGRLayerH layer = static_cast<OGRLayerH>(layer_);
  const OgrRows* layer_rows = dynamic_cast<const OgrRows*>(&rows);
  OGRFeatureDefnH from =
      layer_rows ? static_cast<OGRFeatureDefnH>(layer_rows->layer_defn()) : nullptr;
  raw_.clear();
  // The reused feature is made again for the fields the layer has now; the
  // old one must go before them (it knows only the fields it was made for).
  OGRFeatureH old = static_cast<OGRFeatureH>(feature_);
  // The geometry is taken out first so that it survives the old feature and can be handed to the
  // new one.
  OGRGeometryH g = OGR_F_StealGeometry(old);
  OGR_F_Destroy(old);
  // Cleared so that a failure in the loop does not leave a pointer that close() or the destructor
  // would destroy again.
  feature_ = nullptr;
  for (const FieldDef& d : rows.fields()) {
    OGRFieldDefnH out;
    if (from) {
      OGRFieldDefnH in = OGR_FD_GetFieldDefn(from, d.source);
      out = OGR_Fld_Create(d.name.c_str(), OGR_Fld_GetType(in));
      OGR_Fld_SetSubType(out, OGR_Fld_GetSubType(in));
      OGR_Fld_SetWidth(out, OGR_Fld_GetWidth(in));
      OGR_Fld_SetPrecision(out, OGR_Fld_GetPrecision(in));
    } else {
      out = OGR_Fld_Create(d.name.c_str(), ogr_type(d.kind));
      if (d.kind != FieldKind::kDate) OGR_Fld_SetWidth(out, d.width);
      if (d.kind == FieldKind::kReal) OGR_Fld_SetPrecision(out, d.decimals);
    }
    // Read before the definition is destroyed, to be compared with what the driver really created.
    const OGRFieldType wanted = OGR_Fld_GetType(out);
    const bool ok = OGR_L_CreateField(layer, out, TRUE) == OGRERR_NONE;
    OGR_Fld_Destroy(out);
    if (!ok) {
      message("ERROR: cannot create the field '%s' in %s\n", d.name.c_str(), name_.c_str());
      OGR_G_DestroyGeometry(g);
      return false;
    }
    OGRFeatureDefnH defn = OGR_L_GetLayerDefn(layer);
    const int at = OGR_FD_GetFieldCount(defn) - 1;
    // TRUE above lets the driver substitute a type it supports. If a date field came out as text,
    // the raw copy would misread the source's storage, so the flag is false and the value goes
    // through rows.value() instead.
    raw_.push_back(from && OGR_Fld_GetType(OGR_FD_GetFieldDefn(defn, at)) == wanted);
  }
  // Only the address is kept: the rows must outlive the last set_values() call.
  rows_ = &rows;
  OGRFeatureH f = OGR_F_Create(OGR_L_GetLayerDefn(layer));
  OGR_F_SetGeometryDirectly(f, g);
  feature_ = f;
  return true;
}

// Sets every attribute field on each call, since the reused feature would otherwise carry the
// previous line's value into this one.
void OgrLayerWriter::set_values(int32_t slot) {
  if (!rows_ || !is_open()) return;
  OGRFeatureH f = static_cast<OGRFeatureH>(feature_);
  const OgrRows* layer_rows = dynamic_cast<const OgrRows*>(rows_);
  const std::vector<FieldDef>& fields = rows_->fields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // ID and ELEV take indices 0 and 1, so the third attribute (i = 2) is field 4.
    const int at = 2 + static_cast<int>(i);
    if (slot < 0) {
      OGR_F_SetFieldNull(f, at);
      continue;
    }
    // A true flag implies that the rows came from a layer, so layer_rows is not null here.
    if (raw_[i]) {
      OGRFeatureH in = static_cast<OGRFeatureH>(layer_rows->feature(slot));
      const int from = fields[i].source;
      // Unset and null are distinct states in GDAL, and both are passed on as they are.
      if (!OGR_F_IsFieldSet(in, from))
        OGR_F_UnsetField(f, at);
      else if (OGR_F_IsFieldNull(in, from))
        OGR_F_SetFieldNull(f, at);
      else
        OGR_F_SetFieldRaw(f, at, OGR_F_GetRawFieldRef(in, from));
      continue;
    }
    FieldValue v;
    rows_->value(slot, static_cast<int>(i), &v);
    switch (v.tag) {
      case FieldValue::Tag::kNull:
        OGR_F_SetFieldNull(f, at);
        break;
      case FieldValue::Tag::kInteger:
        OGR_F_SetFieldInteger64(f, at, v.integer);
        break;
      case FieldValue::Tag::kReal:
        OGR_F_SetFieldDouble(f, at, v.real);
        break;
      case FieldValue::Tag::kText:
        OGR_F_SetFieldString(f, at, v.text);
        break;
      case FieldValue::Tag::kDate:
        OGR_F_SetFieldDateTime(f, at, v.year, v.month, v.day, 0, 0, 0, 0);
        break;
    }
  }
}

bool OgrLayerWriter::add_polyline(const double* xyz, int n, double elev, const double* m) {
  // Fewer than two points make no line; this returns false without a message and uses up no ID.
  if (!is_open() || n < 2) return false;
  if (check_lonlat_ && !in_lonlat_range(xyz, n)) {
    message("WARNING: GeoJSON needs longitude/latitude: coordinates written as they are "
            "(give -s_srs)\n");
    // Cleared after the first hit, so the warning appears once per output and later lines skip the
    // test.
    check_lonlat_ = false;
  }
  if (reproject_) {
    const std::size_t need = 3 * static_cast<std::size_t>(n);
    if (scratch_.size() < need) {
      try {
        // At least doubling keeps reallocations rare: with 300 values held and 306 needed, the
        // buffer grows to 600.
        scratch_.resize(std::max(need, 2 * scratch_.size()));
      } catch (const std::bad_alloc&) {
        fatal(kExitData, "FATAL ERROR: out of memory\n");
      }
    }
    // The transform works in place and the caller's points are const, so it gets a copy. Z passes
    // through and M is not touched.
    std::copy(xyz, xyz + need, scratch_.data());
    if (!to_lonlat_.apply(scratch_.data(), n)) {
      message("ERROR: cannot transform polyline %lld to WGS 84\n",
              static_cast<long long>(next_id_));
      return false;
    }
    xyz = scratch_.data();
  }
  OGRFeatureH f = static_cast<OGRFeatureH>(feature_);
  OGRGeometryH g = OGR_F_GetGeometryRef(f);
  // Strides are in bytes: 24 from one x to the next, with y and z starting one and two doubles
  // further on.
  const int stride = 3 * static_cast<int>(sizeof(double));
  // The same feature and geometry serve every polyline: no allocation once
  // the longest one has been written.
  if (measured_ && m)
    OGR_G_SetPointsZM(g, n, xyz, stride, xyz + 1, stride, xyz + 2, stride, m,
                      static_cast<int>(sizeof(double)));
  else
    OGR_G_SetPoints(g, n, xyz, stride, xyz + 1, stride, xyz + 2, stride);
  // GDAL stores the identifier it assigned in the feature, so without this reset the next write
  // would ask for the same one again.
  OGR_F_SetFID(f, OGRNullFID);
  OGR_F_SetFieldInteger64(f, 0, next_id_);
  OGR_F_SetFieldDouble(f, 1, elev);
  if (OGR_L_CreateFeature(static_cast<OGRLayerH>(layer_), f) != OGRERR_NONE) {
    message("ERROR: cannot write polyline %lld to %s\n", static_cast<long long>(next_id_),
            name_.c_str());
    return false;
  }
  // Advanced only after a successful write, which keeps the IDs without gaps and lets features()
  // return next_id_ - 1.
  ++next_id_;
  if (in_transaction_ && ++in_batch_ >= transaction_size) {
    if (!commit()) return false;
    // If no new transaction can be started, the remaining features are written without one.
    in_transaction_ =
        GDALDatasetStartTransaction(static_cast<GDALDatasetH>(dataset_), FALSE) == OGRERR_NONE;
    in_batch_ = 0;
  }
  return true;
}

bool OgrLayerWriter::commit() {
  // Cleared before the attempt, so that close() does not commit again after a failure.
  in_transaction_ = false;
  if (GDALDatasetCommitTransaction(static_cast<GDALDatasetH>(dataset_)) == OGRERR_NONE)
    return true;
  message("ERROR: cannot write to %s\n", name_.c_str());
  return false;
}

bool OgrLayerWriter::close() {
  if (!is_open()) return false;
  bool ok = !in_transaction_ || commit();
  OGR_F_Destroy(static_cast<OGRFeatureH>(feature_));
  feature_ = nullptr;
  // GDALClose reports nothing itself before GDAL 3.7; its errors do.
  CPLErrorReset();
  GDALClose(static_cast<GDALDatasetH>(dataset_));
  if (CPLGetLastErrorType() == CE_Failure || CPLGetLastErrorType() == CE_Fatal) {
    // A failed commit has already given its message, so the same trouble is not reported twice.
    if (ok) message("ERROR: cannot write to %s\n", name_.c_str());
    ok = false;
  }
  // The layer belonged to the dataset and went with it; the null dataset makes is_open() false and
  // the destructor do nothing.
  dataset_ = layer_ = nullptr;
  return ok;
}
