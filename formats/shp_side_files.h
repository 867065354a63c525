#pragma once
#include <string>

// The name of a shapefile's companion: a trailing ".shp" (any case) becomes
// `extension` (".shx", ".dbf", ".prj"); any other name gets it appended.
std::string shp_side_file_name(const std::string& shp_name, const char* extension);

// Copies the .prj beside `input_shp` (a named input, possibly "x.shp.gz")
// to the .prj beside `output_shp`. False when there is none to copy or the
// copy failed ("WARNING: cannot create '%s'\n"); the CRS text is not read.
bool copy_projection_file(const char* input_shp, const char* output_shp);
