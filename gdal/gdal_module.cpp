// The backend of the GDAL module (dorvex-gdal.so): the readers, writers and
// coordinate systems that need GDAL and PROJ, behind gdal::Backend. The
// module's entry point, which hands it out, is in module_entry.cpp.
#include <cpl_error.h>
#include <gdal.h>
#include <ogr_api.h>
#include <ogr_srs_api.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "formats/gdal_backend.h"
#include "gdal/srs.h"
#include "gdal/tqreader_ogr.h"
#include "gdal/tqwriter_ogr.h"
#include "io/messages.h"

namespace {

// Every Srs handed to the core is an OgrSrs made here.
const OgrSrs& ogr(const gdal::Srs& srs) { return static_cast<const OgrSrs&>(srs); }

// Holds no fields and has only const methods, so one shared instance can serve every caller. The
// factory methods hand ownership to the caller, and most report failure as a null pointer.
class OgrBackend final : public gdal::Backend {
 public:
  std::unique_ptr<gdal::Srs> srs_from_user_input(const char* text) const override {
    auto srs = std::make_unique<OgrSrs>();
    // On failure the half-set object dies with its unique_ptr, so a caller gets a complete system
    // or null.
    if (!srs->set_from_user_input(text)) return nullptr;
    return srs;
  }

  std::unique_ptr<gdal::Srs> srs_from_wkt(const char* wkt) const override {
    auto srs = std::make_unique<OgrSrs>();
    if (!srs->set_from_wkt(wkt)) return nullptr;
    return srs;
  }

  std::unique_ptr<gdal::LonLatTransform> to_lonlat(const gdal::Srs& from) const override {
    auto transform = std::make_unique<OgrLonLat>();
    // A failure is reported here, whereas transform() below returns null without a message and
    // leaves the wording to its caller.
    if (!transform->open(ogr(from))) {
      message("ERROR: cannot transform the coordinate system to WGS 84\n");
      return nullptr;
    }
    return transform;
  }

  std::unique_ptr<gdal::LonLatTransform> transform(const gdal::Srs& from,
                                                   const gdal::Srs& to) const override {
    auto transform = std::make_unique<OgrLonLat>();
    if (!transform->open(ogr(from), ogr(to))) return nullptr;
    return transform;
  }

  // Has no failure path: the result is never null.
  std::unique_ptr<gdal::Geodesic> geodesic(const gdal::Srs& geographic) const override {
    auto geodesic = std::make_unique<OgrGeodesic>();
    geodesic->set_from(ogr(geographic));  // WGS 84 when it has no ellipsoid
    return geodesic;
  }

  std::unique_ptr<TQreader> open_reader(const gdal::ReaderRequest& request,
                                        std::unique_ptr<gdal::Srs>* srs) const override {
    auto reader = std::make_unique<TQreader_ogr>();
    // The filters are handed over before open, so they are in place when it runs.
    reader->set_filters(request.where, request.spat);
    if (!reader->open(request.source, request.layer, request.zfield, request.driver,
                      request.select))
      return nullptr;
    // A caller that does not want the system passes null. Otherwise *srs is overwritten on every
    // successful open, and emptied when the source has no known system, so none is left from an
    // earlier input. A failed open leaves it as it was.
    if (srs) {
      if (reader->coordinate_system().known())
        *srs = reader->coordinate_system().clone();
      else
        srs->reset();
    }
    return reader;
  }

  std::unique_ptr<TQwriter> open_writer(const gdal::WriterRequest& request) const override {
    auto writer = std::make_unique<TQwriter_ogr>();
    if (!writer->open(request)) return nullptr;
    return writer;
  }

  bool layer_names(const char* source, const char* driver,
                   std::vector<std::string>* names) const override {
    gdal_start();
    const char* given[] = {driver, nullptr};
    // GDAL takes a null-terminated list of allowed drivers; an empty list would admit none, so no
    // driver given has to become a null list.
    const char* const* only = driver ? given : nullptr;  // null: any driver
    // Stays in force over both opens, so a failed first try prints nothing when the second
    // succeeds. It is popped before the early return to keep push and pop paired.
    CPLPushErrorHandler(CPLQuietErrorHandler);
    GDALDatasetH ds = GDALOpenEx(source, GDAL_OF_VECTOR | GDAL_OF_READONLY, only, nullptr, nullptr);
    // A hot journal beside a GeoPackage (a writer that crashed) keeps a
    // read-only open out; an open for update rolls it back first.
    if (!ds) ds = GDALOpenEx(source, GDAL_OF_VECTOR | GDAL_OF_UPDATE, only, nullptr, nullptr);
    CPLPopErrorHandler();
    if (!ds) return false;
    // Cleared only once the source is open: on false the caller's list is unchanged.
    names->clear();
    for (int i = 0; i < GDALDatasetGetLayerCount(ds); ++i)
      names->push_back(OGR_L_GetName(GDALDatasetGetLayer(ds, i)));
    GDALClose(ds);
    return true;
  }

  bool delete_layer(const char* source, const char* driver, const char* layer) const override {
    gdal_start();
    const char* only[] = {driver, nullptr};
    // Forgets older errors, so that the text read for the message below comes from this call.
    CPLErrorReset();
    CPLPushErrorHandler(CPLQuietErrorHandler);
    GDALDatasetH ds = GDALOpenEx(source, GDAL_OF_VECTOR | GDAL_OF_UPDATE, only, nullptr, nullptr);
    bool ok = false;
    // With no dataset the loop does not run and ok stays false. Names must match exactly, case
    // included. The loop stops after the deletion, since that shifts the indices of the layers
    // behind it.
    for (int i = 0; ds && i < GDALDatasetGetLayerCount(ds); ++i)
      if (std::strcmp(OGR_L_GetName(GDALDatasetGetLayer(ds, i)), layer) == 0) {
        ok = GDALDatasetDeleteLayer(ds, i) == OGRERR_NONE;
        break;
      }
    if (ds) GDALClose(ds);
    CPLPopErrorHandler();
    // The quiet handler hides errors but still records them, so the last text can be read after
    // the pop. It may be empty, as when no layer has the name; then the fixed words stand in.
    if (!ok)
      message("ERROR: cannot replace the layer '%s' in %s\n  %s\n", layer, source,
              *CPLGetLastErrorMsg() ? CPLGetLastErrorMsg() : "GDAL cannot delete it");
    return ok;
  }

  // Of the libraries loaded, not those built against.
  std::string versions() const override {
    int major = 0, minor = 0, patch = 0;
    // Asked at run time; 1, 2 and 3 would give the second line "PROJ 1.2.3".
    OSRGetPROJVersion(&major, &minor, &patch);
    return std::string(GDALVersionInfo("--version")) + "\nPROJ " + std::to_string(major) + "." +
           std::to_string(minor) + "." + std::to_string(patch);
  }

  std::vector<gdal::DriverInfo> vector_drivers() const override {
    gdal_start();
    std::vector<gdal::DriverInfo> drivers;
    for (int i = 0; i < GDALGetDriverCount(); ++i) {
      GDALDriverH d = GDALGetDriver(i);
      // Skips drivers without vector support, such as raster-only ones.
      if (!GDALGetMetadataItem(d, GDAL_DCAP_VECTOR, nullptr)) continue;
      gdal::DriverInfo info;
      info.name = GDALGetDriverShortName(d);
      info.long_name = GDALGetDriverLongName(d);
      info.read = GDALGetMetadataItem(d, GDAL_DCAP_OPEN, nullptr) != nullptr;
      // Only drivers that can create a dataset from nothing count as writing; one that can merely
      // copy an existing dataset does not.
      info.write = GDALGetMetadataItem(d, GDAL_DCAP_CREATE, nullptr) != nullptr;
      drivers.push_back(info);
    }
    return drivers;
  }
};

}  // namespace

// The backend is built on the first call and lives until the process ends; callers share it and
// must not delete it.
const gdal::Backend* gdal::module_backend() {
  static const OgrBackend backend;
  return &backend;
}
