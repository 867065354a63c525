#pragma once
#include <string>

#include "io/side_files.h"

// A shapefile's companion (".shx", ".dbf", ".prj") by name, and as readers
// find it ("X.DBF" too); "x.shp.gz" keeps its plain companions beside it.
inline std::string shp_side_file_name(const std::string& shp_name, const char* extension) {
  return side_file_name(shp_name, ".shp", extension);
}
inline std::string shp_side_file_found(const std::string& shp_name, const char* extension) {
  return side_file_found(shp_name, ".shp", extension);
}

// The text of the .prj beside the named shapefile `input_shp` (possibly
// "x.shp.gz"), read as it is; empty when there is none (not a regular
// file, unreadable) or no name.
std::string read_projection_text(const char* input_shp);
