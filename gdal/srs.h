#pragma once
#include <memory>
#include <string>

#include "formats/gdal_backend.h"

// GDAL is set up on first use only, so a run on the native formats never
// loads its drivers or PROJ's database. Safe to call any number of times.
void gdal_start();
// The GDAL warnings that came again since the last call, each once with the
// number of times: "WARNING: GDAL: %s (repeated %lld times)\n".
void say_repeated_gdal_warnings();

// While one is alive, GDAL's failures on this thread are kept in it (the
// first one's text) instead of being printed as warnings, so that the
// caller can say what failed in its own words; the innermost one keeps
// them. With `quiet`, GDAL's warnings are dropped meanwhile too. Nothing
// is allocated unless GDAL fails.
class GdalFailures {
 public:
  explicit GdalFailures(bool quiet = false);
  ~GdalFailures();
  GdalFailures(const GdalFailures&) = delete;
  GdalFailures& operator=(const GdalFailures&) = delete;

  bool any() const { return failed_; }
  const std::string& first() const { return text_; }
  void keep(const char* text);  // from the error handler

  const bool quiet;

 private:
  GdalFailures* outer_;
  bool failed_ = false;
  std::string text_;
};

// A coordinate system, or none (unknown). Owns its GDAL object; GDAL
// headers stay out of this header (handles are GDAL's void* handles).
// Axis order is always x = easting/longitude, y = northing/latitude.
// The module's gdal::Srs: every Srs the core holds is one of these.
class OgrSrs final : public gdal::Srs {
 public:
  OgrSrs() = default;  // unknown
  ~OgrSrs() override;
  OgrSrs(const OgrSrs& other);
  OgrSrs& operator=(const OgrSrs& other);
  OgrSrs(OgrSrs&& other) noexcept;
  OgrSrs& operator=(OgrSrs&& other) noexcept;

  // Anything SetFromUserInput takes: "EPSG:32616", WKT, a .prj file, a
  // PROJ string. False (and unknown) when GDAL cannot read it; the caller
  // prints "ERROR: cannot read the coordinate system '%s'\n".
  bool set_from_user_input(const char* text);
  // A WKT definition (any flavour, ESRI's included) and nothing else,
  // identified to its EPSG code where GDAL finds one.
  // False (and unknown) when it is not one.
  bool set_from_wkt(const char* wkt);
  // A copy of an OGRSpatialReferenceH; null leaves it unknown.
  void set_from_handle(const void* srs);
  // A system that names a file PROJ would open (a grid, an init file, as
  // a PROJ4 extension does) is read again without it, else made unknown,
  // with a warning naming `source`: a data file's system opens no file.
  void drop_file_references(const char* source);

  bool known() const { return srs_ != nullptr; }
  std::unique_ptr<gdal::Srs> clone() const override;
  bool is_geographic() const override;
  bool is_wgs84_lonlat() const override;
  // Semi-major axis and flattening of the ellipsoid; false when unknown.
  bool ellipsoid(double* a, double* f) const;
  // WKT2 for GDAL layers, or WKT1 in the ESRI flavour for a .prj; empty
  // when unknown.
  std::string to_wkt(bool esri = false) const override;
  void* handle() const { return srs_; }  // OGRSpatialReferenceH, or null
  // The same system, whatever the axis order or the names of its parts;
  // false when either is unknown.
  bool same_as(const OgrSrs& other) const;
  // How messages name it: its authority code ("EPSG:32617"), else its name.
  std::string label() const;

 private:
  void reset(void* srs);
  void* srs_ = nullptr;
};

struct LonLatGrid;

// Transforms a known system to WGS 84 longitude, latitude (or to another
// system) in double precision; z is never touched.
class OgrLonLat final : public gdal::LonLatTransform {
 public:
  OgrLonLat();
  ~OgrLonLat() override;
  OgrLonLat(const OgrLonLat&) = delete;
  OgrLonLat& operator=(const OgrLonLat&) = delete;

  // False when GDAL has no transformation from `from` (or it is unknown).
  bool open(const OgrSrs& from);
  // The same to `to` instead of WGS 84.
  bool open(const OgrSrs& from, const OgrSrs& to);
  // In place, `n` points of `stride` doubles from `xy` (x at 0, y at 1).
  bool apply(double* xy, int n, int stride = 3) const override;
  // To WGS 84 (the one-system open) within kNearBound degrees of apply's
  // result: each point is interpolated (bicubic) between exact transforms
  // on a grid of nodes about 1 km apart, in cells where the interpolation
  // matched the exact transform at four check points to within a tenth of
  // the bound; in other cells, for points off the grid, and once points
  // come too sparse for cells to pay, exactly.
  bool apply_near(double* xy, int n, int stride = 3) const override;
  double near_bound() const override { return grid_ ? kNearBound : 0; }
  static constexpr double kNearBound = 1e-12;  // degrees: about 0.1 micrometre

 private:
  void* transform_ = nullptr;         // OGRCoordinateTransformationH
  std::unique_ptr<LonLatGrid> grid_;  // null: apply_near is apply
};

struct geod_geodesic;

// Geodesic lengths in metres on an ellipsoid, for lon/lat data.
class OgrGeodesic final : public gdal::Geodesic {
 public:
  OgrGeodesic();
  ~OgrGeodesic() override;
  OgrGeodesic(const OgrGeodesic&) = delete;
  OgrGeodesic& operator=(const OgrGeodesic&) = delete;

  void set_ellipsoid(double a, double f);
  // The ellipsoid of a geographic (or projected) system; false if unknown.
  bool set_from(const OgrSrs& cs);
  // Distance between two points given in degrees.
  double segment(double lon0, double lat0, double lon1, double lat1) const override;
  // Sum over the n - 1 segments of n points of `stride` doubles (lon, lat).
  double polyline(const double* lonlat, int n, int stride = 3) const;

 private:
  std::unique_ptr<geod_geodesic> geod_;
};
