// End-to-end: what the outputs' coordinate systems hold, through the built
// dorvex and read back with GDAL's own clients: data that are not
// longitude/latitude under a geographic system, appending in another
// system, and -t_srs.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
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

std::string python_with_gdal() {
  for (const char* py : {"/usr/bin/python3", "python3"})
    if (run_shell(std::string(py) + " -c 'from osgeo import ogr'").status == 0) return py;
  return "";
}

// Reads two outputs feature by feature, point by point; argv: ours, the
// reference, the tolerance. Prints our layer's system (authority:code),
// the feature count and the points farther apart than the tolerance.
const char kCompareScript[] = R"PY(
import sys
from osgeo import ogr
ours = ogr.Open(sys.argv[1]); ref = ogr.Open(sys.argv[2]); tol = float(sys.argv[3])
a = ours.GetLayer(0); b = ref.GetLayer(0)
srs = a.GetSpatialRef()
code = '%s:%s' % (srs.GetAuthorityName(None), srs.GetAuthorityCode(None)) if srs else 'none'
n = far = 0
for fa, fb in zip(a, b):
    n += 1
    ga = fa.GetGeometryRef(); gb = fb.GetGeometryRef()
    if ga.GetPointCount() != gb.GetPointCount(): far += 1; continue
    for i in range(ga.GetPointCount()):
        pa = ga.GetPoint(i); pb = gb.GetPoint(i)
        if abs(pa[0] - pb[0]) > tol or abs(pa[1] - pb[1]) > tol or pa[2] != pb[2]: far += 1
print('srs=%s n=%d far=%d' % (code, n, far))
)PY";

struct TargetCase {
  const char* name;
  const char* output;  // a file name in the scratch folder
  const char* t_srs;
  const char* code;       // what the output's layer says its system is
  double tolerance;       // against ogr2ogr -t_srs of the plain output
  const char* back_with;  // read back through dorvex with this -s_srs (no system kept)
};

void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }

class TargetSystem : public ::testing::TestWithParam<TargetCase> {};

// -t_srs writes every output in the system it names, as ogr2ogr -t_srs
// would have made it of the output without it; lengths are still measured
// in the input's system, so the same polylines are kept.
TEST_P(TargetSystem, LiesWhereOgr2ogrPutsIt) {
  const TargetCase& c = GetParam();
  const std::string py = python_with_gdal();
  if (py.empty() || !have_tool("ogr2ogr")) GTEST_SKIP() << "ogr2ogr or python3-gdal not installed";
  TempDir dir;
  const RunResult plain =
      run_dorvex({"-i", utm_shp(), "-o", dir.path("plain.gpkg"), "-len", "10000"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  const ShellResult ref =
      run_shell("ogr2ogr -t_srs " + std::string(c.t_srs) + " " +
                shell_quoted(dir.path("ref.gpkg")) + " " + shell_quoted(dir.path("plain.gpkg")));
  ASSERT_EQ(ref.status, 0) << ref.out;
  const std::string out = dir.path(c.output);
  const RunResult r = run_dorvex({"-i", utm_shp(), "-o", out, "-len", "10000", "-t_srs", c.t_srs,
                                  "-removed", dir.path("removed.gpkg")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, plain.err);
  EXPECT_EQ(r.summary, plain.summary);
  std::string read = out;
  if (*c.back_with) {
    read = dir.path("back.gpkg");
    const RunResult back =
        run_dorvex({"-i", out, "-s_srs", c.back_with, "-o", read, "-seg", "1", "-q"});
    ASSERT_EQ(back.status, 0) << back.err;
  }
  write_file(dir.path("compare.py"), kCompareScript);
  const ShellResult cmp = run_shell_stdout(
      py + " " + shell_quoted(dir.path("compare.py")) + " " + shell_quoted(read) + " " +
      shell_quoted(dir.path("ref.gpkg")) + " " + std::to_string(c.tolerance));
  EXPECT_EQ(cmp.out, std::string("srs=") + c.code + " n=405 far=0\n");
  // The removed lines are written in the same system.
  const std::string removed = shell_quoted(dir.path("removed.gpkg"));
  const ShellResult gone = run_shell_stdout(py + " " + shell_quoted(dir.path("compare.py")) + " " +
                                            removed + " " + removed + " 0");
  EXPECT_EQ(gone.out, std::string("srs=") + c.code + " n=161 far=0\n");
}

const TargetCase kTargetCases[] = {
    {"shapefile in lon lat", "t.shp", "EPSG:4326", "EPSG:4326", 1e-9, ""},
    {"geopackage in web mercator", "t.gpkg", "EPSG:3857", "EPSG:3857", 1e-6, ""},
    {"flatgeobuf in utm 11", "t.fgb", "EPSG:32611", "EPSG:32611", 1e-6, ""},
    {"tqa in lon lat as floats", "t.tqa", "EPSG:4326", "EPSG:4326", 1e-6, "EPSG:4326"},
    {"tqb in utm 11 as floats", "t.tqb", "EPSG:32611", "EPSG:32611", 0.1, "EPSG:32611"},
};

INSTANTIATE_TEST_SUITE_P(TargetSystems, TargetSystem, ::testing::ValuesIn(kTargetCases),
                         PrintedName());

// KML and GeoJSON are always WGS 84 lon/lat and transform from the input's
// system themselves; -t_srs needs a system to transform from.
TEST(TargetSystems, WhatTheyCannotDoIsSaid) {
  TempDir dir;
  RunResult r = run_dorvex(
      {"-i", utm_shp(), "-o", dir.path("a.kml"), "-len", "10000", "-t_srs", "EPSG:32611"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("WARNING: KML output is always WGS 84 longitude/latitude: -t_srs is not "
                       "applied to it\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(read_file(dir.path("a.kml")),
            (run_dorvex({"-i", utm_shp(), "-o", dir.path("b.kml"), "-len", "10000"}),
             read_file(dir.path("b.kml"))));
  r = run_dorvex(
      {"-i", utm_shp(), "-o", dir.path("a.geojson"), "-len", "10000", "-t_srs", "EPSG:4326"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("WARNING"), std::string::npos) << r.err;
  r = run_dorvex({"-itqa", "-o", dir.path("a.shp"), "-t_srs", "EPSG:4326"},
                 "v 0 0 0\nv 1 0 0\nl 1 2\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "ERROR: -t_srs needs the input's coordinate system, which is not known (give it with "
            "-s_srs)\n");
  EXPECT_FALSE(file_exists(dir.path("a.shp")));
  r = run_dorvex({"-i", utm_shp(), "-o", dir.path("a.shp"), "-t_srs", "EPSG:nonsense"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ERROR: cannot read the coordinate system 'EPSG:nonsense'\n");
}

struct AppendCase {
  const char* name;
  bool postgis;  // else a GeoPackage
};

void PrintTo(const AppendCase& c, std::ostream* os) { *os << c.name; }

class AppendInAnotherSystem : public ::testing::TestWithParam<AppendCase> {};

// Lon/lat features appended to a UTM layer would make one layer of two
// systems, an extent from (-126, 48) to (574351, 5542424): refused with
// nothing written, unless -t_srs puts them in the layer's system.
TEST_P(AppendInAnotherSystem, IsRefusedUnlessReprojected) {
  const AppendCase& c = GetParam();
  TempDir dir;
  std::unique_ptr<PgServer> pg;  // started for PostGIS only
  std::string out = dir.path("layers.gpkg");
  // Feature count and the largest x of the layer "contours", as its own
  // clients read them.
  auto state = [&]() -> std::string {
    if (c.postgis)
      return pg
          ->psql("SELECT count(*) || ' ' || round(ST_XMax(ST_Extent(wkb_geometry))) FROM contours")
          .out;
    const ShellResult info = run_shell_stdout("ogrinfo -so " + shell_quoted(out) + " contours");
    const std::size_t n = info.out.find("Feature Count: "), e = info.out.find(") - (");
    if (n == std::string::npos || e == std::string::npos) return info.out;
    const std::size_t x = e + 5;
    const std::string count = info.out.substr(n + 15, info.out.find('\n', n) - n - 15);
    return count + " " + std::to_string(std::lround(std::stod(info.out.substr(x)))) + "\n";
  };
  if (c.postgis) {
    pg = std::make_unique<PgServer>();
    if (!pg->available()) GTEST_SKIP() << pg->why();
    ASSERT_TRUE(pg->running());
    out = pg->connection();
  } else if (!have_tool("ogrinfo")) {
    GTEST_SKIP() << "ogrinfo not installed";
  }
  const std::vector<std::string> into =
      c.postgis ? std::vector<std::string>{"-oogr:PostgreSQL", "-o", out}
                : std::vector<std::string>{"-o", out};
  auto run = [&](const std::string& in, std::vector<std::string> extra) {
    std::vector<std::string> a = {"-i", in, "-nln", "contours", "-len", "10000", "-q"};
    a.insert(a.end(), into.begin(), into.end());
    a.insert(a.end(), extra.begin(), extra.end());
    return run_dorvex(a);
  };
  const std::string lonlat = dir.path("lonlat.gpkg");
  ASSERT_EQ(
      run_dorvex({"-i", utm_shp(), "-o", lonlat, "-t_srs", "EPSG:4326", "-seg", "1", "-q"}).status,
      0);
  RunResult r = run(utm_shp(), {});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(state(), "405 574352\n");
  r = run(lonlat, {"-append"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("ERROR: layer 'contours' in '"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("' is in EPSG:32610, the features in EPSG:4326: nothing appended "
                       "(reproject them with -t_srs EPSG:32610)\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(state(), "405 574352\n");
  r = run(lonlat, {"-append", "-t_srs", "EPSG:32610"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(state(), "810 574352\n");
  r = run(utm_shp(), {"-append"});  // the same system: no -t_srs needed
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(state(), "1215 574352\n");
}

INSTANTIATE_TEST_SUITE_P(TargetSystems, AppendInAnotherSystem,
                         ::testing::Values(AppendCase{"geopackage", false},
                                           AppendCase{"postgis", true}),
                         PrintedName());

}  // namespace
