#pragma once
#include <cstddef>
#include <string>

// Whether the n bytes at `text` are valid UTF-8.
bool valid_utf8(const char* text, std::size_t n);

// Text of one encoding made UTF-8 for GDAL, as GDAL's shapefile driver
// recodes it (CPLRecode). Text that is not valid UTF-8 after that (the
// input did not say, or said wrong) is read as ISO-8859-1, byte by byte:
// every output GDAL writes holds UTF-8, and no byte is lost.
class Utf8Text {
 public:
  // `encoding` in GDAL's names; empty: not known. An encoding GDAL cannot
  // recode from is said once (`output` names the output) and then taken
  // as not known.
  explicit Utf8Text(const std::string& encoding = "UTF-8", const char* output = nullptr);

  // The n bytes at `text` (NUL-terminated) as UTF-8: `text` itself where
  // it is UTF-8 already, else a converted copy valid until the next call.
  const char* convert(const char* text, std::size_t n);

 private:
  std::string encoding_;  // empty: UTF-8 where valid, else ISO-8859-1
  bool latin1_ = false;   // ISO-8859-1, converted here
  std::string out_;       // the last converted copy
};
