#include "gdal/srs.h"

#include <cpl_error.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/test_util.h"

namespace {

// A warning GDAL gives once per feature is said once, then counted; its
// text is one line however GDAL ends it.
TEST(GdalWarnings, ARepeatedWarningIsSaidOnceWithItsCount) {
  gdal_start();
  StderrCapture capture;
  for (int i = 0; i < 4; ++i) {
    CPLError(CE_Warning, CPLE_AppDefined, "Pointer 'hGeom' is NULL in 'OGR_G_SetPoints'.\n");
    if (i == 1) CPLError(CE_Warning, CPLE_AppDefined, "another\nwarning");
  }
  say_repeated_gdal_warnings();
  CPLError(CE_Warning, CPLE_AppDefined, "another\nwarning");  // counted afresh
  say_repeated_gdal_warnings();
  EXPECT_EQ(capture.text(),
            "WARNING: GDAL: Pointer 'hGeom' is NULL in 'OGR_G_SetPoints'.\n"
            "WARNING: GDAL: another warning\n"
            "WARNING: GDAL: Pointer 'hGeom' is NULL in 'OGR_G_SetPoints'. (repeated 3 times)\n"
            "WARNING: GDAL: another warning\n");
}

TEST(OgrSrs, ReadsWhatUsersGive) {
  TempDir dir;
  const std::string prj = dir.path("utm.prj");
  write_file(prj, read_file(data_path("topobathy/topobathy_contours.prj")));
  struct Case {
    std::string input;
    bool geographic, wgs84_lonlat;
  } cases[] = {
      {"EPSG:32616", false, false},
      {"EPSG:4326", true, true},
      {"+proj=longlat +datum=WGS84 +no_defs", true, true},
      {"EPSG:4269", true, false},  // NAD83: lon/lat, other datum
      {prj, false, false},
      {"GEOGCS[\"GCS_WGS_1984\",DATUM[\"D_WGS_1984\",SPHEROID[\"WGS_1984\",6378137.0,"
       "298.257223563]],PRIMEM[\"Greenwich\",0.0],UNIT[\"Degree\",0.0174532925199433]]",
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    OgrSrs cs;
    ASSERT_TRUE(cs.set_from_user_input(c.input.c_str()));
    EXPECT_TRUE(cs.known());
    EXPECT_EQ(cs.is_geographic(), c.geographic);
    EXPECT_EQ(cs.is_wgs84_lonlat(), c.wgs84_lonlat);
  }
}

TEST(OgrSrs, RefusesWhatGdalCannotRead) {
  for (const char* bad : {"EPSG:999999", "no such system", "/no/such/file.prj", ""}) {
    OgrSrs cs;
    StderrCapture capture;
    EXPECT_FALSE(cs.set_from_user_input(bad)) << bad;
    EXPECT_EQ(capture.text(), "") << bad;
    EXPECT_FALSE(cs.known());
  }
}

TEST(OgrSrs, CopiesMovesAndWritesWkt) {
  OgrSrs cs;
  EXPECT_EQ(cs.to_wkt(), "");
  ASSERT_TRUE(cs.set_from_user_input("EPSG:32610"));
  OgrSrs copy = cs;
  OgrSrs moved = std::move(cs);
  EXPECT_FALSE(cs.known());  // NOLINT: moved-from is unknown by contract
  EXPECT_NE(copy.handle(), moved.handle());
  const std::string esri = copy.to_wkt(true);
  EXPECT_EQ(esri.rfind("PROJCS[\"WGS_1984_UTM_Zone_10N\"", 0), 0u) << esri;
  EXPECT_NE(moved.to_wkt().find("UTM zone 10N"), std::string::npos);
  // The ESRI text reads back as the same system.
  OgrSrs back;
  ASSERT_TRUE(back.set_from_user_input(esri.c_str()));
  double a, f;
  ASSERT_TRUE(back.ellipsoid(&a, &f));
  EXPECT_DOUBLE_EQ(a, 6378137.0);
  EXPECT_DOUBLE_EQ(1 / f, 298.257223563);
}

TEST(OgrLonLat, GivesLongitudeFirstWhateverTheAxisOrder) {
  struct Case {
    const char* from;
    double x, y, lon, lat, tolerance;
  } cases[] = {
      // UTM 10N: the central meridian on the equator.
      {"EPSG:32610", 500000, 0, -123, 0, 1e-9},
      // EPSG:4326 is lat/lon by definition; data are still x = lon.
      {"EPSG:4326", 12.5, 41.9, 12.5, 41.9, 1e-12},
      // Web Mercator, a point checked against cs2cs.
      {"EPSG:3857", 1000000, 5000000, 8.983152841195214, 40.916274470675781, 1e-9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    OgrSrs cs;
    ASSERT_TRUE(cs.set_from_user_input(c.from));
    OgrLonLat t;
    ASSERT_TRUE(t.open(cs));
    double p[6] = {c.x, c.y, 123.25, c.x, c.y, -7};
    ASSERT_TRUE(t.apply(p, 2));
    EXPECT_NEAR(p[0], c.lon, c.tolerance);
    EXPECT_NEAR(p[1], c.lat, c.tolerance);
    EXPECT_EQ(p[2], 123.25);  // z untouched
    EXPECT_NEAR(p[3], c.lon, c.tolerance);
    EXPECT_EQ(p[5], -7);
  }
  OgrLonLat unknown;
  EXPECT_FALSE(unknown.open(OgrSrs()));
}

TEST(OgrLonLat, NearTransformIsWithinItsBoundOfTheExactOne) {
  // Walks of 25 m steps (contour vertices) that wind over some km, where
  // the transformation is smooth and where it is not (the pole, the
  // antimeridian, a point that is not a number): every point is compared.
  struct Case {
    const char* from;
    double x, y, step;  // start and step, in the system's units
  } cases[] = {
      {"EPSG:32610", 400000, 5400000, 25},   // UTM 10N
      {"EPSG:32631", 1900000, 3000000, 25},  // far outside its zone
      {"EPSG:3857", 1000000, 5000000, 25},   // Web Mercator
      {"EPSG:2227", 6000000, 2100000, 82},   // US feet (Lambert conformal)
      {"EPSG:3413", 1500, -900, 25},         // polar stereographic around the pole
      {"EPSG:4269", 179.99, 50.0, 0.00035},  // NAD83 lon/lat over the antimeridian
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    OgrSrs cs;
    ASSERT_TRUE(cs.set_from_user_input(c.from));
    OgrLonLat t;
    ASSERT_TRUE(t.open(cs));
    EXPECT_EQ(t.near_bound(), OgrLonLat::kNearBound);
    constexpr int kPoints = 20000;
    std::vector<std::array<double, 3>> exact(kPoints), near;
    double x = c.x, y = c.y, heading = 0;
    uint32_t random = 12345;
    for (int i = 0; i < kPoints; ++i) {
      random = random * 1664525u + 1013904223u;
      heading += (static_cast<double>(random >> 8) / (1 << 24) - 0.5) * 0.6;
      x += c.step * std::cos(heading);
      y += c.step * std::sin(heading);
      exact[i] = {x, y, static_cast<double>(i)};
    }
    exact[777][0] = std::nan("");
    near = exact;
    const bool exact_ok = t.apply(exact[0].data(), kPoints);
    EXPECT_EQ(t.apply_near(near[0].data(), kPoints), exact_ok);
    for (int i = 0; i < kPoints; ++i) {
      if (i == 777) {
        EXPECT_EQ(std::isnan(near[i][0]), std::isnan(exact[i][0]));
        continue;
      }
      for (int k = 0; k < 2; ++k)
        ASSERT_NEAR(near[i][k], exact[i][k], OgrLonLat::kNearBound) << "point " << i;
      ASSERT_EQ(near[i][2], i);
    }
  }
  {
    // Points 5 km apart: a cell for nearly every point does not pay, and
    // past the first cells every point is transformed exactly.
    OgrSrs cs;
    ASSERT_TRUE(cs.set_from_user_input("EPSG:32610"));
    OgrLonLat t;
    ASSERT_TRUE(t.open(cs));
    for (int round = 0; round < 40; ++round) {
      double exact[100][3], near[100][3];
      for (int i = 0; i < 100; ++i) {
        exact[i][0] = 300000 + 5000.0 * i;
        exact[i][1] = 5000000 + 5000.0 * round;
        exact[i][2] = 0;
      }
      std::copy(&exact[0][0], &exact[0][0] + 300, &near[0][0]);
      ASSERT_TRUE(t.apply(&exact[0][0], 100));
      ASSERT_TRUE(t.apply_near(&near[0][0], 100));
      for (int i = 0; i < 100; ++i)
        for (int k = 0; k < 3; ++k) {
          ASSERT_NEAR(near[i][k], exact[i][k], OgrLonLat::kNearBound);
          if (round >= 10) {
            ASSERT_EQ(near[i][k], exact[i][k]) << "round " << round;
          }
        }
    }
  }
  // Another target than WGS 84: always exact.
  OgrSrs utm, web;
  ASSERT_TRUE(utm.set_from_user_input("EPSG:32610"));
  ASSERT_TRUE(web.set_from_user_input("EPSG:3857"));
  OgrLonLat other;
  ASSERT_TRUE(other.open(utm, web));
  EXPECT_EQ(other.near_bound(), 0);
}

TEST(OgrGeodesic, MatchesGeographicLib) {
  // Reference distances from PROJ's geod (GeographicLib's algorithms):
  //   geod -I -f "%.6f" +units=m +ellps=WGS84 (input lat lon lat lon)
  struct Case {
    double lat0, lon0, lat1, lon1, metres;
  } cases[] = {
      {40.6397, -73.7789, 51.4775, -0.4614, 5554345.802},  // JFK - LHR
      {40.64, -73.78, 1.36, 103.99, 15347512.941},         // JFK - SIN
      {0, 0, 0.5, 179.5, 19936288.579},                    // near antipodal
  };
  OgrGeodesic g;
  for (const Case& c : cases)
    EXPECT_NEAR(g.segment(c.lon0, c.lat0, c.lon1, c.lat1), c.metres, 1e-3);
  // geod -I -f "%.6f" +units=m +ellps=intl <<< "45 10 46 11"
  OgrSrs hayford;
  ASSERT_TRUE(hayford.set_from_user_input("+proj=longlat +ellps=intl +no_defs"));
  ASSERT_TRUE(g.set_from(hayford));
  EXPECT_NEAR(g.segment(10, 45, 11, 46), 135874.143, 1e-3);
  // Sums per segment: there and back again.
  const double path[] = {10, 45, 0, 11, 46, 0, 10, 45, 0};
  EXPECT_NEAR(g.polyline(path, 3), 2 * 135874.143, 2e-3);
  EXPECT_EQ(g.polyline(path, 1), 0);
}

}  // namespace
