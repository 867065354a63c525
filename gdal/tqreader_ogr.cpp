/*
 * Reads the line and polygon features of a GDAL vector source, or of a GeoJSON sequence on
 * standard input, into flat arrays of points, measures and part starts, with the attributes of the
 * current feature held as a row. open() settles layer, filters, z source and coordinate system,
 * then reads ahead to the first geometry with points, which stays pending so that load_feature()
 * takes it first. Features come from the stream, from batches or one by one from the layer; a
 * batch that cannot give a row is dropped and reading goes on at that same row by features.
 * OgrRows holds the rows, as owned GDAL features or as copied cells, and outlives the dataset.
 * set_filters() has to come before open(), which applies what it stored.
 */
#include "gdal/tqreader_ogr.h"

#include <cpl_error.h>
#include <cpl_vsi.h>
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
// Types outside the list, such as lists, times and date-times, become kOther, and feature_value
// then reads them as GDAL's text form.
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

// Builds the field list from the layer definition. `source` keeps GDAL's own index of the field,
// since callers count by place in fields_ while GDAL is asked by `source`.
OgrRows::OgrRows(void* layer_defn, bool strings_utf8)
    : defn_(layer_defn), strings_utf8_(strings_utf8), text_(std::string()) {
  OGRFeatureDefnH defn = static_cast<OGRFeatureDefnH>(defn_);
  // The reference keeps the definition alive after the dataset is closed, because rows may still
  // be in use then. The destructor gives it back.
  OGR_FD_Reference(defn);
  for (int i = 0; i < OGR_FD_GetFieldCount(defn); ++i) {
    OGRFieldDefnH f = OGR_FD_GetFieldDefn(defn, i);
    FieldDef d;
    const std::string name = OGR_Fld_GetNameRef(f);
    d.name = strings_utf8_ ? name : text_.convert(name.c_str(), name.size());
    d.kind = ogr_kind(OGR_Fld_GetType(f));
    d.width = OGR_Fld_GetWidth(f);
    d.decimals = OGR_Fld_GetPrecision(f);
    d.source = i;
    fields_.push_back(d);
  }
}

// Slots whose feature was already freed are null and are passed over, so a feature is destroyed
// once.
OgrRows::~OgrRows() {
  for (void* f : features_)
    if (f) OGR_F_Destroy(static_cast<OGRFeatureH>(f));
  OGR_FD_Release(static_cast<OGRFeatureDefnH>(defn_));
}

// Takes ownership of `feature`: the caller must not destroy it afterwards, free_row or the
// destructor does. A slot number may be new or reused, so the table grows only when the number
// lies past its end.
int32_t OgrRows::adopt(void* feature) {
  const int32_t slot = new_slot();
  const std::size_t at = static_cast<std::size_t>(slot);
  if (features_.size() <= at) features_.resize(at + 1);
  features_[static_cast<std::size_t>(slot)] = feature;
  return slot;
}

void OgrRows::free_row(int32_t slot) {
  if (copies_) return;  // the slot's cells and text are reused
  void*& f = features_[static_cast<std::size_t>(slot)];
  OGR_F_Destroy(static_cast<OGRFeatureH>(f));
  f = nullptr;
}

namespace {
// Field `d` of `f` as a writer reads it.
void feature_value(OGRFeatureH f, const FieldDef& d, FieldValue* out) {
  *out = FieldValue();
  // An unset field and a null one both leave the default value, and so does a missing feature.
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
      // GDAL's call wants places for the time of day as well; they are read and dropped, a date
      // keeps year, month and day.
      int h, mi, s, tz;
      out->tag = FieldValue::Tag::kDate;
      OGR_F_GetFieldAsDateTime(f, d.source, &out->year, &out->month, &out->day, &h, &mi, &s, &tz);
      return;
    }
    default:
      out->tag = FieldValue::Tag::kText;
      // The text belongs to GDAL and lasts only briefly, so a caller that keeps it has to copy it,
      // as copy() does.
      out->text = OGR_F_GetFieldAsString(f, d.source);
      out->length = std::strlen(out->text);
      return;
  }
}
}  // namespace

// Gives one field of a row from the feature or from the copied cells, whichever this object keeps,
// and then makes its text UTF-8 if the layer did not promise that. Both ways hold the layer's raw
// bytes until here, so the conversion happens once, on reading.
void OgrRows::value(int32_t slot, int field, FieldValue* out) const {
  if (!copies_) {
    feature_value(static_cast<OGRFeatureH>(feature(slot)), fields_[static_cast<std::size_t>(field)],
                  out);
  } else {
    copied_value(slot, field, out);
  }
  if (strings_utf8_ || out->tag != FieldValue::Tag::kText) return;
  const char* text = text_.convert(out->text, out->length);
  // The same pointer back means that nothing was converted and the known length still holds.
  // Converted text may have another length and is measured again.
  if (text != out->text) {
    out->text = text;
    out->length = std::strlen(text);
  }
}

void OgrRows::copied_value(int32_t slot, int field, FieldValue* out) const {
  // Cells lie row after row: with 3 fields, field 1 of slot 2 is cell 2 * 3 + 1 = 7. The number of
  // fields must therefore not change once a row has been copied.
  const Cell& c =
      cells_[static_cast<std::size_t>(slot) * fields_.size() + static_cast<std::size_t>(field)];
  *out = FieldValue();
  out->tag = c.tag;
  out->integer = c.integer;
  out->real = c.real;
  if (c.tag == FieldValue::Tag::kText) {
    out->text = texts_[static_cast<std::size_t>(slot)].c_str() + c.text_at;
    out->length = c.text_length;
  }
}

// Prepares a slot for a copied row and returns its first cell. The pointer holds until the next
// call, which may grow cells_ and move it.
OgrRows::Cell* OgrRows::new_copy(int32_t* slot) {
  *slot = new_slot();
  const std::size_t at = static_cast<std::size_t>(*slot);
  if (texts_.size() <= at) {
    texts_.resize(at + 1);
    cells_.resize((at + 1) * fields_.size());
  }
  // A reused slot still has the text of its former row, and the new offsets count from 0.
  texts_[at].clear();
  return cells_.data() + at * fields_.size();
}

// Copies the fields of a feature, which the caller still owns and may destroy right after.
int32_t OgrRows::copy(void* feature) {
  int32_t slot;
  Cell* cells = new_copy(&slot);
  std::string& text = texts_[static_cast<std::size_t>(slot)];
  for (std::size_t k = 0; k < fields_.size(); ++k) {
    FieldValue v;
    feature_value(static_cast<OGRFeatureH>(feature), fields_[k], &v);
    // A text is kept as an offset, not a pointer, since appending may move the string. The offset
    // is the size before the append: "ab" then "c" give offsets 0 and 3, the NUL after each text
    // counted.
    cells[k] = Cell{v.tag, v.integer, v.real, text.size(), v.length};
    if (v.tag == FieldValue::Tag::kText) text.append(v.text, v.length).push_back('\0');
  }
  return slot;
}

// Copies the current row of the batch into the same cell layout, so copied_value does not need to
// know which way a row came.
int32_t OgrRows::copy(const OgrBatch& batch) {
  int32_t slot;
  Cell* cells = new_copy(&slot);
  std::string& text = texts_[static_cast<std::size_t>(slot)];
  for (std::size_t k = 0; k < fields_.size(); ++k) {
    const FieldDef& d = fields_[k];
    Cell& c = cells[k];
    // A reused slot holds the cells of an earlier row; starting from null keeps an old value from
    // showing through where the batch has none.
    c = Cell{FieldValue::Tag::kNull, 0, 0, 0, 0};
    if (batch.is_null(d.source)) continue;
    switch (d.kind) {
      case FieldKind::kInteger:
      case FieldKind::kInteger64:
        c.tag = FieldValue::Tag::kInteger;
        c.integer = batch.integer(d.source);
        break;
      case FieldKind::kReal:
        c.tag = FieldValue::Tag::kReal;
        c.real = batch.real(d.source);
        break;
      default: {  // a string: up to its first NUL, as a feature's C string
        std::size_t size;
        const char* bytes = batch.text(d.source, &size);
        const void* nul = std::memchr(bytes, 0, size);
        // The size stops at the NUL: the 5 bytes "ab", NUL, "cd" become a text of length 2.
        // Without this the same field could differ between batch and feature reading.
        if (nul) size = static_cast<std::size_t>(static_cast<const char*>(nul) - bytes);
        c.tag = FieldValue::Tag::kText;
        c.text_at = text.size();
        c.text_length = size;
        text.append(bytes, size).push_back('\0');
        break;
      }
    }
  }
  return slot;
}

TQreader_ogr::~TQreader_ogr() { release(); }

// Lets go of all that depends on the dataset before closing it: the pending feature and the batch
// first, the dataset after. It can be called again at no cost, and leaves rows_ alone. It also
// sets ended_, so open() has to clear that flag after calling it.
void TQreader_ogr::release() {
  if (pending_) OGR_F_Destroy(static_cast<OGRFeatureH>(pending_));
  pending_ = nullptr;
  batch_.reset();
  batch_pending_ = false;
  if (dataset_) GDALClose(static_cast<GDALDatasetH>(dataset_));
  dataset_ = nullptr;
  layer_ = nullptr;
  stream_.reset();
  ended_ = true;
}

namespace {
constexpr const char* kStdin = "/vsistdin/";

// A name on the ordinary file system, which stat can be asked about. A colon marks a connection
// string or URL and "/vsi" one of GDAL's virtual files; for those a missing file on disk would
// explain nothing.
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
  // If the file can't be reached the system's own reason is the better one; if stat succeeds, the
  // contents were what no driver took.
  if (plain_path(source) && ::stat(source, &st) != 0) return std::strerror(errno);
  return driver ? reader + " does not recognise it" : std::string("no GDAL driver recognises it");
}
}  // namespace

// Opens the source and picks the layer, leaving either stream_ or layer_ set on success. Without a
// layer name the first layer that can hold lines or polygons is taken. A named layer of another
// type is refused with the same message as a source that has none.
bool TQreader_ogr::open_source(const char* data_source, const char* layer_name,
                               const char* driver) {
  if (std::strcmp(data_source, kStdin) == 0 && driver && std::strcmp(driver, "GeoJSONSeq") == 0) {
    // GDAL's own GeoJSONSeq reader seeks back, which a pipe cannot do.
    stream_ = std::make_unique<GeoJsonSeqStream>();
    std::string reason;
    if (!stream_->open(stdin, &reason)) damaged(reason);  // then it reads as empty
    return true;
  }
  // GDAL takes the permitted drivers as a list closed by a null; no list at all lets it try every
  // vector driver.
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
  // Stored before the layer is chosen, so that release() closes the dataset on each error return
  // below.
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

// Stores copies of the filters for the next open(). Null means no filter of that kind; `spat` is
// min x, min y, max x, max y, the order GDAL's rectangle filter takes.
void TQreader_ogr::set_filters(const char* where, const double* spat) {
  has_where_ = where != nullptr;
  where_ = where ? where : "";
  has_spat_ = spat != nullptr;
  for (int k = 0; spat && k < 4; ++k) spat_[k] = spat[k];
}

bool TQreader_ogr::apply_filters() {
  OGRLayerH layer = static_cast<OGRLayerH>(layer_);
  if ((has_where_ || has_spat_) && !layer) {
    // dorvex reads such a stream itself, without GDAL's layer.
    message(
        "ERROR: -where and -spat cannot filter a GeoJSON Sequence on standard input "
        "(name the file with -i NAME)\n");
    release();
    return false;
  }
  if (has_where_) {
    GdalFailures failures(true);
    bool refused = OGR_L_SetAttributeFilter(layer, where_.c_str()) != OGRERR_NONE;
    // Drivers that hand the text to their database (GeoPackage) find a
    // mistake in it only when they read: one feature tells.
    if (!refused && !failures.any()) {
      // GDAL's last error persists across calls. Without the reset an old failure would make a
      // filter that simply matches nothing look refused, as the test below is "no feature and an
      // error".
      CPLErrorReset();
      OGRFeatureH first = OGR_L_GetNextFeature(layer);
      refused = !first && CPLGetLastErrorType() >= CE_Failure;
      if (first) OGR_F_Destroy(first);
      // The trial feature moved the reading position; this puts it back so that the feature is not
      // lost.
      OGR_L_ResetReading(layer);
    }
    if (refused || failures.any()) {
      message("ERROR: cannot filter '%s' with -where '%s'\n  %s\n", name_.c_str(), where_.c_str(),
              failures.any() ? failures.first().c_str() : "GDAL does not accept the filter");
      release();
      return false;
    }
  }
  if (has_spat_) OGR_L_SetSpatialFilterRect(layer, spat_[0], spat_[1], spat_[2], spat_[3]);
  // Counted only where the driver knows it without reading the layer.
  feature_count_ = -1;
  features_read_ = 0;
  // Asked after the filters are set. The total stays -1 where the driver has no quick count.
  if (layer && OGR_L_TestCapability(layer, OLCFastFeatureCount))
    feature_count_ = OGR_L_GetFeatureCount(layer, FALSE);
  return true;
}

// Progress in features read, for a layer only: false for the stream. *total is -1 when the count
// is not known, so a caller must test it before dividing.
bool TQreader_ogr::read_fraction(int64_t* done, int64_t* total) const {
  if (!layer_) return false;
  *done = batch_ ? batch_->index() : features_read_;
  *total = feature_count_;
  return true;
}

// Reports data lost on the way and ends the reading. Features already delivered stay valid; the
// raised exit status is what tells the run was incomplete.
void TQreader_ogr::damaged(const std::string& reason) {
  message("ERROR: cannot read '%s': %s\n", name_.c_str(), reason.c_str());
  raise_exit_status(kExitData);
  ended_ = true;
}

// The next feature, owned by the caller, or null at the end or after a failure. A failure goes
// through damaged(), so a null here needs no further message.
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
    // A feature that came together with a failure may be incomplete, so it is destroyed and not
    // delivered.
    if (f) OGR_F_Destroy(f);
    damaged(failures.any() ? failures.first() : std::string(CPLGetLastErrorMsg()));
    return nullptr;
  }
  // The failure seen while opening is reported only now, after the readable features are used.
  // damaged() sets ended_, so it is said once.
  if (!f && !open_failure_.empty()) damaged(open_failure_);
  if (f) ++features_read_;
  return f;
}

bool TQreader_ogr::open(const char* data_source, const char* layer_name, const char* zfield,
                        const char* driver, const char* select) {
  if (!data_source) return false;
  gdal_start();
  release();
  name_ = std::strcmp(data_source, kStdin) == 0 ? "stdin" : data_source;
  open_failure_.clear();
  // Cleared after release(), which sets it, and before open_source(), which may set it again for a
  // stream that did not start.
  ended_ = false;
  if (!open_source(data_source, layer_name, driver) || !apply_filters()) return false;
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
  // Batches need a source that opened without failure: the end of a batch does not look at
  // open_failure_, only next_feature() does, so a damaged source would otherwise seem to end
  // cleanly.
  if (batches && layer_ && open_failure_.empty()) {
    std::vector<int> wanted;
    for (const FieldDef& d : rows_->fields()) wanted.push_back(d.source);
    // The z field is needed even when it is not among the selected attributes.
    if (zfield_ >= 0) wanted.push_back(zfield_);
    VSIStatBufL st;
    const int64_t bytes = VSIStatL(data_source, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
    batch_ = OgrBatch::start(layer_, wanted, bytes);
    // A batch row has no feature to adopt, so rows are kept as copies from here on, also after a
    // later change to features.
    if (batch_) rows_->keep_copies();
  }
  double first_z = 0;
  OGRGeometryH first = static_cast<OGRGeometryH>(read_ahead(&first_z));
  // A layer type without z may still hold 3D geometries (GeoJSON's).
  if (flat.unexplained && first && !OGR_G_Is3D(first)) warn_flat_z(flat.candidates);
  set_offset_and_box(first, first_z);
  // A geometry from a batch was built for the look ahead and is ours to destroy; one from a
  // feature belongs to pending_. The row itself stays pending and load_feature() reads its WKB
  // again.
  if (batch_pending_) OGR_G_DestroyGeometry(first);
  clear_parts();
  reset_event_fields();
  v_absolute = true;  // the geometries' doubles as they are
  post_order = false;
  return true;
}

// Decides where z comes from. A field asked for must exist and be numeric, and it wins over z in
// the geometries. Otherwise a field is looked for only if the layer type has no z; when none is
// found, `flat` carries the candidates for open()'s warning. zfield_ at -1 means the geometry's z,
// or 0 where it has none.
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
  // A layer that does not say its strings are UTF-8 gives its bytes as
  // they are; they are made UTF-8 where they are not.
  const bool utf8 =
      !layer_ || OGR_L_TestCapability(static_cast<OGRLayerH>(layer_), OLCStringsAsUTF8) != 0;
  rows_ = std::make_unique<OgrRows>(layer_defn, utf8);
  if (!rows_->select(select, name_.c_str(), zfield_)) {
    rows_.reset();
    return false;
  }
  // A plain pointer into rows_, which is why rows_ must stay in place while attributes are read.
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
  // Takes a clone, so the layer keeps its own system and the stream's can be released below. A
  // null handle makes the system unknown.
  srs_.set_from_handle(layer_srs);
  srs_.drop_file_references(name_.c_str());
  if (stream_srs) OSRRelease(stream_srs);
}

// Moves to the first geometry with points and returns it without consuming it, with its z field
// value in *zvalue. Empty ones before it are counted in skipped_, and load_feature() goes on with
// that count.
void* TQreader_ogr::read_ahead(double* zvalue) {
  skipped_ = 0;
  // OgrBatch::start read from the start.
  if (layer_ && !ended_ && !batch_) OGR_L_ResetReading(static_cast<OGRLayerH>(layer_));
  while (batch_ && !ended_) {
    if (!batch_->next()) {
      if (!batch_->failed()) return nullptr;  // no feature: the end, found by load_feature
      to_features();
      break;
    }
    std::size_t size;
    const uint8_t* wkb = batch_->wkb(&size);
    OGRGeometryH g = nullptr;
    {
      GdalFailures failures(true);
      // GDAL can report a failure and still return success, so both are checked; a geometry made
      // in spite of it is destroyed.
      if (wkb && (OGR_G_CreateFromWkbEx(wkb, nullptr, &g, size) != OGRERR_NONE || failures.any())) {
        if (g) OGR_G_DestroyGeometry(g);
        g = nullptr;
      }
    }
    if (!g) {  // as a feature, which tells no geometry from a damaged one
      to_features();
      break;
    }
    if (OGR_G_IsEmpty(g)) {
      OGR_G_DestroyGeometry(g);
      ++skipped_;
      continue;
    }
    batch_pending_ = true;
    *zvalue = zfield_ >= 0 ? batch_->as_double(zfield_) : 0.0;
    return g;
  }
  OGRFeatureH first;
  while ((first = static_cast<OGRFeatureH>(next_feature())) && !has_geometry(first)) {
    ++skipped_;
    OGR_F_Destroy(first);
  }
  pending_ = first;
  if (!first) return nullptr;
  if (zfield_ >= 0) *zvalue = OGR_F_GetFieldAsDouble(first, zfield_);
  return OGR_F_GetGeometryRef(first);
}

// Gives up the batch and places the layer at the batch's current row, which is then read again as
// a feature. Rows before it were already delivered or skipped, so none is repeated.
void TQreader_ogr::to_features() {
  OGRLayerH layer = static_cast<OGRLayerH>(layer_);
  const int64_t at = batch_->index();
  features_read_ = at;
  batch_.reset();
  batch_pending_ = false;
  if (at == 0 || OGR_L_SetNextByIndex(layer, at) != OGRERR_NONE) {
    OGR_L_ResetReading(layer);
    GdalFailures failures(true);
    // Where the layer cannot jump, it is read from the start and the earlier features are dropped:
    // at index 5, features 0 to 4 go and number 5 comes next.
    for (int64_t i = 0; i < at; ++i) {
      OGRFeatureH f = OGR_L_GetNextFeature(layer);
      if (!f) break;
      OGR_F_Destroy(f);
    }
  }
}

// Sets the offset to the middle of the data and the box relative to it. The layer's extent is used
// when the driver has it without a scan; otherwise the first geometry gives the offset and no box
// is made. With neither, the offset is 0.
void TQreader_ogr::set_offset_and_box(void* first_geometry, double first_z) {
  OGRGeometryH first = static_cast<OGRGeometryH>(first_geometry);
  OGRLayerH layer = static_cast<OGRLayerH>(layer_);
  OGREnvelope extent;
  const bool have_extent = layer && OGR_L_GetExtent(layer, &extent, FALSE) == OGRERR_NONE;
  OGREnvelope3D box{};
  if (first) OGR_G_GetEnvelope3D(first, &box);
  double zmin = box.MinZ, zmax = box.MaxZ;
  if (first && zfield_ >= 0) zmin = zmax = first_z;
  if (first && zfield_ < 0 && !OGR_G_Is3D(first)) zmin = zmax = 0;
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
    // The offset is taken off in double, before rounding to float: x from 500000 to 501000 has
    // offset 500500 and is stored as -500 to 500, where a float is much finer.
    bb_min_f[k] = static_cast<float>(lo[k] - offset_d[k]);
    bb_max_f[k] = static_cast<float>(hi[k] - offset_d[k]);
  }
}

// Appends each line and ring of a geometry as a part, going down through polygons and collections.
// Points and lines of fewer than two points add nothing, so num_parts_ may be unchanged
// afterwards.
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
  // The first part starts at 0 and overwrites the previous feature's points; later ones start
  // where the last part ended.
  const int32_t start = num_parts_ == 0 ? 0 : part_starts_[static_cast<std::size_t>(num_parts_)];
  if (static_cast<int64_t>(start) + n > INT32_MAX)
    fatal(kExitData, "FATAL ERROR: too many vertices for 32-bit indices\n");
  // The geometry's doubles go straight to the points, unchanged.
  double* p = room_for(points_, 3 * (static_cast<std::size_t>(start) + n)) +
              3 * static_cast<std::size_t>(start);
  // Strides are in bytes: a point takes 24, with x at 0, y at 8 and z at 16. GDAL writes straight
  // into that layout, and a null z leaves its place to be filled below.
  const int stride = 3 * static_cast<int>(sizeof(double));
  if (has_m) {
    double* m = room_for(measures_, static_cast<std::size_t>(start) + n) + start;
    OGR_G_GetPointsZM(g, p, stride, p + 1, stride, has_z ? p + 2 : nullptr, stride, m,
                      static_cast<int>(sizeof(double)));
    // A layer with measures may hold geometries without; theirs are set to 0, so no value of an
    // earlier feature remains.
    if (!OGR_G_IsMeasured(g)) std::fill(m, m + n, 0.0);
  } else {
    OGR_G_GetPoints(g, p, stride, p + 1, stride, has_z ? p + 2 : nullptr, stride);
  }
  if (!has_z)
    for (int i = 0; i < n; ++i) p[3 * i + 2] = zvalue;
  // Part k runs from part_starts_[k] up to part_starts_[k + 1], so n parts need n + 1 entries:
  // lines of 3 and 5 points give 0, 3, 8.
  int32_t* starts = room_for(part_starts_, static_cast<std::size_t>(num_parts_) + 2);
  starts[num_parts_] = start;
  starts[++num_parts_] = start + n;
}

namespace {
// A WKB reader of little-endian lines and polygons; any doubt is a
// refusal, and GDAL reads the geometry instead.
struct Wkb {
  const uint8_t* at;
  const uint8_t* end;
  bool count(uint32_t* n) {
    if (end - at < 4) return false;
    std::memcpy(n, at, 4);
    at += 4;
    return true;
  }
  // A header: kind 2 (line), 3 (polygon), 5, 6 (multi of them).
  bool header(uint32_t* kind, bool* z, bool* m) {
    uint32_t code;
    if (end - at < 1 || *at != 1) return false;
    ++at;
    if (!count(&code)) return false;
    *z = *m = false;
    // Two ways of marking dimensions are read. The high bit means z: 0x80000002 is a line with z.
    // Thousands mean z, m or both: 1002 is a line with z, 2002 with m, 3002 with both. Another
    // flag bit stays in the code and fails the test of kinds.
    if (code & 0x80000000u) {
      *z = true;
      code &= ~0x80000000u;
    } else if (code >= 1000 && code < 4000) {
      *z = code / 1000 != 2;
      *m = code / 1000 >= 2;
      code %= 1000;
    }
    *kind = code;
    return code == 2 || code == 3 || code == 5 || code == 6;
  }
};
}  // namespace

// Appends the parts of a WKB geometry directly, without building a GDAL one. False means that
// nothing was added and the caller has to let GDAL read it. It expects num_parts_ to be 0 on
// entry, as load_feature() leaves it.
bool TQreader_ogr::add_wkb_parts(const uint8_t* wkb, std::size_t size, double zvalue) {
  Wkb in{wkb, wkb + size};
  uint32_t kind;
  bool z, m;
  if (!in.header(&kind, &z, &m)) return false;
  const bool has_z = zfield_ < 0 && z;
  const std::size_t dims = 2 + (z ? 1 : 0) + (m ? 1 : 0);
  // One line: its points, when it has a segment.
  auto line = [&]() {
    uint32_t n;
    // Dividing the bytes left keeps a huge count from overflowing a product. With 40 bytes left
    // and 2 dimensions there is room for 40 / 16 = 2 points, so a count of 3 is refused before
    // anything is read.
    if (!in.count(&n) || static_cast<std::size_t>(in.end - in.at) / (8 * dims) < n) return false;
    const uint8_t* from = in.at;
    in.at += 8 * dims * n;
    if (n < 2) return true;  // no segment
    const int32_t start = num_parts_ == 0 ? 0 : part_starts_[static_cast<std::size_t>(num_parts_)];
    if (static_cast<int64_t>(start) + n > INT32_MAX)
      fatal(kExitData, "FATAL ERROR: too many vertices for 32-bit indices\n");
    double* p = room_for(points_, 3 * (static_cast<std::size_t>(start) + n)) +
                3 * static_cast<std::size_t>(start);
    double* measure =
        has_m ? room_for(measures_, static_cast<std::size_t>(start) + n) + start : nullptr;
    for (uint32_t i = 0; i < n; ++i, from += 8 * dims, p += 3) {
      // The 16 bytes are x and y. They are copied because WKB doubles need not be aligned.
      std::memcpy(p, from, 16);
      if (has_z)
        std::memcpy(p + 2, from + 16, 8);
      else
        p[2] = zvalue;
      if (measure) {
        if (m)
          std::memcpy(measure + i, from + 8 * (dims - 1), 8);
        else
          measure[i] = 0.0;
      }
    }
    int32_t* starts = room_for(part_starts_, static_cast<std::size_t>(num_parts_) + 2);
    starts[num_parts_] = start;
    starts[++num_parts_] = start + static_cast<int32_t>(n);
    return true;
  };
  auto polygon = [&]() {
    uint32_t rings;
    if (!in.count(&rings)) return false;
    // The ring count needs no check of its own: each ring takes at least the 4 bytes of its point
    // count, so a false count soon runs out of input and is refused.
    for (uint32_t r = 0; r < rings; ++r)
      if (!line()) return false;
    return true;
  };
  // A member of a multi: its own header, of the kind and dimensions of
  // the collection's members.
  auto member = [&](uint32_t want) {
    uint32_t k;
    bool mz, mm;
    // `dims` was set from the outer header, so a member with other dimensions would be read at
    // wrong offsets; it is refused instead.
    return in.header(&k, &mz, &mm) && k == want && mz == z && mm == m;
  };
  bool ok = true;
  if (kind == 2) {
    ok = line();
  } else if (kind == 3) {
    ok = polygon();
  } else {
    uint32_t members;
    ok = in.count(&members);
    for (uint32_t i = 0; ok && i < members; ++i)
      ok = kind == 5 ? member(2) && line() : member(3) && polygon();
  }
  // Parts read before the trouble are dropped, or GDAL's reading of the same geometry would add
  // them twice.
  if (!ok) num_parts_ = 0;
  return ok;
}

// Loads the parts of the batch's current row, by the direct reader first and by GDAL for what that
// refuses, such as curves. False sends the caller to to_features(), which reads the same row
// again.
bool TQreader_ogr::load_batch_parts() {
  std::size_t size;
  const uint8_t* wkb = batch_->wkb(&size);
  if (!wkb) return false;  // none, or a blob GDAL could not read: the feature tells
  const double zvalue = zfield_ >= 0 ? batch_->as_double(zfield_) : 0.0;
  if (add_wkb_parts(wkb, size, zvalue)) return true;
  OGRGeometryH g = nullptr;
  {
    GdalFailures failures(true);
    const bool read = OGR_G_CreateFromWkbEx(wkb, nullptr, &g, size) == OGRERR_NONE;
    if (!read || failures.any()) {
      if (g) OGR_G_DestroyGeometry(g);
      return false;
    }
  }
  // As load_feature does a feature's.
  OGRGeometryH linear = nullptr, lines = g;
  if (OGR_G_HasCurveGeometry(g, TRUE)) lines = linear = OGR_G_GetLinearGeometry(g, 0, nullptr);
  add_parts(lines, zfield_ < 0 && lines && OGR_G_Is3D(lines), zvalue);
  if (linear) OGR_G_DestroyGeometry(linear);
  OGR_G_DestroyGeometry(g);
  return true;
}

// Loads the next feature that gives at least one part and makes it the current row; false at the
// end. Features without parts are counted and passed over.
bool TQreader_ogr::load_feature() {
  num_parts_ = 0;
  while (!ended_) {
    if (batch_) {
      // A row pending from read_ahead() is already current, and calling next() on it would lose
      // it.
      if (!batch_pending_ && !batch_->next()) {
        if (batch_->failed()) {
          to_features();
          continue;
        }
        ended_ = true;
        break;
      }
      batch_pending_ = false;
      if (!load_batch_parts()) {
        to_features();
        continue;
      }
      if (num_parts_ > 0) {
        // The former row is let go only when a new one is ready.
        rows_->release(row);
        row = rows_->copy(*batch_);
        return true;
      }
      ++skipped_;
      continue;
    }
    OGRFeatureH f = static_cast<OGRFeatureH>(pending_);
    pending_ = nullptr;
    if (!f) f = static_cast<OGRFeatureH>(next_feature());
    if (!f) {
      ended_ = true;
      break;
    }
    OGRGeometryH g = OGR_F_GetGeometryRef(f);
    OGRGeometryH linear = nullptr;
    // Arcs are turned into short straight segments at GDAL's default step. The result is a new
    // geometry to destroy, while the feature keeps its own.
    if (g && OGR_G_HasCurveGeometry(g, TRUE)) g = linear = OGR_G_GetLinearGeometry(g, 0, nullptr);
    const double zvalue = zfield_ >= 0 ? OGR_F_GetFieldAsDouble(f, zfield_) : 0.0;
    add_parts(g, zfield_ < 0 && g && OGR_G_Is3D(g), zvalue);
    if (linear) OGR_G_DestroyGeometry(linear);
    if (num_parts_ > 0 && rows_) {
      // The feature is the row while its polylines are open.
      rows_->release(row);
      if (!rows_->keeps_copies()) {
        // The feature now belongs to the rows and must not be destroyed here; in the copying case
        // below it is still ours.
        row = rows_->adopt(f);
        return true;
      }
      row = rows_->copy(f);
      OGR_F_Destroy(f);
      return true;
    }
    OGR_F_Destroy(f);
    if (num_parts_ > 0) return true;
    ++skipped_;
  }
  if (skipped_ > 0)
    message("WARNING: skipped %lld point or empty geometries\n", static_cast<long long>(skipped_));
  // Cleared so that another call after the end does not repeat the warning.
  skipped_ = 0;
  return false;
}

// Ends the reading and says the counts held back so far. With close_file false the dataset stays
// open until release(), but ended_ stops any further feature.
void TQreader_ogr::close(bool close_file) {
  close_counts();
  say_repeated_gdal_warnings();
  // The rows stay: polylines still open in the writers name them.
  if (rows_) rows_->release(row);
  row = -1;
  if (close_file) release();
  ended_ = true;
}
