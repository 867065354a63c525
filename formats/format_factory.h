#pragma once
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "io/messages.h"
#include "io/output_files.h"

namespace format_names {

// The file's own name: what follows its last '/'.
inline const char* base_name(const char* name) {
  const char* slash = std::strrchr(name, '/');
  return slash ? slash + 1 : name;
}

// True for a name whose own name ends in ".gz" (any case): the only
// names that are read through gzip.
inline bool compressed(const char* name) {
  const char* base = base_name(name);
  const std::size_t n = std::strlen(base);
  return n > 3 && ::strcasecmp(base + n - 3, ".gz") == 0;
}

// Calls visit(extension, length) for each dot-separated part of the own
// name after the first, rightmost first, a final ".gz" left out; stops
// when visit returns true.
template <class Visit>
void scan_extensions(const char* name, Visit visit) {
  const char* base = base_name(name);
  const char* end = base + std::strlen(base);
  if (compressed(name)) end -= 3;
  for (const char* p = end; p > base;) {
    --p;
    if (*p != '.') continue;
    if (visit(p + 1, static_cast<std::size_t>(end - p - 1))) return;
    end = p;
  }
}

}  // namespace format_names

class CoordinateSystem;

// Writers through GDAL: the layer a run writes and where.
struct LayerPlan {
  std::string layer;       // its name; empty: the output's base name
  bool container = false;  // the output is a data source the layer is added to
  bool overwrite = false;  // a layer of that name there is replaced
  bool append = false;     // or added to
};

// What a table row's make function is given to build its reader or writer.
struct FormatSettings {
  std::FILE* stream = nullptr;          // opened in the row's mode
  const char* file_name = nullptr;      // null: standard input or output
  const char* file_format = nullptr;    // as given or guessed
  const char* source_name = nullptr;    // writers: the input's file name
  const char* source_format = nullptr;  // writers: the input's format
  OutputSet* outputs = nullptr;         // writers: the created set of a named output
  std::string projection;               // writers: .prj text to write; empty: none known
  std::string code_page;                // writers: .cpg text to write; empty: none
  const char* layer = nullptr;          // readers: -layer, null: the first
  const char* zfield = nullptr;         // readers: -zfield, null: automatic
  const char* select = nullptr;         // readers: -select, null: every field
  bool measured = false;                // writers: the input has M values
  bool wide_id = false;                 // writers: the input's own ID has 64-bit integers
  // Readers set it to the input's system when they know one; writers
  // carry it into their output. Null: not asked for.
  CoordinateSystem* srs = nullptr;
  const LayerPlan* layer_plan = nullptr;  // writers through GDAL; null: a new file
  const char* driver = nullptr;           // through GDAL: the row's driver
  bool removed = false;                   // writers: the output of the removed lines
  // Writers: -lco and -dsco NAME=VALUE, in order; null: none.
  const std::vector<std::string>* layer_options = nullptr;
  const std::vector<std::string>* dataset_options = nullptr;
  bool multi_lines = false;  // writers through GDAL: MultiLineString features
  // Readers through GDAL: an OGR SQL attribute filter (null: none) and a
  // box features must meet (null: none).
  const char* where = nullptr;
  const double* spat = nullptr;  // xmin, ymin, xmax, ymax
};

// How a row's make gets at its file.
enum class RowOpens {
  kStream,        // the factory opens the stream (stdin, stdout, gzip)
  kByName,        // the make opens the file name itself; no stream
  kByNamePrefix,  // kByName, and the row's name matches every format name
                  // that starts with it ("ogr:" for "ogr:GPX")
};

// One format a factory can build; T is TQreader or TQwriter. Adding a
// format is adding one row to the reader or writer table: the rest of the
// program asks the row, never the format's name.
template <class T>
struct FormatRow {
  const char* name;        // compared exactly
  const char* guesses[3];  // extensions (".tqa") that make a name this format
  bool binary;             // stream mode
  std::unique_ptr<T> (*make)(const FormatSettings&);  // opened, or null
  const char* help;                                   // its line in the usage text
  RowOpens opens = RowOpens::kStream;
  // Writers: an output of it in messages ("KML output"); null: its name
  // and " output" (a prefix row's: the rest of the format name's).
  const char* label = nullptr;
  // Through GDAL: the one driver that reads or writes it; null for a
  // prefix row, whose driver is the rest of the format name.
  const char* driver = nullptr;
  FileRules files = {};  // the files beside it, and whether it streams
  // Writers: an existing file of it may hold other layers, which a new
  // layer is then added beside; called when GDAL cannot list them, it
  // says whether the file may still hold some (never replaced unseen).
  bool (*may_hold_layers)(const char* name) = nullptr;
  bool in_containers = false;  // writers: a directory or a database can be its data source
  // Writers: always WGS 84 longitude/latitude, transformed from the input's
  // system by the writer itself, whatever -t_srs says.
  bool lonlat_only = false;
};

// A format name resolved: its row, with what a prefix row leaves to the
// name filled in. "ogr:DRIVER" streams and holds layers as the named row
// of that driver does, where there is one.
template <class T>
struct Format {
  const FormatRow<T>* row = nullptr;  // null: no row has that name
  std::string label;                  // see FormatRow::label
  const char* driver = nullptr;
  FileRules files;
  bool (*may_hold_layers)(const char* name) = nullptr;
  bool lonlat_only = false;  // see FormatRow::lonlat_only
};

template <class T>
struct FormatRows {
  const FormatRow<T>* first;
  const FormatRow<T>* last;
  const FormatRow<T>* begin() const { return first; }
  const FormatRow<T>* end() const { return last; }
};

// What differs between reading and writing: the table, the standard
// stream and the messages; each factory header supplies its own.
template <class T>
struct FactorySide;

// Turns a file name and a format name into one open reader or writer.
// Guessing: without a format name, the rightmost extension of the file's
// own name (never its directories) that some row knows, in any case and
// after a final ".gz", gives the format: "a.shp.tqa" and "run.tqa.part1"
// are tqa, "x.SHP.gz" is shp. The row is chosen before any file is touched.
template <class T>
class FormatFactory {
 public:
  using Side = FactorySide<T>;

  void set_file_name(const char* name) {
    name_ = name;
    has_name_ = true;
  }
  void set_file_format(const char* format) {
    format_ = format;
    has_format_ = true;
  }
  // For readers that open by name: which layer, which field holds z.
  void set_layer(const char* layer) {
    has_layer_ = layer != nullptr;
    layer_ = layer ? layer : "";
  }
  void set_zfield(const char* field) {
    has_zfield_ = field != nullptr;
    zfield_ = field ? field : "";
  }
  // Readers: the fields that travel (-select); null: all.
  void set_select(const char* names) {
    has_select_ = names != nullptr;
    select_ = names ? names : "";
  }
  // Writers: creation options (-lco, -dsco) and the geometry type (-nlt).
  void set_creation_options(std::vector<std::string> layer, std::vector<std::string> dataset,
                            bool multi_lines) {
    layer_options_ = std::move(layer);
    dataset_options_ = std::move(dataset);
    multi_lines_ = multi_lines;
  }
  // Readers: the filters (-where, -spat); null: none.
  void set_filters(const char* where, const double* spat) {
    has_where_ = where != nullptr;
    where_ = where ? where : "";
    has_spat_ = spat != nullptr;
    for (int k = 0; spat && k < 4; ++k) spat_[k] = spat[k];
  }
  bool filtered() const { return has_where_ || has_spat_; }
  // Readers: the GDAL driver that reads the input in place of the row's
  // (a shapefile read through GDAL under a filter); null: the row's.
  void set_driver(const char* driver) {
    has_driver_ = driver != nullptr;
    driver_ = driver ? driver : "";
  }
  // Writers: whether the input has M values to keep.
  void set_measured(bool measured) { measured_ = measured; }
  // Writers: whether the input's own ID, which fills the output's, has
  // 64-bit integers.
  void set_wide_id(bool wide) { wide_id_ = wide; }
  // Writers: whether the output gets the removed lines (a picture shows
  // them pale).
  void set_removed(bool removed) { removed_ = removed; }
  // What the output is made from (null: unknown); a row may carry the
  // input's companion files over.
  void set_source(const char* name, const char* format) {
    has_source_name_ = name != nullptr;
    source_name_ = name ? name : "";
    has_source_format_ = format != nullptr;
    source_format_ = format ? format : "";
  }

  // Writers: the created set a named output is written to (see
  // io/output_files.h); its first stream becomes the row's stream.
  // Without one a named output is opened in place.
  void set_outputs(OutputSet* outputs) { outputs_ = outputs; }
  // Writers: the projection text a row writes beside its output (.prj).
  void set_projection(std::string text) { projection_ = std::move(text); }
  const std::string& projection() const { return projection_; }
  // Writers: the code page text a row writes beside its output (.cpg).
  void set_code_page(std::string text) { code_page_ = std::move(text); }
  const std::string& code_page() const { return code_page_; }
  // The input's coordinate system: readers fill it, writers carry it over.
  void set_coordinate_system(CoordinateSystem* srs) { srs_ = srs; }
  // Writers through GDAL: which layer, and whether it goes into a container.
  void set_layer_plan(const LayerPlan& plan) {
    layer_plan_ = plan;
    has_layer_plan_ = true;
  }

  const char* file_name() const { return has_name_ ? name_.c_str() : nullptr; }
  // The format given, else the one guessed from the file name, else null.
  const char* file_format() const {
    if (has_format_) return format_.c_str();
    if (!has_name_) return nullptr;
    const char* found = nullptr;
    format_names::scan_extensions(name_.c_str(), [&](const char* ext, std::size_t n) {
      for (const FormatRow<T>& row : Side::rows())
        for (const char* guess : row.guesses)
          if (!found && guess && std::strlen(guess + 1) == n &&
              ::strncasecmp(guess + 1, ext, n) == 0)
            found = row.name;
      return found != nullptr;
    });
    return found;
  }

  static FormatRows<T> formats() { return Side::rows(); }

  // The row of a format name (null: none), resolved as Format says.
  static Format<T> resolve(const char* name) {
    Format<T> f;
    if (!name) return f;
    for (const FormatRow<T>& r : Side::rows()) {
      if (r.opens == RowOpens::kByNamePrefix ? std::strncmp(r.name, name, std::strlen(r.name)) == 0
                                             : std::strcmp(r.name, name) == 0) {
        f.row = &r;
        break;
      }
    }
    if (!f.row) return f;
    f.files = f.row->files;
    f.may_hold_layers = f.row->may_hold_layers;
    f.lonlat_only = f.row->lonlat_only;
    f.driver = f.row->driver;
    if (f.row->opens != RowOpens::kByNamePrefix) {
      f.label = f.row->label ? f.row->label : std::string(f.row->name) + " output";
      return f;
    }
    f.driver = name + std::strlen(f.row->name);
    f.label = std::string(f.driver) + " output";
    for (const FormatRow<T>& r : Side::rows()) {
      if (r.driver && std::strcmp(r.driver, f.driver) == 0) {
        f.files.regular_file = r.files.regular_file;
        f.may_hold_layers = r.may_hold_layers;
        f.lonlat_only = r.lonlat_only;
        break;
      }
    }
    return f;
  }

  // The descriptor of the stream the last open bound, or -1 (none yet, or
  // a row that opens by name): the progress line reads its position.
  int stream_fd() const { return stream_fd_; }

  // An open reader or writer owned by the caller (who closes it before
  // destroying it), or null after a message.
  std::unique_ptr<T> open() {
    const char* format = file_format();
    if (!format) {
      if (has_name_)
        message("ERROR: could not guess file format from file name '%s'\n", name_.c_str());
      else
        message("ERROR: neither a file name nor a file format were specified\n");
      return nullptr;
    }
    const Format<T> resolved = resolve(format);
    const FormatRow<T>* row = resolved.row;
    if (!row) {
      Side::unknown_format(format);
      return nullptr;
    }
    FormatSettings settings;
    settings.file_name = file_name();
    settings.file_format = format;
    settings.source_name = has_source_name_ ? source_name_.c_str() : nullptr;
    settings.source_format = has_source_format_ ? source_format_.c_str() : nullptr;
    settings.outputs = settings.file_name ? outputs_ : nullptr;
    settings.projection = projection_;
    settings.code_page = code_page_;
    settings.layer = has_layer_ ? layer_.c_str() : nullptr;
    settings.zfield = has_zfield_ ? zfield_.c_str() : nullptr;
    settings.select = has_select_ ? select_.c_str() : nullptr;
    settings.measured = measured_;
    settings.wide_id = wide_id_;
    settings.srs = srs_;
    settings.layer_plan = has_layer_plan_ ? &layer_plan_ : nullptr;
    settings.driver = has_driver_ ? driver_.c_str() : resolved.driver;
    settings.removed = removed_;
    settings.layer_options = &layer_options_;
    settings.dataset_options = &dataset_options_;
    settings.multi_lines = multi_lines_;
    settings.where = has_where_ ? where_.c_str() : nullptr;
    settings.spat = has_spat_ ? spat_ : nullptr;
    if (row->opens != RowOpens::kStream) {
      std::unique_ptr<T> made = row->make(settings);
      if (made) Side::opened(*made, settings);
      return made;
    }
    settings.stream = settings.outputs ? settings.outputs->release(0)
                                       : Side::open_stream(settings.file_name, row->binary);
    if (!settings.stream) return nullptr;
    stream_fd_ = ::fileno(settings.stream);
    // Closed on every way out but success, also when a fatal stop unwinds.
    StreamGuard guard{settings.stream};
    std::unique_ptr<T> made = row->make(settings);
    if (!made) return nullptr;
    guard.stream = nullptr;
    Side::opened(*made, settings);
    return made;
  }

 private:
  struct StreamGuard {
    std::FILE* stream;
    ~StreamGuard() {
      if (stream) Side::close_stream(stream);
    }
  };

  std::string name_, format_, source_name_, source_format_, projection_, layer_, zfield_;
  std::string code_page_;
  OutputSet* outputs_ = nullptr;
  bool has_name_ = false, has_format_ = false, has_layer_ = false, has_zfield_ = false;
  CoordinateSystem* srs_ = nullptr;
  std::string select_;
  bool has_select_ = false, measured_ = false, removed_ = false, wide_id_ = false;
  LayerPlan layer_plan_;
  bool has_layer_plan_ = false;
  bool has_source_name_ = false, has_source_format_ = false;
  int stream_fd_ = -1;
  std::vector<std::string> layer_options_, dataset_options_;
  bool multi_lines_ = false;
  std::string where_, driver_;
  double spat_[4] = {0, 0, 0, 0};
  bool has_where_ = false, has_spat_ = false, has_driver_ = false;
};
