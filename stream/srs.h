#pragma once
#include <memory>
#include <string>

// The coordinate system interfaces of the stream model. The GDAL module
// implements them; the model knows nothing of GDAL or of the module's
// loader, only srs_reader(), which the program's loader defines.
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
  // As apply, to within near_bound() (in the target's units) of apply's
  // result, faster where the transformation is smooth; by default apply.
  virtual bool apply_near(double* xyz, int n, int stride) const { return apply(xyz, n, stride); }
  virtual double near_bound() const { return 0; }
};

// Geodesic length in metres on the ellipsoid of a geographic system.
class Geodesic {
 public:
  virtual ~Geodesic() = default;
  virtual double segment(double lon0, double lat0, double lon1, double lat1) const = 0;
};

// Reads the text of a coordinate system into a system GDAL holds.
class SrsReader {
 public:
  virtual ~SrsReader() = default;
  // Null when GDAL cannot read `text` (the caller prints the error).
  virtual std::unique_ptr<Srs> srs_from_user_input(const char* text) const = 0;
  // WKT of any flavour and nothing else: a file name or URL in the text
  // is never followed (a .prj is data, not a command).
  virtual std::unique_ptr<Srs> srs_from_wkt(const char* wkt) const = 0;
};

// The reader of the loaded module (loaded on first use, as backend() is).
const SrsReader& srs_reader();

}  // namespace gdal
