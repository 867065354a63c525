#pragma once
#include <string>

// The elevation-field rule of the dBase and the GDAL readers. Kept apart
// from the dBase reader so that the GDAL module builds it in without the
// reader (see CMakeLists.txt).

// True for the field names taken for z without asking: ELEV, ELEVATION,
// CONTOUR, HEIGHT and Z, in any case.
bool is_elevation_field_name(const char* name);

// Said of 2D input when no field gives z, so that a field with another
// name (or one of several candidates) is not silently ignored: z is 0
// everywhere. `candidates`: the elevation-named numeric fields found,
// quoted and comma-separated ("'ELEV', 'Z'"); empty when there is none.
void warn_flat_z(const std::string& candidates);
