#include "cli/input_list.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "formats/gdal_backend.h"
#include "formats/tqreader_factory.h"
#include "io/messages.h"

namespace {

bool is_directory(const std::string& name) {
  struct stat st;
  return ::stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool layer_wildcard(const std::string& layer) {
  return layer == "*" || layer.find(',') != std::string::npos;
}

// A directory read as its files: one whose name says no format (a
// directory named like a file of a format, "x.shp/", is opened as that).
bool inputs_directory(const std::string& name, const Options& options) {
  if (options.input.format || !is_directory(name)) return false;
  TQreaderFactory guess;
  guess.set_file_name(name.c_str());
  return guess.file_format() == nullptr;
}

// A name resolved against a list file's directory: absolute names, GDAL's
// virtual paths and connection strings ("PG:...") stay as they are.
std::string beside(const std::string& dir, const std::string& name) {
  if (name.empty() || name[0] == '/' || dir.empty()) return name;
  std::size_t n = 0;
  while (n < name.size() && (std::isalpha(static_cast<unsigned char>(name[n])) || name[n] == '_'))
    ++n;
  if (n >= 2 && n < name.size() && name[n] == ':') return name;
  return dir + "/" + name;
}

// The source's row when it is one several inputs are read from: a
// shapefile or a GDAL format.
const FormatRow<TQreader>* gis_row(const char* format) {
  const Format<TQreader> f = TQreaderFactory::resolve(format);
  if (!f.row) return nullptr;
  return f.driver || std::strcmp(f.row->name, "shp") == 0 || f.row->opens != RowOpens::kStream
             ? f.row
             : nullptr;
}

// Adds the layers `layer` names of `name` (empty: the one a single -i
// reads; "*": all; "a,b": those); false after a message.
bool add_source(const std::string& name, const std::string& format, const std::string& layer,
                std::vector<InputSource>* out) {
  if (!layer_wildcard(layer)) {
    out->push_back({name, format, layer});
    return true;
  }
  TQreaderFactory guess;
  guess.set_file_name(name.c_str());
  if (!format.empty()) guess.set_file_format(format.c_str());
  const Format<TQreader> f = TQreaderFactory::resolve(guess.file_format());
  if (!f.row || f.row->opens == RowOpens::kStream) {
    // A shapefile or a stream holds one layer: there is nothing to choose.
    out->push_back({name, format, ""});
    return true;
  }
  std::vector<std::string> names;
  if (!gdal::backend().layer_names(name.c_str(), f.driver, &names)) {
    out->push_back({name, format, ""});  // its open says why it fails
    return true;
  }
  if (layer == "*") {
    if (names.empty()) {
      message("ERROR: no layer in '%s'\n", name.c_str());
      return false;
    }
    for (const std::string& l : names) out->push_back({name, format, l});
    return true;
  }
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = std::min(layer.find(',', at), layer.size());
    const std::string one = layer.substr(at, end - at);
    if (std::find(names.begin(), names.end(), one) == names.end()) {
      message("ERROR: no layer '%s' in '%s'\n", one.c_str(), name.c_str());
      return false;
    }
    out->push_back({name, format, one});
    if (end == layer.size()) return true;
    at = end + 1;
  }
}

// Every layer of every file in `dir` that is a shapefile or a GDAL
// format by its name, sorted by name; hidden files and subdirectories
// are passed over.
bool add_directory(std::string dir, const std::string& layer, std::vector<InputSource>* out) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();  // "tiles/" names "tiles/a.shp"
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    ::closedir(d);
  } else {
    message("ERROR: cannot open directory '%s'\n", dir.c_str());
    return false;
  }
  std::sort(names.begin(), names.end());
  const std::size_t before = out->size();
  for (const std::string& n : names) {
    const std::string path = dir + "/" + n;
    if (is_directory(path)) continue;
    TQreaderFactory guess;
    guess.set_file_name(path.c_str());
    if (!gis_row(guess.file_format())) continue;
    if (!add_source(path, "", layer.empty() ? "*" : layer, out)) return false;
  }
  if (out->size() == before) {
    message("ERROR: no readable layer in directory '%s' (shapefiles and GDAL files by name)\n",
            dir.c_str());
    return false;
  }
  return true;
}

// One data source name a line; '#' starts a comment line; "NAME|layername=L"
// names a layer of it.
bool add_list(const std::string& list, const Options& options, std::vector<InputSource>* out) {
  std::ifstream in(list);
  if (!in) {
    message("ERROR: cannot open file '%s'\n", list.c_str());
    return false;
  }
  const std::size_t slash = list.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : list.substr(0, slash);
  const std::string format = options.input.format.value_or("");
  const std::size_t before = out->size();
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    std::size_t start = 0;
    while (start < line.size() && std::isspace(static_cast<unsigned char>(line[start]))) ++start;
    if (start == line.size() || line[start] == '#') continue;
    std::string name = line.substr(start);
    std::string layer = options.layer.value_or("");
    const std::size_t bar = name.find("|layername=");
    if (bar != std::string::npos) {
      layer = name.substr(bar + std::strlen("|layername="));
      name.resize(bar);
    }
    name = beside(dir, name);
    if (inputs_directory(name, options)) {
      if (!add_directory(name, layer, out)) return false;
    } else if (!add_source(name, format, layer, out)) {
      return false;
    }
  }
  if (out->size() == before) {
    message("ERROR: the list '%s' names no input\n", list.c_str());
    return false;
  }
  return true;
}

// One name of the command line: a list, a directory or a data source.
bool add_name(const std::string& name, const Options& options, std::vector<InputSource>* out) {
  if (name.size() > 1 && name[0] == '@') return add_list(name.substr(1), options, out);
  const std::string layer = options.layer.value_or("");
  if (inputs_directory(name, options)) return add_directory(name, layer, out);
  return add_source(name, options.input.format.value_or(""), layer, out);
}

}  // namespace

bool names_many_inputs(const Options& options) {
  if (!options.inputs.empty() || options.border) return true;
  if (options.layer && layer_wildcard(*options.layer)) return true;
  if (!options.input.name) return false;
  const std::string& name = *options.input.name;
  return (name.size() > 1 && name[0] == '@') || inputs_directory(name, options);
}

bool list_inputs(const Options& options, std::vector<InputSource>* inputs, std::string* naming) {
  inputs->clear();
  std::vector<std::string> names = options.inputs;
  if (names.empty() && options.input.name) names.push_back(*options.input.name);
  if (names.empty()) {
    message("ERROR: several inputs are read from named files only, not from stdin\n");
    return false;
  }
  for (const std::string& n : names)
    if (!add_name(n, options, inputs)) return false;
  std::string first = names[0];
  if (first.size() > 1 && first[0] == '@') first = first.substr(1);
  while (first.size() > 1 && first.back() == '/') first.pop_back();
  *naming = first;
  return true;
}
