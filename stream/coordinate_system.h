#pragma once
#include <memory>
#include <optional>
#include <string>

#include "stream/srs.h"

// What a run knows of its input's coordinate system. Cheap while GDAL is
// not needed: the text of a .prj is kept and only classified by its top
// keyword, so a shapefile run loads GDAL only when something needs it (a
// geodesic length, a transformation, an OGR output, -s_srs).
class CoordinateSystem {
 public:
  CoordinateSystem() = default;  // unknown
  ~CoordinateSystem();
  CoordinateSystem(const CoordinateSystem& other);
  CoordinateSystem& operator=(const CoordinateSystem& other);
  CoordinateSystem(CoordinateSystem&& other) noexcept;
  CoordinateSystem& operator=(CoordinateSystem&& other) noexcept;

  // The text of a .prj, kept byte for byte for a .prj output; GDAL reads it
  // only when the system itself is needed. An empty text is unknown.
  static CoordinateSystem from_prj_text(std::string wkt);
  // Anything GDAL's SetFromUserInput takes; resolved at once. Nothing when
  // GDAL cannot read it (the caller says so).
  static std::optional<CoordinateSystem> from_user_input(const char* text);
  // A system GDAL already holds (an OGR layer's); null is unknown.
  static CoordinateSystem from_srs(std::unique_ptr<gdal::Srs> srs);

  bool known() const { return kind_ != Kind::kUnknown; }
  bool is_geographic() const;
  bool is_wgs84_lonlat() const;
  // The ESRI WKT for a .prj output: the input's .prj text byte for byte
  // when that is where it came from; empty when unknown.
  std::string prj_text() const;
  // The system as GDAL holds it, resolved on first use; null when unknown
  // or when GDAL cannot read the .prj text.
  const gdal::Srs* srs() const;

 private:
  enum class Kind { kUnknown, kPrj, kSrs };
  // What the top keyword of a .prj text says, before GDAL is asked.
  enum class Shape { kAsk, kGeographic, kProjected };

  Kind kind_ = Kind::kUnknown;
  Shape shape_ = Shape::kAsk;
  std::string prj_;
  mutable std::unique_ptr<gdal::Srs> srs_;
  mutable bool resolved_ = false;  // srs_ was asked for (kPrj)
};
