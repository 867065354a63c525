#include "formats/shp_side_files.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {
bool ends_with_nocase(const std::string& s, const char* tail, std::size_t n) {
  return s.size() >= n && ::strcasecmp(s.c_str() + s.size() - n, tail) == 0;
}
}  // namespace

std::string shp_side_file_name(const std::string& shp_name, const char* extension) {
  if (ends_with_nocase(shp_name, ".shp", 4))
    return shp_name.substr(0, shp_name.size() - 4) + extension;
  return shp_name + extension;
}

std::string shp_side_file_found(const std::string& shp_name, const char* extension) {
  std::string base = shp_name;
  if (ends_with_nocase(base, ".gz", 3)) base.resize(base.size() - 3);
  const std::string lower = shp_side_file_name(base, extension);
  struct stat st;
  if (::stat(lower.c_str(), &st) == 0) return lower;
  std::string upper = lower;
  for (std::size_t i = upper.size() - std::strlen(extension); i < upper.size(); ++i)
    upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
  return ::stat(upper.c_str(), &st) == 0 ? upper : lower;
}

std::string read_projection_text(const char* input_shp) {
  std::string text;
  if (!input_shp) return text;
  const std::string prj = shp_side_file_found(input_shp, ".prj");
  struct stat st;
  if (::stat(prj.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return text;
  std::FILE* in = std::fopen(prj.c_str(), "rb");
  if (!in) return text;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) text.append(buf, n);
  if (std::ferror(in)) text.clear();
  std::fclose(in);
  return text;
}
