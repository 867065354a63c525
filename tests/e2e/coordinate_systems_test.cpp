// End-to-end: the input's coordinate system through the built dorvex: .prj
// outputs, KML on the globe (checked against ogr2ogr's own KML), geodesic
// lengths of lon/lat data (checked against PROJ's geod, GeographicLib's
// algorithm).
#include <gdal.h>
#include <gtest/gtest.h>
#include <ogr_api.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "gdal/srs.h"
#include "tests/test_util.h"

namespace {

const bool kGdalChildren = skip_leak_check_in_children();

std::string utm_shp() { return data_path("topobathy/topobathy_contours.shp"); }

using Polyline = std::vector<std::array<double, 3>>;

// Every <coordinates> element of a KML text, points split on blanks.
std::vector<Polyline> kml_lines(const std::string& kml) {
  std::vector<Polyline> lines;
  for (std::size_t at = 0; (at = kml.find("<coordinates>", at)) != std::string::npos;) {
    at += 13;
    const std::size_t end = kml.find("</coordinates>", at);
    std::istringstream in(kml.substr(at, end - at));
    Polyline line;
    std::string point;
    while (in >> point) {
      std::array<double, 3> p{0, 0, 0};
      std::sscanf(point.c_str(), "%lf,%lf,%lf", &p[0], &p[1], &p[2]);
      line.push_back(p);
    }
    lines.push_back(line);
    at = end;
  }
  return lines;
}

// Distance in metres between two nearby lon/lat points, from the local
// lengths of a degree on the WGS 84 ellipsoid (good to far below 1 mm here).
double local_metres(const std::array<double, 3>& a, const std::array<double, 3>& b) {
  const double phi = (a[1] + b[1]) * 0.5 * M_PI / 180;
  const double per_lat = 111132.954 - 559.822 * std::cos(2 * phi) + 1.175 * std::cos(4 * phi);
  const double per_lon = 111412.84 * std::cos(phi) - 93.5 * std::cos(3 * phi);
  return std::hypot((a[0] - b[0]) * per_lon, (a[1] - b[1]) * per_lat);
}

TEST(CoordinateSystems, KmlCoordinatesAreTheExactTransformsText) {
  // KML interpolates the transform where that prints the same text: every
  // vertex's text is that of the exact transform of the shapefile's own
  // doubles (the same polylines, in the same order). The sample's vertices
  // lie some 500 m apart; a window of it with a vertex every 20 m is
  // interpolated.
  if (!have_tool("ogr2ogr")) GTEST_SKIP() << "ogr2ogr not installed";
  TempDir dir;
  const std::string dense = dir.path("dense.shp");
  ASSERT_EQ(run_shell_stdout("ogr2ogr -f 'ESRI Shapefile' '" + dense + "' '" + utm_shp() +
                             "' -spat 400000 5400000 440000 5440000 -clipsrc spat_extent"
                             " -segmentize 20")
                .status,
            0);
  struct Case {
    std::string input;
    const char* cut;
    std::size_t vertices;  // at least
  } cases[] = {{utm_shp(), "1", 90000}, {utm_shp(), "10000", 80000}, {dense, "1", 45000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input + " -len " + c.cut);
    const std::string kml = dir.path("c.kml"), shp = dir.path("c.shp");
    ASSERT_EQ(run_dorvex({"-i", c.input, "-o", kml, "-len", c.cut}).status, 0);
    ASSERT_EQ(run_dorvex({"-i", c.input, "-o", shp, "-len", c.cut}).status, 0);
    const std::string text = read_file(kml);
    OgrSrs utm;
    ASSERT_TRUE(utm.set_from_wkt(read_file(data_path("topobathy/topobathy_contours.prj")).c_str()));
    OgrLonLat exact;
    ASSERT_TRUE(exact.open(utm));
    GDALDatasetH ds = GDALOpenEx(shp.c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr);
    ASSERT_NE(ds, nullptr);
    OGRLayerH layer = GDALDatasetGetLayer(ds, 0);
    std::size_t at = 0, vertices = 0;
    for (OGRFeatureH f; (f = OGR_L_GetNextFeature(layer)) != nullptr; OGR_F_Destroy(f)) {
      at = text.find("<coordinates>", at);
      ASSERT_NE(at, std::string::npos);
      std::istringstream in(text.substr(at + 13, text.find("</coordinates>", at) - at - 13));
      ++at;
      OGRGeometryH g = OGR_F_GetGeometryRef(f);
      for (int i = 0; i < OGR_G_GetPointCount(g); ++i, ++vertices) {
        double p[3] = {OGR_G_GetX(g, i), OGR_G_GetY(g, i), 0};
        ASSERT_TRUE(exact.apply(p, 1));
        char want[64];
        std::snprintf(want, sizeof want, "%.10f,%.10f,", p[0], p[1]);
        std::string got;
        in >> got;
        ASSERT_EQ(got.substr(0, std::strlen(want)), want) << "vertex " << i;
      }
    }
    GDALClose(ds);
    EXPECT_GT(vertices, c.vertices);
  }
}

TEST(CoordinateSystems, KmlOfUtmDataLiesOnOgr2ogrsKml) {
  if (!have_tool("ogr2ogr")) GTEST_SKIP() << "ogr2ogr not installed";
  TempDir dir;
  for (const char* cut : {"-seg 1", "-len 10000"}) {
    SCOPED_TRACE(cut);
    const std::string ours = dir.path("ours.kml");
    const std::string theirs = dir.path("theirs.kml");
    std::vector<std::string> args = {"-i", utm_shp(), "-o", ours};
    std::istringstream words(cut);
    for (std::string w; words >> w;) args.push_back(w);
    RunResult r = run_dorvex(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("WARNING"), std::string::npos) << r.err;
    // The same lines, as they leave dorvex, put through ogr2ogr.
    const std::string kept = dir.path("kept.shp");
    args[3] = kept;
    ASSERT_EQ(run_dorvex(args).status, 0);
    std::remove(theirs.c_str());
    ASSERT_EQ(run_shell_stdout("ogr2ogr -f KML '" + theirs + "' '" + kept + "'").status, 0);
    const std::vector<Polyline> a = kml_lines(read_file(ours));
    const std::vector<Polyline> b = kml_lines(read_file(theirs));
    ASSERT_EQ(a.size(), b.size());
    ASSERT_GT(a.size(), 10u);
    double worst = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
      ASSERT_EQ(a[i].size(), b[i].size()) << "polyline " << i;
      for (std::size_t k = 0; k < a[i].size(); ++k) {
        worst = std::max(worst, local_metres(a[i][k], b[i][k]));
        ASSERT_EQ(a[i][k][2], b[i][k][2]) << "polyline " << i << " point " << k;
      }
    }
    EXPECT_LT(worst, 1e-4) << "metres";
    // Longitude first: the sample lies within 122 to 126 W, 47 to 51 N.
    EXPECT_NEAR(a[0][0][0], -124, 2.0);
    EXPECT_NEAR(a[0][0][1], 49, 2.0);
  }
}

TEST(CoordinateSystems, KmlWarnsOnlyWhenItCannotKnowTheCoordinates) {
  TempDir dir;
  const std::string metres = dir.path("metres.tqa");
  write_file(metres, "v 500000 4000000 10\nv 500010 4000000 10\nl -2 -1\n");
  const std::string degrees = dir.path("degrees.tqa");
  write_file(degrees, "v -87.5 36.25 10\nv -87.25 36.25 10\nl -2 -1\n");
  const std::string kWarning =
      "WARNING: KML needs longitude/latitude: coordinates written as they are (give -s_srs)\n";
  struct {
    std::string input;
    std::vector<std::string> more;
    bool warned;
    const char* first;  // the first coordinate written
  } cases[] = {
      {metres, {}, true, "500000.0000000000,4000000.0000000000,10"},
      {degrees, {}, false, "-87.5000000000,36.2500000000,10"},
      {degrees, {"-s_srs", "EPSG:4326"}, false, "-87.5000000000,36.2500000000,10"},
      // UTM 16N: (500000, 4000000) is on its central meridian, 87 W.
      {metres, {"-s_srs", "EPSG:32616"}, false, "-87.0000000000,36.1"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-i", c.input, "-okml", "-seg", "1"};
    args.insert(args.end(), c.more.begin(), c.more.end());
    RunResult r = run_dorvex(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find(kWarning) != std::string::npos, c.warned) << r.err;
    EXPECT_NE(r.out.find(std::string("<coordinates>\n") + c.first), std::string::npos) << r.out;
  }
}

TEST(CoordinateSystems, PrjOutputFollowsTheInputOrSsrs) {
  TempDir dir;
  const std::string utm10 = read_file(data_path("topobathy/topobathy_contours.prj"));
  const std::string tqa = dir.path("a.tqa");
  write_file(tqa, "v 500000 4000000 10\nv 500010 4000000 10\nl -2 -1\n");
  const std::string lonlat = dir.path("lonlat.tqa");
  write_file(lonlat, "v -123 45 10\nv -123.001 45 10\nl -2 -1\n");
  struct {
    std::vector<std::string> args;
    const char* prj_start;  // null: no .prj; "": the input's .prj, byte for byte
  } cases[] = {
      {{"-i", utm_shp()}, ""},
      {{"-i", utm_shp(), "-s_srs", "EPSG:32616"}, "PROJCS[\"WGS_1984_UTM_Zone_16N\""},
      {{"-i", lonlat, "-s_srs", "EPSG:4326"}, "GEOGCS[\"GCS_WGS_1984\""},
      // A .prj file and a PROJ string do as well.
      {{"-i", tqa, "-s_srs", data_path("topobathy/topobathy_contours.prj")},
       "PROJCS[\"WGS_1984_UTM_Zone_10N\""},
      {{"-i", tqa, "-s_srs", "+proj=utm +zone=16 +datum=WGS84"}, "PROJCS["},
      {{"-i", tqa}, nullptr},
  };
  int k = 0;
  for (const auto& c : cases) {
    const std::string out = dir.path("o" + std::to_string(k) + ".shp");
    const std::string prj = dir.path("o" + std::to_string(k++) + ".prj");
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-o", out, "-seg", "1"});
    RunResult r = run_dorvex(args);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(file_exists(prj), c.prj_start != nullptr) << k;
    if (!c.prj_start) continue;
    if (!*c.prj_start)
      EXPECT_EQ(read_file(prj), utm10);
    else
      EXPECT_EQ(read_file(prj).rfind(c.prj_start, 0), 0u) << read_file(prj);
  }
}

TEST(CoordinateSystems, UnreadableSsrsIsAnError) {
  TempDir dir;
  const std::string tqa = dir.path("a.tqa");
  write_file(tqa, "v 0 0 0\nv 1 0 0\nl -2 -1\n");
  RunResult r = run_dorvex({"-i", tqa, "-o", dir.path("o.tqa"), "-s_srs", "EPSG:no-such"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ERROR: cannot read the coordinate system 'EPSG:no-such'\n");
  EXPECT_FALSE(file_exists(dir.path("o.tqa")));
}

// Geodesic distances of exactly representable points, from PROJ's geod
// (GeographicLib's algorithm) when installed, else as it printed them:
//   echo "45 7.5 45.00390625 7.5078125" | geod +ellps=WGS84 -I -F %.6f
double geod_metres(const char* ellps, double lat0, double lon0, double lat1, double lon1,
                   double recorded) {
  if (!have_tool("geod")) return recorded;
  char cmd[256];
  std::snprintf(cmd, sizeof cmd, "echo '%.17g %.17g %.17g %.17g' | geod +ellps=%s -I -F %%.6f",
                lat0, lon0, lat1, lon1, ellps);
  ShellResult s = run_shell_stdout(cmd);
  double az0, az1, d;
  if (s.status != 0 || std::sscanf(s.out.c_str(), "%lf %lf %lf", &az0, &az1, &d) != 3)
    return recorded;
  EXPECT_NEAR(d, recorded, 1e-6) << ellps;
  return d;
}

TEST(CoordinateSystems, LonLatLengthsAreGeodesicMetres) {
  TempDir dir;
  struct Case {
    const char* srs;
    const char* ellps;
    std::string tqa;  // lon lat z
    double metres;
  };
  const std::string two_segments =
      "v 7.5 45 0\nv 7.5078125 45.00390625 0\nl -2 2\nv 7.515625 45 0\nl -2 -1\n";
  const std::string long_one = "v -73.75 40.625 0\nv 104 1.375 0\nl -2 -1\n";
  const Case cases[] = {
      {"EPSG:4326", "WGS84", two_segments,
       2 * geod_metres("WGS84", 45, 7.5, 45.00390625, 7.5078125, 753.571051)},
      {"EPSG:4326", "WGS84", long_one,
       geod_metres("WGS84", 40.625, -73.75, 1.375, 104, 15347420.825618)},
      // ED50, on the International 1924 ellipsoid.
      {"EPSG:4230", "intl", long_one,
       geod_metres("intl", 40.625, -73.75, 1.375, 104, 15347986.308355)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.srs + (" " + std::to_string(c.metres)));
    const std::string in = dir.path("in.tqa");
    write_file(in, c.tqa);
    // -len is read in single precision: stay clear of its rounding.
    const double margin = std::max(0.01, c.metres * 1e-6);
    for (double len : {c.metres - margin, c.metres + margin}) {
      char value[64];
      std::snprintf(value, sizeof value, "%.3f", len);
      RunResult r = run_dorvex({"-i", in, "-otqa", "-len", value, "-s_srs", c.srs});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.err.find(" metres (geodesic) ...\n"), std::string::npos) << r.err;
      EXPECT_EQ(r.out.find("\nl ") != std::string::npos, len < c.metres) << value << "\n" << r.out;
    }
  }
}

TEST(CoordinateSystems, LengthAnnouncementFollowsTheSystem) {
  TempDir dir;
  const std::string tqa = dir.path("a.tqa");
  write_file(tqa, "v 7.5 45 0\nv 7.5078125 45.00390625 0\nl -2 -1\n");
  // A geographic .prj beside a shapefile is enough, without -s_srs.
  const std::string geo_shp = dir.path("geo.shp");
  ASSERT_EQ(run_dorvex({"-i", tqa, "-o", geo_shp, "-seg", "1", "-s_srs", "EPSG:4326"}).status, 0);
  struct {
    std::vector<std::string> args;
    const char* announcement;
  } cases[] = {
      {{"-i", tqa}, "removing lines shorter than 5 units ...\n"},
      {{"-i", tqa, "-s_srs", "EPSG:32616"}, "removing lines shorter than 5 units ...\n"},
      {{"-i", tqa, "-s_srs", "EPSG:4326"}, "removing lines shorter than 5 metres (geodesic) ...\n"},
      {{"-i", geo_shp}, "removing lines shorter than 5 metres (geodesic) ...\n"},
      {{"-i", utm_shp()}, "removing lines shorter than 5 units ...\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-o", dir.path("o.tqa")});
    RunResult r = run_dorvex(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(c.announcement), std::string::npos) << r.err;
  }
  // The 754 m segment survives the default cut of 5 metres.
  RunResult r = run_dorvex({"-i", geo_shp, "-otqa"});
  EXPECT_NE(r.out.find("\nl "), std::string::npos) << r.out;
}

}  // namespace

namespace {

// What the dynamic loader opened during a run (LD_DEBUG=files).
std::string objects_loaded(const std::vector<std::string>& args) {
  std::string command = std::string("LD_DEBUG=files '") + DORVEX_BINARY + "'";
  for (const std::string& a : args) command += " '" + a + "'";
  // Its stderr alone: the group's stdout goes nowhere.
  return run_shell("{ " + command + " 2>&1 >/dev/null; }").out;
}

TEST(CoordinateSystems, ShapefileRunsLoadGdalOnlyWhenTheSystemIsNeeded) {
  TempDir dir;
  // Projected .prj beside the input: carried to the .prj, planar lengths.
  const std::string plain = objects_loaded({"-i", utm_shp(), "-o", dir.path("o.shp")});
  if (plain.find("file=") == std::string::npos) GTEST_SKIP() << "no LD_DEBUG in this loader";
  EXPECT_EQ(plain.find("dorvex-gdal.so"), std::string::npos);
  EXPECT_TRUE(file_exists(dir.path("o.prj")));
  // KML needs the transformation.
  const std::string kml = objects_loaded({"-i", utm_shp(), "-o", dir.path("o.kml")});
  EXPECT_NE(kml.find("dorvex-gdal.so"), std::string::npos);
}

TEST(CoordinateSystems, AnOgrInputGivesItsLayersSystem) {
  TempDir dir;
  // GeoJSON is WGS 84 lon/lat: geodesic lengths, a geographic .prj.
  const std::string json = dir.path("in.geojson");
  write_file(
      json,
      "{\"type\":\"FeatureCollection\",\"features\":[{\"type\":\"Feature\",\"properties\":{},"
      "\"geometry\":{\"type\":\"LineString\",\"coordinates\":[[7.5,45,1],"
      "[7.5078125,45.00390625,1]]}}]}");
  RunResult r = run_dorvex({"-i", json, "-o", dir.path("j.shp"), "-len", "753"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("removing lines shorter than 753 metres (geodesic) ...\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(read_file(dir.path("j.prj")).rfind("GEOGCS[", 0), 0u) << read_file(dir.path("j.prj"));
  // The same lines through a GeoPackage (its layer in UTM 10N) land on the
  // same KML as straight from the shapefile.
  const std::string gpkg = dir.path("c.gpkg");
  r = run_dorvex({"-i", utm_shp(), "-o", gpkg, "-seg", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  RunResult from_gpkg = run_dorvex({"-i", gpkg, "-okml", "-seg", "1"});
  RunResult from_shp = run_dorvex({"-i", utm_shp(), "-okml", "-seg", "1"});
  ASSERT_EQ(from_gpkg.status, 0) << from_gpkg.err;
  const std::vector<Polyline> a = kml_lines(from_gpkg.out), b = kml_lines(from_shp.out);
  ASSERT_EQ(a.size(), b.size());
  ASSERT_FALSE(a.empty());
  double worst = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(a[i].size(), b[i].size());
    for (std::size_t k = 0; k < a[i].size(); ++k)
      worst = std::max(worst, local_metres(a[i][k], b[i][k]));
  }
  EXPECT_LT(worst, 0.01);
}

}  // namespace

// A .prj carries no code; outputs that store one get the EPSG code GDAL
// matches it to, as ogr2ogr writes for the same file, while a shapefile
// output keeps the .prj's own bytes.
TEST(CoordinateSystems, APrjIsIdentifiedToItsEpsgCode) {
  if (!have_tool("ogrinfo")) GTEST_SKIP() << "ogrinfo not installed";
  TempDir dir;
  const std::string gpkg = dir.path("kept.gpkg"), shp = dir.path("kept.shp");
  ASSERT_EQ(run_dorvex({"-i", utm_shp(), "-o", gpkg, "-len", "10000"}).status, 0);
  ASSERT_EQ(run_dorvex({"-i", utm_shp(), "-o", shp, "-len", "10000"}).status, 0);
  const ShellResult info = run_shell_stdout("ogrinfo -ro -so " + shell_quoted(gpkg) + " kept");
  ASSERT_EQ(info.status, 0);
  EXPECT_NE(info.out.find("ID[\"EPSG\",32610]]"), std::string::npos) << info.out;
  const std::string prj = data_path("topobathy/topobathy_contours.prj");
  EXPECT_EQ(read_file(dir.path("kept.prj")), read_file(prj));
}

// GeoJSON of projected data: the same coordinates, to the last digit, as
// GDAL's own RFC 7946 writer gives for the input's doubles.
TEST(CoordinateSystems, GeoJsonOfUtmDataIsGdalsOwn) {
  if (!have_tool("ogr2ogr")) GTEST_SKIP() << "ogr2ogr not installed";
  TempDir dir;
  const std::string ours = dir.path("ours.geojson"), theirs = dir.path("theirs.geojson");
  ASSERT_EQ(run_dorvex({"-i", utm_shp(), "-o", ours, "-seg", "1", "-q"}).status, 0);
  ASSERT_EQ(run_shell_stdout("ogr2ogr -f GeoJSON -lco RFC7946=YES " + shell_quoted(theirs) + " " +
                             shell_quoted(utm_shp()))
                .status,
            0);
  // Every coordinate text in order: [x, y, z] triples.
  auto coordinates = [](const std::string& text) {
    std::vector<std::string> found;
    for (std::size_t at = 0; (at = text.find("[ -1", at)) != std::string::npos;) {
      const std::size_t end = text.find(']', at);
      found.push_back(text.substr(at, end - at));
      at = end;
    }
    return found;
  };
  const std::vector<std::string> a = coordinates(read_file(ours)),
                                 b = coordinates(read_file(theirs));
  ASSERT_GT(a.size(), 90000u);
  EXPECT_TRUE(a == b) << a.size() << " vs " << b.size();
}

namespace {

// What a .prj names is never opened: a PROJ4 extension's grid or init
// file, a transformation's grid. strace sees every file the run touches;
// the named file is not among them, read by dorvex or through GDAL.
struct NamedFileCase {
  const char* name;
  std::string extension;  // appended inside the WKT1 root; empty: `wkt2`
  std::string wkt2;
  bool through_gdal;
  std::string warning;
};

void PrintTo(const NamedFileCase& c, std::ostream* os) { *os << c.name; }

class PrjNamedFiles : public ::testing::TestWithParam<NamedFileCase> {};

// A projection no EPSG code matches, so that the extension is what PROJ
// would go by.
const char kCustomTm[] =
    "PROJCS[\"custom\",GEOGCS[\"NAD83\",DATUM[\"North_American_Datum_1983\",SPHEROID[\"GRS "
    "1980\",6378137,298.257222101]],PRIMEM[\"Greenwich\",0],UNIT[\"degree\",0.0174532925199433]],"
    "PROJECTION[\"Transverse_Mercator\"],PARAMETER[\"latitude_of_origin\",0],PARAMETER[\"central_"
    "meridian\",-123.5],PARAMETER[\"scale_factor\",0.9996],PARAMETER[\"false_easting\",500000],"
    "PARAMETER[\"false_northing\",0],UNIT[\"metre\",1]";

TEST_P(PrjNamedFiles, AreNeverOpened) {
  if (!have_tool("strace")) GTEST_SKIP() << "strace not installed";
  const NamedFileCase& c = GetParam();
  TempDir dir;
  const std::string named = dir.path("named_file");
  write_file(named, "<x> +proj=longlat +ellps=GRS80 <>\n");
  for (const char* ext : {".shp", ".shx", ".dbf"})
    write_file(dir.path(std::string("in") + ext),
               read_file(data_path(std::string("topobathy/topobathy_contours") + ext)));
  std::string prj = c.extension.empty() ? c.wkt2 : std::string(kCustomTm) + c.extension + "]";
  for (std::size_t at; (at = prj.find("NAMED")) != std::string::npos;) prj.replace(at, 5, named);
  write_file(dir.path("in.prj"), prj);
  const std::string log = dir.path("strace.log");
  const ShellResult r = run_shell(
      "strace -f -qq -e trace=%file,%process -o " + shell_quoted(log) + " " +
      shell_quoted(DORVEX_BINARY) + (c.through_gdal ? " -iogr" : "") + " -i " +
      shell_quoted(dir.path("in.shp")) + " -o " + shell_quoted(dir.path("out.kml")) + " -q");
  EXPECT_EQ(r.status, 0) << r.out;
  std::string expected = c.warning;
  for (std::size_t at; (at = expected.find("NAMED")) != std::string::npos;)
    expected.replace(at, 5, named);
  EXPECT_NE(r.out.find(expected), std::string::npos) << r.out;
  const std::string trace = read_file(log);
  ASSERT_NE(trace.find("execve("), std::string::npos) << "strace saw nothing";
  EXPECT_EQ(trace.find(named), std::string::npos) << "the .prj's file was touched";
}

INSTANTIATE_TEST_SUITE_P(
    CoordinateSystems, PrjNamedFiles,
    ::testing::Values(
        NamedFileCase{"nadgrids",
                      ",EXTENSION[\"PROJ4\",\"+proj=tmerc +lon_0=-123.5 +k=0.9996 +x_0=500000 "
                      "+ellps=GRS80 +nadgrids=NAMED +no_defs\"]",
                      "", false,
                      "WARNING: the .prj's EXTENSION[\"PROJ4\"] is dropped: what a .prj names is "
                      "never opened\n"},
        NamedFileCase{"nadgrids_through_gdal",
                      ",EXTENSION[\"PROJ4\",\"+proj=tmerc +lon_0=-123.5 +k=0.9996 +x_0=500000 "
                      "+ellps=GRS80 +nadgrids=NAMED +no_defs\"]",
                      "", true, "names a file (+nadgrids=NAMED): read without it\n"},
        NamedFileCase{"init_file", ",EXTENSION[\"PROJ4\",\"+init=file:NAMED:x\"]", "", false,
                      "WARNING: the .prj's EXTENSION[\"PROJ4\"] is dropped"},
        NamedFileCase{"init_file_through_gdal", ",EXTENSION[\"PROJ4\",\"+init=file:NAMED:x\"]", "",
                      true, "names a file (+init=file:NAMED:x): read without it\n"},
        NamedFileCase{
            "parameter_file", "",
            "BOUNDCRS[SOURCECRS[GEOGCRS[\"NAD83\",DATUM[\"North American Datum 1983\","
            "ELLIPSOID[\"GRS 1980\",6378137,298.257222101]],CS[ellipsoidal,2],AXIS[\"lat\",north,"
            "ANGLEUNIT[\"degree\",0.0174532925199433]],AXIS[\"lon\",east,ANGLEUNIT[\"degree\","
            "0.0174532925199433]]]],TARGETCRS[GEOGCRS[\"WGS 84\",DATUM[\"World Geodetic System "
            "1984\",ELLIPSOID[\"WGS 84\",6378137,298.257223563]],CS[ellipsoidal,2],AXIS[\"lat\","
            "north,ANGLEUNIT[\"degree\",0.0174532925199433]],AXIS[\"lon\",east,ANGLEUNIT["
            "\"degree\",0.0174532925199433]]]],ABRIDGEDTRANSFORMATION[\"grid\",METHOD[\"NTv2\"],"
            "PARAMETERFILE[\"Latitude and longitude difference file\",\"NAMED\"]]]",
            false,
            "WARNING: the .prj's system names a file (PARAMETERFILE[\"Latitude and longitude "
            "difference file\",\"NAMED\"]): the system is unknown\n"}),
    [](const ::testing::TestParamInfo<NamedFileCase>& i) { return std::string(i.param.name); });

}  // namespace
