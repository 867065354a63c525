#pragma once
#include <strings.h>

#include <string>

#include "io/messages.h"

// The one rule by which a 2D input takes its z from an attribute when no
// field is named (-zfield): the one numeric field with an elevation name.
// The dBase and the GDAL reader both follow it; header-only, so that the
// GDAL module has it without a core symbol.

// True for the field names taken for z without asking: ELEV, ELEVATION,
// CONTOUR, HEIGHT and Z, in any case.
inline bool is_elevation_field_name(const char* name) {
  for (const char* candidate : {"ELEV", "ELEVATION", "CONTOUR", "HEIGHT", "Z"})
    if (::strcasecmp(name, candidate) == 0) return true;
  return false;
}

struct ElevationField {
  int index = -1;  // the field; -1 when there is none or more than one
  // The elevation-named numeric fields, quoted and comma-separated
  // ("'ELEV', 'Z'"); empty when there is none.
  std::string candidates;
};

// Of the fields [0, count), where name(i) is a field's name and numeric(i)
// whether it holds numbers.
template <class Name, class Numeric>
ElevationField choose_elevation_field(int count, Name name, Numeric numeric) {
  ElevationField out;
  int found = 0;
  for (int i = 0; i < count; ++i) {
    const char* n = name(i);
    if (!numeric(i) || !is_elevation_field_name(n)) continue;
    out.candidates += std::string(found == 0 ? "'" : ", '") + n + "'";
    if (found++ == 0) out.index = i;
  }
  if (found != 1) out.index = -1;  // ambiguous: the user must choose
  return out;
}

// Said of 2D input when no field gives z, so that a field with another
// name (or one of several candidates) is not silently ignored: z is 0
// everywhere. `candidates` as ElevationField's.
inline void warn_flat_z(const std::string& candidates) {
  if (candidates.empty())
    message(
        "WARNING: the input has no z and no elevation field: z is %g everywhere "
        "(name the field with -zfield)\n",
        0.0);
  else
    message(
        "WARNING: the input has no z and several elevation fields (%s): z is %g "
        "everywhere (name the field with -zfield)\n",
        candidates.c_str(), 0.0);
}
