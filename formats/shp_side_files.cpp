#include "formats/shp_side_files.h"

#include <sys/stat.h>

#include <cstdio>
#include <strings.h>

#include "lines/messages.h"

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

bool copy_projection_file(const char* input_shp, const char* output_shp) {
  if (!input_shp || !output_shp) return false;
  std::string base = input_shp;
  // A compressed main file keeps its plain companions beside it.
  if (ends_with_nocase(base, ".gz", 3)) base.resize(base.size() - 3);
  const std::string from = shp_side_file_name(base, ".prj");
  const std::string to = shp_side_file_name(output_shp, ".prj");
  struct stat from_stat, to_stat;
  if (::stat(from.c_str(), &from_stat) != 0 || !S_ISREG(from_stat.st_mode)) return false;
  // Opening the target for writing would empty the source.
  if (::stat(to.c_str(), &to_stat) == 0 && to_stat.st_dev == from_stat.st_dev &&
      to_stat.st_ino == from_stat.st_ino)
    return true;
  std::FILE* in = std::fopen(from.c_str(), "rb");
  if (!in) return false;
  std::FILE* out = std::fopen(to.c_str(), "wb");
  if (!out) {
    std::fclose(in);
    message("WARNING: cannot create '%s'\n", to.c_str());
    return false;
  }
  char buf[4096];
  std::size_t n;
  bool ok = true;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0)
    if (std::fwrite(buf, 1, n, out) != n) ok = false;
  if (std::ferror(in)) ok = false;
  std::fclose(in);
  if (std::fclose(out) != 0) ok = false;
  if (!ok) message("WARNING: cannot create '%s'\n", to.c_str());
  return ok;
}
