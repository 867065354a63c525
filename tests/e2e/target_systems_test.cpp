// End-to-end: what the outputs' coordinate systems hold, through the built
// dorvex and read back with GDAL's own clients: data that are not
// longitude/latitude under a geographic system, appending in another
// system, and -t_srs.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/pg_server.h"
#include "tests/test_util.h"

namespace {

const bool kGdalChildren = skip_leak_check_in_children();

std::string utm_shp() { return data_path("topobathy/topobathy_contours.shp"); }

// A copy of the UTM sample in `dir` whose .prj says WGS 84 lon/lat.
std::string utm_with_geographic_prj(const TempDir& dir) {
  for (const char* ext : {".shp", ".shx", ".dbf"})
    write_file(dir.path(std::string("mislabelled") + ext),
               read_file(data_path(std::string("topobathy/topobathy_contours") + ext)));
  write_file(dir.path("mislabelled.prj"),
             "GEOGCS[\"GCS_WGS_1984\",DATUM[\"D_WGS_1984\",SPHEROID[\"WGS_1984\",6378137.0,"
             "298.257223563]],PRIMEM[\"Greenwich\",0.0],UNIT[\"Degree\",0.0174532925199433]]");
  return dir.path("mislabelled.shp");
}

struct LonLatCase {
  const char* name;
  bool mislabelled_prj;  // the input: the UTM sample with a lon/lat .prj; else `tqa`
  std::string tqa;       // on standard input
  std::vector<std::string> options;
  int status;
  const char* message;  // "" : the run completes
};

void PrintTo(const LonLatCase& c, std::ostream* os) { *os << c.name; }

class LonLatChecked : public ::testing::TestWithParam<LonLatCase> {};

// Lengths of NaN never reach the summary: the run stops at the first
// point that is no longitude/latitude and names -s_srs.
TEST_P(LonLatChecked, StopsAtThePointThatIsNot) {
  const LonLatCase& c = GetParam();
  TempDir dir;
  std::vector<std::string> args;
  if (c.mislabelled_prj)
    args = {"-i", utm_with_geographic_prj(dir)};
  else if (c.tqa.empty())
    args = {"-i", utm_shp()};
  else
    args = {"-itqa"};
  args.insert(args.end(), {"-o", dir.path("out.shp")});
  args.insert(args.end(), c.options.begin(), c.options.end());
  const RunResult r = run_dorvex(args, c.tqa);
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_EQ(r.err.find("nan"), std::string::npos) << r.err;
  EXPECT_EQ(r.summary.find("nan"), std::string::npos) << r.summary;
  if (*c.message) {
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.summary, "");
    EXPECT_FALSE(file_exists(dir.path("out.shp")));
  } else {
    EXPECT_NE(r.summary.find("kept 1 of 1 polylines"), std::string::npos) << r.summary;
  }
}

const LonLatCase kLonLatCases[] = {
    {"utm under s_srs 4326",
     false,
     "",
     {"-s_srs", "EPSG:4326"},
     1,
     "ERROR: point (288326.728974996, 5542424.25445894) is not longitude/latitude, which "
     "-s_srs 'EPSG:4326' says the input is (give the input's own system with -s_srs)\n"},
    {"utm under s_srs 4326 quiet with seg",
     false,
     "",
     {"-s_srs", "EPSG:4326", "-q", "-seg", "3"},
     1,
     "ERROR: point (288326.728974996, 5542424.25445894) is not longitude/latitude"},
    {"utm under its own lonlat prj",
     true,
     "",
     {"-len", "10"},
     2,
     "ERROR: point (288326.728974996, 5542424.25445894) is not longitude/latitude, which "
     "the input's coordinate system says it is (give the right one with -s_srs)\n"},
    {"latitude beyond the pole",
     false,
     "v 10 95 0\nv 11 45 0\nl 1 2\n",
     {"-s_srs", "EPSG:4326"},
     1,
     "ERROR: point (10, 95) is not longitude/latitude"},
    {"longitudes from 0 to 360",
     false,
     "v 350 45 0\nv 351 45 0\nl 1 2\n",
     {"-s_srs", "EPSG:4326"},
     0,
     ""},
    {"longitudes west",
     false,
     "v -179 -89 0\nv -170 -89 0\nl 1 2\n",
     {"-s_srs", "EPSG:4326"},
     0,
     ""},
};

INSTANTIATE_TEST_SUITE_P(TargetSystems, LonLatChecked, ::testing::ValuesIn(kLonLatCases),
                         PrintedName());

}  // namespace
