/*
 * Recognizes field names that stand for elevation, whatever their case, and words the warning for
 * input left without z.
 */
#include "formats/elevation_field.h"

#include <strings.h>

#include "io/messages.h"

bool is_elevation_field_name(const char* name) {
  for (const char* candidate : {"ELEV", "ELEVATION", "CONTOUR", "HEIGHT", "Z"})
    if (::strcasecmp(name, candidate) == 0) return true;
  return false;
}

void warn_flat_z(const std::string& candidates) {
  // An empty list means no field qualified; otherwise several did, and they are named for the user
  // to choose from.
  if (candidates.empty())
    message("WARNING: the input has no z and no elevation field: z is %g everywhere "
            "(name the field with -zfield)\n", 0.0);
  else
    message("WARNING: the input has no z and several elevation fields (%s): z is %g "
            "everywhere (name the field with -zfield)\n", candidates.c_str(), 0.0);
}
