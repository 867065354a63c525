#pragma once
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>

class CPLJSONObject;

// Reads a GeoJSON text sequence (one feature a line; RFC 8142's record
// separators and blank lines allowed) from a stream that cannot seek,
// such as standard input, as OGR features. GDAL's own driver reads ahead
// and back, which a pipe cannot serve; this reads each line once, so its
// memory is that of the longest line. The fields are the properties of
// the first feature (all that is known without reading ahead), typed as
// GDAL's drivers type them; a later value that does not fit is said. The
// geometry type is that of the first geometry.
class GeoJsonSeqStream {
 public:
  GeoJsonSeqStream() = default;
  ~GeoJsonSeqStream();
  GeoJsonSeqStream(const GeoJsonSeqStream&) = delete;
  GeoJsonSeqStream& operator=(const GeoJsonSeqStream&) = delete;

  // Reads up to the first feature, which gives the schema. False when the
  // stream is damaged there (*reason says why).
  bool open(std::FILE* in, std::string* reason);

  void* definition() const { return defn_; }            // OGRFeatureDefnH
  int geometry_type() const { return geometry_type_; }  // OGRwkbGeometryType

  // The next feature (an OGRFeatureH the caller destroys), or null: at the
  // end of the stream, or after damage with *reason set.
  void* next(std::string* reason);

 private:
  // The next line that holds something; false at the end of the stream.
  bool read_line();
  // A feature made of `line_`, or null with *reason set.
  void* parse(std::string* reason);
  // Puts a property into its field of `feature` (an OGRFeatureH).
  void set_field(void* feature, const CPLJSONObject& member);

  std::FILE* in_ = nullptr;
  char* line_ = nullptr;  // getline's buffer, reused
  std::size_t capacity_ = 0;
  int64_t line_number_ = 0;
  void* defn_ = nullptr;         // OGRFeatureDefnH
  void* pending_ = nullptr;      // the first feature, read by open
  int geometry_type_ = 0;        // wkbUnknown
  std::set<std::string> unfit_;  // properties said not to fit, once each
};
