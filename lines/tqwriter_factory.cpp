#include "lines/tqwriter_factory.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "formats/tqwriter_kml.h"
#include "formats/tqwriter_poly.h"
#include "formats/tqwriter_shp.h"
#include "formats/tqwriter_tqa.h"
#include "formats/tqwriter_tqb.h"
#include "lines/messages.h"
#include "lines/stream_mode.h"

namespace {
struct WriterFormat {
  const char* name;   // compared exactly
  const char* guess;  // substring searched in the file name
  bool binary;
  // Constructs and opens on `stream`; `file_name` is null for stdout.
  TQwriter* (*make)(std::FILE* stream, const char* file_name);
};

template <class W>
TQwriter* make_writer(std::FILE* stream, const char* /*file_name*/) {
  auto writer = std::make_unique<W>();
  return writer->open(stream) ? writer.release() : nullptr;
}

// Also the guessing order of set_file_name: "a.shp.tqa" writes tqa.
constexpr WriterFormat kWriters[] = {
    {"tqa", ".tqa", false, make_writer<TQwriter_tqa>},
    {"tqb", ".tqb", true, make_writer<TQwriter_tqb>},
    {"kml", ".kml", false, make_writer<TQwriter_kml>},
    {"shp", ".shp", true, make_shp_writer},
    {"poly", ".poly", false, make_writer<TQwriter_poly>},
};
}  // namespace

void TQwriterFactory::set_file_format(const char* format) {
  format_ = format;
  has_format_ = true;
}

void TQwriterFactory::set_file_name(const char* name) {
  name_ = name;
  has_name_ = true;
  if (has_format_) return;
  for (const WriterFormat& f : kWriters) {  // the first substring found wins
    if (std::strstr(name, f.guess)) {
      set_file_format(f.name);
      return;
    }
  }
}

TQwriter* TQwriterFactory::open() {
  if (!has_format_) {
    if (has_name_)
      message("ERROR: could not guess file format from file name '%s'\n", name_.c_str());
    else
      message("ERROR: neither a file name nor a file format were specified\n");
    return nullptr;
  }
  // Decide the class first: a wrong format name must not empty a file.
  const WriterFormat* format = nullptr;
  for (const WriterFormat& f : kWriters)
    if (std::strcmp(f.name, format_.c_str()) == 0) format = &f;
  if (!format) {
    message("ERROR: cannot determine the writer for format '%s'\n", format_.c_str());
    return nullptr;
  }
  std::FILE* stream;
  if (has_name_) {
    // Compressed output is not provided.
    stream = std::strstr(name_.c_str(), ".gz") ? nullptr
                                                : std::fopen(name_.c_str(), format->binary ? "wb" : "w");
    if (!stream) {
      message("ERROR: cannot open %s\n", name_.c_str());
      return nullptr;
    }
  } else {
    stream = stdout;
    if (format->binary ? !set_binary_mode(stdout) : !set_text_mode(stdout))
      message(format->binary ? "ERROR: cannot set stdout to binary (untranslated) mode\n"
                             : "ERROR: cannot set stdout to text (translated) mode\n");
  }
  TQwriter* writer = format->make(stream, has_name_ ? name_.c_str() : nullptr);
  if (!writer) {
    if (stream != stdout) std::fclose(stream);
    return nullptr;
  }
  writer->set_output_name(has_name_ ? name_.c_str() : nullptr);
  return writer;
}
