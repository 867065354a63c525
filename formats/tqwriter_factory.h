#pragma once
#include <cstdio>
#include <string>

#include "formats/format_factory.h"
#include "stream/tqwriter.h"

template <>
struct FactorySide<TQwriter> {
  static FormatRows<TQwriter> rows();
  // The named file or stdout; null after a message. No compressed output.
  static std::FILE* open_stream(const char* file_name, bool binary);
  // A name open_stream refuses whatever the format: compressed output,
  // which is not provided.
  static bool refused_name(const char* file_name);
  static void close_stream(std::FILE* stream);
  static void unknown_format(const char* format);
  static void opened(TQwriter& writer, const FormatSettings& settings);
};

// Turns "-o" values (file name, format name) into one open writer. The
// format is resolved before the output file is created or emptied.
using TQwriterFactory = FormatFactory<TQwriter>;
extern template class FormatFactory<TQwriter>;

// The output format a GDAL driver name (-f) stands for, in any case: the
// row with that driver, or dorvex's own writer of the same files
// ("ESRI Shapefile" is shp, "KML" kml), else "ogr:NAME".
std::string format_of_driver(const char* driver);
