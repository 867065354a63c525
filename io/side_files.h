#pragma once
#include <string>

// The name of a file's companion: a trailing ".gz" (any case) goes, since
// a compressed file keeps its plain companions beside it; then a trailing
// `own` extension (any case, ".shp") becomes `side` (".shx"), and any
// other name gets `side` appended. `own` null: always appended.
std::string side_file_name(const std::string& name, const char* own, const char* side);

// The companion `side` (given in lower case) as readers find it: the
// lower-case name when that file exists, else the upper-case one ("X.DBF")
// when that one does, else the lower-case name.
std::string side_file_found(const std::string& name, const char* own, const char* side);
