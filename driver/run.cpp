#include "driver/run.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "driver/cleaner.h"
#include "filters/pre_as_compact_pre.h"
#include "formats/tqwriter_svg.h"
#include "lines/coordinate_system.h"
#include "lines/gdal_backend.h"
#include "lines/messages.h"
#include "lines/output_files.h"
#include "lines/progress.h"
#include "lines/tqreader_factory.h"
#include "lines/tqwriter_factory.h"

namespace {

// Identity of a regular file behind a name, or behind a standard stream.
bool regular_file_id(const char* name, int fd, struct stat* st) {
  const int rc = name ? ::stat(name, st) : ::fstat(fd, st);
  return rc == 0 && S_ISREG(st->st_mode);
}

bool same_file(const char* in_name, const char* out_name) {
  struct stat a, b;
  if (!regular_file_id(in_name, 0, &a) || !regular_file_id(out_name, 1, &b)) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

template <class T>
void configure(FormatFactory<T>& factory, const FileOption& option) {
  if (option.name) factory.set_file_name(option.name->c_str());
  if (option.format) factory.set_file_format(option.format->c_str());
}

// The writer table's row of a format name, or null.
const FormatRow<TQwriter>* writer_row(const char* format) {
  for (const FormatRow<TQwriter>& row : TQwriterFactory::formats()) {
    const bool prefix = row.opens == RowOpens::kByNamePrefix;
    if (prefix ? std::strncmp(row.name, format, std::strlen(row.name)) == 0
               : std::strcmp(row.name, format) == 0)
      return &row;
  }
  return nullptr;
}

// Ends the run the way a fatal error does, after the factory said why.
[[noreturn]] void stop(int status) { fatal(status, "%s", ""); }

// The program's own stop never returns, so nothing is closed then. A
// fatal hook that throws (the fuzz harness) unwinds through here instead:
// close what is still open so that no stream is left behind.
template <class T>
struct CloseOnUnwind {
  std::unique_ptr<T>& object;
  ~CloseOnUnwind() {
    if (!object || object->v_count == -1) return;
    try {
      object->close(true);
    } catch (...) {  // a second stop while closing: already reported
    }
  }
};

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

// The files of a directory a layer `layer` would be written as (its name
// before the first dot), for the input check.
std::vector<std::string> layer_files(const std::string& dir, const std::string& layer) {
  std::vector<std::string> names = {dir + "/" + layer};
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n.compare(0, layer.size(), layer) == 0 && n.size() > layer.size() && n[layer.size()] == '.')
        names.push_back(dir + "/" + n);
    }
    ::closedir(d);
  }
  for (const char* ext : {".shp", ".shx", ".dbf", ".prj", ".cpg"}) names.push_back(dir + "/" + layer + ext);
  return names;
}

bool is_sqlite_file(const char* name) {
  char head[16] = {};
  std::FILE* f = std::fopen(name, "rb");
  if (!f) return false;
  const bool full = std::fread(head, 1, sizeof head, f) == sizeof head;
  std::fclose(f);
  return full && std::memcmp(head, "SQLite format 3", 16) == 0;
}

// The parts of the command line that shape an output's layer.
struct LayerOptions {
  const std::optional<std::string>* nln;       // the main output's only
  const std::optional<std::string>* in_layer;  // -layer
  bool overwrite, append, removed;
};

// A layer of a directory that the new one replaces once it is complete.
struct LayerToReplace {
  std::string dir, driver, layer;
};

// A GDAL output: a file like the others, replaced whole (a GeoPackage
// that holds nothing but the layer written too), or a container (a
// directory, a database, a GeoPackage holding other layers) that gets
// only its own layer written.
std::unique_ptr<TQwriter> open_gdal_output(TQwriterFactory& factory, OutputSet& outputs,
                                           const GdalFormat& gdal, const char* in_name, bool in_shp,
                                           const LayerOptions& lo, LayerToReplace* replace) {
  const char* out_name = factory.file_name();
  LayerPlan plan;
  plan.overwrite = lo.overwrite;
  plan.append = lo.append;
  if (*lo.nln) plan.layer = **lo.nln;
  const auto in_layer = [&] {
    return input_layer_name(in_name, *lo.in_layer) + (lo.removed ? "_removed" : "");
  };
  const std::vector<std::string> in_files = input_owned_files(in_name, in_shp);
  const auto open = [&] {
    factory.set_layer_plan(plan);
    std::unique_ptr<TQwriter> writer = factory.open();
    if (!writer) stop(kExitUsage);
    return writer;
  };
  // A refused name, standard output: the factory reports or writes it.
  if (!out_name || FactorySide<TQwriter>::refused_name(out_name)) return open();
  struct stat st;
  if (is_connection_string(out_name)) {
    plan.container = true;
    if (plan.layer.empty()) plan.layer = in_layer();
    return open();
  }
  if (gdal.any_driver && ::stat(out_name, &st) == 0 && S_ISDIR(st.st_mode)) {
    if (plan.layer.empty()) plan.layer = in_layer();
    if (!input_untouched(in_files, layer_files(out_name, plan.layer))) stop(kExitUsage);
    std::vector<std::string> layers;
    bool exists = false;
    if (gdal::backend().layer_names(out_name, gdal.driver, &layers))
      for (const std::string& l : layers) exists = exists || l == plan.layer;
    if (exists && !lo.overwrite && !lo.append) {
      message("ERROR: layer '%s' already exists in '%s' (use -overwrite to replace it or "
              "-append to add to it)\n",
              plan.layer.c_str(), out_name);
      stop(kExitUsage);
    }
    if (exists && lo.append) {
      plan.container = true;  // added to where it is
      return open();
    }
    // A new layer is made beside the others in a private directory and
    // moved in whole; the one it replaces goes only then.
    outputs.add_layer_in(out_name, plan.layer);
    if (!outputs.create()) stop(kExitUsage);
    factory.set_outputs(&outputs);
    if (exists) *replace = {out_name, gdal.driver, plan.layer};
    plan.overwrite = plan.append = false;
    return open();
  }
  if (std::strcmp(gdal.driver, "GPKG") == 0 && ::stat(out_name, &st) == 0 && S_ISREG(st.st_mode)) {
    // Replaced whole when it holds nothing but the layer written (so that
    // a run can be repeated); else that layer is added in place.
    std::vector<std::string> layers;
    const std::string layer =
        plan.layer.empty() ? input_layer_name(out_name, std::nullopt) : plan.layer;
    if (gdal::backend().layer_names(out_name, gdal.driver, &layers)) {
      bool others = false;
      for (const std::string& l : layers) others = others || l != layer;
      plan.container = others || lo.append;
    } else {
      // An SQLite file GDAL cannot open may still hold layers: never
      // replaced unseen (the writer's open says why it fails).
      plan.container = is_sqlite_file(out_name);
    }
    if (plan.container) {
      if (!input_untouched(in_files, {out_name})) stop(kExitUsage);
      return open();
    }
  }
  outputs.add_by_name(out_name, gdal.kind, gdal.streams);
  if (!input_untouched(in_files, outputs.names_touched())) stop(kExitUsage);
  if (!outputs.create()) stop(kExitUsage);
  factory.set_outputs(&outputs);
  return open();
}

// Every file of a named output is created, under temporaries, before the
// first byte is written, and put in place only after a clean close. An
// unknown format or a refused name is left to the factory to report.
std::unique_ptr<TQwriter> open_output(TQwriterFactory& factory, OutputSet& outputs,
                                      const char* in_name, bool in_shp, const LayerOptions& lo,
                                      LayerToReplace* replace) {
  const char* out_name = factory.file_name();
  const char* out_format = factory.file_format();
  const FormatRow<TQwriter>* out_row = out_format ? writer_row(out_format) : nullptr;
  const GdalFormat gdal = out_format ? gdal_format(out_format) : GdalFormat{};
  if (out_row && out_row->opens != RowOpens::kStream && gdal.driver)
    return open_gdal_output(factory, outputs, gdal, in_name, in_shp, lo, replace);
  if (out_name && out_row && !FactorySide<TQwriter>::refused_name(out_name)) {
    if (std::strcmp(out_format, "shp") == 0)
      outputs.add_shapefile(out_name, !factory.projection().empty());
    else
      outputs.add(out_name);
    if (!input_untouched(input_owned_files(in_name, in_shp), outputs.names_touched()))
      stop(kExitUsage);
    if (!outputs.create()) stop(kExitUsage);
    factory.set_outputs(&outputs);
  }
  std::unique_ptr<TQwriter> writer = factory.open();
  if (!writer) stop(kExitUsage);
  return writer;
}

// A damaged input still delivers what was read; a failed write keeps the
// earlier output.
void finish_output(std::unique_ptr<TQwriter>& writer, OutputSet& outputs,
                   const LayerToReplace& replace) {
  writer->close(true);
  const bool write_failed = writer->write_failed();
  writer.reset();
  if (outputs.size() == 0) return;
  if (write_failed) {
    outputs.abandon();
    return;
  }
  if (!replace.layer.empty() &&
      !gdal::backend().delete_layer(replace.dir.c_str(), replace.driver.c_str(),
                                    replace.layer.c_str())) {
    outputs.abandon();
    raise_exit_status(kExitData);
    return;
  }
  if (!outputs.commit()) raise_exit_status(kExitData);
}

// Geodesic length in metres of a segment given in degrees.
double geodesic_length(const double a[3], const double b[3], void* ctx) {
  return static_cast<const gdal::Geodesic*>(ctx)->segment(a[0], a[1], b[0], b[1]);
}

}  // namespace

int run(const Options& options) {
  TQreaderFactory reader_factory;
  configure(reader_factory, options.input);
  if (options.layer) reader_factory.set_layer(options.layer->c_str());
  TQwriterFactory writer_factory;
  FileOption output = options.output;
  if (output.name && *output.name == "-") output.name.reset();  // standard output
  configure(writer_factory, output);
  // -s_srs overrides what the input says; it is read before any file is.
  std::optional<CoordinateSystem> given_srs;
  if (options.s_srs) {
    given_srs = CoordinateSystem::from_user_input(options.s_srs->c_str());
    if (!given_srs)
      fatal(kExitUsage, "ERROR: cannot read the coordinate system '%s'\n", options.s_srs->c_str());
  }
  CoordinateSystem input_srs;
  reader_factory.set_coordinate_system(&input_srs);
  if (options.zfield) reader_factory.set_zfield(options.zfield->c_str());

  std::unique_ptr<TQreader> reader = reader_factory.open();
  if (!reader) usage_error();
  CloseOnUnwind<TQreader> reader_guard{reader};
  if (given_srs) input_srs = std::move(*given_srs);
  // Lon/lat data are measured in metres along the ellipsoid.
  std::unique_ptr<gdal::Geodesic> geodesic;
  if (input_srs.known() && input_srs.is_geographic() && input_srs.srs())
    geodesic = gdal::backend().geodesic(*input_srs.srs());
  int32_t min_segments = options.min_segments;
  float min_length2 = options.min_length2;
  if (min_segments == 0 && min_length2 == 0) min_length2 = kDefaultMinLength * kDefaultMinLength;
  if (options.compact && !reader->post_order) {
    message("WARNING: applying filter PreAsCompactPre...\n");
    reader = PreAsCompactPre::wrap(std::move(reader));
  }

  if (same_file(reader_factory.file_name(), writer_factory.file_name())) {
    const char* name = writer_factory.file_name() ? writer_factory.file_name()
                                                  : reader_factory.file_name();
    fatal(kExitUsage, "ERROR: input and output are the same file '%s'\n", name ? name : "stdin");
  }
  writer_factory.set_source(reader_factory.file_name(), reader_factory.file_format());
  const char* in_name = reader_factory.file_name();
  const char* in_format = reader_factory.file_format();
  const bool in_shp = in_format && std::strcmp(in_format, "shp") == 0;
  // The projection the outputs carry: the input's system, as the text of
  // its .prj when that is where it came from.
  const std::string projection = input_srs.known() ? input_srs.prj_text() : std::string();
  writer_factory.set_projection(projection);
  writer_factory.set_coordinate_system(&input_srs);

  OutputSet outputs;
  const LayerOptions main_layer{&options.nln, &options.layer, options.overwrite, options.append,
                                false};
  LayerToReplace main_replace, removed_replace;
  std::unique_ptr<TQwriter> writer =
      open_output(writer_factory, outputs, in_name, in_shp, main_layer, &main_replace);
  CloseOnUnwind<TQwriter> writer_guard{writer};

  // The removed components go to a second output, checked like the first.
  OutputSet removed_outputs;
  std::unique_ptr<TQwriter> removed;
  if (options.removed.name) {
    TQwriterFactory removed_factory;
    FileOption removed_option = options.removed;
    if (*removed_option.name == "-") removed_option.name.reset();
    configure(removed_factory, removed_option);
    const char* name = removed_factory.file_name();
    if (name && same_file(in_name, name))
      fatal(kExitUsage, "ERROR: input and output are the same file '%s'\n", name);
    const char* out_name = writer_factory.file_name();
    if ((name || out_name) &&
        (same_file(out_name, name) || (name && out_name && std::strcmp(out_name, name) == 0) ||
         (!name && !out_name)))
      fatal(kExitUsage, "ERROR: output and removed output are the same file '%s'\n",
            name ? name : "stdout");
    removed_factory.set_source(in_name, in_format);
    removed_factory.set_projection(projection);
    removed_factory.set_coordinate_system(&input_srs);
    static const std::optional<std::string> no_name;
    const LayerOptions removed_layer{&no_name, &options.layer, options.overwrite, options.append,
                                     true};
    removed = open_output(removed_factory, removed_outputs, in_name, in_shp, removed_layer,
                          &removed_replace);
    if (auto* svg = dynamic_cast<TQwriter_svg*>(removed.get())) svg->set_pale(true);
  }
  CloseOnUnwind<TQwriter> removed_guard{removed};

  if (!options.quiet) {
    if (min_segments != 0) message("removing lines with fewer than %d segments ...\n", min_segments);
    if (min_length2 != 0)
      message(geodesic ? "removing lines shorter than %g metres (geodesic) ...\n"
                       : "removing lines shorter than %g units ...\n",
              std::sqrt(static_cast<double>(min_length2)));
  }

  CleanOptions clean;
  clean.min_segments = min_segments;
  clean.min_length2 = min_length2;
  clean.removed = removed.get();
  if (geodesic) {
    clean.segment_length = geodesic_length;
    clean.segment_length_ctx = geodesic.get();
  }
  // A progress line only where someone watches it, or when asked for.
  const int64_t input_size = regular_file_size(in_name);
  std::unique_ptr<Progress> progress;
  if (progress_wanted(options.progress, ::isatty(2) == 1, input_size >= 0, input_size)) {
    progress = std::make_unique<Progress>(input_size);
    clean.progress = progress.get();
    clean.progress_fd = reader_factory.stream_fd();
  }
  const CleanStats stats = clean_stream(reader.get(), writer.get(), clean);

  finish_output(writer, outputs, main_replace);
  if (removed) finish_output(removed, removed_outputs, removed_replace);
  reader->close(true);
  reader.reset();
  print_summary(stats, options.quiet);
  return exit_status();
}
