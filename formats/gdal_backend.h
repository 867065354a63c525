#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "stream/tqreader.h"
#include "stream/tqwriter.h"

// Everything that needs GDAL or PROJ lives in the module dorvex-gdal.so,
// loaded on first use, so that runs on the native formats never load
// GDAL's libraries. This header includes no GDAL header.
namespace gdal {

// A coordinate system known to GDAL. Implemented in the module.
class Srs {
 public:
  virtual ~Srs() = default;
  virtual std::unique_ptr<Srs> clone() const = 0;
  virtual bool is_geographic() const = 0;
  virtual bool is_wgs84_lonlat() const = 0;
  // WKT1 in the ESRI flavour (for .prj) when esri, else WKT2.
  virtual std::string to_wkt(bool esri) const = 0;
};

// Absolute x, y (in the source system) to WGS 84 longitude, latitude, or
// to another system (Backend::transform), in place.
class LonLatTransform {
 public:
  virtual ~LonLatTransform() = default;
  virtual bool apply(double* xyz, int n, int stride) const = 0;  // z untouched
};

// Geodesic length in metres on the ellipsoid of a geographic system.
class Geodesic {
 public:
  virtual ~Geodesic() = default;
  virtual double segment(double lon0, double lat0, double lon1, double lat1) const = 0;
};

struct ReaderRequest {           // what -i, -layer, -zfield say
  const char* source = nullptr;  // GDAL data source name
  const char* layer = nullptr;   // null: first line/polygon layer
  const char* zfield = nullptr;  // null: automatic choice
  const char* select = nullptr;  // the fields that travel; null: all
  const char* driver = nullptr;  // the one GDAL driver allowed to open it; null: any
  const char* where = nullptr;   // OGR SQL attribute filter; null: none
  const double* spat = nullptr;  // xmin, ymin, xmax, ymax the geometry meets; null: none
};
struct WriterRequest {
  const char* path = nullptr;    // where GDAL writes; null or "-": standard output
  const char* driver = nullptr;  // GDAL driver name: GPKG, GeoJSON, GeoJSONSeq, FlatGeobuf, ...
  const Srs* srs = nullptr;      // the input's system, or null when unknown
  const char* name = nullptr;    // the output as given, for messages; null: path
  const char* layer = nullptr;   // the layer's name; null: the base name of name
  bool container = false;        // add the layer to the data source at path
  bool overwrite = false;        // container: replace a layer of that name
  bool append = false;           // container: add to a layer of that name
  bool measured = false;         // the input has M: a layer with M where the driver has it
  // -lco, -dsco NAME=VALUE in order, after the driver's own defaults (the
  // later of two equal names wins); null: none.
  const std::vector<std::string>* layer_options = nullptr;
  const std::vector<std::string>* dataset_options = nullptr;
  bool multi_lines = false;  // MultiLineString features of one line each
};

// A GDAL vector driver as --formats lists it.
struct DriverInfo {
  std::string name, long_name;
  bool read = false;   // it opens data sources
  bool write = false;  // it creates them (what -oogr:DRIVER needs)
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Null when GDAL cannot read `text` (the caller prints the error).
  virtual std::unique_ptr<Srs> srs_from_user_input(const char* text) const = 0;
  // WKT of any flavour and nothing else: a file name or URL in the text
  // is never followed (a .prj is data, not a command).
  virtual std::unique_ptr<Srs> srs_from_wkt(const char* wkt) const = 0;
  virtual std::unique_ptr<LonLatTransform> to_lonlat(
      const Srs& from) const = 0;  // null after a message
  virtual std::unique_ptr<Geodesic> geodesic(const Srs& geographic) const = 0;
  // From one system to another (x, y in each one's traditional GIS order);
  // null, and nothing said, when GDAL has no transformation between them.
  virtual std::unique_ptr<LonLatTransform> transform(const Srs& from, const Srs& to) const = 0;
  // An open reader (its coordinate system, if any, is put into *srs), or null after a message.
  virtual std::unique_ptr<TQreader> open_reader(const ReaderRequest& request,
                                                std::unique_ptr<Srs>* srs) const = 0;
  virtual std::unique_ptr<TQwriter> open_writer(const WriterRequest& request) const = 0;
  // The layers of the data source `source` as `driver` reads it; false when
  // it cannot open it.
  virtual bool layer_names(const char* source, const char* driver,
                           std::vector<std::string>* names) const = 0;
  // Deletes the layer `layer` of `source`; false after a message.
  virtual bool delete_layer(const char* source, const char* driver, const char* layer) const = 0;
  // "GDAL 3.6.2, released 2023/01/02" and "PROJ 9.1.1" on two lines.
  virtual std::string versions() const = 0;
  // Every vector driver of the GDAL loaded, in its order.
  virtual std::vector<DriverInfo> vector_drivers() const = 0;
};

// What the module takes of the program's state, handed to its entry point:
// one exit status, one fatal hook, one allocator hook, one table of gzip
// children for both. The module builds in its own copy of the stream code
// that holds no state (see CMakeLists.txt) and reaches the rest through
// this table, so the program exports no symbol and the module exports only
// its entry point.
struct CoreLink {
  void (*vmessage)(const char* format, va_list args);
  void (*end_fatally)(int status);  // does not return
  void (*raise_exit_status)(int status);
  void* (*allocate)(std::size_t bytes);  // the program's MemoryHook::allocator
  void (*close_input_stream)(std::FILE* stream);
};

// Loads the module on first use. When it cannot be loaded:
// "ERROR: GDAL support is not available: %s\n" (dlerror text) and exit status 1.
const Backend& backend();
// True once backend() has loaded the module (for a test that a tqb run never loads it).
bool backend_loaded();

// The module's backend itself, defined by the module's objects. The
// program never links them; a binary that does (the tests, the fuzz
// targets) shares the core with them, and backend() then uses this
// directly, found through a weak reference.
const Backend* module_backend();

}  // namespace gdal

// The module's entry point, looked up with dlsym; null when the module
// cannot serve this program. Defined in gdal/module_entry.cpp.
extern "C" const gdal::Backend* dorvex_gdal_backend(const gdal::CoreLink* core);
