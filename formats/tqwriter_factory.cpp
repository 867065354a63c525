#include "formats/tqwriter_factory.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include "formats/gdal_backend.h"
#include "formats/tqwriter_kml.h"
#include "formats/tqwriter_poly.h"
#include "formats/tqwriter_shp.h"
#include "formats/tqwriter_svg.h"
#include "formats/tqwriter_tqa.h"
#include "formats/tqwriter_tqb.h"
#include "io/messages.h"
#include "stream/coordinate_system.h"
#include "stream/stream_mode.h"

namespace {
// dorvex's own writers take only the creation options they know (`known`,
// a layer option's name; null: none): any other is refused, never dropped
// unseen. False after a message.
bool own_options_only(const WriterSettings& settings, const char* known = nullptr) {
  const char* format = settings.file_format ? settings.file_format : "";
  if (settings.dataset_options && !settings.dataset_options->empty()) {
    message("ERROR: dorvex's %s writer takes no dataset creation option '%s'\n", format,
            settings.dataset_options->front().c_str());
    return false;
  }
  if (!settings.layer_options) return true;
  for (const std::string& o : *settings.layer_options) {
    const std::size_t eq = o.find('=');
    if (known && eq == std::strlen(known) && ::strncasecmp(o.c_str(), known, eq) == 0) continue;
    message("ERROR: dorvex's %s writer takes no layer creation option '%s'\n", format, o.c_str());
    return false;
  }
  return true;
}

template <class W>
std::unique_ptr<TQwriter> make_writer(const WriterSettings& settings) {
  if (!own_options_only(settings)) return nullptr;
  auto writer = std::make_unique<W>();
  if (!writer->open(settings.stream)) return nullptr;
  return writer;
}

// A shapefile's set: the .shp, its .shx and .dbf, its .prj when a
// projection is known (those indices), then its .cpg when the table's
// encoding is named; an earlier set's other companions go at commit.
constexpr FileRules shapefile() {
  FileRules files;
  files.extension = ".shp";
  files.companions[0] = ".shx";
  files.companions[1] = ".dbf";
  files.projection = ".prj";
  files.code_page = ".cpg";
  const char* const stale[] = {".prj", ".cpg", ".qix", ".sbn", ".sbx", ".shp.xml"};
  for (int i = 0; i < 6; ++i) files.stale[i] = stale[i];
  files.regular_file = true;
  return files;
}
enum : std::size_t { kShx = 1, kDbf = 2, kPrj = 3 };

std::unique_ptr<TQwriter> make_shp(const WriterSettings& settings) {
  if (!own_options_only(settings)) return nullptr;
  OutputSet* set = settings.outputs;
  if (settings.file_name && !(set && set->size() > kDbf)) {
    message("ERROR: shapefile '%s' opened without its output set\n", settings.file_name);
    return nullptr;
  }
  std::unique_ptr<TQwriter> writer(make_shp_writer(settings.stream, settings.file_name,
                                                   set ? set->release(kShx) : nullptr,
                                                   set ? set->release(kDbf) : nullptr));
  // A failure shows at commit.
  std::size_t side = kPrj;
  for (const std::string* text : {&settings.projection, &settings.code_page}) {
    if (text->empty()) continue;
    if (writer && set && set->size() > side)
      std::fwrite(text->data(), 1, text->size(), set->stream(side));
    ++side;
  }
  return writer;
}

// The picture of the removed lines is drawn pale (light red, thinner
// lines), so that it can be laid over the kept lines' dark one.
template <bool kPale>
std::unique_ptr<TQwriter> make_svg(const WriterSettings& settings) {
  if (!own_options_only(settings)) return nullptr;
  auto writer = std::make_unique<TQwriter_svg>();
  writer->set_pale(kPale);
  if (!writer->open(settings.stream)) return nullptr;
  return writer;
}

// -lco PLACEMARK=EACH: a placemark per polyline; ONE, the default, keeps
// the one placemark of every line. The last one given counts.
std::unique_ptr<TQwriter> make_kml(const WriterSettings& settings) {
  if (!own_options_only(settings, "PLACEMARK")) return nullptr;
  bool each = false;
  if (settings.layer_options) {
    for (const std::string& o : *settings.layer_options) {
      const char* value = o.c_str() + o.find('=') + 1;
      if (::strcasecmp(value, "EACH") != 0 && ::strcasecmp(value, "ONE") != 0) {
        message("ERROR: the layer creation option PLACEMARK takes EACH or ONE, not '%s'\n", value);
        return nullptr;
      }
      each = ::strcasecmp(value, "EACH") == 0;
    }
  }
  auto writer = std::make_unique<TQwriter_kml>();
  writer->set_placemark_each(each);
  if (!writer->open(settings.stream, settings.srs)) return nullptr;
  return writer;
}

// A new layer through GDAL, in the input's coordinate system.
std::unique_ptr<TQwriter> make_ogr(const WriterSettings& settings) {
  if (settings.file_name && FactorySide<TQwriter>::refused_name(settings.file_name)) {
    message("ERROR: cannot open %s\n  compressed output is not provided\n", settings.file_name);
    return nullptr;
  }
  gdal::WriterRequest request;
  // A named file is written in the set's private directory and moved
  // into place at the end; a container is written where it is.
  const LayerPlan* plan = settings.layer_plan;
  request.container = plan && plan->container;
  request.path = settings.outputs && settings.outputs->size() > 0 && !request.container
                     ? settings.outputs->temp_path(0).c_str()
                     : settings.file_name;
  request.name = settings.file_name;
  request.layer = plan && !plan->layer.empty() ? plan->layer.c_str() : nullptr;
  request.overwrite = plan && plan->overwrite;
  request.append = plan && plan->append;
  request.driver = settings.driver;
  request.srs = settings.srs ? settings.srs->srs() : nullptr;
  request.measured = settings.measured;
  request.wide_id = settings.wide_id;
  request.layer_options = settings.layer_options;
  request.dataset_options = settings.dataset_options;
  request.multi_lines = settings.multi_lines;
  return gdal::backend().open_writer(request);
}

// An SQLite file GDAL cannot open may still hold layers.
bool is_sqlite_file(const char* name) {
  char head[16] = {};
  std::FILE* f = std::fopen(name, "rb");
  if (!f) return false;
  const bool full = std::fread(head, 1, sizeof head, f) == sizeof head;
  std::fclose(f);
  return full && std::memcmp(head, "SQLite format 3", 16) == 0;
}

// Most GDAL formats need to seek or to make files beside the output; a
// sequence of features streams.
constexpr FileRules gdal_file() {
  FileRules files;
  files.regular_file = true;
  return files;
}

// SQLite keeps its journals beside its file while it writes.
constexpr FileRules sqlite_file() {
  FileRules files = gdal_file();
  files.scratch[0] = "-journal";
  files.scratch[1] = "-wal";
  files.scratch[2] = "-shm";
  return files;
}

// Any driver may be SQLite's; a directory data source holds its layers as
// shapefiles.
constexpr FileRules any_driver() {
  FileRules files = sqlite_file();
  const char* const layer_files[] = {".shp", ".shx", ".dbf", ".prj", ".cpg"};
  for (int i = 0; i < 5; ++i) files.layer_files[i] = layer_files[i];
  return files;
}

constexpr RowBuilder<TQwriter> row(const char* name) { return RowBuilder<TQwriter>(name); }

// Guessing takes the rightmost extension a row knows: "a.shp.tqa" writes tqa.
constexpr FormatRow<TQwriter> kWriters[] = {
    row("tqa").guess(".tqa").make(make_writer<TQwriter_tqa>).help("text line stream"),
    row("tqb").guess(".tqb").binary().make(make_writer<TQwriter_tqb>).help("binary line stream"),
    row("kml")
        .guess(".kml")
        .make(make_kml)
        .help("KML document for viewing")
        .label("KML output")
        .lonlat_only(),
    row("shp")
        .guess(".shp")
        .binary()
        .make(make_shp)
        .help("PolyLineZ shapefile, .shx, .dbf, .prj (the system)")
        .label("shapefile")
        .files(shapefile()),
    row("poly")
        .guess(".poly")
        .make(make_writer<TQwriter_poly>)
        .help("poly file: vertex list, then segment list"),
    row("svg")
        .guess(".svg")
        .make(make_svg<false>)
        .make_removed(make_svg<true>)
        .help("SVG picture: one path per polyline")
        .label("SVG output"),
    // Through GDAL, loaded only for these. ".geojsons" before ".geojson".
    row("gpkg")
        .guess(".gpkg")
        .make(make_ogr)
        .help("GeoPackage")
        .opens(RowOpens::kByName)
        .label("GeoPackage output")
        .driver("GPKG")
        .files(sqlite_file())
        .may_hold_layers(is_sqlite_file),
    row("geojsons")
        .guess(".geojsons", ".geojsonl")
        .make(make_ogr)
        .help("GeoJSON Sequence (WGS 84), one feature a line")
        .opens(RowOpens::kByName)
        .label("GeoJSONSeq output")
        .driver("GeoJSONSeq")
        .lonlat_only(),
    row("geojson")
        .guess(".geojson")
        .make(make_ogr)
        .help("GeoJSON in WGS 84")
        .opens(RowOpens::kByName)
        .label("GeoJSON output")
        .driver("GeoJSON")
        .files(gdal_file())
        .lonlat_only(),
    row("fgb")
        .guess(".fgb")
        .make(make_ogr)
        .help("FlatGeobuf")
        .opens(RowOpens::kByName)
        .label("FlatGeobuf output")
        .driver("FlatGeobuf")
        .files(gdal_file()),
    // Any driver: a directory of shapefiles, a database, an SQLite file.
    row("ogr:")
        .make(make_ogr)
        .help("ogr:DRIVER, any GDAL vector driver that creates layers")
        .opens(RowOpens::kByNamePrefix)
        .files(any_driver())
        .in_containers(),
};
static_assert(rows_complete(kWriters), "a writer row without its name or help");
}  // namespace

template class FormatFactory<TQwriter>;

std::unique_ptr<TQwriter> TQwriterFactory::open() {
  WriterSettings settings;
  settings.source_name = text_of(source_name_);
  settings.source_format = text_of(source_format_);
  settings.outputs = file_name() ? outputs_ : nullptr;
  settings.projection = projection_;
  settings.code_page = code_page_;
  settings.measured = measured_;
  settings.wide_id = wide_id_;
  settings.layer_plan = layer_plan_ ? &*layer_plan_ : nullptr;
  settings.layer_options = &layer_options_;
  settings.dataset_options = &dataset_options_;
  settings.multi_lines = multi_lines_;
  return open_with(std::move(settings), removed_);
}

std::string format_of_driver(const char* driver) {
  // dorvex's own writers of the files these drivers write.
  static const struct {
    const char* driver;
    const char* format;
  } kOwn[] = {{"ESRI Shapefile", "shp"}, {"KML", "kml"}};
  for (const auto& own : kOwn)
    if (::strcasecmp(driver, own.driver) == 0) return own.format;
  for (const FormatRow<TQwriter>& row : kWriters)
    if (row.driver && ::strcasecmp(driver, row.driver) == 0) return row.name;
  // -f ogr:CSV names the GDAL driver as -oogr:CSV does.
  if (::strncasecmp(driver, "ogr:", 4) == 0) driver += 4;
  return std::string("ogr:") + driver;
}

FormatRows<TQwriter> FactorySide<TQwriter>::rows() {
  return {std::begin(kWriters), std::end(kWriters)};
}

std::FILE* FactorySide<TQwriter>::open_stream(const WriterSettings& settings, bool binary) {
  if (settings.outputs) return settings.outputs->release(0);
  const char* file_name = settings.file_name;
  if (!file_name) {
    if (binary ? !set_binary_mode(stdout) : !set_text_mode(stdout))
      message(binary ? "ERROR: cannot set stdout to binary (untranslated) mode\n"
                     : "ERROR: cannot set stdout to text (translated) mode\n");
    return stdout;
  }
  // Compressed output is not provided.
  if (refused_name(file_name)) {
    message("ERROR: cannot open %s\n  compressed output is not provided\n", file_name);
    return nullptr;
  }
  std::FILE* stream = std::fopen(file_name, binary ? "wb" : "w");
  if (!stream) message("ERROR: cannot open %s\n  %s\n", file_name, std::strerror(errno));
  return stream;
}

bool FactorySide<TQwriter>::refused_name(const char* file_name) {
  return format_names::compressed(file_name);
}

void FactorySide<TQwriter>::close_stream(std::FILE* stream) {
  if (stream != stdout) std::fclose(stream);
}

void FactorySide<TQwriter>::unknown_format(const char* format) {
  message("ERROR: cannot determine the writer for format '%s'\n", format);
}

void FactorySide<TQwriter>::opened(TQwriter& writer, const WriterSettings& settings) {
  writer.set_output_name(settings.file_name);
}
