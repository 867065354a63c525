#include "driver/run.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "driver/cleaner.h"
#include "filters/pre_as_compact_pre.h"
#include "lines/coordinate_system.h"
#include "lines/gdal_backend.h"
#include "lines/messages.h"
#include "lines/tqreader_factory.h"
#include "lines/tqwriter_factory.h"

namespace {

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

template <class T>
void configure(FormatFactory<T>& factory, const FileOption& option) {
  if (option.name) factory.set_file_name(option.name->c_str());
  if (option.format) factory.set_file_format(option.format->c_str());
}

// Ends the run the way a fatal error does, after the factory said why.
[[noreturn]] void stop(int status) { fatal(status, "%s", ""); }

// The program's own stop never returns, so nothing is closed then. A
// fatal hook that throws (the fuzz harness) unwinds through here instead:
// close what is still open so that no stream is left behind.
template <class T>
struct CloseOnUnwind {
  std::unique_ptr<T>& object;
  ~CloseOnUnwind() {
    if (!object || object->v_count == -1) return;
    try {
      object->close(true);
    } catch (...) {  // a second stop while closing: already reported
    }
  }
};

// Geodesic length in metres of a segment given in degrees.
double geodesic_length(const double a[3], const double b[3], void* ctx) {
  return static_cast<const gdal::Geodesic*>(ctx)->segment(a[0], a[1], b[0], b[1]);
}

}  // namespace

int run(const Options& options) {
  TQreaderFactory reader_factory;
  configure(reader_factory, options.input);
  if (options.layer) reader_factory.set_layer(options.layer->c_str());
  TQwriterFactory writer_factory;
  configure(writer_factory, options.output);
  // -s_srs overrides what the input says; it is read before any file is.
  std::optional<CoordinateSystem> given_srs;
  if (options.s_srs) {
    given_srs = CoordinateSystem::from_user_input(options.s_srs->c_str());
    if (!given_srs)
      fatal(kExitUsage, "ERROR: cannot read the coordinate system '%s'\n", options.s_srs->c_str());
  }
  CoordinateSystem input_srs;
  reader_factory.set_coordinate_system(&input_srs);
  if (options.zfield) reader_factory.set_zfield(options.zfield->c_str());

  std::unique_ptr<TQreader> reader = reader_factory.open();
  if (!reader) usage_error();
  CloseOnUnwind<TQreader> reader_guard{reader};
  if (given_srs) input_srs = std::move(*given_srs);
  // Lon/lat data are measured in metres along the ellipsoid.
  std::unique_ptr<gdal::Geodesic> geodesic;
  if (input_srs.known() && input_srs.is_geographic() && input_srs.srs())
    geodesic = gdal::backend().geodesic(*input_srs.srs());
  int32_t min_segments = options.min_segments;
  float min_length2 = options.min_length2;
  if (min_segments == 0 && min_length2 == 0) min_length2 = kDefaultMinLength * kDefaultMinLength;
  if (options.compact && !reader->post_order) {
    message("WARNING: applying filter PreAsCompactPre...\n");
    reader = PreAsCompactPre::wrap(std::move(reader));
  }

  if (same_file(reader_factory.file_name(), writer_factory.file_name())) {
    const char* name = writer_factory.file_name() ? writer_factory.file_name()
                                                  : reader_factory.file_name();
    fatal(kExitUsage, "ERROR: input and output are the same file '%s'\n", name ? name : "stdin");
  }
  writer_factory.set_source(reader_factory.file_name(), reader_factory.file_format());
  writer_factory.set_coordinate_system(&input_srs);
  std::unique_ptr<TQwriter> writer = writer_factory.open();
  if (!writer) stop(kExitUsage);
  CloseOnUnwind<TQwriter> writer_guard{writer};

  if (min_segments != 0) message("removing lines with fewer than %d segments ...\n", min_segments);
  if (min_length2 != 0)
    message(geodesic ? "removing lines shorter than %g metres (geodesic) ...\n"
                     : "removing lines shorter than %g units ...\n",
            std::sqrt(static_cast<double>(min_length2)));

  CleanOptions clean;
  clean.min_segments = min_segments;
  clean.min_length2 = min_length2;
  if (geodesic) {
    clean.segment_length = geodesic_length;
    clean.segment_length_ctx = geodesic.get();
  }
  clean_stream(reader.get(), writer.get(), clean);

  writer->close(true);
  writer.reset();
  reader->close(true);
  reader.reset();
  return exit_status();
}
