#pragma once
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>

class CPLJSONObject;
class GdalFailures;

// Reads a GeoJSON text sequence (RFC 8142: a record separator starts each
// text; also one text a line, blank lines allowed, or several texts on a
// line) from a stream that cannot seek, such as standard input, as OGR
// features. GDAL's own driver reads ahead and back, which a pipe cannot
// serve; this reads each byte once and cuts the texts by their brackets,
// so its memory is that of the longest text, which may not pass
// kMaxText. The fields are the properties of the first feature (all that
// is known without reading ahead), typed as GDAL's drivers type them; a
// later value that does not fit is said. The geometry type is that of the
// first geometry.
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

  // The longest JSON text read: a longer one is damage, said before more
  // of it is read.
  static constexpr std::size_t kMaxText = std::size_t{256} << 20;
  // For tests: a smaller bound than kMaxText.
  void set_max_text(std::size_t bytes) { max_text_ = bytes; }

 private:
  // The next JSON text into text_; false at the end of the stream, and on
  // damage with *reason set (a text too long, or cut short).
  bool read_text(std::string* reason);
  // Appends a byte to text_; false when the text would pass the bound or
  // memory for it runs out (*reason says which).
  bool append(char c, std::string* reason);
  bool grow(std::string* reason);  // more room for text_, as append says
  // A feature made of `text_`, or null with *reason set.
  void* parse(std::string* reason);
  // Why the parse of `text_` failed: memory, what GDAL said, or `otherwise`.
  std::string failure(const GdalFailures& failures, const char* otherwise) const;
  // Puts a property into its field of `feature` (an OGRFeatureH).
  void set_field(void* feature, const CPLJSONObject& member);

  std::FILE* in_ = nullptr;
  char* text_ = nullptr;  // the current text, NUL-terminated; reused
  std::size_t size_ = 0, capacity_ = 0;
  std::size_t max_text_ = kMaxText;
  int64_t line_ = 1;             // the line the stream is at
  int64_t line_number_ = 0;      // the line the current text starts on
  bool damaged_ = false;         // read no further
  void* defn_ = nullptr;         // OGRFeatureDefnH
  void* pending_ = nullptr;      // the first feature, read by open
  int geometry_type_ = 0;        // wkbUnknown
  std::set<std::string> unfit_;  // properties said not to fit, once each
};
