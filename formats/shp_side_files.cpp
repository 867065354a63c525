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

bool read_projection_file(const char* input_shp, std::string* text) {
  if (!input_shp) return false;
  std::string base = input_shp;
  // A compressed main file keeps its plain companions beside it.
  if (ends_with_nocase(base, ".gz", 3)) base.resize(base.size() - 3);
  const std::string from = shp_side_file_name(base, ".prj");
  struct stat from_stat;
  if (::stat(from.c_str(), &from_stat) != 0 || !S_ISREG(from_stat.st_mode)) return false;
  std::FILE* in = std::fopen(from.c_str(), "rb");
  if (!in) return false;
  text->clear();
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) text->append(buf, n);
  const bool ok = !std::ferror(in);
  std::fclose(in);
  return ok;
}

bool write_projection_file(const char* output_shp, const std::string& text) {
  if (!output_shp) return false;
  const std::string to = shp_side_file_name(output_shp, ".prj");
  std::FILE* out = std::fopen(to.c_str(), "wb");
  bool ok = out && std::fwrite(text.data(), 1, text.size(), out) == text.size();
  if (out && std::fclose(out) != 0) ok = false;
  if (!ok) message("WARNING: cannot create '%s'\n", to.c_str());
  return ok;
}
