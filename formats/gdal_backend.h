#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "io/run_context.h"
#include "stream/attributes.h"
#include "stream/srs.h"
#include "stream/tqreader.h"
#include "stream/tqwriter.h"

// Everything that needs GDAL or PROJ lives in the module dorvex-gdal.so,
// loaded on first use, so that runs on the native formats never load
// GDAL's libraries. This header includes no GDAL header.
namespace gdal {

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
  bool wide_id = false;          // the input's own ID, which fills ID, has 64-bit integers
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

// Reads coordinate systems (SrsReader) and opens GDAL's readers and writers.
class Backend : public SrsReader {
 public:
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

// The one version of what crosses the boundary: raise it with any change
// to the types below, to the run context's ModuleTable (io/run_context.h)
// or to the classes the two sides hand each other.
constexpr uint32_t kModuleAbiVersion = 3;

// What a build of either side was made with: the version, then the sizes
// of the types that cross, in this order. Its layout never changes, so
// that two builds can always compare theirs.
struct AbiContract {
  static constexpr int kSizes = 10;
  uint32_t version;
  uint32_t sizes[kSizes];
};
// The names of contract.sizes, for messages. CoreLink's counts the
// ModuleTable it points to as well.
constexpr const char* kAbiSizeNames[AbiContract::kSizes] = {
    "CoreLink", "Backend",       "ReaderRequest", "WriterRequest", "TQreader",
    "TQwriter", "AttributeRows", "FieldDef",      "FieldValue",    "Srs"};

// What the module receives at its entry point: the two contracts, and the
// run context's table (one exit status, one fatal hook, one allocator, one
// table of gzip children for both). The module builds in its own copy of
// the stream code that holds no state (see CMakeLists.txt) and reaches the
// run context through this table alone, so the program exports no symbol
// and the module exports only its entry point.
struct CoreLink {
  // First, in every version: the program's contract, and where the module
  // puts its own. The module serves only a program whose contract equals
  // its own, and reads nothing else of a table that does not.
  const AbiContract* program;
  AbiContract* module;
  const ModuleTable* run;  // the program's run_context().module_table
};

// The contract of the headers this side was built with.
constexpr AbiContract abi_contract() {
  return AbiContract{
      kModuleAbiVersion,
      {sizeof(CoreLink) + sizeof(ModuleTable), sizeof(Backend), sizeof(ReaderRequest),
       sizeof(WriterRequest), sizeof(TQreader), sizeof(TQwriter), sizeof(AttributeRows),
       sizeof(FieldDef), sizeof(FieldValue), sizeof(Srs)}};
}

// Loads the module on first use. When it cannot be loaded:
// "ERROR: GDAL support is not available: %s\n" (dlerror text, or the two
// contracts when the module was built for another program) and exit
// status 1.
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
