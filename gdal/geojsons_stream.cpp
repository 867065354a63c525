#include "gdal/geojsons_stream.h"

#include <cpl_json.h>
#include <ogr_api.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "gdal/srs.h"
#include "io/messages.h"

namespace {
// Both sizes of integer lead to a 64-bit field, so a small first value does not limit later ones.
bool whole(CPLJSONObject::Type type) {
  return type == CPLJSONObject::Type::Integer || type == CPLJSONObject::Type::Long;
}

// The field a property of the first feature makes, as GDAL's GeoJSON
// drivers type them: numbers, booleans, strings; arrays, objects and
// nulls as their JSON text.
OGRFieldDefnH field_for(const CPLJSONObject& member) {
  const CPLJSONObject::Type type = member.GetType();
  OGRFieldType field_type = OFTString;
  if (whole(type))
    field_type = OFTInteger64;
  else if (type == CPLJSONObject::Type::Double)
    field_type = OFTReal;
  else if (type == CPLJSONObject::Type::Boolean)
    field_type = OFTInteger;
  OGRFieldDefnH field = OGR_Fld_Create(member.GetName().c_str(), field_type);
  // OGR has no boolean field type: it is an integer field with a subtype, and set_field relies on
  // OFTInteger being made for booleans only.
  if (type == CPLJSONObject::Type::Boolean) OGR_Fld_SetSubType(field, OFSTBoolean);
  return field;
}

// Where a JSON text stands as its characters pass: in a string or not, and
// how deep in objects and arrays.
struct JsonScan {
  int depth = 0;
  bool in_string = false, escaped = false;
  // Takes the next character; true when it closes the outermost object or
  // array.
  bool step(char c) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      return --depth == 0;
    }
    return false;
  }
};

// The end of the object or array that starts at text[begin], strings
// skipped; `size` when it does not end.
std::size_t closing(const char* text, std::size_t size, std::size_t begin) {
  JsonScan scan;
  for (std::size_t i = begin; i < size; ++i)
    if (scan.step(text[i])) return i + 1;
  return size;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Where the value of the top object's member "geometry" lies, when it is
// an object: [*begin, *end). False when there is none such.
bool geometry_span(const char* text, std::size_t size, std::size_t* begin, std::size_t* end) {
  if (size == 0 || text[0] != '{') return false;
  JsonScan scan;
  std::size_t opened = 0;  // the quote that opened the current string
  for (std::size_t i = 0; i < size; ++i) {
    const bool was_in_string = scan.in_string;
    scan.step(text[i]);
    if (!was_in_string) {
      if (scan.in_string) opened = i;
      continue;
    }
    if (scan.in_string) continue;
    // A string closed at i: the name "geometry" of a top member?
    if (scan.depth != 1 || i - opened != 9 || std::memcmp(text + opened, "\"geometry", 9) != 0)
      continue;
    std::size_t j = i + 1;
    while (j < size && blank(text[j])) ++j;
    if (j >= size || text[j] != ':') continue;  // a value, not a name
    ++j;
    while (j < size && blank(text[j])) ++j;
    if (j >= size || text[j] != '{') return false;
    *begin = j;
    *end = closing(text, size, j);
    return *end < size;
  }
  return false;
}

// Lets parse accept a bare geometry as a line of its own, making a feature without properties. The
// comparison is case-sensitive.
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
  std::free(text_);
}

bool GeoJsonSeqStream::append(char c, std::string* reason) {
  if (size_ + 1 >= capacity_ && !grow(reason)) {
    // The run goes on to its end: the text's memory is given back.
    std::free(text_);
    text_ = nullptr;
    size_ = capacity_ = 0;
    return false;
  }
  text_[size_++] = c;
  return true;
}

bool GeoJsonSeqStream::grow(std::string* reason) {
  if (size_ + 1 > max_text_) {
    const std::string bound = max_text_ % (std::size_t{1} << 20) == 0
                                  ? std::to_string(max_text_ >> 20) + " MB"
                                  : std::to_string(max_text_) + " bytes";
    *reason = "line " + std::to_string(line_number_) + ": a JSON text longer than " + bound +
              ", the most read from standard input";
    return false;
  }
  const std::size_t grown = std::min(std::max<std::size_t>(capacity_ * 2, 4096), max_text_ + 1);
  char* more = static_cast<char*>(std::realloc(text_, grown));
  if (!more) {
    *reason = "line " + std::to_string(line_number_) + ": out of memory for a JSON text of " +
              std::to_string(grown) + " bytes";
    return false;
  }
  text_ = more;
  capacity_ = grown;
  return true;
}

bool GeoJsonSeqStream::read_text(std::string* reason) {
  size_ = 0;
  if (damaged_) return false;
  // Record separators and white space between texts are no part of them.
  int c;
  while ((c = getc_unlocked(in_)) != EOF) {
    if (c == '\n') ++line_;
    if (c != '\x1e' && c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
  }
  if (c == EOF) return false;
  line_number_ = line_;
  damaged_ = true;  // until the text is whole
  // An object or array ends at its closing bracket, a bare word at white
  // space or a bracket; a record separator ends any text (RFC 8142).
  const bool nested = c == '{' || c == '[';
  JsonScan scan;
  for (;;) {
    if (!append(static_cast<char>(c), reason)) return false;
    if (scan.step(static_cast<char>(c)) && nested) break;
    const int next = getc_unlocked(in_);
    if (next == EOF || next == '\x1e') {
      if (next == '\x1e') ungetc(next, in_);
      break;  // the parser says what a cut text lacks
    }
    if (!nested && !scan.in_string &&
        (next == ' ' || next == '\t' || next == '\r' || next == '\n' || next == '{' ||
         next == '[')) {
      ungetc(next, in_);
      break;
    }
    if (next == '\n') ++line_;
    c = next;
  }
  text_[size_] = '\0';
  damaged_ = false;
  return true;
}

std::string GeoJsonSeqStream::failure(const GdalFailures& failures, const char* otherwise) const {
  // The parser says no more than that it failed when memory ran out; the
  // allocator's ENOMEM tells.
  if (errno == ENOMEM)
    return "line " + std::to_string(line_number_) + ": out of memory for a JSON text of " +
           std::to_string(size_) + " bytes";
  return "line " + std::to_string(line_number_) + ": " +
         (failures.any() ? failures.first() : std::string(otherwise));
}

void* GeoJsonSeqStream::parse(std::string* reason) {
  errno = 0;
  // A feature's geometry is read from its own text first and left out of
  // the rest, so that a large one is parsed once and its tree is never
  // held beside the feature's.
  OGRGeometryH cut = nullptr;
  bool unread = false;  // the geometry's text failed without a word
  std::size_t begin = 0, end = 0;
  if (geometry_span(text_, size_, &begin, &end) && end - begin >= 4) {
    GdalFailures failures;
    const char after = text_[end];
    text_[end] = '\0';
    cut = OGR_G_CreateGeometryFromJson(text_ + begin);
    text_[end] = after;
    if (!cut && failures.any()) {
      *reason = failure(failures, "not a GeoJSON geometry");
      return nullptr;
    }
    // A geometry that fails silently is parsed again with the rest, whose
    // parser says what failed: bad JSON, or memory that ran out.
    unread = !cut;
    if (cut) {
      std::memset(text_ + begin, ' ', end - begin);
      std::memcpy(text_ + begin, "null", 4);
    }
  }
  struct Owned {  // the cut geometry until the feature takes it
    OGRGeometryH g;
    ~Owned() {
      if (g) OGR_G_DestroyGeometry(g);
    }
  } cut_owner{cut};
  CPLJSONDocument document;
  GdalFailures failures;
  if (!document.LoadMemory(reinterpret_cast<const GByte*>(text_), static_cast<int>(size_))) {
    *reason = failure(failures, "not JSON");
    return nullptr;
  }
  if (unread) {
    // GDAL does not say why; a large text may have found no memory.
    *reason = "line " + std::to_string(line_number_) + ": not a GeoJSON geometry";
    if (end - begin > (std::size_t{1} << 20))
      *reason += ", or no memory for its " + std::to_string(end - begin) + " bytes";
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
  if (type == "Feature") std::swap(g, cut_owner.g);
  if (!g && geometry.IsValid() && geometry.GetType() == CPLJSONObject::Type::Object) {
    g = OGR_G_CreateGeometryFromJson(geometry.Format(CPLJSONObject::PrettyFormat::Plain).c_str());
    if (!g) {
      *reason = failure(failures, "not a GeoJSON geometry");
      return nullptr;
    }
  }
  const bool has_properties =
      properties.IsValid() && properties.GetType() == CPLJSONObject::Type::Object;
  if (!defn_) {  // the first feature: its properties are the fields
    OGRFeatureDefnH defn = OGR_FD_Create("stdin");
    OGR_FD_Reference(defn);
    OGR_FD_SetGeomType(defn, g ? OGR_G_GetGeometryType(g) : wkbUnknown);
    if (has_properties) {
      for (const CPLJSONObject& member : properties.GetChildren()) {
        OGRFieldDefnH field = field_for(member);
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
  if (has_properties)
    for (const CPLJSONObject& member : properties.GetChildren()) set_field(f, member);
  return f;
}

// Without reading ahead, a later value may not fit the field the first
// feature made: it is said once a field, never changed without a word.
void GeoJsonSeqStream::set_field(void* feature, const CPLJSONObject& member) {
  OGRFeatureH f = static_cast<OGRFeatureH>(feature);
  OGRFeatureDefnH defn = static_cast<OGRFeatureDefnH>(defn_);
  const std::string& name = member.GetName();
  const int i = OGR_FD_GetFieldIndex(defn, name.c_str());
  if (i < 0) {
    // insert reports true only for a new name, so a property is warned about once however many
    // lines repeat it. The type warning below shares the set.
    if (unfit_.insert(name).second)
      message("WARNING: property '%s' at line %lld is not in the first feature: not kept\n",
              name.c_str(), static_cast<long long>(line_number_));
    return;
  }
  const CPLJSONObject::Type type = member.GetType();
  // A null fits every field type and is stored as an explicit null, without a warning.
  if (type == CPLJSONObject::Type::Null) {
    OGR_F_SetFieldNull(f, i);
    return;
  }
  OGRFieldDefnH field = OGR_FD_GetFieldDefn(defn, i);
  const OGRFieldType field_type = OGR_Fld_GetType(field);
  bool fits = true;
  if (field_type == OFTInteger64) {
    // 40.0 is the integer 40; 40.5 is not.
    const double d = type == CPLJSONObject::Type::Double ? member.ToDouble() : 0.5;
    // The 0.5 given to anything but a Double fails the floor test, so strings and booleans are not
    // integral. The bound of 2^63 keeps the cast to 64 bits in range and turns away infinity,
    // which equals its own floor.
    const bool integral = d == std::floor(d) && std::fabs(d) < 0x1p63;
    fits = whole(type) || integral;
    if (whole(type)) OGR_F_SetFieldInteger64(f, i, member.ToLong());
    if (!whole(type) && integral) OGR_F_SetFieldInteger64(f, i, static_cast<GIntBig>(d));
  } else if (field_type == OFTReal) {
    // An integer is accepted in a real field, so 7 is stored as 7.0.
    fits = whole(type) || type == CPLJSONObject::Type::Double;
    if (fits) OGR_F_SetFieldDouble(f, i, member.ToDouble());
  } else if (field_type == OFTInteger) {  // a boolean
    // Only true and false fit; the numbers 1 and 0 leave the field empty.
    fits = type == CPLJSONObject::Type::Boolean;
    if (fits) OGR_F_SetFieldInteger(f, i, member.ToBool() ? 1 : 0);
  } else if (type == CPLJSONObject::Type::String) {
    // ToString gives the bare text, where Format would keep the JSON quotes.
    OGR_F_SetFieldString(f, i, member.ToString().c_str());
  } else {
    // A string field takes any other value as JSON text, so the number 12 becomes "12" and no type
    // warning follows.
    OGR_F_SetFieldString(f, i, member.Format(CPLJSONObject::PrettyFormat::Plain).c_str());
  }
  if (!fits && unfit_.insert(name).second)
    message(
        "WARNING: property '%s' at line %lld is not of the type %s that the first feature "
        "gave it: left empty where it is not\n",
        name.c_str(), static_cast<long long>(line_number_),
        OGR_Fld_GetSubType(field) == OFSTBoolean ? "Boolean" : OGR_GetFieldTypeName(field_type));
}

bool GeoJsonSeqStream::open(std::FILE* in, std::string* reason) {
  in_ = in;
  line_ = 1;
  line_number_ = 0;
  damaged_ = false;
  if (!read_text(reason)) {  // an empty sequence: no fields, no features
    defn_ = OGR_FD_Create("stdin");
    OGR_FD_Reference(static_cast<OGRFeatureDefnH>(defn_));
    if (reason->empty() && !std::ferror(in_)) return true;
    if (reason->empty()) *reason = std::strerror(errno);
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
  if (!in_ || !read_text(reason)) {
    if (in_ && reason->empty() && std::ferror(in_)) *reason = std::strerror(errno);
    return nullptr;
  }
  return parse(reason);
}
