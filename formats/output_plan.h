#pragma once
#include <optional>
#include <string>
#include <vector>

#include "formats/tqwriter_factory.h"

// Where an output goes and how its files are written, decided from its
// format's row and what is already there before anything is created: a
// file, a new layer in a directory, a layer in a container (a database, a
// file holding other layers). The run declares the plan's files, checks
// them, creates and commits; the knowledge of connection strings,
// directories and layers stays here.

// What the command line says of one output's layer.
struct LayerRequest {
  std::optional<std::string> nln;       // -nln (the main output's only)
  std::optional<std::string> in_layer;  // the one input's -layer; none for several inputs
  const char* in_name = nullptr;        // the input a layer is named after; null: standard input
  bool overwrite = false;               // -overwrite
  bool append = false;                  // -append
  bool removed = false;                 // the removed lines' output: "_removed" ends its name
};

// How an output's files are declared, chosen once.
enum class OutputWay {
  kOpenNow,           // nothing to declare: the factory's open says why it fails
  kStandard,          // standard output, opened after the checks
  kFiles,             // a stream format's set under temporaries (OutputSet::add)
  kByName,            // a file GDAL makes by name in a private directory (add_by_name)
  kLayerInDirectory,  // a new layer made beside a directory's others (add_layer_in)
  kInContainer,       // a layer written where its container is: no file of its own
};

// A directory's layer that the new one replaces at commit, when one of
// that name is there then.
struct LayerToReplace {
  std::string dir, driver, layer;  // layer empty: none
};

// What plan_output decides for one output.
struct OutputPlan {
  OutputWay way = OutputWay::kOpenNow;
  bool through_gdal = false;  // the factory is handed `layer`
  LayerPlan layer;
  std::vector<std::string> in_container;  // a container's files the layer is written in
  LayerToReplace replace;                 // kLayerInDirectory: the layer it replaces
  bool replaces_layer = false;            // a layer of that name was there when planned
  std::string table;                      // in a database: the layer written
};

// Plans the output `name` (null: standard output) of `format` (its row
// null when no row has its name); false after a message, a usage error:
// "ERROR: the layer name '%s' holds a path: a layer stays inside its
// output\n", or "ERROR: layer '%s' already exists in '%s' (use -overwrite
// to replace it or -append to add to it)\n" in a directory.
bool plan_output(const Format<TQwriter>& format, const char* name, const LayerRequest& request,
                 OutputPlan* plan);

// Run under the commit's lock: deletes the layer `r` names when one of
// that name is there (the one -overwrite replaces, or one another run put
// in meanwhile), never half of it; false after a message.
bool remove_replaced_layer(const LayerToReplace& r);

// The files of the directory `dir` the layer `layer` is written as: its
// name before the first dot, and those `rules` names.
std::vector<std::string> layer_files(const std::string& dir, const std::string& layer,
                                     const FileRules& rules);

// The files a directory read through GDAL owns: those of the layer read
// (without -layer, of any of its layers). None when `in_name` is no
// directory.
std::vector<std::string> directory_layer_files(const char* in_name,
                                               const std::optional<std::string>& in_layer);

// A table read and written in one run would wait for itself (the writer's
// DROP on the reader's open transaction) or be read while it is replaced.
// False after "ERROR: input and output are the same layer '%s' of '%s'\n"
// when the input `in_name` (its layer `in_layer`; none: any table there)
// is in the database `out_name` names and reads the table `plan` writes.
bool table_apart(const char* in_name, const std::optional<std::string>& in_layer,
                 const char* out_name, const OutputPlan& plan);
