#pragma once
#include <limits.h>

#include <cstddef>
#include <cstring>
#include <string>

// "dir/" of a path ("" for none).
inline std::string dir_part(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The part of a path after its last slash.
inline std::string base_part(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "dir/.BASE" + `suffix`, BASE cut so that the name stays within NAME_MAX.
inline std::string hidden_name(const std::string& dir, const std::string& base,
                               const char* suffix) {
  const std::size_t room = NAME_MAX - 1 - std::strlen(suffix);
  return dir + "." + base.substr(0, room) + suffix;
}
