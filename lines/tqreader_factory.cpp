#include "lines/tqreader_factory.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "formats/tqreader_poly.h"
#include "formats/tqreader_shp.h"
#include "formats/tqreader_tqa.h"
#include "formats/tqreader_tqb.h"
#include "lines/gzip_input.h"
#include "lines/messages.h"
#include "lines/stream_mode.h"

namespace {
struct ReaderFormat {
  const char* name;   // compared exactly
  const char* guess;  // substring searched in the file name
  bool binary;
  TQreader* (*make)(std::FILE*);  // constructs and opens; null on failure
};

template <class R>
TQreader* make_reader(std::FILE* stream) {
  auto reader = std::make_unique<R>();
  return reader->open(stream) ? reader.release() : nullptr;
}

// Tried in this order; "a.shp.tqa" reads as tqa.
constexpr ReaderFormat kReaders[] = {
    {"tqa", ".tqa", false, make_reader<TQreader_tqa>},
    {"tqb", ".tqb", true, make_reader<TQreader_tqb>},
    {"shp", ".shp", true, make_reader<TQreader_shp>},
    {"poly", ".poly", false, make_reader<TQreader_poly>},
};

const ReaderFormat* by_name(const char* name) {
  for (const ReaderFormat& f : kReaders)
    if (std::strcmp(f.name, name) == 0) return &f;
  return nullptr;
}

struct InputGuard {
  std::FILE* stream;
  ~InputGuard() { close_input_stream(stream); }
};

}  // namespace

void TQreaderFactory::set_file_name(const char* name) {
  name_ = name;
  has_name_ = true;
}

void TQreaderFactory::set_file_format(const char* format) {
  format_ = format;
  has_format_ = true;
}

TQreader* TQreaderFactory::open() {
  if (!has_format_) {
    if (!has_name_) {
      message("ERROR: neither a file name nor a file format were specified\n");
      return nullptr;
    }
    for (const ReaderFormat& f : kReaders) {
      if (std::strstr(name_.c_str(), f.guess)) {
        set_file_format(f.name);
        break;
      }
    }
    if (!has_format_) {
      message("ERROR: could not guess file format from file name '%s'\n", name_.c_str());
      return nullptr;
    }
  }
  // An unknown name is refused only after the stream is set up, as text.
  const ReaderFormat* format = by_name(format_.c_str());
  const bool binary = format && format->binary;
  std::FILE* stream;
  if (has_name_) {
    if (std::strstr(name_.c_str(), ".gz"))
      stream = open_gzip_file(name_.c_str(), binary ? "rb" : "r");
    else
      stream = std::fopen(name_.c_str(), binary ? "rb" : "r");
    if (!stream) {
      message("ERROR: cannot open file '%s'\n", name_.c_str());
      return nullptr;
    }
  } else {
    stream = stdin;
    if (binary ? !set_binary_mode(stdin) : !set_text_mode(stdin))
      message(binary ? "ERROR: cannot set stdin to binary (untranslated) mode\n"
                     : "ERROR: cannot set stdin to text (translated) mode\n");
  }
  // Closed on every way out but success, also when a fatal stop unwinds.
  InputGuard guard{stream};
  if (!format) {
    message("ERROR: cannot determine the reader for format '%s'\n", format_.c_str());
    return nullptr;
  }
  TQreader* reader = format->make(stream);
  if (reader) guard.stream = nullptr;
  return reader;
}
