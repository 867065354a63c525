#pragma once
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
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

// What every row's make function is given; each side adds its own half.
struct FormatSettings {
  std::FILE* stream = nullptr;        // opened in the row's mode
  const char* file_name = nullptr;    // null: standard input or output
  const char* file_format = nullptr;  // as given or guessed
  const char* driver = nullptr;       // through GDAL: the row's, or the one asked for
  // Readers set it to the input's system when they know one; writers
  // carry it into their output. Null: not asked for.
  CoordinateSystem* srs = nullptr;
};

// What a reader row's make is given besides: which of the input to read.
struct ReaderSettings : FormatSettings {
  const char* layer = nullptr;   // -layer, null: the first
  const char* zfield = nullptr;  // -zfield, null: automatic
  const char* select = nullptr;  // -select, null: every field
  // Through GDAL: an OGR SQL attribute filter (null: none) and a box
  // features must meet (null: none).
  const char* where = nullptr;
  const double* spat = nullptr;  // xmin, ymin, xmax, ymax
};

// What a writer row's make is given besides: where the output goes and
// what it is made from.
struct WriterSettings : FormatSettings {
  const char* source_name = nullptr;      // the input's file name
  const char* source_format = nullptr;    // the input's format
  OutputSet* outputs = nullptr;           // the created set of a named output
  std::string projection;                 // .prj text to write; empty: none known
  std::string code_page;                  // .cpg text to write; empty: none
  bool measured = false;                  // the input has M values
  bool wide_id = false;                   // the input's own ID has 64-bit integers
  const LayerPlan* layer_plan = nullptr;  // through GDAL; null: a new file
  // -lco and -dsco NAME=VALUE, in order; null: none.
  const std::vector<std::string>* layer_options = nullptr;
  const std::vector<std::string>* dataset_options = nullptr;
  bool multi_lines = false;  // through GDAL: MultiLineString features
};

// How a row's make gets at its file.
enum class RowOpens {
  kStream,        // the factory opens the stream (stdin, stdout, gzip)
  kByName,        // the make opens the file name itself; no stream
  kByNamePrefix,  // kByName, and the row's name matches every format name
                  // that starts with it ("ogr:" for "ogr:GPX")
};

// What differs between reading and writing: the table, the settings, the
// standard stream and the messages; each factory header supplies its own.
template <class T>
struct FactorySide;

// One format a factory can build; T is TQreader or TQwriter. Adding a
// format is adding one row to the reader or writer table: the rest of the
// program asks the row, never the format's name. Tables build their rows
// with RowBuilder, by the fields' names.
template <class T>
struct FormatRow {
  // Builds the reader or writer, opened, or null after a message.
  using Make = std::unique_ptr<T> (*)(const typename FactorySide<T>::Settings&);

  const char* name = nullptr;   // compared exactly
  const char* guesses[3] = {};  // extensions (".tqa") that make a name this format
  bool binary = false;          // stream mode
  Make make = nullptr;          // what the factory calls
  // Writers: the output of the removed lines (-removed), where it differs
  // from make's; null: make.
  Make make_removed = nullptr;
  const char* help = nullptr;  // its line in the usage text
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

// A table row written by its fields' names, each setter named after the
// field it sets: RowBuilder<TQreader>("tqa").guess(".tqa").make(...).help(...).
// Every step is constexpr, so the tables stay constant-initialized.
template <class T>
class RowBuilder {
 public:
  using Row = FormatRow<T>;
  using Make = typename Row::Make;

  constexpr explicit RowBuilder(const char* name) { row_.name = name; }

  constexpr RowBuilder guess(const char* a, const char* b = nullptr,
                             const char* c = nullptr) const {
    RowBuilder built = *this;
    built.row_.guesses[0] = a;
    built.row_.guesses[1] = b;
    built.row_.guesses[2] = c;
    return built;
  }
  constexpr RowBuilder binary() const { return with(&Row::binary, true); }
  constexpr RowBuilder make(Make built_by) const { return with(&Row::make, built_by); }
  constexpr RowBuilder make_removed(Make built_by) const {
    return with(&Row::make_removed, built_by);
  }
  constexpr RowBuilder help(const char* text) const { return with(&Row::help, text); }
  constexpr RowBuilder opens(RowOpens how) const { return with(&Row::opens, how); }
  constexpr RowBuilder label(const char* text) const { return with(&Row::label, text); }
  constexpr RowBuilder driver(const char* name) const { return with(&Row::driver, name); }
  constexpr RowBuilder files(const FileRules& rules) const { return with(&Row::files, rules); }
  constexpr RowBuilder may_hold_layers(bool (*test)(const char*)) const {
    return with(&Row::may_hold_layers, test);
  }
  constexpr RowBuilder in_containers() const { return with(&Row::in_containers, true); }
  constexpr RowBuilder lonlat_only() const { return with(&Row::lonlat_only, true); }

  constexpr operator Row() const { return row_; }  // the table's element

 private:
  template <class Field, class Value>
  constexpr RowBuilder with(Field Row::*field, const Value& value) const {
    RowBuilder built = *this;
    built.row_.*field = value;
    return built;
  }

  Row row_;
};

// Whether every row of a table has what no default can stand for: a name
// and a help text. (Its make function is checked by the factory tests: the
// sanitizers make a function's address no constant a static_assert may
// compare.)
template <class T, std::size_t N>
constexpr bool rows_complete(const FormatRow<T> (&rows)[N]) {
  for (const FormatRow<T>& row : rows)
    if (!row.name || !row.help) return false;
  return true;
}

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

// Turns a file name and a format name into one open reader or writer;
// TQreaderFactory and TQwriterFactory add their side's settings.
// Guessing: without a format name, the rightmost extension of the file's
// own name (never its directories) that some row knows, in any case and
// after a final ".gz", gives the format: "a.shp.tqa" and "run.tqa.part1"
// are tqa, "x.SHP.gz" is shp. The row is chosen before any file is touched.
template <class T>
class FormatFactory {
 public:
  using Side = FactorySide<T>;
  using Settings = typename Side::Settings;
  using Make = typename FormatRow<T>::Make;

  void set_file_name(const char* name) { name_ = text_or_none(name); }
  void set_file_format(const char* format) { format_ = text_or_none(format); }
  // The input's coordinate system: readers fill it, writers carry it over.
  void set_coordinate_system(CoordinateSystem* srs) { srs_ = srs; }

  const char* file_name() const { return text_of(name_); }
  // The format given, else the one guessed from the file name, else null.
  const char* file_format() const {
    if (format_) return format_->c_str();
    if (!name_) return nullptr;
    const char* found = nullptr;
    format_names::scan_extensions(name_->c_str(), [&](const char* ext, std::size_t n) {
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

 protected:
  // A setter's text kept (null: unset), and handed to a make as a pointer.
  static std::optional<std::string> text_or_none(const char* text) {
    return text ? std::optional<std::string>(text) : std::nullopt;
  }
  static const char* text_of(const std::optional<std::string>& text) {
    return text ? text->c_str() : nullptr;
  }

  // The side's open: `settings` holds its own half (and may name a driver
  // in place of the row's), this fills the rest.
  // With `removed` it is the output of the removed lines, built by the
  // row's make_removed where it has one. An open reader or writer owned
  // by the caller (who closes it before destroying it), or null after a
  // message.
  std::unique_ptr<T> open_with(Settings settings, bool removed = false) {
    const char* format = file_format();
    if (!format) {
      if (name_)
        message("ERROR: could not guess file format from file name '%s'\n", name_->c_str());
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
    const Make made_by = removed && row->make_removed ? row->make_removed : row->make;
    settings.file_name = file_name();
    settings.file_format = format;
    if (!settings.driver) settings.driver = resolved.driver;
    settings.srs = srs_;
    if (row->opens != RowOpens::kStream) {
      std::unique_ptr<T> made = made_by(settings);
      if (made) Side::opened(*made, settings);
      return made;
    }
    settings.stream = Side::open_stream(settings, row->binary);
    if (!settings.stream) return nullptr;
    stream_fd_ = ::fileno(settings.stream);
    // Closed on every way out but success, also when a fatal stop unwinds.
    StreamGuard guard{settings.stream};
    std::unique_ptr<T> made = made_by(settings);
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

  std::optional<std::string> name_, format_;
  CoordinateSystem* srs_ = nullptr;
  int stream_fd_ = -1;
};
