#include "formats/output_plan.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "formats/gdal_backend.h"
#include "io/messages.h"

namespace {

// What a GDAL output's layer is named when the output does not say: the
// input's layer, or its file's base name.
std::string input_layer_name(const char* in_name, const std::optional<std::string>& in_layer) {
  if (in_layer) return *in_layer;
  if (!in_name) return "lines";
  std::string base = format_names::base_name(in_name);
  if (format_names::compressed(in_name)) base.resize(base.size() - 3);
  const std::size_t dot = base.rfind('.');
  if (dot != std::string::npos && dot > 0) base.resize(dot);
  return base.empty() ? "lines" : base;
}

// "PG:dbname=x" and the like: a database, not a file name.
bool is_connection_string(const char* name) {
  std::size_t n = 0;
  while (std::isalpha(static_cast<unsigned char>(name[n])) || name[n] == '_') ++n;
  struct stat st;
  return n >= 2 && name[n] == ':' && ::lstat(name, &st) != 0;
}

// A layer name is a name inside its container: one that holds a path
// would put the layer's files beside the container or above it.
bool layer_name_allowed(const std::string& layer) {
  const bool path = layer.find('/') != std::string::npos || layer.find('\\') != std::string::npos ||
                    layer == "." || layer == "..";
  if (path)
    message("ERROR: the layer name '%s' holds a path: a layer stays inside its output\n",
            layer.c_str());
  return !path;
}

// The layer named after the input, when neither -nln nor anything else
// names it; false after a message.
bool name_after_input(const LayerRequest& request, std::string* layer) {
  *layer =
      input_layer_name(request.in_name, request.in_layer) + (request.removed ? "_removed" : "");
  return layer_name_allowed(*layer);
}

bool has_layer(const char* source, const char* driver, const std::string& layer) {
  std::vector<std::string> layers;
  bool exists = false;
  if (gdal::backend().layer_names(source, driver, &layers))
    for (const std::string& l : layers) exists = exists || l == layer;
  return exists;
}

// A directory of layers: a new layer is made beside the others in a
// private directory and moved in whole, the one it replaces going only
// then; -append adds to the one there where it is.
bool plan_directory_layer(const Format<TQwriter>& format, const char* dir,
                          const LayerRequest& request, OutputPlan* plan) {
  LayerPlan& layer = plan->layer;
  if (layer.layer.empty() && !name_after_input(request, &layer.layer)) return false;
  plan->in_container = layer_files(dir, layer.layer, format.files);
  const bool exists = has_layer(dir, format.driver, layer.layer);
  if (exists && !request.overwrite && !request.append) {
    message(
        "ERROR: layer '%s' already exists in '%s' (use -overwrite to replace it or "
        "-append to add to it)\n",
        layer.layer.c_str(), dir);
    return false;
  }
  if (exists && request.append) {
    layer.container = true;  // added to where it is
    plan->way = OutputWay::kInContainer;
    return true;
  }
  plan->way = OutputWay::kLayerInDirectory;
  plan->replace = {dir, format.driver, layer.layer};
  plan->replaces_layer = exists;
  layer.overwrite = layer.append = false;
  return true;
}

// A GDAL output: a file like the others, replaced whole (a file that can
// hold layers holding nothing but the layer written too), or a container
// (a directory, a database, a file holding other layers) that gets only
// its own layer written.
bool plan_gdal_output(const Format<TQwriter>& format, const char* name, const LayerRequest& request,
                      OutputPlan* plan) {
  plan->through_gdal = true;
  LayerPlan& layer = plan->layer;
  layer.overwrite = request.overwrite;
  layer.append = request.append;
  if (request.nln && !layer_name_allowed(layer.layer = *request.nln)) return false;
  if (!name) {
    plan->way = OutputWay::kStandard;
    return true;
  }
  if (FactorySide<TQwriter>::refused_name(name)) {
    plan->way = OutputWay::kOpenNow;
    return true;
  }
  struct stat st;
  const bool in_containers = format.row->in_containers;  // the others are files
  if (in_containers && is_connection_string(name)) {
    layer.container = true;
    if (layer.layer.empty() && !name_after_input(request, &layer.layer)) return false;
    plan->table = layer.layer;
    plan->way = OutputWay::kInContainer;
    return true;
  }
  if (in_containers && ::stat(name, &st) == 0 && S_ISDIR(st.st_mode))
    return plan_directory_layer(format, name, request, plan);
  plan->way = OutputWay::kByName;
  if (!format.may_hold_layers || ::stat(name, &st) != 0 || !S_ISREG(st.st_mode)) return true;
  // Replaced whole when it holds nothing but the layer written (so that a
  // run can be repeated); else that layer is added in place.
  std::vector<std::string> layers;
  const std::string written =
      layer.layer.empty() ? input_layer_name(name, std::nullopt) : layer.layer;
  if (gdal::backend().layer_names(name, format.driver, &layers)) {
    bool others = false;
    for (const std::string& l : layers) others = others || l != written;
    layer.container = others || request.append;
  } else {
    // Never replaced unseen (the writer's open says why it fails).
    layer.container = format.may_hold_layers(name);
  }
  if (layer.container) {
    plan->in_container = {name};
    plan->way = OutputWay::kInContainer;
  }
  return true;
}

// The database a connection string names, as "dbname port" with the
// defaults libpq takes; the host is left out, so that two spellings of one
// server ("localhost", its socket directory) are never taken for two.
std::string database_of(const char* conn) {
  std::string text = conn;
  const std::size_t colon = text.find(':');
  text = colon == std::string::npos ? text : text.substr(colon + 1);
  std::string dbname, port, user;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    const std::size_t eq = text.find('=', at);
    if (eq == std::string::npos) break;
    std::string key = text.substr(at, eq - at), value;
    while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back()))) key.pop_back();
    at = eq + 1;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    const bool quoted = at < text.size() && text[at] == '\'';
    if (quoted) ++at;
    for (; at < text.size(); ++at) {
      const char c = text[at];
      if (quoted ? c == '\'' : std::isspace(static_cast<unsigned char>(c))) break;
      if (c == '\\' && at + 1 < text.size()) ++at;
      value += text[at];
    }
    if (quoted) ++at;
    if (key == "dbname") dbname = value;
    if (key == "port") port = value;
    if (key == "user") user = value;
  }
  const auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  if (user.empty()) user = env("PGUSER");
  if (dbname.empty()) dbname = env("PGDATABASE");
  if (dbname.empty()) dbname = user;
  if (port.empty()) port = env("PGPORT");
  if (port.empty()) port = "5432";
  return dbname + " " + port;
}

// A table as the database knows it: GDAL folds names to lower case and
// writes to "public" unless a schema is named.
std::string table_of(std::string layer) {
  for (char& c : layer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (layer.compare(0, 7, "public.") == 0) layer.erase(0, 7);
  return layer;
}

}  // namespace

bool plan_output(const Format<TQwriter>& format, const char* name, const LayerRequest& request,
                 OutputPlan* plan) {
  *plan = OutputPlan();
  const FormatRow<TQwriter>* row = format.row;
  if (row && row->opens != RowOpens::kStream && format.driver)
    return plan_gdal_output(format, name, request, plan);
  if (name && row && !FactorySide<TQwriter>::refused_name(name))
    plan->way = OutputWay::kFiles;
  else if (name || !row)
    plan->way = OutputWay::kOpenNow;
  else
    plan->way = OutputWay::kStandard;
  return true;
}

bool remove_replaced_layer(const LayerToReplace& r) {
  return !has_layer(r.dir.c_str(), r.driver.c_str(), r.layer) ||
         gdal::backend().delete_layer(r.dir.c_str(), r.driver.c_str(), r.layer.c_str());
}

std::vector<std::string> layer_files(const std::string& dir, const std::string& layer,
                                     const FileRules& rules) {
  std::vector<std::string> names = {dir + "/" + layer};
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n.compare(0, layer.size(), layer) == 0 && n.size() > layer.size() &&
          n[layer.size()] == '.')
        names.push_back(dir + "/" + n);
    }
    ::closedir(d);
  }
  for (const char* ext : rules.layer_files)
    if (ext) names.push_back(dir + "/" + layer + ext);
  return names;
}

std::vector<std::string> directory_layer_files(const char* in_name,
                                               const std::optional<std::string>& in_layer) {
  std::vector<std::string> files;
  struct stat st;
  if (!in_name || ::stat(in_name, &st) != 0 || !S_ISDIR(st.st_mode)) return files;
  std::vector<std::string> read;
  if (in_layer)
    read.push_back(*in_layer);
  else
    gdal::backend().layer_names(in_name, nullptr, &read);
  for (const std::string& layer : read)
    for (std::string& f : layer_files(in_name, layer, FileRules{})) files.push_back(std::move(f));
  return files;
}

bool table_apart(const char* in_name, const std::optional<std::string>& in_layer,
                 const char* out_name, const OutputPlan& plan) {
  if (plan.table.empty() || !in_name || !out_name || !is_connection_string(in_name) ||
      database_of(in_name) != database_of(out_name))
    return true;
  std::vector<std::string> read;
  if (in_layer)
    read.push_back(*in_layer);
  else
    gdal::backend().layer_names(in_name, nullptr, &read);
  for (const std::string& t : read) {
    if (table_of(t) != table_of(plan.table)) continue;
    message("ERROR: input and output are the same layer '%s' of '%s'\n", plan.table.c_str(),
            out_name);
    return false;
  }
  return true;
}
