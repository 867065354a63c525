/*
 * Supplies the writer side of the format factory: a table of output formats, and the hooks that
 * open, close and name the output. Most rows write to a stream that is already open when their
 * make function runs. The GDAL rows are opened by name instead and hand the path to the backend.
 * Coordinate systems reach the output by three routes: a .prj file, the KML writer's open call, or
 * the GDAL request.
 */
#include "lines/tqwriter_factory.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

#include "formats/shp_side_files.h"
#include "formats/tqwriter_kml.h"
#include "formats/tqwriter_poly.h"
#include "formats/tqwriter_shp.h"
#include "formats/tqwriter_tqa.h"
#include "formats/tqwriter_tqb.h"
#include "lines/coordinate_system.h"
#include "lines/gdal_backend.h"
#include "lines/messages.h"
#include "lines/stream_mode.h"

namespace {
template <class W>
std::unique_ptr<TQwriter> make_writer(const FormatSettings& settings) {
  auto writer = std::make_unique<W>();
  // When open fails, the unique_ptr destroys the writer on return; the stream is left to the
  // factory.
  if (!writer->open(settings.stream)) return nullptr;
  return writer;
}

std::unique_ptr<TQwriter> make_shp(const FormatSettings& settings) {
  // This can be null, so the writer is tested before any .prj is written: a failed open leaves no
  // side file behind.
  std::unique_ptr<TQwriter> writer(make_shp_writer(settings.stream, settings.file_name));
  // A shapefile without .prj opens with an unknown CRS; carry it over.
  if (writer && settings.file_name && settings.srs && settings.srs->known()) {
    // The text can be empty even for a known system, and then no .prj is written.
    const std::string prj = settings.srs->prj_text();
    if (!prj.empty()) write_projection_file(settings.file_name, prj);
  }
  return writer;
}

std::unique_ptr<TQwriter> make_kml(const FormatSettings& settings) {
  auto writer = std::make_unique<TQwriter_kml>();
  // Needs its own function because this open also takes the coordinate system, which make_writer
  // does not pass.
  if (!writer->open(settings.stream, settings.srs)) return nullptr;
  return writer;
}

// A new layer through GDAL, in the input's coordinate system.
std::unique_ptr<TQwriter> make_ogr(const FormatSettings& settings, const char* driver) {
  gdal::WriterRequest request;
  request.path = settings.file_name;
  // Fixed rows pass a literal name. The "ogr:" row passes what follows its four-character prefix,
  // so "ogr:GPKG" asks for the driver "GPKG".
  request.driver = driver;
  // A null system means the caller gave none; the request then carries null.
  request.srs = settings.srs ? settings.srs->srs() : nullptr;
  // settings.stream is not used here: the backend creates the output from the path.
  return gdal::backend().open_writer(request);
}

// Guessing tries the rows in this order: "a.shp.tqa" writes tqa.
constexpr FormatRow<TQwriter> kWriters[] = {
    {"tqa", {".tqa"}, false, make_writer<TQwriter_tqa>, "text line stream"},
    {"tqb", {".tqb"}, true, make_writer<TQwriter_tqb>, "binary line stream"},
    {"kml", {".kml"}, false, make_kml, "KML document for viewing"},
    {"shp", {".shp"}, true, make_shp,
     "PolyLineZ shapefile, .shx, .dbf, .prj (the system)"},
    {"poly", {".poly"}, false, make_writer<TQwriter_poly>,
     "poly file: vertex list, then segment list"},
    // Through GDAL, loaded only for these. ".geojsons" before ".geojson".
    {"gpkg", {".gpkg"}, false, [](const FormatSettings& s) { return make_ogr(s, "GPKG"); },
     "GeoPackage", RowOpens::kByName},
    {"geojsons", {".geojsons", ".geojsonl"}, false,
     [](const FormatSettings& s) { return make_ogr(s, "GeoJSONSeq"); },
     "GeoJSON Sequence (WGS 84), one feature a line", RowOpens::kByName},
    {"geojson", {".geojson"}, false, [](const FormatSettings& s) { return make_ogr(s, "GeoJSON"); },
     "GeoJSON in WGS 84", RowOpens::kByName},
    {"fgb", {".fgb"}, false, [](const FormatSettings& s) { return make_ogr(s, "FlatGeobuf"); },
     "FlatGeobuf", RowOpens::kByName},
    {"ogr:", {}, false,
     [](const FormatSettings& s) { return make_ogr(s, s.file_format + std::strlen("ogr:")); },
     "ogr:DRIVER, any GDAL vector driver that creates layers", RowOpens::kByNamePrefix},
};
}  // namespace

template class FormatFactory<TQwriter>;

FormatRows<TQwriter> FactorySide<TQwriter>::rows() {
  return {std::begin(kWriters), std::end(kWriters)};
}

// Opening with "w" or "wb" empties an existing file at once, so call this only when the format is
// settled.
std::FILE* FactorySide<TQwriter>::open_stream(const char* file_name, bool binary) {
  if (!file_name) {
    // A failed mode change is only reported; output still goes to stdout.
    if (binary ? !set_binary_mode(stdout) : !set_text_mode(stdout))
      message(binary ? "ERROR: cannot set stdout to binary (untranslated) mode\n"
                     : "ERROR: cannot set stdout to text (translated) mode\n");
    return stdout;
  }
  // Compressed output is not provided.
  std::FILE* stream =
      std::strstr(file_name, ".gz") ? nullptr : std::fopen(file_name, binary ? "wb" : "w");
  // Covers both a name containing ".gz", which is refused without touching the disk, and a failed
  // fopen.
  if (!stream) message("ERROR: cannot open %s\n", file_name);
  return stream;
}

void FactorySide<TQwriter>::close_stream(std::FILE* stream) {
  // stdout belongs to the process and stays open; the C library flushes it at normal exit.
  if (stream != stdout) std::fclose(stream);
}

void FactorySide<TQwriter>::unknown_format(const char* format) {
  message("ERROR: cannot determine the writer for format '%s'\n", format);
}

// Passes the name on to the finished writer; it is null when the output is stdout.
void FactorySide<TQwriter>::opened(TQwriter& writer, const FormatSettings& settings) {
  writer.set_output_name(settings.file_name);
}
