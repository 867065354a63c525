// End-to-end: what a run keeps from a format that stores doubles comes out
// bit for bit, and lengths are those GDAL measures. Inputs are made and
// outputs read with GDAL itself, never through dorvex.
#include <gdal.h>
#include <gtest/gtest.h>
#include <ogr_api.h>
#include <ogr_srs_api.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/pg_server.h"
#include "tests/test_util.h"

namespace {

const bool kGdalChildren = skip_leak_check_in_children();

struct Line {
  std::vector<double> xyz;  // x, y, z per vertex
  double elev = 0;          // the ELEV (or elev) field
};

// A national-extent set in EPSG:3035: x about 4e6, y about 3e6 over
// 1,500 km, every coordinate held to the mm, contour levels with
// decimals. Pairs of lines differ in length by a millimetre, so that a
// threshold between them tells whether lengths are measured exactly.
std::vector<Line> national_set() {
  std::mt19937 random(20261218);
  std::uniform_int_distribution<int> mm(0, 999);
  const double levels[] = {500.1, 123.45, -20.7, 1234.567, 0.3, 88.8};
  std::vector<Line> lines;
  for (int i = 0; i < 48; ++i) {
    Line line;
    const double x0 = 3300000 + 31250 * (i % 48) + mm(random) / 1000.0;
    const double y0 = 2300000 + 29000.0 * ((i * 7) % 48) + mm(random) / 1000.0;
    line.elev = levels[i % 6];
    // Two legs at right angles: the length is held to the mm as well.
    const double a = 1000 + 0.001 * ((i - i % 2) / 2.0) + (i % 2) * 0.001;
    const double b = 250 + 0.5 * (i % 5);
    const double points[3][2] = {{x0, y0}, {x0 + a, y0}, {x0 + a, y0 + b}};
    for (const auto& p : points) {
      // Rounded to the mm as a decimal text would be.
      char text[64];
      std::snprintf(text, sizeof text, "%.3f %.3f", p[0], p[1]);
      double x, y;
      std::sscanf(text, "%lf %lf", &x, &y);
      line.xyz.insert(line.xyz.end(), {x, y, line.elev});
    }
    lines.push_back(line);
  }
  return lines;
}

// A continental lon/lat set, 60 degrees wide, coordinates to 1e-7
// degrees; pairs of lines differ by 1e-7 degrees in one leg.
std::vector<Line> continental_set() {
  std::mt19937 random(20261219);
  std::uniform_int_distribution<int> step(0, 99999);
  std::vector<Line> lines;
  for (int i = 0; i < 40; ++i) {
    Line line;
    line.elev = 100 + 0.1 * i;
    const int pair = i / 2;
    const double x0 = -10 + 3 * pair + step(random) * 1e-7;
    const double y0 = 35 + 1.7 * pair + step(random) * 1e-7;
    const double a = 0.01 + (i % 2) * 1e-7, b = 0.005;
    const double points[3][2] = {{x0, y0}, {x0 + a, y0}, {x0 + a, y0 + b}};
    for (const auto& p : points) {
      char text[64];
      std::snprintf(text, sizeof text, "%.7f %.7f", p[0], p[1]);
      double x, y;
      std::sscanf(text, "%lf %lf", &x, &y);
      line.xyz.insert(line.xyz.end(), {x, y, line.elev});
    }
    lines.push_back(line);
  }
  return lines;
}

// 2D when `with_z` is false: the level is then only in the field.
void write_with_gdal(const std::string& path, const char* driver, const std::vector<Line>& lines,
                     bool with_z = true, int epsg = 3035) {
  GDALAllRegister();
  GDALDriverH d = GDALGetDriverByName(driver);
  ASSERT_NE(d, nullptr) << driver;
  GDALDatasetH ds = GDALCreate(d, path.c_str(), 0, 0, 0, GDT_Unknown, nullptr);
  ASSERT_NE(ds, nullptr) << path;
  OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
  ASSERT_EQ(OSRImportFromEPSG(srs, epsg), OGRERR_NONE);
  OSRSetAxisMappingStrategy(srs, OAMS_TRADITIONAL_GIS_ORDER);
  const OGRwkbGeometryType type = with_z ? wkbLineString25D : wkbLineString;
  OGRLayerH layer = GDALDatasetCreateLayer(ds, "national", srs, type, nullptr);
  OSRDestroySpatialReference(srs);
  ASSERT_NE(layer, nullptr);
  OGRFieldDefnH field = OGR_Fld_Create("elev", OFTReal);
  ASSERT_EQ(OGR_L_CreateField(layer, field, TRUE), OGRERR_NONE);
  OGR_Fld_Destroy(field);
  for (const Line& line : lines) {
    OGRFeatureH f = OGR_F_Create(OGR_L_GetLayerDefn(layer));
    OGRGeometryH g = OGR_G_CreateGeometry(type);
    for (std::size_t i = 0; i < line.xyz.size(); i += 3) {
      if (with_z)
        OGR_G_AddPoint(g, line.xyz[i], line.xyz[i + 1], line.xyz[i + 2]);
      else
        OGR_G_AddPoint_2D(g, line.xyz[i], line.xyz[i + 1]);
    }
    OGR_F_SetGeometryDirectly(f, g);
    OGR_F_SetFieldDouble(f, 0, line.elev);
    ASSERT_EQ(OGR_L_CreateFeature(layer, f), OGRERR_NONE);
    OGR_F_Destroy(f);
  }
  GDALClose(ds);
}

// The first layer of `path`, or the one named `layer_name`.
std::vector<Line> read_with_gdal(const std::string& path, const char* layer_name = nullptr) {
  std::vector<Line> lines;
  GDALAllRegister();
  GDALDatasetH ds = GDALOpenEx(path.c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr);
  EXPECT_NE(ds, nullptr) << path;
  if (!ds) return lines;
  OGRLayerH layer =
      layer_name ? GDALDatasetGetLayerByName(ds, layer_name) : GDALDatasetGetLayer(ds, 0);
  EXPECT_NE(layer, nullptr) << path;
  if (!layer) {
    GDALClose(ds);
    return lines;
  }
  OGRFeatureDefnH defn = OGR_L_GetLayerDefn(layer);
  int elev = OGR_FD_GetFieldIndex(defn, "ELEV");
  if (elev < 0) elev = OGR_FD_GetFieldIndex(defn, "elev");
  while (OGRFeatureH f = OGR_L_GetNextFeature(layer)) {
    Line line;
    OGRGeometryH g = OGR_F_GetGeometryRef(f);
    for (int i = 0; g && i < OGR_G_GetPointCount(g); ++i)
      line.xyz.insert(line.xyz.end(), {OGR_G_GetX(g, i), OGR_G_GetY(g, i), OGR_G_GetZ(g, i)});
    if (elev >= 0) line.elev = OGR_F_GetFieldAsDouble(f, elev);
    lines.push_back(line);
    OGR_F_Destroy(f);
  }
  GDALClose(ds);
  return lines;
}

// Bit for bit: the same lines in the same order, every coordinate and
// ELEV the same double.
void expect_identical(const std::vector<Line>& got, const std::vector<Line>& want,
                      const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  int bad = 0;
  for (std::size_t i = 0; i < got.size() && bad < 5; ++i) {
    const bool same = got[i].xyz.size() == want[i].xyz.size() &&
                      std::memcmp(got[i].xyz.data(), want[i].xyz.data(),
                                  want[i].xyz.size() * sizeof(double)) == 0;
    if (!same) {
      ++bad;
      ADD_FAILURE() << what << ": line " << i << " differs, first x " << std::hexfloat
                    << (got[i].xyz.empty() ? 0.0 : got[i].xyz[0]) << " != " << want[i].xyz[0];
    }
    if (got[i].elev != want[i].elev) {
      ++bad;
      ADD_FAILURE() << what << ": line " << i << " ELEV " << std::hexfloat << got[i].elev
                    << " != " << want[i].elev;
    }
  }
}

TEST(ExactPositions, RunsThatRemoveNothingGiveBackEveryDoubleAndLevel) {
  TempDir tmp;
  const std::vector<Line> lines = national_set();
  const std::string in = tmp.path("national.shp");
  write_with_gdal(in, "ESRI Shapefile", lines);
  const std::vector<Line> input = read_with_gdal(in);
  ASSERT_EQ(input.size(), lines.size());
  EXPECT_EQ(input[0].elev, 500.1);
  struct Step {
    const char* from;
    const char* to;
    bool compact;
  };
  for (const Step& s :
       {Step{"national.shp", "kept.shp", false}, Step{"national.shp", "kept.gpkg", false},
        Step{"kept.gpkg", "again.gpkg", false}, Step{"kept.gpkg", "back.shp", false},
        Step{"national.shp", "compact.fgb", true}}) {
    std::vector<std::string> args = {"-i", tmp.path(s.from), "-o", tmp.path(s.to), "-seg", "1"};
    if (s.compact) args.push_back("-compact");
    const RunResult r = run_dorvex(args);
    ASSERT_EQ(r.status, 0) << s.to << "\n" << r.err;
    expect_identical(read_with_gdal(tmp.path(s.to)), input, std::string(s.from) + " -> " + s.to);
  }
  // A query for a level finds every line of it, as in the input.
  if (have_tool("ogrinfo")) {
    const auto want =
        std::count_if(input.begin(), input.end(), [](const Line& l) { return l.elev == 500.1; });
    for (const char* out : {"kept.shp", "again.gpkg"}) {
      const ShellResult info =
          run_shell_stdout("ogrinfo -ro -so -al -where 'ELEV = 500.1' " + tmp.path(out));
      EXPECT_NE(info.out.find("Feature Count: " + std::to_string(want) + "\n"), std::string::npos)
          << out << "\n"
          << info.out;
    }
  }
}

// z from an attribute is the value as stored, in every vertex and ELEV.
TEST(ExactPositions, ZFieldValuesPassAsStored) {
  TempDir tmp;
  const std::vector<Line> lines = national_set();
  for (const char* in : {"flat.shp", "flat.gpkg"}) {
    write_with_gdal(tmp.path(in),
                    std::string(in).find(".shp") != std::string::npos ? "ESRI Shapefile" : "GPKG",
                    lines, false);
    const RunResult r = run_dorvex(
        {"-i", tmp.path(in), "-o", tmp.path("z.gpkg"), "-seg", "1", "-zfield", "elev", "-q"});
    ASSERT_EQ(r.status, 0) << in << "\n" << r.err;
    expect_identical(read_with_gdal(tmp.path("z.gpkg")), lines, in);
  }
}

// A threshold between two neighbouring lengths (every `step`-th pair
// further apart than `min_gap`) keeps exactly the lines measured at or
// above it; returns how many thresholds were tried.
int sweep_thresholds(const TempDir& tmp, const std::string& in, const std::vector<double>& lengths,
                     std::size_t step, double min_gap) {
  std::vector<double> sorted = lengths;
  std::sort(sorted.begin(), sorted.end());
  int tried = 0;
  for (std::size_t i = 1; i < sorted.size(); i += step) {
    if (!(sorted[i] - sorted[i - 1] > min_gap)) continue;
    const double threshold = sorted[i - 1] + (sorted[i] - sorted[i - 1]) / 2;
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", threshold);
    const RunResult r = run_dorvex({"-i", in, "-o", tmp.path("kept.gpkg"), "-len", text, "-q"});
    EXPECT_EQ(r.status, 0) << r.err;
    if (r.status != 0) return tried;
    const auto want =
        std::count_if(lengths.begin(), lengths.end(), [&](double l) { return l >= threshold; });
    EXPECT_EQ(static_cast<long>(read_with_gdal(tmp.path("kept.gpkg")).size()), want) << text;
    ++tried;
  }
  return tried;
}

// A threshold between two neighbouring lengths keeps exactly the lines
// GDAL measures at or above it.
TEST(ExactPositions, KeptSetFollowsTheLengthsGdalMeasures) {
  TempDir tmp;
  const std::string in = tmp.path("national.shp");
  write_with_gdal(in, "ESRI Shapefile", national_set());
  std::vector<double> lengths;
  {
    GDALDatasetH ds = GDALOpenEx(in.c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr);
    ASSERT_NE(ds, nullptr);
    OGRLayerH layer = GDALDatasetGetLayer(ds, 0);
    while (OGRFeatureH f = OGR_L_GetNextFeature(layer)) {
      lengths.push_back(OGR_G_Length(OGR_F_GetGeometryRef(f)));
      OGR_F_Destroy(f);
    }
    GDALClose(ds);
  }
  EXPECT_GE(sweep_thresholds(tmp, in, lengths, 3, 0), 10);
}

// Geodesic lengths as SpatiaLite's ST_Length(geom, 1) gives them through
// GDAL's SQLite dialect.
TEST(ExactPositions, GeodesicKeptSetFollowsStLength) {
  if (!have_tool("ogrinfo")) GTEST_SKIP() << "ogrinfo not installed";
  TempDir tmp;
  const std::string in = tmp.path("continental.gpkg");
  write_with_gdal(in, "GPKG", continental_set(), true, 4326);
  const ShellResult info = run_shell_stdout(
      "ogrinfo -ro -q -dialect sqlite -sql 'SELECT ST_Length(geom, 1) AS l FROM national' " + in);
  std::vector<double> lengths;
  const std::string key = "l (Real) = ";
  for (std::size_t at = info.out.find(key); at != std::string::npos;
       at = info.out.find(key, at + 1))
    lengths.push_back(std::strtod(info.out.c_str() + at + key.size(), nullptr));
  if (lengths.size() != 40) GTEST_SKIP() << "no geodesic ST_Length here:\n" << info.out;
  // Closer lengths are beyond the digits of ogrinfo's text.
  EXPECT_GE(sweep_thresholds(tmp, in, lengths, 2, 1e-6), 10);
}

// KML's z is the level as stored: its text reads back as that double.
TEST(ExactPositions, KmlZReadsBackAsTheStoredLevel) {
  TempDir tmp;
  const std::vector<Line> lines = national_set();
  write_with_gdal(tmp.path("national.shp"), "ESRI Shapefile", lines);
  const RunResult r =
      run_dorvex({"-i", tmp.path("national.shp"), "-o", tmp.path("kept.kml"), "-seg", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string kml = read_file(tmp.path("kept.kml"));
  std::vector<double> levels;
  for (std::size_t at = kml.find("<coordinates>\n"); at != std::string::npos;
       at = kml.find("<coordinates>\n", at + 1)) {
    const std::size_t line_end = kml.find('\n', at + 14);
    const std::string first = kml.substr(at + 14, line_end - at - 14);
    levels.push_back(std::strtod(first.c_str() + first.rfind(',') + 1, nullptr));
  }
  ASSERT_EQ(levels.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(levels[i], lines[i].elev) << i;
}

}  // namespace

// A database round trip: the set written into a private PostGIS server
// keeps its EPSG code, count and every double, and reads back whole.
TEST(ExactPositions, APostgisRoundTripKeepsEveryDouble) {
  PgServer pg;
  if (!pg.available()) GTEST_SKIP() << pg.why();
  ASSERT_TRUE(pg.running());
  TempDir tmp;
  const std::string in = tmp.path("national.shp");
  write_with_gdal(in, "ESRI Shapefile", national_set());
  const std::vector<Line> input = read_with_gdal(in);
  const std::string conn = pg.connection();
  RunResult r =
      run_dorvex({"-i", in, "-oogr:PostgreSQL", "-o", conn, "-nln", "contours", "-seg", "1", "-q"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(pg.psql("SELECT count(*) FROM contours").out, std::to_string(input.size()) + "\n");
  EXPECT_EQ(pg.psql("SELECT DISTINCT ST_SRID(wkb_geometry) FROM contours").out, "3035\n");
  EXPECT_EQ(pg.psql("SELECT count(*) FROM contours WHERE elev = 500.1").out,
            std::to_string(std::count_if(input.begin(), input.end(),
                                         [](const Line& l) { return l.elev == 500.1; })) +
                "\n");
  // The source's own elev is ELEV: it is not carried a second time.
  EXPECT_EQ(pg.psql("SELECT string_agg(column_name, ',' ORDER BY ordinal_position) FROM "
                    "information_schema.columns WHERE table_name = 'contours'")
                .out,
            "ogc_fid,id,elev,wkb_geometry\n");
  expect_identical(read_with_gdal(conn, "contours"), input, "PostGIS");

  const std::string back = tmp.path("back.shp");
  r = run_dorvex({"-iogr", "-i", conn, "-layer", "contours", "-o", back, "-seg", "1", "-q"});
  ASSERT_EQ(r.status, 0) << r.err;
  expect_identical(read_with_gdal(back), input, "PostGIS -> shp");
}
