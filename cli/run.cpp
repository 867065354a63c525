#include "cli/run.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cleaner/cleaner.h"
#include "cli/input_list.h"
#include "filters/pre_as_compact_pre.h"
#include "formats/gdal_backend.h"
#include "formats/many_inputs.h"
#include "formats/tqreader_factory.h"
#include "formats/tqwriter_factory.h"
#include "io/messages.h"
#include "io/output_files.h"
#include "io/progress.h"
#include "stream/attributes.h"
#include "stream/chained_polyline_writer.h"
#include "stream/coordinate_system.h"
#include "stream/polyline_parts.h"
#include "stream/reprojecting_writer.h"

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
// before the first dot, and those its format's rules name), for the input
// check.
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

// A layer name is a name inside its container: one that holds a path
// would put the layer's files beside the container or above it.
void refuse_layer_path(const std::string& layer) {
  const bool path = layer.find('/') != std::string::npos || layer.find('\\') != std::string::npos ||
                    layer == "." || layer == "..";
  if (!path) return;
  message("ERROR: the layer name '%s' holds a path: a layer stays inside its output\n",
          layer.c_str());
  stop(kExitUsage);
}

// The parts of the command line that shape an output's layer.
struct LayerOptions {
  const std::optional<std::string>* nln;       // the main output's only
  const std::optional<std::string>* in_layer;  // -layer
  bool overwrite, append, removed;
};

// A layer of a directory that the new one replaces once it is complete
// (when one of that name is there then).
struct LayerToReplace {
  std::string dir, driver, layer;
};

// One output: its factory, the files of its set and, once made, its writer.
struct Output {
  TQwriterFactory factory;
  OutputSet files;
  std::unique_ptr<TQwriter> writer;
  std::vector<std::string> in_container;  // a container's files the layer is written in
  LayerToReplace replace;                 // a directory's layer replaced at the end
  bool replaces_layer = false;            // a layer of that name was in the directory
  std::string table;                      // in a database: the layer written
  bool not_replaced = false;              // a failed write left what was there
  bool reprojected = false;               // written in -t_srs's system
};

// A GDAL output: a file like the others, replaced whole (a file that can
// hold layers holding nothing but the layer written too), or a container
// (a directory, a database, a file holding other layers) that gets only
// its own layer written.
void declare_gdal_output(Output& out, const Format<TQwriter>& format, const LayerOptions& lo,
                         const char* in_name) {
  TQwriterFactory& factory = out.factory;
  const char* out_name = factory.file_name();
  LayerPlan plan;
  plan.overwrite = lo.overwrite;
  plan.append = lo.append;
  if (*lo.nln) refuse_layer_path(plan.layer = **lo.nln);
  const auto in_layer = [&] {
    std::string layer = input_layer_name(in_name, *lo.in_layer) + (lo.removed ? "_removed" : "");
    refuse_layer_path(layer);
    return layer;
  };
  factory.set_layer_plan(plan);
  if (!out_name) return;  // standard output, opened after the checks
  if (FactorySide<TQwriter>::refused_name(out_name)) {
    out.writer = factory.open();  // says why
    if (!out.writer) stop(kExitUsage);
    return;
  }
  struct stat st;
  const bool in_containers = format.row->in_containers;  // the others are files
  if (in_containers && is_connection_string(out_name)) {
    plan.container = true;
    if (plan.layer.empty()) plan.layer = in_layer();
    out.table = plan.layer;
  } else if (in_containers && ::stat(out_name, &st) == 0 && S_ISDIR(st.st_mode)) {
    if (plan.layer.empty()) plan.layer = in_layer();
    out.in_container = layer_files(out_name, plan.layer, format.files);
    std::vector<std::string> layers;
    bool exists = false;
    if (gdal::backend().layer_names(out_name, format.driver, &layers))
      for (const std::string& l : layers) exists = exists || l == plan.layer;
    if (exists && !lo.overwrite && !lo.append) {
      message(
          "ERROR: layer '%s' already exists in '%s' (use -overwrite to replace it or "
          "-append to add to it)\n",
          plan.layer.c_str(), out_name);
      stop(kExitUsage);
    }
    if (exists && lo.append) {
      plan.container = true;  // added to where it is
    } else {
      // A new layer is made beside the others in a private directory and
      // moved in whole; the one it replaces goes only then.
      out.files.add_layer_in(out_name, plan.layer, format.files);
      out.replace = {out_name, format.driver, plan.layer};
      out.replaces_layer = exists;
      plan.overwrite = plan.append = false;
    }
  } else if (format.may_hold_layers && ::stat(out_name, &st) == 0 && S_ISREG(st.st_mode)) {
    // Replaced whole when it holds nothing but the layer written (so that
    // a run can be repeated); else that layer is added in place.
    std::vector<std::string> layers;
    const std::string layer =
        plan.layer.empty() ? input_layer_name(out_name, std::nullopt) : plan.layer;
    if (gdal::backend().layer_names(out_name, format.driver, &layers)) {
      bool others = false;
      for (const std::string& l : layers) others = others || l != layer;
      plan.container = others || lo.append;
    } else {
      // Never replaced unseen (the writer's open says why it fails).
      plan.container = format.may_hold_layers(out_name);
    }
    if (plan.container) out.in_container = {out_name};
  }
  factory.set_layer_plan(plan);
  if (!plan.container && out.files.size() == 0)
    out.files.add_by_name(out_name, format.files, format.label.c_str());
}

// Every file of a named output is declared in its set, to be checked with
// the other output's and the input's before anything is created. An
// unknown format or a refused name is left to the factory to report now;
// standard output is opened after the checks.
void declare_output(Output& out, const LayerOptions& lo, const char* in_name) {
  TQwriterFactory& factory = out.factory;
  const char* out_name = factory.file_name();
  const Format<TQwriter> format = TQwriterFactory::resolve(factory.file_format());
  const FormatRow<TQwriter>* out_row = format.row;
  if (out_row && out_row->opens != RowOpens::kStream && format.driver) {
    declare_gdal_output(out, format, lo, in_name);
    return;
  }
  if (out_name && out_row && !FactorySide<TQwriter>::refused_name(out_name)) {
    out.files.add(out_name, format.files, !factory.projection().empty(), format.label.c_str(),
                  !factory.code_page().empty());
    return;
  }
  if (out_name || !out_row) {
    out.writer = factory.open();
    if (!out.writer) stop(kExitUsage);
  }
}

// The files an output touches, for the checks: standard output is "-";
// a layer in a container, the container's files it writes.
std::vector<std::string> files_of(const Output& out) {
  std::vector<std::string> names = out.files.names_touched();
  if (names.empty()) {
    const char* name = out.factory.file_name();
    names.push_back(name ? name : "-");
  }
  for (const std::string& n : out.in_container)
    if (n != names.front()) names.push_back(n);
  return names;
}

// What an output writes or removes, for the input check: its set, or the
// files of the container it writes its layer in.
std::vector<std::string> touched_by(const Output& out) {
  std::vector<std::string> names = out.files.names_touched();
  names.insert(names.end(), out.in_container.begin(), out.in_container.end());
  return names;
}

// Creates the declared set under temporaries, then the writer on it.
void create_output(Output& out) {
  if (out.files.size() != 0) {
    if (!out.files.create()) stop(kExitUsage);
    out.factory.set_outputs(&out.files);
  }
  if (out.writer) return;
  out.writer = out.factory.open();
  if (!out.writer) stop(kExitUsage);
}

// A damaged input commits nothing over what existed (a container's layer
// is the writer's to keep) but still delivers what was read to a new
// output, unless nothing was; a failed write keeps the earlier output.
void finish_output(Output& out, bool damaged, bool deliver) {
  out.writer->close(true);
  const bool write_failed = out.writer->write_failed();
  out.writer.reset();
  if (out.files.size() == 0) return;
  out.not_replaced = write_failed;
  if (!write_failed && damaged && out.replaces_layer) {
    message("WARNING: the input is damaged: layer '%s' in %s is left as it was\n",
            out.replace.layer.c_str(), out.replace.dir.c_str());
    deliver = false;
  } else if (!write_failed && damaged && out.files.replaces_existing()) {
    message("WARNING: the input is damaged: '%s' is left as it was\n", out.files.name(0).c_str());
    deliver = false;
  }
  if (write_failed || !deliver) {
    out.files.abandon();
    return;
  }
  // The layer of that name there at the commit goes under the commit's
  // lock: one another run put in meanwhile too, never half of it.
  const LayerToReplace& r = out.replace;
  if (!r.layer.empty())
    out.files.set_before_rename([&r] {
      std::vector<std::string> layers;
      bool exists = false;
      if (gdal::backend().layer_names(r.dir.c_str(), r.driver.c_str(), &layers))
        for (const std::string& l : layers) exists = exists || l == r.layer;
      return !exists ||
             gdal::backend().delete_layer(r.dir.c_str(), r.driver.c_str(), r.layer.c_str());
    });
  if (!out.files.commit()) {
    raise_exit_status(kExitData);
    out.not_replaced = true;
  }
}

// Said once per output that cannot hold the input's M values, after the
// run: an M block of zeros only says nothing.
void warn_m_dropped(const TQreader& reader, const Output& out) {
  if (!reader.m_seen || out.writer->keeps_m()) return;
  const Format<TQwriter> format = TQwriterFactory::resolve(out.factory.file_format());
  message("WARNING: M values are not kept in %s\n",
          format.row ? format.label.c_str() : "this output");
}

// Lengths in metres for an input whose system says longitude/latitude.
struct LonLatLengths {
  std::unique_ptr<gdal::Geodesic> geodesic;
  const char* s_srs = nullptr;  // the -s_srs that said so; null: the input itself
};

// Longitudes from -360 to 360 take both -180..180 and 0..360 data; NaN
// is no position.
bool is_lonlat(const double p[3]) { return std::fabs(p[0]) <= 360 && std::fabs(p[1]) <= 90; }

// Projected data under a geographic system would give lengths of NaN: the
// run stops at the first such point. A wrong -s_srs is the command line's
// mistake; a system the input gives itself that its data contradict is
// damage.
[[noreturn]] void not_lonlat(const double p[3], const LonLatLengths& lengths) {
  if (lengths.s_srs)
    fatal(kExitUsage,
          "ERROR: point (%.15g, %.15g) is not longitude/latitude, which -s_srs '%s' says the "
          "input is (give the input's own system with -s_srs)\n",
          p[0], p[1], lengths.s_srs);
  fatal(kExitData,
        "ERROR: point (%.15g, %.15g) is not longitude/latitude, which the input's coordinate "
        "system says it is (give the right one with -s_srs)\n",
        p[0], p[1]);
}

// Geodesic length in metres of a segment given in degrees.
double geodesic_length(const double a[3], const double b[3], void* ctx) {
  const auto* lengths = static_cast<const LonLatLengths*>(ctx);
  if (!is_lonlat(a)) not_lonlat(a, *lengths);
  if (!is_lonlat(b)) not_lonlat(b, *lengths);
  return lengths->geodesic->segment(a[0], a[1], b[0], b[1]);
}

}  // namespace

namespace {

// What the run reads from: the reader, its factory (which knows the
// file), the input's coordinate system and what follows from it.
struct Input {
  TQreaderFactory factory;
  std::unique_ptr<TQreader> reader;
  CoordinateSystem srs;
  PolylinePartsReader* parts = nullptr;     // joins its ends (-join)
  std::unique_ptr<LonLatLengths> geodesic;  // lon/lat: lengths in metres
  // -t_srs: the system the outputs are written in, and the one transform
  // from the input's system to it; none: the input's.
  std::optional<CoordinateSystem> target;
  std::shared_ptr<const gdal::LonLatTransform> to_target;
  // The format whose files the input owns: its own, also when a filter
  // has it read through GDAL. Null: the factory's.
  const char* owned_format = nullptr;
  // Several inputs read as one stream (empty: one input, the factory's).
  std::vector<InputSource> many;
  ManyInputsReader* many_reader = nullptr;
  std::unique_ptr<Output> border;  // -border: the components on the edge
};

// -where and -spat are OGR's filters: GDAL inputs take them, a shapefile
// is then read through GDAL's driver of the same files (which needs it
// named and uncompressed), a line stream has nothing to filter them on.
void set_filters(const Options& options, Input& in) {
  if (!options.where && !options.spat) return;
  TQreaderFactory& factory = in.factory;
  const Format<TQreader> format = TQreaderFactory::resolve(factory.file_format());
  if (format.row && format.row->opens == RowOpens::kStream) {
    const char* name = factory.file_name();
    if (!format.driver)
      fatal(kExitUsage, "ERROR: -where and -spat filter shapefile and GDAL inputs, not %s\n",
            format.row->name);
    if (!name || format_names::compressed(name))
      fatal(kExitUsage,
            "ERROR: -where and -spat read a shapefile through GDAL, which needs it named and "
            "uncompressed\n");
    in.owned_format = format.row->name;
    factory.set_file_format("ogr");
    factory.set_driver(format.driver);
  }
  factory.set_filters(options.where ? options.where->c_str() : nullptr,
                      options.spat ? options.spat->data() : nullptr);
}

// Threads that decode inputs: -j, all cores for 0. Inputs read through
// gzip children are read on the main thread (the table of children is
// the program's one).
int decode_jobs(const Options& options, const std::vector<InputSource>& inputs) {
  for (const InputSource& source : inputs)
    if (format_names::compressed(source.name.c_str())) return 1;
  if (options.jobs > 0) return options.jobs;
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 0 ? static_cast<int>(cores) : 1;
}

// Opens and checks every input of a run over several; the factory gets
// the name an output layer is named after.
void open_many_inputs(const Options& options, Input& in,
                      const std::optional<CoordinateSystem>& given_srs,
                      const CoordinateSystem* target) {
  std::string naming;
  if (!list_inputs(options, &in.many, &naming)) stop(kExitUsage);
  in.factory.set_file_name(naming.c_str());
  ManySettings settings;
  settings.zfield = options.zfield ? options.zfield->c_str() : nullptr;
  settings.select = options.select ? options.select->c_str() : nullptr;
  settings.srcfield = options.srcfield ? options.srcfield->c_str() : nullptr;
  settings.srs = &in.srs;
  settings.srs_given = given_srs.has_value();
  settings.jobs = decode_jobs(options, in.many);
  settings.target = target;
  auto reader = std::make_unique<ManyInputsReader>();
  in.many_reader = reader.get();
  in.reader = std::move(reader);
  if (!in.many_reader->open(in.many, settings)) stop(kExitUsage);
}

// Opens the input (a usage error when it cannot be), with -s_srs read
// before any file is and overriding what the input says.
void open_input(const Options& options, Input& in) {
  TQreaderFactory& factory = in.factory;
  if (options.inputs.empty()) configure(factory, options.input);
  if (options.layer) factory.set_layer(options.layer->c_str());
  std::optional<CoordinateSystem> given_srs;
  if (options.s_srs) {
    given_srs = CoordinateSystem::from_user_input(options.s_srs->c_str());
    if (!given_srs)
      fatal(kExitUsage, "ERROR: cannot read the coordinate system '%s'\n", options.s_srs->c_str());
  }
  std::optional<CoordinateSystem> target;
  if (options.t_srs) {
    target = CoordinateSystem::from_user_input(options.t_srs->c_str());
    if (!target)
      fatal(kExitUsage, "ERROR: cannot read the coordinate system '%s'\n", options.t_srs->c_str());
  }
  if (names_many_inputs(options)) {
    // Each input is opened by the reader of several, with no filter.
    if (options.where || options.spat)
      fatal(kExitUsage, "ERROR: -where and -spat filter one input, not several\n");
    open_many_inputs(options, in, given_srs, target ? &*target : nullptr);
    // Inputs in different systems arrive in -t_srs's already.
    if (in.many_reader->reprojected()) target.reset();
  } else {
    factory.set_coordinate_system(&in.srs);
    if (options.zfield) factory.set_zfield(options.zfield->c_str());
    if (options.select) factory.set_select(options.select->c_str());
    set_filters(options, in);
    in.reader = factory.open();
    if (!in.reader) usage_error();
  }
  if (given_srs) in.srs = std::move(*given_srs);
  if (in.srs.known() && in.srs.is_geographic() && in.srs.srs()) {
    in.geodesic = std::make_unique<LonLatLengths>();
    in.geodesic->geodesic = gdal::backend().geodesic(*in.srs.srs());
    if (given_srs) in.geodesic->s_srs = options.s_srs->c_str();
  }
  if (target) {
    if (!in.srs.known() || !in.srs.srs())
      fatal(kExitUsage,
            "ERROR: -t_srs needs the input's coordinate system, which is not known (give it "
            "with -s_srs)\n");
    in.to_target = gdal::backend().transform(*in.srs.srs(), *target->srs());
    if (!in.to_target)
      fatal(kExitUsage,
            "ERROR: GDAL has no transformation from the input's coordinate system to -t_srs "
            "'%s'\n",
            options.t_srs->c_str());
    in.target = std::move(target);
  }
  // Stream formats join through their vertex indices already. On
  // lon/lat data -snap is in metres, as -len is.
  if (options.join && (in.parts = dynamic_cast<PolylinePartsReader*>(in.reader.get())))
    in.parts->join_ends(options.snap.value_or(0), in.geodesic != nullptr);
  if (options.compact && !in.reader->post_order) {
    message("WARNING: applying filter PreAsCompactPre...\n");
    in.reader = PreAsCompactPre::wrap(std::move(in.reader));
  }
}

// An output's factory, told what it is made from and the system it is
// written in: -t_srs's, except for a format that is always lon/lat, which
// transforms from the input's system itself. The projection a .prj
// carries is the text of the input's own .prj when that is where the
// system came from.
void configure_output(Output& out, const FileOption& option, Input& in) {
  TQwriterFactory& factory = out.factory;
  configure(factory, option);
  factory.set_source(in.factory.file_name(), in.factory.file_format());
  factory.set_measured(in.reader->has_m);
  bool wide_id = false;
  if (const AttributeRows* rows = in.reader->attributes)
    for (const FieldDef& f : rows->fields())
      wide_id = wide_id || (f.role == FieldRole::kId && f.kind == FieldKind::kInteger64);
  factory.set_wide_id(wide_id);
  const Format<TQwriter> format = TQwriterFactory::resolve(factory.file_format());
  const bool lonlat_only = format.row && format.lonlat_only;
  out.reprojected = in.target && !lonlat_only;
  if (in.target && lonlat_only && !in.target->is_wgs84_lonlat())
    message("WARNING: %s is always WGS 84 longitude/latitude: -t_srs is not applied to it\n",
            format.label.c_str());
  CoordinateSystem* srs = out.reprojected ? &*in.target : &in.srs;
  factory.set_projection(srs->known() ? srs->prj_text() : std::string());
  // What a .cpg names: the input's own, or the encoding of its text.
  const AttributeRows* rows = in.reader->attributes;
  factory.set_code_page(rows ? rows->code_page() : std::string());
  factory.set_coordinate_system(srs);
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

// A table read and written in one run would wait for itself (the writer's
// DROP on the reader's open transaction) or be read while it is replaced:
// refused before anything is written. Without -layer the input may read
// any of its database's tables.
void refuse_same_table(const char* in_name, const std::optional<std::string>& in_layer,
                       const Output& out) {
  const char* out_name = out.factory.file_name();
  if (out.table.empty() || !in_name || !out_name || !is_connection_string(in_name) ||
      database_of(in_name) != database_of(out_name))
    return;
  std::vector<std::string> read;
  if (in_layer)
    read.push_back(*in_layer);
  else
    gdal::backend().layer_names(in_name, nullptr, &read);
  for (const std::string& t : read) {
    if (table_of(t) != table_of(out.table)) continue;
    fatal(kExitUsage, "ERROR: input and output are the same layer '%s' of '%s'\n",
          out.table.c_str(), out_name);
  }
}

// A directory read through GDAL owns the files of the layer read (without
// -layer, of any of its layers): no output writes them.
void add_directory_layers(const char* in_name, const std::optional<std::string>& in_layer,
                          std::vector<std::string>* files) {
  struct stat st;
  if (!in_name || ::stat(in_name, &st) != 0 || !S_ISDIR(st.st_mode)) return;
  std::vector<std::string> read;
  if (in_layer)
    read.push_back(*in_layer);
  else
    gdal::backend().layer_names(in_name, nullptr, &read);
  for (const std::string& layer : read)
    for (const std::string& f : layer_files(in_name, layer, FileRules{})) files->push_back(f);
}

// An output written in -t_srs's system gets every position transformed
// on its way in.
void reproject(Output& out, const Input& in, const Options& options) {
  if (!out.reprojected) return;
  out.writer =
      std::make_unique<ReprojectingWriter>(std::move(out.writer), in.to_target, *options.t_srs);
}

void refuse_same_file(const char* in_name, const char* out_name) {
  if (!same_file(in_name, out_name)) return;
  const char* name = out_name ? out_name : in_name;
  fatal(kExitUsage, "ERROR: input and output are the same file '%s'\n", name ? name : "stdin");
}

// The layer one of several inputs is read from, as -layer would say it.
std::optional<std::string> layer_of(const InputSource& source) {
  if (source.layer.empty()) return std::nullopt;
  return source.layer;
}

// Declares both outputs and checks them against the input and each other
// before either creates a file; then creates them.
void open_outputs(const Options& options, Input& in, Output& kept, Output& gone) {
  const char* in_name = in.factory.file_name();
  configure_output(kept, options.output, in);
  kept.factory.set_creation_options(options.layer_options, options.dataset_options,
                                    options.multi_lines);
  refuse_same_file(in_name, kept.factory.file_name());
  const Format<TQreader> in_format =
      TQreaderFactory::resolve(in.owned_format ? in.owned_format : in.factory.file_format());
  std::vector<std::string> input_files =
      input_owned_files(in_name, in_format.row ? in_format.files : FileRules{});
  add_directory_layers(in_name, options.layer, &input_files);
  // Several inputs: each is guarded as the one input is.
  for (const InputSource& source : in.many) {
    refuse_same_file(source.name.c_str(), kept.factory.file_name());
    TQreaderFactory guess;
    guess.set_file_name(source.name.c_str());
    if (!source.format.empty()) guess.set_file_format(source.format.c_str());
    const Format<TQreader> format = TQreaderFactory::resolve(guess.file_format());
    for (std::string& f :
         input_owned_files(source.name.c_str(), format.row ? format.files : FileRules{}))
      input_files.push_back(std::move(f));
  }
  static const std::optional<std::string> no_layer;
  const std::optional<std::string>* in_layer = in.many.empty() ? &options.layer : &no_layer;
  const LayerOptions kept_layer{&options.nln, in_layer, options.overwrite, options.append, false};
  declare_output(kept, kept_layer, in_name);
  if (!input_untouched(input_files, touched_by(kept))) stop(kExitUsage);
  refuse_same_table(in_name, options.layer, kept);
  for (const InputSource& source : in.many)
    refuse_same_table(source.name.c_str(), layer_of(source), kept);
  if (options.removed.name) {
    FileOption removed_option = options.removed;
    if (*removed_option.name == "-") removed_option.name.reset();
    configure_output(gone, removed_option, in);
    gone.factory.set_creation_options(options.layer_options, options.dataset_options,
                                      options.multi_lines);
    const char* name = gone.factory.file_name();
    if (name) refuse_same_file(in_name, name);
    for (const InputSource& source : in.many)
      if (name) refuse_same_file(source.name.c_str(), name);
    gone.factory.set_removed(true);
    static const std::optional<std::string> no_name;
    const LayerOptions gone_layer{&no_name, in_layer, options.overwrite, options.append, true};
    declare_output(gone, gone_layer, in_name);
    if (!input_untouched(input_files, touched_by(gone))) stop(kExitUsage);
    refuse_same_table(in_name, options.layer, gone);
    for (const InputSource& source : in.many)
      refuse_same_table(source.name.c_str(), layer_of(source), gone);
    if (!outputs_apart(files_of(kept), files_of(gone))) stop(kExitUsage);
  }
  if (options.border) {
    in.border = std::make_unique<Output>();
    Output& edge = *in.border;
    FileOption border_option;
    border_option.name = *options.border;
    configure_output(edge, border_option, in);
    for (const InputSource& source : in.many)
      refuse_same_file(source.name.c_str(), edge.factory.file_name());
    static const std::optional<std::string> no_name;
    const LayerOptions edge_layer{&no_name, in_layer, options.overwrite, options.append, false};
    declare_output(edge, edge_layer, in_name);
    if (!input_untouched(input_files, touched_by(edge))) stop(kExitUsage);
    for (const InputSource& source : in.many)
      refuse_same_table(source.name.c_str(), layer_of(source), edge);
    for (const Output* other : {&kept, &gone}) {
      if (other == &gone && !options.removed.name) continue;
      // outputs_apart says it of the removed output: said here of this one.
      std::string said;
      std::string* outer = capture_messages(&said);
      const bool apart = outputs_apart(files_of(*other), files_of(edge));
      capture_messages(outer);
      if (!apart)
        fatal(kExitUsage, "ERROR: the border output and the %s are the same file '%s'\n",
              other == &kept ? "output" : "removed output", options.border->c_str());
    }
  }
  create_output(kept);
  reproject(kept, in, options);
  if (options.removed.name) {
    create_output(gone);
    reproject(gone, in, options);
  }
  if (in.border) {
    create_output(*in.border);
    reproject(*in.border, in, options);
  }
}

// What is removed; without -seg and -len, lines shorter than the default.
CleanOptions clean_options(const Options& options, const Input& in, Output& gone) {
  CleanOptions clean;
  clean.min_segments = options.min_segments;
  clean.min_length = options.min_length;
  if (clean.min_segments == 0 && clean.min_length == 0) clean.min_length = kDefaultMinLength;
  clean.removed = gone.writer.get();
  clean.lengths_wanted = !options.quiet;  // only the summary shows them
  if (in.geodesic) {
    clean.lengths_wanted = true;  // every point is checked on the way
    clean.segment_length = geodesic_length;
    clean.segment_length_ctx = in.geodesic.get();
  }
  return clean;
}

void announce(const Options& options, const CleanOptions& clean, bool geodesic, bool joining) {
  if (options.quiet) return;
  if (clean.min_segments != 0)
    message("removing lines with fewer than %d segments ...\n", clean.min_segments);
  if (clean.min_length != 0)
    message(geodesic ? "removing lines shorter than %g metres (geodesic) ...\n"
                     : "removing lines shorter than %g units ...\n",
            clean.min_length);
  if (joining && options.snap && *options.snap != 0)
    message(geodesic ? "snapping ends within %g metres (on the globe) ...\n"
                     : "snapping ends within %g units in x and in y ...\n",
            *options.snap);
}

// Cleans the whole input into the outputs, with a progress line only
// where someone watches it, or when asked for.
CleanStats clean_all(const Options& options, Input& in, Output& kept, CleanOptions clean,
                     std::unique_ptr<Progress>& progress) {
  const char* in_name = in.factory.file_name();
  int64_t input_size = regular_file_size(in_name);
  if (in.many_reader) {  // several: their bytes together decide
    input_size = 0;
    for (const InputSource& source : in.many)
      input_size += std::max<int64_t>(0, regular_file_size(source.name.c_str()));
  }
  if (progress_wanted(options.progress, ::isatty(2) == 1, input_size >= 0, input_size)) {
    progress = std::make_unique<Progress>(input_size);
    clean.progress = progress.get();
    clean.progress_fd = in.factory.stream_fd();
  }
  if (in.many_reader) in.many_reader->set_progress(progress.get());
  if (in.border) {  // told what the others are told by clean_stream
    TQwriter* w = in.border->writer.get();
    const TQreader& r = *in.reader;
    if (r.attributes) w->set_attributes(r.attributes);
    if (r.offset_d) w->set_offset(r.offset_d);
    if (r.bb_min_f && r.bb_max_f) w->set_bounding_box(r.bb_min_f, r.bb_max_f);
    in.many_reader->set_border(w, options.has_extent ? options.extent : nullptr,
                               options.snap.value_or(0), in.geodesic != nullptr);
  }
  // Joined parts whose ends meet nothing wait out of the cleaner where
  // every writer takes whole polylines, which come out the same whatever
  // the order of unconnected components; a stream writer writes segments
  // in the order they come.
  const auto whole = [](TQwriter* w) { return dynamic_cast<ChainedPolylineWriter*>(w) != nullptr; };
  if (in.parts && in.parts == in.reader.get())
    in.parts->wait_for_ends(whole(kept.writer.get()) && (!clean.removed || whole(clean.removed)));
  return clean_stream(in.reader.get(), kept.writer.get(), clean);
}

// finish_output, saying on the progress line, when there is one, what the
// output does until it is in place (the polylines still open, GDAL's
// closing work).
void finish_watched(Output& out, bool damaged, bool deliver, Progress* progress) {
  if (progress) {
    const char* name = out.factory.file_name();
    progress->start_ticking(std::string("writing ") + (name ? name : "stdout"));
  }
  finish_output(out, damaged, deliver);
  if (progress) {
    progress->stop_ticking();
    progress->finish();
  }
}

// Puts the outputs in place (a damaged input replaces nothing that
// existed, and one of which not one polyline came makes nothing), closes
// the input and says what was done.
void report(const Options& options, Input& in, Output& kept, Output& gone, const CleanStats& stats,
            Progress* progress) {
  const bool joining = in.parts != nullptr;
  const long long joined = joining ? in.parts->joined_ends() : 0;
  const long long snapped = joining ? in.parts->snapped_ends() : 0;
  warn_m_dropped(*in.reader, kept);
  if (gone.writer) warn_m_dropped(*in.reader, gone);
  const bool damaged = exit_status() == kExitData;
  const bool deliver = stats.polylines > 0 || !damaged;
  finish_watched(kept, damaged, deliver, progress);
  if (gone.writer) finish_watched(gone, damaged, deliver, progress);
  int64_t border_pieces = 0;
  if (in.border) {
    warn_m_dropped(*in.reader, *in.border);
    border_pieces = in.many_reader->border_pieces();
    finish_watched(*in.border, damaged, deliver || border_pieces > 0, progress);
  }
  in.reader->close(true);
  in.reader.reset();
  in.parts = nullptr;
  std::string failed;  // the outputs a failed write left as they were
  for (const Output* out : {&kept, &gone})
    if (out->not_replaced)
      failed += std::string(failed.empty() ? "; '" : ", '") + out->factory.file_name() + "'";
  if (!failed.empty())
    failed += kept.not_replaced && gone.not_replaced ? " were not replaced" : " was not replaced";
  print_summary(stats, options.quiet, failed.c_str());
  if (!joining || options.quiet) return;
  if (options.snap && *options.snap != 0)
    message(in.geodesic ? "joined %lld ends, %lld of them snapped within %g metres\n"
                        : "joined %lld ends, %lld of them snapped within %g units\n",
            joined, snapped, *options.snap);
  else
    message("joined %lld ends\n", joined);
  if (options.border)
    message("left %lld pieces on the edge undecided in '%s'\n",
            static_cast<long long>(border_pieces), options.border->c_str());
}

}  // namespace

int run(const Options& options) {
  // Past a file-size limit a write fails like any other.
  ignore_file_size_signal();
  Output kept, gone;
  CloseOnUnwind<TQwriter> writer_guard{kept.writer}, removed_guard{gone.writer};
  Input in;
  CloseOnUnwind<TQreader> reader_guard{in.reader};
  open_input(options, in);
  open_outputs(options, in, kept, gone);
  const CleanOptions limits = clean_options(options, in, gone);
  announce(options, limits, in.geodesic != nullptr, in.parts != nullptr);
  std::unique_ptr<Progress> progress;
  const CleanStats stats = clean_all(options, in, kept, limits, progress);
  report(options, in, kept, gone, stats, progress.get());
  return exit_status();
}
