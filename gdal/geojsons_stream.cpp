#include "gdal/geojsons_stream.h"

#include <cpl_json.h>
#include <ogr_api.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "gdal/srs.h"

namespace {
bool numeric(CPLJSONObject::Type type) {
  return type == CPLJSONObject::Type::Integer || type == CPLJSONObject::Type::Long ||
         type == CPLJSONObject::Type::Double;
}

bool is_geometry_type(const std::string& type) {
  for (const char* name : {"Point", "MultiPoint", "LineString", "MultiLineString", "Polygon",
                           "MultiPolygon", "GeometryCollection"})
    if (type == name) return true;
  return false;
}
}  // namespace

GeoJsonSeqStream::~GeoJsonSeqStream() {
  if (pending_) OGR_F_Destroy(static_cast<OGRFeatureH>(pending_));
  if (defn_) OGR_FD_Release(static_cast<OGRFeatureDefnH>(defn_));
  std::free(line_);
}

bool GeoJsonSeqStream::read_line() {
  for (;;) {
    const ssize_t n = ::getline(&line_, &capacity_, in_);
    if (n < 0) return false;
    ++line_number_;
    // Record separators and blanks around a text are no part of it.
    for (const char* p = line_; *p; ++p)
      if (*p != '\x1e' && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') return true;
  }
}

void* GeoJsonSeqStream::parse(std::string* reason) {
  const char* text = line_;
  while (*text == '\x1e') ++text;
  CPLJSONDocument document;
  GdalFailures failures;
  if (!document.LoadMemory(reinterpret_cast<const GByte*>(text), -1)) {
    *reason = "line " + std::to_string(line_number_) + ": " +
              (failures.any() ? failures.first() : std::string("not JSON"));
    return nullptr;
  }
  const CPLJSONObject root = document.GetRoot();
  const std::string type =
      root.GetType() == CPLJSONObject::Type::Object ? root.GetString("type") : "";
  CPLJSONObject geometry, properties;
  if (type == "Feature") {
    for (const CPLJSONObject& member : root.GetChildren()) {
      if (member.GetName() == "geometry") geometry = member;
      if (member.GetName() == "properties") properties = member;
    }
  } else if (is_geometry_type(type)) {
    geometry = root;
  } else {
    *reason = "line " + std::to_string(line_number_) + ": not a GeoJSON feature";
    return nullptr;
  }
  OGRGeometryH g = nullptr;
  if (geometry.IsValid() && geometry.GetType() == CPLJSONObject::Type::Object) {
    g = OGR_G_CreateGeometryFromJson(geometry.Format(CPLJSONObject::PrettyFormat::Plain).c_str());
    if (!g) {
      *reason = "line " + std::to_string(line_number_) + ": " +
                (failures.any() ? failures.first() : std::string("not a GeoJSON geometry"));
      return nullptr;
    }
  }
  const bool has_properties =
      properties.IsValid() && properties.GetType() == CPLJSONObject::Type::Object;
  if (!defn_) {  // the first feature: its numeric properties are the fields
    OGRFeatureDefnH defn = OGR_FD_Create("stdin");
    OGR_FD_Reference(defn);
    OGR_FD_SetGeomType(defn, g ? OGR_G_GetGeometryType(g) : wkbUnknown);
    if (has_properties) {
      for (const CPLJSONObject& member : properties.GetChildren()) {
        if (!numeric(member.GetType())) continue;
        const bool whole = member.GetType() != CPLJSONObject::Type::Double;
        OGRFieldDefnH field =
            OGR_Fld_Create(member.GetName().c_str(), whole ? OFTInteger64 : OFTReal);
        OGR_FD_AddFieldDefn(defn, field);
        OGR_Fld_Destroy(field);
      }
    }
    defn_ = defn;
    geometry_type_ = OGR_FD_GetGeomType(defn);
  }
  OGRFeatureDefnH defn = static_cast<OGRFeatureDefnH>(defn_);
  OGRFeatureH f = OGR_F_Create(defn);
  if (g) OGR_F_SetGeometryDirectly(f, g);
  if (has_properties) {
    for (const CPLJSONObject& member : properties.GetChildren()) {
      if (!numeric(member.GetType())) continue;
      const int i = OGR_FD_GetFieldIndex(defn, member.GetName().c_str());
      if (i >= 0) OGR_F_SetFieldDouble(f, i, member.ToDouble());
    }
  }
  return f;
}

bool GeoJsonSeqStream::open(std::FILE* in, std::string* reason) {
  in_ = in;
  line_number_ = 0;
  if (!read_line()) {  // an empty sequence: no fields, no features
    defn_ = OGR_FD_Create("stdin");
    OGR_FD_Reference(static_cast<OGRFeatureDefnH>(defn_));
    if (!std::ferror(in_)) return true;
    *reason = std::strerror(errno);
    return false;
  }
  pending_ = parse(reason);
  if (!defn_) {  // damaged at once: a reader of nothing
    defn_ = OGR_FD_Create("stdin");
    OGR_FD_Reference(static_cast<OGRFeatureDefnH>(defn_));
  }
  return pending_ != nullptr;
}

void* GeoJsonSeqStream::next(std::string* reason) {
  if (pending_) {
    void* f = pending_;
    pending_ = nullptr;
    return f;
  }
  if (!in_ || !read_line()) {
    if (in_ && std::ferror(in_)) *reason = std::strerror(errno);
    return nullptr;
  }
  return parse(reason);
}
