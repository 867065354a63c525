#include "lines/tqreader_factory.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>

#include "formats/tqreader_poly.h"
#include "formats/tqreader_shp.h"
#include "formats/tqreader_tqa.h"
#include "formats/tqreader_tqb.h"
#include "lines/gzip_input.h"
#include "lines/messages.h"
#include "lines/stream_mode.h"

namespace {
template <class R>
std::unique_ptr<TQreader> make_reader(const FormatSettings& settings) {
  auto reader = std::make_unique<R>();
  if (!reader->open(settings.stream)) return nullptr;
  return reader;
}

// Readers that name their input in messages or find its side files.
template <class R>
std::unique_ptr<TQreader> make_named_reader(const FormatSettings& settings) {
  auto reader = std::make_unique<R>();
  if (!reader->open(settings.stream, settings.file_name)) return nullptr;
  return reader;
}

// Guessing takes the rightmost extension a row knows: "a.shp.tqa" reads as tqa.
constexpr FormatRow<TQreader> kReaders[] = {
    {"tqa", {".tqa"}, false, make_reader<TQreader_tqa>, "text line stream"},
    {"tqb", {".tqb"}, true, make_reader<TQreader_tqb>, "binary line stream"},
    {"shp", {".shp"}, true, make_named_reader<TQreader_shp>,
     "shapefile of polylines or polygons, with or without Z, M"},
    {"poly", {".poly"}, false, make_named_reader<TQreader_poly>,
     "poly file: vertex list, then segment list"},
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
