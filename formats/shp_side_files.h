#pragma once
#include <string>

// The name of a shapefile's companion: a trailing ".shp" (any case) becomes
// `extension` (".shx", ".dbf", ".prj"); any other name gets it appended.
std::string shp_side_file_name(const std::string& shp_name, const char* extension);

// The companion `extension` (given in lower case) of the shapefile
// `shp_name` (possibly "x.shp.gz": a compressed main file keeps its plain
// companions beside it), found as GDAL finds it: the lower-case extension
// when that file exists, else the upper-case one ("X.DBF") when that one
// does, else the lower-case name.
std::string shp_side_file_found(const std::string& shp_name, const char* extension);

// The text of the .prj beside the named shapefile `input_shp` (possibly
// "x.shp.gz"), read as it is; empty when there is none (not a regular
// file, unreadable) or no name.
std::string read_projection_text(const char* input_shp);
