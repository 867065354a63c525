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
bool no_fields_selected(const FormatSettings& settings) {
  if (!settings.select || !*settings.select) return true;
  const char* comma = std::strchr(settings.select, ',');
  const std::string first = comma ? std::string(settings.select, comma) : settings.select;
  message("ERROR: no field '%s' in '%s'\n", first.c_str(),
          settings.file_name ? settings.file_name : "stdin");
  return false;
}

template <class R>
std::unique_ptr<TQreader> make_reader(const FormatSettings& settings) {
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
std::unique_ptr<TQreader> make_named_reader(const FormatSettings& settings) {
  if (!no_fields_selected(settings)) return nullptr;
  auto reader = std::make_unique<R>();
  if (!reader->open(settings.stream, settings.file_name)) return nullptr;
  return reader;
}

// The .prj and .dbf beside a named shapefile give its system and z.
std::unique_ptr<TQreader> make_shp(const FormatSettings& settings) {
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
std::unique_ptr<TQreader> make_ogr(const FormatSettings& settings) {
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
std::unique_ptr<TQreader> make_ogr_file(const FormatSettings& settings) {
  const char* name = settings.file_name;
  if (!name || !format_names::compressed(name) || std::strncmp(name, "/vsi", 4) == 0)
    return make_ogr(settings);
  const std::string gzip = std::string("/vsigzip/") + name;
  FormatSettings unzipped = settings;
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

// Guessing takes the rightmost extension a row knows: "a.shp.tqa" reads as tqa.
constexpr FormatRow<TQreader> kReaders[] = {
    {"tqa", {".tqa"}, false, make_reader<TQreader_tqa>, "text line stream"},
    {"tqb", {".tqb"}, true, make_reader<TQreader_tqb>, "binary line stream"},
    {"shp",
     {".shp"},
     true,
     make_shp,
     "shapefile of polylines or polygons, with or without Z, M",
     RowOpens::kStream,
     nullptr,
     "ESRI Shapefile",  // reads it under -where or -spat, which are OGR's
     shapefile()},
    {"poly",
     {".poly"},
     false,
     make_named_reader<TQreader_poly>,
     "poly file: vertex list, then segment list"},
    // Through GDAL, loaded only for these. ".geojsons" before ".geojson".
    {"gpkg",
     {".gpkg"},
     false,
     make_ogr_file,
     "GeoPackage (first line layer, or -layer)",
     RowOpens::kByName,
     nullptr,
     "GPKG"},
    {"geojsons",
     {".geojsons", ".geojsonl"},
     false,
     make_ogr_file,
     "GeoJSON Sequence, one feature per line",
     RowOpens::kByName,
     nullptr,
     "GeoJSONSeq"},
    {"geojson",
     {".geojson", ".json"},
     false,
     make_ogr_file,
     "GeoJSON",
     RowOpens::kByName,
     nullptr,
     "GeoJSON"},
    {"fgb", {".fgb"}, false, make_ogr_file, "FlatGeobuf", RowOpens::kByName, nullptr, "FlatGeobuf"},
    {"gml", {".gml"}, false, make_ogr_file, "GML", RowOpens::kByName, nullptr, "GML"},
    {"ogr",
     {},
     false,
     make_ogr,
     "any GDAL vector data source name (PG:..., /vsizip/...)",
     RowOpens::kByName},
};
}  // namespace

template class FormatFactory<TQreader>;

FormatRows<TQreader> FactorySide<TQreader>::rows() {
  return {std::begin(kReaders), std::end(kReaders)};
}

std::FILE* FactorySide<TQreader>::open_stream(const char* file_name, bool binary) {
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
