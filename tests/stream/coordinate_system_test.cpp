/*
 * Checks how a coordinate system is classified as known, geographic or WGS 84 lon/lat, and which
 * .prj text it gives back, for each way of making one: from .prj text, from user input and from a
 * GDAL object. Text from a .prj file must come back unchanged and be classified without loading
 * GDAL, whereas user input is resolved through it. Copies and moves must keep the answers.
 */
#include "stream/coordinate_system.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "formats/gdal_backend.h"

namespace {

const char kUtm16[] =
    "PROJCS[\"WGS_1984_UTM_Zone_16N\",GEOGCS[\"GCS_WGS_1984\",DATUM[\"D_WGS_1984\","
    "SPHEROID[\"WGS_1984\",6378137.0,298.257223563]],PRIMEM[\"Greenwich\",0.0],"
    "UNIT[\"Degree\",0.0174532925199433]],PROJECTION[\"Transverse_Mercator\"],"
    "PARAMETER[\"False_Easting\",500000.0],PARAMETER[\"False_Northing\",0.0],"
    "PARAMETER[\"Central_Meridian\",-87.0],PARAMETER[\"Scale_Factor\",0.9996],"
    "PARAMETER[\"Latitude_Of_Origin\",0.0],UNIT[\"Meter\",1.0]]";
const char kWgs84[] =
    "GEOGCS[\"GCS_WGS_1984\",DATUM[\"D_WGS_1984\",SPHEROID[\"WGS_1984\",6378137.0,"
    "298.257223563]],PRIMEM[\"Greenwich\",0.0],UNIT[\"Degree\",0.0174532925199433]]";
// Has the same semi-major axis, meridian and unit as kWgs84 but another datum and a slightly
// different flattening, so it must count as geographic and still not as WGS 84.
const char kNad83[] =
    "GEOGCS[\"GCS_North_American_1983\",DATUM[\"D_North_American_1983\","
    "SPHEROID[\"GRS_1980\",6378137.0,298.257222101]],PRIMEM[\"Greenwich\",0.0],"
    "UNIT[\"Degree\",0.0174532925199433]]";

struct PrjCase {
  const char* name;
  std::string text;
  bool known, geographic, wgs84_lonlat;
};

void PrintTo(const PrjCase& c, std::ostream* os) { *os << c.name; }

class PrjText : public ::testing::TestWithParam<PrjCase> {};

TEST_P(PrjText, IsClassifiedAndKeptByteForByte) {
  const PrjCase& c = GetParam();
  const CoordinateSystem cs = CoordinateSystem::from_prj_text(c.text);
  EXPECT_EQ(cs.known(), c.known);
  EXPECT_EQ(cs.is_geographic(), c.geographic);
  EXPECT_EQ(cs.is_wgs84_lonlat(), c.wgs84_lonlat);
  // A known text keeps even its byte order mark and line end, while a blank one such as " \n" is
  // unknown and yields an empty string.
  EXPECT_EQ(cs.prj_text(), c.known ? c.text : "");
  // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): the copy is what is tested
  const CoordinateSystem copy = cs;  // a copy says the same
  EXPECT_EQ(copy.prj_text(), cs.prj_text());
  EXPECT_EQ(copy.is_geographic(), c.geographic);
}

// The lambda turns each case's name into the test's suffix, so names must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    CoordinateSystem, PrjText,
    ::testing::Values(PrjCase{"utm16", kUtm16, true, false, false},
                      PrjCase{"wgs84", kWgs84, true, true, true},
                      PrjCase{"nad83", kNad83, true, true, false},
                      // A byte order mark and a line end, as some writers leave them.
                      PrjCase{"wgs84_bom_crlf", std::string("\xEF\xBB\xBF  ") + kWgs84 + "\r\n",
                              true, true, true},
                      // WKT2 keywords; an unreadable text keeps its keyword's verdict.
                      PrjCase{"wkt2_geographic_cut", "GEOGCRS[\"x\"", true, true, false},
                      PrjCase{"wkt2_projected", "PROJCRS[\"x\"]", true, false, false},
                      // Geocentric: neither keyword, GDAL decides.
                      PrjCase{"geocentric",
                              "GEOCCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\",6378137,"
                              "298.257223563]],PRIMEM[\"Greenwich\",0],UNIT[\"metre\",1]]",
                              true, false, false},
                      PrjCase{"empty", "", false, false, false},
                      PrjCase{"blank", " \n", false, false, false}),
    [](const ::testing::TestParamInfo<PrjCase>& i) { return std::string(i.param.name); });

TEST(CoordinateSystem, UserInputResolvesThroughGdal) {
  // The longlat entry names an ellipsoid but no WGS 84 datum, so it is geographic without being
  // WGS 84. The last entry shows that full WKT is accepted as user input too.
  struct {
    const char* text;
    bool geographic, wgs84_lonlat;
    const char* prj_start;
  } cases[] = {{"EPSG:4326", true, true, "GEOGCS["},
               {"EPSG:32616", false, false, "PROJCS[\"WGS_1984_UTM_Zone_16N\""},
               {"+proj=longlat +ellps=GRS80 +no_defs", true, false, "GEOGCS["},
               {kUtm16, false, false, "PROJCS["}};
  for (const auto& c : cases) {
    const auto cs = CoordinateSystem::from_user_input(c.text);
    // Stops the test here on failure, because the result is dereferenced below.
    ASSERT_TRUE(cs) << c.text;
    EXPECT_TRUE(cs->known());
    EXPECT_EQ(cs->is_geographic(), c.geographic) << c.text;
    EXPECT_EQ(cs->is_wgs84_lonlat(), c.wgs84_lonlat) << c.text;
    // rfind with position 0 can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(cs->prj_text().rfind(c.prj_start, 0), 0u) << cs->prj_text();
    ASSERT_NE(cs->srs(), nullptr);
  }
  // A code that doesn't exist and plain words both give an empty result instead of an unknown
  // system.
  EXPECT_FALSE(CoordinateSystem::from_user_input("EPSG:999999"));
  EXPECT_FALSE(CoordinateSystem::from_user_input("not a system"));
}

TEST(CoordinateSystem, FromSrsAndUnknown) {
  const CoordinateSystem none = CoordinateSystem::from_srs(nullptr);
  EXPECT_FALSE(none.known());
  EXPECT_EQ(none.srs(), nullptr);
  EXPECT_EQ(none.prj_text(), "");
  CoordinateSystem utm =
      CoordinateSystem::from_srs(gdal::backend().srs_from_user_input("EPSG:32616"));
  ASSERT_TRUE(utm.known());
  EXPECT_FALSE(utm.is_geographic());
  // From here on only the moved-to object is used.
  CoordinateSystem moved = std::move(utm);
  EXPECT_NE(moved.srs(), nullptr);
  CoordinateSystem assigned;
  assigned = moved;
  EXPECT_NE(assigned.srs(), moved.srs());  // a copy of its own
  EXPECT_EQ(assigned.prj_text(), moved.prj_text());
}

// Classifying a .prj text must not load GDAL: checked in a fresh process,
// as other tests here load it.
TEST(CoordinateSystemDeathTest, PrjTextAloneNeverLoadsGdal) {
  // This style runs the test program anew for the child. A plain fork would inherit a GDAL that an
  // earlier test had loaded, and the check would fail for the wrong reason.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit code 0 needs both the right classification and GDAL still not loaded; either one going
  // wrong gives 1.
  EXPECT_EXIT(
      {
        const CoordinateSystem utm = CoordinateSystem::from_prj_text(kUtm16);
        const CoordinateSystem geo = CoordinateSystem::from_prj_text(kWgs84);
        const bool ok = utm.known() && !utm.is_geographic() && geo.is_geographic() &&
                        !utm.is_wgs84_lonlat() && utm.prj_text() == kUtm16;
        std::exit(ok && !gdal::backend_loaded() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
