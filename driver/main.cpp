// dorvex: drops the short components of a polyline stream while it passes.
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "driver/cleaner.h"
#include "filters/pre_as_compact_pre.h"
#include "formats/shp_side_files.h"
#include "lines/messages.h"
#include "lines/tqreader_factory.h"
#include "lines/tqwriter_factory.h"

namespace {

constexpr const char* kContact = "dorvex-maintainers@lists.dorvex.org";

[[noreturn]] void usage_error() {
  message(
      "usage: dorvex -i <input> -o <output> [-seg N] [-len X] [-compact]\n"
      "  -i NAME     input file; format guessed from .tqa .tqb .shp .poly in the name,\n"
      "              names containing .gz are decompressed with gzip\n"
      "  -iFORMAT    input format: tqa tqb shp poly (without -i NAME: standard input)\n"
      "  -o NAME     output file; format guessed from .tqa .tqb .kml .shp .poly\n"
      "  -oFORMAT    output format: tqa tqb kml shp poly (without -o NAME: standard output)\n"
      "  -seg N      drop components with fewer than N segments\n"
      "  -len X      drop components shorter than X units (default 5 without -seg)\n"
      "  -compact    reorder pre-order input into compact pre-order first\n"
      "examples:\n"
      "  dorvex -i contours.tqa -o kept.tqa -seg 10\n"
      "  dorvex -itqb -otqa -len 50 < contours.tqb > kept.tqa\n");
  message("dorvex usage error. contact '%s'\n", kContact);
  std::exit(kExitUsage);
}

bool is_one_of(const char* arg, const char* a, const char* b, const char* c = nullptr) {
  return std::strcmp(arg, a) == 0 || std::strcmp(arg, b) == 0 || (c && std::strcmp(arg, c) == 0);
}

// The argument after `i`, or the needs-a-value usage error.
const char* value_of(int argc, char** argv, int i) {
  if (i + 1 >= argc) {
    message("ERROR: option '%s' needs a value\n", argv[i]);
    usage_error();
  }
  return argv[i + 1];
}

int32_t parse_segments(const char* option, const char* text) {
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0') {
    message("ERROR: option '%s' needs a number\n", option);
    usage_error();
  }
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

float parse_length2(const char* option, const char* text) {
  char* end = nullptr;
  const float x = std::strtof(text, &end);
  if (end == text || *end != '\0' || !std::isfinite(x)) {
    message("ERROR: option '%s' needs a number\n", option);
    usage_error();
  }
  return x * x;
}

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

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "-h") == 0) usage_error();
  if (argc < 2) {
    message("ERROR: there is no input\n");
    usage_error();
  }

  std::unique_ptr<TQreaderFactory> reader_factory;
  std::unique_ptr<TQwriterFactory> writer_factory;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strncmp(arg, "-i", 2) == 0) {
      if (!reader_factory) reader_factory = std::make_unique<TQreaderFactory>();
      if (arg[2] == '\0')
        reader_factory->set_file_name(value_of(argc, argv, i++));
      else
        reader_factory->set_file_format(arg + 2);
    } else if (std::strncmp(arg, "-o", 2) == 0) {
      if (!writer_factory) writer_factory = std::make_unique<TQwriterFactory>();
      if (arg[2] == '\0')
        writer_factory->set_file_name(value_of(argc, argv, i++));
      else
        writer_factory->set_file_format(arg + 2);
    }
  }
  if (!reader_factory || !writer_factory) {
    message("ERROR: there is no input\n");
    usage_error();
  }

  int32_t min_segments = 0;
  float min_length2 = 0;
  bool compact = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "-i") == 0 || std::strcmp(arg, "-o") == 0) {
      ++i;
    } else if (std::strncmp(arg, "-i", 2) == 0 || std::strncmp(arg, "-o", 2) == 0) {
    } else if (is_one_of(arg, "-seg", "-segment", "-segments")) {
      min_segments = parse_segments(arg, value_of(argc, argv, i));
      ++i;
    } else if (is_one_of(arg, "-len", "-length")) {
      min_length2 = parse_length2(arg, value_of(argc, argv, i));
      ++i;
    } else if (std::strcmp(arg, "-compact") == 0) {
      compact = true;
    } else {
      usage_error();
    }
  }

  TQreader* reader = reader_factory->open();
  if (!reader) usage_error();
  if (min_segments == 0 && min_length2 == 0) min_length2 = 25;
  if (compact && !reader->post_order) {
    message("WARNING: applying filter PreAsCompactPre...\n");
    auto* filter = new PreAsCompactPre();
    filter->open(reader);  // refuses only null or post-order readers
    reader = filter;
  }

  if (same_file(reader_factory->file_name(), writer_factory->file_name())) {
    const char* name = writer_factory->file_name() ? writer_factory->file_name()
                                                   : reader_factory->file_name();
    message("ERROR: input and output are the same file '%s'\n", name ? name : "stdin");
    std::exit(kExitUsage);
  }
  TQwriter* writer = writer_factory->open();
  if (!writer) std::exit(kExitUsage);
  // A shapefile without .prj opens with an unknown CRS; carry it over.
  const char* in_format = reader_factory->file_format();
  const char* out_format = writer_factory->file_format();
  if (in_format && out_format && std::strcmp(in_format, "shp") == 0 &&
      std::strcmp(out_format, "shp") == 0 && reader_factory->file_name() &&
      writer_factory->file_name())
    copy_projection_file(reader_factory->file_name(), writer_factory->file_name());

  if (min_segments != 0) message("removing lines with fewer than %d segments ...\n", min_segments);
  if (min_length2 != 0)
    message("removing lines shorter than %g units ...\n", std::sqrt(static_cast<double>(min_length2)));

  clean_stream(reader, writer, min_segments, min_length2);

  writer->close(true);
  delete writer;
  writer_factory.reset();
  reader->close(true);
  delete reader;
  reader_factory.reset();
  return exit_status();
}
