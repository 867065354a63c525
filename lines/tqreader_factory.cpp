/*
 * Supplies the reader side of the format factory: a table of input formats, and the hooks that
 * open and close the input stream and report an unknown format. A row's make function receives
 * settings with an already open stream and returns a reader on it, or null on failure. The
 * shapefile row also looks at files beside the input, for the coordinate system and for z.
 */
#include "lines/tqreader_factory.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include "formats/shp_side_files.h"
#include "formats/shp_zfield.h"
#include "formats/tqreader_poly.h"
#include "formats/tqreader_shp.h"
#include "formats/tqreader_tqa.h"
#include "formats/tqreader_tqb.h"
#include "lines/coordinate_system.h"
#include "lines/gzip_input.h"
#include "lines/messages.h"
#include "lines/stream_mode.h"

namespace {
template <class R>
std::unique_ptr<TQreader> make_reader(const FormatSettings& settings) {
  // Refused before a reader is built, so a z field is never silently ignored; make_shp is the row
  // that honours one.
  if (settings.zfield) {  // a line stream has no attributes
    message("ERROR: no numeric field '%s' in '%s'\n", settings.zfield,
            settings.file_name ? settings.file_name : "stdin");
    return nullptr;
  }
  auto reader = std::make_unique<R>();
  if (!reader->open(settings.stream)) return nullptr;
  return reader;
}

// The .prj and .dbf beside a named shapefile give its system and z.
std::unique_ptr<TQreader> make_shp(const FormatSettings& settings) {
  auto reader = std::make_unique<TQreader_shp>();
  if (!reader->open(settings.stream)) return nullptr;
  std::string prj;
  // The system is replaced only when the caller wants one and the projection file could be read;
  // otherwise *settings.srs keeps its value.
  if (settings.srs && read_projection_file(settings.file_name, &prj))
    *settings.srs = CoordinateSystem::from_prj_text(std::move(prj));
  // Runs after open, since it works on the opened reader. On failure the reader must let go of the
  // stream without closing it, or it would be closed twice.
  if (!take_z_from_table(*reader, settings.file_name, settings.zfield)) {
    reader->close(false);  // the factory closes the stream
    return nullptr;
  }
  return reader;
}

// Guessing tries the rows in this order: "a.shp.tqa" reads as tqa.
constexpr FormatRow<TQreader> kReaders[] = {
    {"tqa", {".tqa"}, false, make_reader<TQreader_tqa>, "text line stream"},
    {"tqb", {".tqb"}, true, make_reader<TQreader_tqb>, "binary line stream"},
    {"shp", {".shp"}, true, make_shp,
     "shapefile of polylines or polygons, with or without Z, M"},
    {"poly", {".poly"}, false, make_reader<TQreader_poly>,
     "poly file: vertex list, then segment list"},
};
}  // namespace

// Explicit instantiation: the factory's member code for readers is generated here, where the table
// and hooks are defined.
template class FormatFactory<TQreader>;

FormatRows<TQreader> FactorySide<TQreader>::rows() {
  return {std::begin(kReaders), std::end(kReaders)};
}

std::FILE* FactorySide<TQreader>::open_stream(const char* file_name, bool binary) {
  if (!file_name) {
    // A failed mode change is reported but does not stop the run; stdin is returned either way.
    if (binary ? !set_binary_mode(stdin) : !set_text_mode(stdin))
      message(binary ? "ERROR: cannot set stdin to binary (untranslated) mode\n"
                     : "ERROR: cannot set stdin to text (translated) mode\n");
    return stdin;
  }
  std::FILE* stream = std::strstr(file_name, ".gz") ? open_gzip_file(file_name, binary ? "rb" : "r")
                                                    : std::fopen(file_name, binary ? "rb" : "r");
  if (!stream) message("ERROR: cannot open file '%s'\n", file_name);
  return stream;
}

void FactorySide<TQreader>::close_stream(std::FILE* stream) { close_input_stream(stream); }

void FactorySide<TQreader>::unknown_format(const char* format) {
  message("ERROR: cannot determine the reader for format '%s'\n", format);
}
