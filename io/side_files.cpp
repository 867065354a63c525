/*
 * Derives a companion's name by trimming suffixes from the main name, then probes the disk for its
 * lower-case and upper-case spellings.
 */
#include "io/side_files.h"

#include <strings.h>
#include <sys/stat.h>

#include <cctype>
#include <cstring>

namespace {
bool ends_with_nocase(const std::string& s, const char* tail) {
  const std::size_t n = std::strlen(tail);
  return s.size() >= n && ::strcasecmp(s.c_str() + s.size() - n, tail) == 0;
}
}  // namespace

std::string side_file_name(const std::string& name, const char* own, const char* side) {
  std::string base = name;
  // Must precede the `own` test: "a.shp.gz" ends in ".shp" only once ".gz" is gone.
  if (ends_with_nocase(base, ".gz")) base.resize(base.size() - 3);
  if (own && ends_with_nocase(base, own)) base.resize(base.size() - std::strlen(own));
  return base + side;
}

std::string side_file_found(const std::string& name, const char* own, const char* side) {
  std::string lower = side_file_name(name, own, side);
  struct stat st;
  if (::stat(lower.c_str(), &st) == 0) return lower;
  std::string upper = lower;
  // Raises just the appended `side`, so "a.dbf" is retried as "a.DBF", not "A.DBF".
  for (std::size_t i = upper.size() - std::strlen(side); i < upper.size(); ++i)
    upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
  return ::stat(upper.c_str(), &st) == 0 ? upper : lower;
}
