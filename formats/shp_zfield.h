#pragma once
#include <cstdint>

#include "formats/tqreader_shp.h"

// Gives `reader` (open on the shapefile `shp_name`, possibly "x.shp.gz")
// its z from the table beside it: from the numeric field `zfield`, or,
// when `zfield` is null and the file is 2D, from its one field with an
// elevation name ("using field '%s' for z\n"). `shp_name` null (standard
// input) has no table. False after an error message: the field is not
// there, or the table cannot be read.
bool take_z_from_table(TQreader_shp& reader, const char* shp_name, const char* zfield);
