#include "formats/tqreader_factory.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include "formats/gdal_backend.h"
#include "formats/shp_side_files.h"
#include "formats/shp_zfield.h"
#include "formats/tqreader_poly.h"
#include "formats/tqreader_shp.h"
#include "formats/tqreader_tqa.h"
#include "formats/tqreader_tqb.h"
#include "io/gzip_input.h"
#include "io/messages.h"
#include "stream/coordinate_system.h"
#include "stream/stream_mode.h"

namespace {
// -select names fields a line stream does not have; an empty list is no
// field at all.
bool no_fields_selected(const ReaderSettings& settings) {
  if (!settings.select || !*settings.select) return true;
  const char* comma = std::strchr(settings.select, ',');
  const std::string first = comma ? std::string(settings.select, comma) : settings.select;
  message("ERROR: no field '%s' in '%s'\n", first.c_str(),
          settings.file_name ? settings.file_name : "stdin");
  return false;
}

template <class R>
std::unique_ptr<TQreader> make_reader(const ReaderSettings& settings) {
  if (settings.zfield) {  // a line stream has no attributes
    message("ERROR: no numeric field '%s' in '%s'\n", settings.zfield,
            settings.file_name ? settings.file_name : "stdin");
    return nullptr;
  }
  if (!no_fields_selected(settings)) return nullptr;
  auto reader = std::make_unique<R>();
  if (!reader->open(settings.stream)) return nullptr;
  return reader;
}

// Readers that name their input in messages or find its side files.
template <class R>
std::unique_ptr<TQreader> make_named_reader(const ReaderSettings& settings) {
  if (!no_fields_selected(settings)) return nullptr;
  auto reader = std::make_unique<R>();
  if (!reader->open(settings.stream, settings.file_name)) return nullptr;
  return reader;
}

// The .prj and .dbf beside a named shapefile give its system and z.
std::unique_ptr<TQreader> make_shp(const ReaderSettings& settings) {
  auto reader = std::make_unique<TQreader_shp>();
  if (!reader->open(settings.stream, settings.file_name)) return nullptr;
  if (settings.srs) {
    std::string prj = read_projection_text(settings.file_name);
    if (!prj.empty()) *settings.srs = CoordinateSystem::from_prj_text(std::move(prj));
  }
  if (!take_z_from_table(*reader, settings.file_name, settings.zfield) ||
      !take_rows_from_table(*reader, settings.file_name, settings.select)) {
    reader->close(false);  // the factory closes the stream
    return nullptr;
  }
  return reader;
}

// Any GDAL data source name, as it is; stdin ("-" or none) where GDAL
// can stream it. The row's driver alone may open it: a name that says
// GeoJSON is never read as another format that happens to recognise it
// (ogr: whichever driver does).
std::unique_ptr<TQreader> make_ogr(const ReaderSettings& settings) {
  const char* name = settings.file_name;
  gdal::ReaderRequest request;
  request.source = name && std::strcmp(name, "-") != 0 ? name : "/vsistdin/";
  request.layer = settings.layer;
  request.zfield = settings.zfield;
  request.select = settings.select;
  request.driver = settings.driver;
  request.where = settings.where;
  request.spat = settings.spat;
  std::unique_ptr<gdal::Srs> found;
  std::unique_ptr<TQreader> reader = gdal::backend().open_reader(request, &found);
  if (reader && settings.srs) *settings.srs = CoordinateSystem::from_srs(std::move(found));
  return reader;
}

// A file of a GDAL format; a name ending in ".gz" is read through GDAL's
// own decompression.
std::unique_ptr<TQreader> make_ogr_file(const ReaderSettings& settings) {
  const char* name = settings.file_name;
  if (!name || !format_names::compressed(name) || std::strncmp(name, "/vsi", 4) == 0)
    return make_ogr(settings);
  const std::string gzip = std::string("/vsigzip/") + name;
  ReaderSettings unzipped = settings;
  unzipped.file_name = gzip.c_str();
  return make_ogr(unzipped);
}

// The files a shapefile input owns beside it: outputs never land on them.
constexpr FileRules shapefile() {
  FileRules files;
  files.extension = ".shp";
  const char* const companions[] = {".shx", ".dbf", ".prj", ".cpg"};
  for (int i = 0; i < 4; ++i) files.companions[i] = companions[i];
  return files;
}

constexpr RowBuilder<TQreader> row(const char* name) { return RowBuilder<TQreader>(name); }

// Guessing takes the rightmost extension a row knows: "a.shp.tqa" reads as tqa.
constexpr FormatRow<TQreader> kReaders[] = {
    row("tqa").guess(".tqa").make(make_reader<TQreader_tqa>).help("text line stream"),
    row("tqb").guess(".tqb").binary().make(make_reader<TQreader_tqb>).help("binary line stream"),
    row("shp")
        .guess(".shp")
        .binary()
        .make(make_shp)
        .help("shapefile of polylines or polygons, with or without Z, M")
        .driver("ESRI Shapefile")  // reads it under -where or -spat, which are OGR's
        .files(shapefile()),
    row("poly")
        .guess(".poly")
        .make(make_named_reader<TQreader_poly>)
        .help("poly file: vertex list, then segment list"),
    // Through GDAL, loaded only for these. ".geojsons" before ".geojson".
    row("gpkg")
        .guess(".gpkg")
        .make(make_ogr_file)
        .help("GeoPackage (first line layer, or -layer)")
        .opens(RowOpens::kByName)
        .driver("GPKG"),
    row("geojsons")
        .guess(".geojsons", ".geojsonl")
        .make(make_ogr_file)
        .help("GeoJSON Sequence, one feature per line")
        .opens(RowOpens::kByName)
        .driver("GeoJSONSeq"),
    row("geojson")
        .guess(".geojson", ".json")
        .make(make_ogr_file)
        .help("GeoJSON")
        .opens(RowOpens::kByName)
        .driver("GeoJSON"),
    row("fgb")
        .guess(".fgb")
        .make(make_ogr_file)
        .help("FlatGeobuf")
        .opens(RowOpens::kByName)
        .driver("FlatGeobuf"),
    row("gml").guess(".gml").make(make_ogr_file).help("GML").opens(RowOpens::kByName).driver("GML"),
    row("ogr")
        .make(make_ogr)
        .help("any GDAL vector data source name (PG:..., /vsizip/...)")
        .opens(RowOpens::kByName),
};
static_assert(rows_complete(kReaders), "a reader row without its name or help");
}  // namespace

template class FormatFactory<TQreader>;

std::unique_ptr<TQreader> TQreaderFactory::open() {
  ReaderSettings settings;
  settings.layer = text_of(layer_);
  settings.zfield = text_of(zfield_);
  settings.select = text_of(select_);
  settings.where = text_of(where_);
  settings.spat = spat_ ? spat_->data() : nullptr;
  settings.driver = text_of(driver_);
  return open_with(settings);
}

FormatRows<TQreader> FactorySide<TQreader>::rows() {
  return {std::begin(kReaders), std::end(kReaders)};
}

std::FILE* FactorySide<TQreader>::open_stream(const ReaderSettings& settings, bool binary) {
  const char* file_name = settings.file_name;
  if (!file_name) {
    if (binary ? !set_binary_mode(stdin) : !set_text_mode(stdin))
      message(binary ? "ERROR: cannot set stdin to binary (untranslated) mode\n"
                     : "ERROR: cannot set stdin to text (translated) mode\n");
    return stdin;
  }
  // A directory opens for reading but holds no bytes: refuse it here.
  struct stat st;
  std::FILE* stream = nullptr;
  errno = 0;
  if (::stat(file_name, &st) == 0 && S_ISDIR(st.st_mode))
    errno = EISDIR;
  else
    stream = format_names::compressed(file_name) ? open_gzip_file(file_name, binary ? "rb" : "r")
                                                 : std::fopen(file_name, binary ? "rb" : "r");
  if (!stream) {
    const int reason = errno;
    message("ERROR: cannot open file '%s'\n", file_name);
    if (reason) message("  %s\n", std::strerror(reason));
  }
  return stream;
}

void FactorySide<TQreader>::close_stream(std::FILE* stream) { close_input_stream(stream); }

void FactorySide<TQreader>::unknown_format(const char* format) {
  message("ERROR: cannot determine the reader for format '%s'\n", format);
}
