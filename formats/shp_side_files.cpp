/*
 * Finds the .prj beside a shapefile and returns its bytes, or an empty string on failure.
 */
#include "formats/shp_side_files.h"

#include <sys/stat.h>

#include <cstdio>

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
  // A read error drops the part already read, rather than returning cut-off text.
  if (std::ferror(in)) text.clear();
  std::fclose(in);
  return text;
}
