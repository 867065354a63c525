#pragma once
#include <string>

// The name of a shapefile's companion: a trailing ".shp" (any case) becomes
// `extension` (".shx", ".dbf", ".prj"); any other name gets it appended.
std::string shp_side_file_name(const std::string& shp_name, const char* extension);

// The text of the .prj beside `input_shp` (a named input, possibly
// "x.shp.gz"), byte for byte. False when there is none or it cannot be read.
bool read_projection_file(const char* input_shp, std::string* text);

// Writes `text` as the .prj beside `output_shp`. False after
// "WARNING: cannot create '%s'\n".
bool write_projection_file(const char* output_shp, const std::string& text);
