// End-to-end: the GDAL formats through the built dorvex. Outputs are read
// back with GDAL itself and checked with ogrinfo where it is installed
// (the module itself: gdal_module_test.cpp).
#include <gdal.h>
#include <gtest/gtest.h>
#include <ogr_api.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "formats/tqreader_factory.h"
#include "gdal/srs.h"
#include "tests/test_util.h"

namespace {

const bool kGdalChildren = skip_leak_check_in_children();

std::string sample() { return data_path("topobathy/topobathy_contours.shp"); }

// Every vertex of a file in order (x, y, z each), and where its features
// end (vertex counts; one entry for a line stream).
struct Vertices {
  std::vector<double> xyz;
  std::vector<int> feature_sizes;
  std::vector<double> elev;  // the ELEV field, when there is one
};

Vertices read_ogr(const std::string& path) {
  Vertices v;
  GDALAllRegister();
  GDALDatasetH ds = GDALOpenEx(path.c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr);
  EXPECT_NE(ds, nullptr) << path;
  if (!ds) return v;
  OGRLayerH layer = GDALDatasetGetLayer(ds, 0);
  const int elev = OGR_FD_GetFieldIndex(OGR_L_GetLayerDefn(layer), "ELEV");
  while (OGRFeatureH f = OGR_L_GetNextFeature(layer)) {
    OGRGeometryH g = OGR_F_GetGeometryRef(f);
    const int n = g ? OGR_G_GetPointCount(g) : 0;
    for (int i = 0; i < n; ++i) {
      v.xyz.push_back(OGR_G_GetX(g, i));
      v.xyz.push_back(OGR_G_GetY(g, i));
      v.xyz.push_back(OGR_G_GetZ(g, i));
    }
    v.feature_sizes.push_back(n);
    if (elev >= 0) v.elev.push_back(OGR_F_GetFieldAsDouble(f, elev));
    OGR_F_Destroy(f);
  }
  GDALClose(ds);
  return v;
}

// A tqa or tqb file through dorvex's own reader: vertices in stream order.
Vertices read_stream(const std::string& path) {
  Vertices v;
  TQreaderFactory factory;
  factory.set_file_name(path.c_str());
  std::unique_ptr<TQreader> r = factory.open();
  EXPECT_NE(r, nullptr) << path;
  if (!r) return v;
  for (int32_t e; (e = r->next_event()) != TQ_END;) {
    if (e != TQ_VERTEX) continue;
    double p[3];
    r->get_pos_d(p, r->v_pos);
    v.xyz.insert(v.xyz.end(), p, p + 3);
  }
  r->close(true);
  v.feature_sizes.push_back(static_cast<int>(v.xyz.size() / 3));
  return v;
}

Vertices read_any(const std::string& path) {
  const std::string ext = path.substr(path.rfind('.'));
  return ext == ".tqa" || ext == ".tqb" ? read_stream(path) : read_ogr(path);
}

Vertices to_lonlat(Vertices v, const char* from) {
  OgrSrs srs;
  EXPECT_TRUE(srs.set_from_user_input(from));
  OgrLonLat t;
  EXPECT_TRUE(t.open(srs));
  EXPECT_TRUE(t.apply(v.xyz.data(), static_cast<int>(v.xyz.size() / 3)));
  return v;
}

// Same vertices in the same order, x and y within `xy`, z within 1e-3.
// Within xy in x and y and 1 mm in z; a tolerance of 0 asks for the
// same doubles in all three.
void expect_same_vertices(const Vertices& got, const Vertices& want, double xy) {
  ASSERT_EQ(got.xyz.size(), want.xyz.size());
  int bad = 0;
  for (std::size_t i = 0; i < got.xyz.size() && bad < 5; ++i) {
    const double tolerance = i % 3 == 2 && xy != 0 ? 1e-3 : xy;
    if (std::fabs(got.xyz[i] - want.xyz[i]) > tolerance) {
      ADD_FAILURE() << "vertex " << i / 3 << " axis " << i % 3 << ": " << got.xyz[i]
                    << " != " << want.xyz[i];
      ++bad;
    }
  }
}

// What ogrinfo says of a written data source.
void expect_ogrinfo(const std::string& path, std::size_t features, const char* srs) {
  if (!have_tool("ogrinfo")) return;
  const ShellResult info = run_shell("ogrinfo -ro -so -al '" + path + "'");
  ASSERT_EQ(info.status, 0) << info.out;
  for (const std::string& want :
       {"Feature Count: " + std::to_string(features) + "\n", std::string("3D Line String"),
        std::string("ID: Integer"), std::string("ELEV: Real"), std::string(srs)})
    EXPECT_NE(info.out.find(want), std::string::npos) << want << " in\n" << info.out;
}

struct RoundTrip {
  const char* name;
  // The sample (-iogr: read through GDAL, which carries its .prj) becomes
  // `start`, then `middle`, then `end`; each step is one dorvex run.
  const char* start;  // "": the sample itself
  const char* middle;
  const char* end;
  bool through_gdal;       // the sample read with -iogr
  const char* middle_srs;  // as ogrinfo shows it
  bool lonlat;             // the middle is in WGS 84: compare reprojected
  double xy;               // tolerance of the middle
  double end_xy;           // and of the end
};

void PrintTo(const RoundTrip& c, std::ostream* os) { *os << c.name; }

class OgrRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(OgrRoundTrip, KeepsEveryVertex) {
  const RoundTrip& c = GetParam();
  TempDir dir;
  // What dorvex keeps of the sample, written by the shapefile writer.
  const std::string reference = dir.path("reference.shp");
  ASSERT_EQ(run_dorvex({"-i", sample(), "-o", reference, "-seg", "1"}).status, 0);
  Vertices want = read_ogr(reference);
  ASSERT_GT(want.feature_sizes.size(), 100u);
  if (c.lonlat) want = to_lonlat(want, "EPSG:32610");

  std::string input = sample();
  if (*c.start) {
    input = dir.path(c.start);
    ASSERT_EQ(run_dorvex({"-iogr", "-i", sample(), "-o", input, "-seg", "1"}).status, 0);
  }
  const std::string middle = dir.path(c.middle), end = dir.path(c.end);
  std::vector<std::string> first = {"-i", input, "-o", middle, "-seg", "1"};
  if (!*c.start && c.through_gdal) first.insert(first.begin(), "-iogr");
  const RunResult one = run_dorvex(first);
  ASSERT_EQ(one.status, 0) << one.err << one.summary;
  EXPECT_EQ(one.err, "removing lines with fewer than 1 segments ...\n");
  const RunResult two = run_dorvex({"-i", middle, "-o", end, "-seg", "1"});
  ASSERT_EQ(two.status, 0) << two.err << two.summary;

  const Vertices mid = read_ogr(middle);
  EXPECT_EQ(mid.feature_sizes, want.feature_sizes);
  EXPECT_EQ(mid.elev, want.elev);
  {
    SCOPED_TRACE(c.middle);
    expect_same_vertices(mid, want, c.xy);
  }
  {
    SCOPED_TRACE(c.end);
    expect_same_vertices(read_any(end), want, c.end_xy);
  }
  expect_ogrinfo(middle, want.feature_sizes.size(), c.middle_srs);
}

// Formats that store doubles give back the same doubles. Degrees:
// GeoJSON's 7 decimals, as GDAL prints them (it trims runs like
// "-122.7999993" to "-122.8"). A tqb stores floats relative to an offset
// near the data: good to a centimetre.
INSTANTIATE_TEST_SUITE_P(
    Formats, OgrRoundTrip,
    ::testing::Values(RoundTrip{"shp_gpkg_shp", "", "kept.gpkg", "kept.shp", true, "UTM zone 10N",
                                false, 0, 0},
                      RoundTrip{"native_shp_gpkg_shp", "", "kept.gpkg", "kept.shp", false,
                                "UTM zone 10N", false, 0, 0},
                      RoundTrip{"shp_geojsons_tqa", "", "kept.geojsons", "kept.tqa", true,
                                "GEOGCRS[\"WGS 84\"", true, 1e-6, 2e-6},
                      RoundTrip{"gpkg_fgb_tqb", "start.gpkg", "kept.fgb", "kept.tqb", false,
                                "UTM zone 10N", false, 0, 0.01}),
    [](const ::testing::TestParamInfo<RoundTrip>& param) { return param.param.name; });

TEST(OgrWriters, EveryFormatNameAndSuffix) {
  TempDir dir;
  struct Case {
    std::vector<std::string> output;  // after -o / -oFORMAT
    const char* file;                 // what to read back
  } cases[] = {
      {{"-o", "a.gpkg"}, "a.gpkg"},
      {{"-o", "b.geojson"}, "b.geojson"},
      {{"-o", "c.geojsonl"}, "c.geojsonl"},
      {{"-o", "d.fgb"}, "d.fgb"},
      {{"-o", "e.out", "-ogeojsons"}, "e.out"},
      {{"-oogr:GML", "-o", "f.gml"}, "f.gml"},
      {{"-oogr:SQLite", "-o", "g.sqlite"}, "g.sqlite"},
  };
  const Vertices want = read_ogr(sample());
  const std::size_t features = want.feature_sizes.size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<std::string> args = {"-iogr", "-i", sample(), "-seg", "1"};
    for (const std::string& a : c.output) args.push_back(a == c.file ? dir.path(a) : a);
    const RunResult r = run_dorvex(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const Vertices got = read_ogr(dir.path(c.file));
    EXPECT_EQ(got.xyz.size(), want.xyz.size());
    EXPECT_EQ(got.feature_sizes.size(), features);
    ASSERT_FALSE(got.elev.empty());
    EXPECT_EQ(got.elev[0], 900);
  }
}

TEST(OgrWriters, GeoJsonSequenceToStandardOutput) {
  const RunResult r = run_dorvex({"-iogr", "-i", sample(), "-o", "-", "-ogeojsons", "-seg", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::size_t lines = 0;
  for (char ch : r.out) lines += ch == '\n';
  EXPECT_EQ(lines, read_ogr(sample()).feature_sizes.size());
  // The contours' own ID (gdal_contour's, from 0) is the output's.
  EXPECT_EQ(r.out.rfind("{ \"type\": \"Feature\", \"properties\": { \"ID\": 0, ", 0), 0u)
      << r.out.substr(0, 200);
}

TEST(OgrWriters, GeoJsonOfAnUnknownSystemKeepsItsCoordinatesAndWarns) {
  TempDir dir;
  // A line stream has no system: the GeoPackage made from it has none,
  // and neither has what is read from it.
  const std::string tqb = dir.path("lines.tqb"), gpkg = dir.path("nosrs.gpkg"),
                    json = dir.path("out.geojson");
  ASSERT_EQ(run_dorvex({"-i", sample(), "-o", tqb, "-seg", "1"}).status, 0);
  ASSERT_EQ(run_dorvex({"-i", tqb, "-o", gpkg, "-seg", "1"}).status, 0);
  const RunResult r = run_dorvex({"-i", gpkg, "-o", json, "-seg", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("WARNING: GeoJSON needs longitude/latitude: coordinates written as they "
                       "are (give -s_srs)\n"),
            std::string::npos)
      << r.err;
  expect_same_vertices(read_ogr(json), read_ogr(gpkg), 0.01);
}

TEST(OgrReaders, GeoJsonFromStandardInput) {
  const std::string json =
      "{\"type\":\"FeatureCollection\",\"features\":[{\"type\":\"Feature\","
      "\"properties\":{},\"geometry\":{\"type\":\"LineString\","
      "\"coordinates\":[[0,0,1],[10,0,1]]}}]}";
  for (const std::vector<std::string>& in :
       {std::vector<std::string>{"-igeojson"}, {"-igeojson", "-i", "-"}, {"-iogr"}}) {
    SCOPED_TRACE(in.back());
    std::vector<std::string> args = in;
    for (const char* a : {"-otqa", "-seg", "1"}) args.push_back(a);
    const RunResult r = run_dorvex(args, json);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\nl "), std::string::npos) << r.out;
  }
}

TEST(OgrWriters, WritingOverAFileReplacesIt) {
  TempDir dir;
  for (const char* name : {"twice.gpkg", "twice.fgb", "twice.geojson"}) {
    SCOPED_TRACE(name);
    const std::string out = dir.path(name);
    write_file(out, "not a data source");
    for (int run = 0; run < 2; ++run) {
      const RunResult r = run_dorvex({"-iogr", "-i", sample(), "-o", out, "-seg", "1"});
      ASSERT_EQ(r.status, 0) << r.err;
    }
    EXPECT_EQ(read_ogr(out).feature_sizes.size(), read_ogr(sample()).feature_sizes.size());
  }
}

// A one-file output is written under a hidden name and renamed onto its
// own only when complete: a run stopped half-way keeps the earlier one.
TEST(OgrWriters, AStoppedRunLeavesTheEarlierOutputAsItWas) {
  TempDir dir;
  const std::string damaged = dir.path("damaged.tqa");  // a segment to nowhere
  write_file(damaged, "v 0 0 0\nv 10 0 0\nl -2 -1\nl 1 5\n");
  const std::size_t features = read_ogr(sample()).feature_sizes.size();
  for (const char* name : {"earlier.gpkg", "earlier.fgb", "earlier.geojsons"}) {
    SCOPED_TRACE(name);
    const std::string out = dir.path(name);
    ASSERT_EQ(run_dorvex({"-iogr", "-i", sample(), "-o", out, "-seg", "1"}).status, 0);
    const RunResult r = run_dorvex({"-i", damaged, "-o", out, "-seg", "1"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("FATAL ERROR: "), std::string::npos) << r.err;
    EXPECT_EQ(read_ogr(out).feature_sizes.size(), features);
    const ShellResult hidden = run_shell("ls -A '" + dir.dir() + "' | grep -c dorvex-");
    EXPECT_EQ(hidden.out, "0\n") << "a temporary file is left";
  }
}

// GDAL's clients see in the GeoPackage dorvex writes (its own page size,
// its spatial index made before the first feature) what they see in
// ogr2ogr's copy of it, written as GDAL writes by default: every feature,
// field, value, the system and the extent, and the same spatial index,
// which SQLite and GDAL's GeoPackage validation find sound.
TEST(OgrWriters, GeoPackageReadsAsGdalsOwnCopy) {
  std::string py;
  for (const char* p : {"/usr/bin/python3", "python3"})
    if (py.empty() && run_shell(std::string(p) + " -c 'import osgeo_utils.samples'").status == 0)
      py = p;
  if (py.empty() || !have_tool("ogr2ogr") || !have_tool("ogrinfo"))
    GTEST_SKIP() << "ogr2ogr, ogrinfo or python3-gdal not installed";
  TempDir dir;
  ASSERT_EQ(
      run_shell("mkdir " + shell_quoted(dir.path("ours")) + " " + shell_quoted(dir.path("copy")))
          .status,
      0);
  const std::string ours = dir.path("ours/lines.gpkg"), copy = dir.path("copy/lines.gpkg");
  const RunResult r = run_dorvex({"-i", sample(), "-o", ours, "-seg", "0", "-len", "1000"});
  ASSERT_EQ(r.status, 0) << r.err;
  const ShellResult made =
      run_shell("ogr2ogr -f GPKG " + shell_quoted(copy) + " " + shell_quoted(ours));
  ASSERT_EQ(made.status, 0) << made.out;
  // What ogrinfo prints, but the line that names the file.
  const auto ogrinfo = [](const std::string& path, const std::string& what) {
    const ShellResult info = run_shell_stdout("ogrinfo -ro " + what + " " + shell_quoted(path));
    EXPECT_EQ(info.status, 0) << what;
    const std::size_t named = info.out.find("INFO: Open of");
    return named == std::string::npos ? info.out : info.out.substr(info.out.find('\n', named) + 1);
  };
  const std::string all = ogrinfo(ours, "-al");
  EXPECT_NE(all.find("Feature Count: "), std::string::npos) << all;
  EXPECT_NE(all.find("Extent: "), std::string::npos) << all;
  EXPECT_EQ(all, ogrinfo(copy, "-al"));
  const std::string index = ogrinfo(ours, "-sql 'SELECT * FROM rtree_lines_geom ORDER BY id'");
  EXPECT_NE(index.find("maxy (Real) = "), std::string::npos) << index;
  EXPECT_EQ(index, ogrinfo(copy, "-sql 'SELECT * FROM rtree_lines_geom ORDER BY id'"));
  EXPECT_EQ(ogrinfo(ours, "-sql 'SELECT COUNT(*) AS n FROM rtree_lines_geom'"),
            ogrinfo(ours, "-sql 'SELECT COUNT(*) AS n FROM lines'"));
  EXPECT_NE(ogrinfo(ours, "-sql \"SELECT rtreecheck('rtree_lines_geom')\"").find(") = ok\n"),
            std::string::npos);
  EXPECT_NE(ogrinfo(ours, "-sql 'PRAGMA integrity_check'").find("= ok\n"), std::string::npos);
  const ShellResult valid =
      run_shell(py + " -m osgeo_utils.samples.validate_gpkg " + shell_quoted(ours));
  EXPECT_EQ(valid.status, 0) << valid.out;
  EXPECT_EQ(valid.out, "");
}

TEST(OgrFormats, RefusalsAndTheirStatus) {
  TempDir dir;
  const std::string source = dir.path("lines.geojson");
  write_file(source,
             "{\"type\":\"FeatureCollection\",\"features\":[{\"type\":\"Feature\","
             "\"properties\":{},\"geometry\":{\"type\":\"LineString\","
             "\"coordinates\":[[0,0,1],[1,1,1]]}}]}");
  const std::string points = dir.path("points.geojson");
  write_file(points,
             "{\"type\":\"FeatureCollection\",\"features\":[{\"type\":\"Feature\","
             "\"properties\":{},\"geometry\":{\"type\":\"Point\",\"coordinates\":[0,0]}}]}");
  const std::string out = dir.path("out.tqa");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"-i", source, "-o", dir.path("x.gpkg"), "-oogr:GTiff"},
       1,
       "ERROR: no GDAL vector driver 'GTiff' that can create layers\n"},
      {{"-i", source, "-o", dir.path("x.gpkg"), "-oogr:"},
       1,
       "ERROR: no GDAL vector driver '' that can create layers\n"},
      {{"-i", source, "-o", dir.path("no/such/dir/x.gpkg")},
       1,
       "ERROR: cannot open " + dir.path("no/such/dir/x.gpkg") + "\n"},
      {{"-i", dir.path("absent.gpkg"), "-o", out},
       1,
       "ERROR: cannot open file '" + dir.path("absent.gpkg") + "'\n"},
      {{"-i", points, "-o", out}, 1, "ERROR: no line or polygon layer in '" + points + "'\n"},
      {{"-i", source, "-layer", "other", "-o", out},
       1,
       "ERROR: no layer 'other' in '" + source + "'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[c.args.size() - 1]);
    const RunResult r = run_dorvex(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << r.err;
  }
}

TEST(OgrReaders, AnyDataSourceNameAndItsLayer) {
  TempDir dir;
  // GeoJSON under a name no row guesses: -iogr passes it to GDAL as it is.
  const std::string source = dir.path("contours.txt");
  write_file(source,
             "{\"type\":\"FeatureCollection\",\"name\":\"elev\",\"features\":["
             "{\"type\":\"Feature\",\"properties\":{},\"geometry\":{\"type\":\"LineString\","
             "\"coordinates\":[[0,0,1],[10,0,1]]}}]}");
  const std::string zipped = dir.path("contours.zip");
  const std::string zip_it = "cd '" + dir.dir() +
                             "' && python3 -c 'import zipfile; "
                             "zipfile.ZipFile(\"contours.zip\", \"w\").write(\"contours.txt\", "
                             "\"inner.geojson\")'";
  const bool zip = have_tool("python3") && run_shell(zip_it).status == 0;
  // A guessed name ending in ".gz" is read through GDAL's decompression.
  const std::string gzipped = dir.path("contours.geojson.gz");
  const bool gz = run_shell("gzip -c '" + source + "' > '" + gzipped + "'").status == 0;
  struct Case {
    std::vector<std::string> args;
  } cases[] = {
      {{"-iogr", "-i", source}},
      {{"-iogr", "-i", source, "-layer", "elev"}},
      {{"-iogr", "-i", "/vsizip/" + zipped + "/inner.geojson"}},
      {{"-i", gzipped}},
  };
  for (const Case& c : cases) {
    const std::string& name = c.args[c.args[0] == "-i" ? 1 : 2];
    SCOPED_TRACE(name);
    if (!zip && name.rfind("/vsizip/", 0) == 0) continue;
    if (!gz && name == gzipped) continue;
    std::vector<std::string> args = c.args;
    for (const char* a : {"-otqa", "-seg", "1"}) args.push_back(a);
    const RunResult r = run_dorvex(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\nl "), std::string::npos) << r.out;
  }
}

// No driver drops the lines in silence: CSV gets them as WKT that reads
// back as the doubles written; a driver without line geometries is refused
// before anything is written.
struct DriverCase {
  const char* driver;
  const char* out;
  int status;
  const char* err;
};

void PrintTo(const DriverCase& c, std::ostream* os) { *os << c.driver; }

class LineDrivers : public ::testing::TestWithParam<DriverCase> {};

TEST_P(LineDrivers, KeepTheLinesOrRefuseTheOutput) {
  const DriverCase& c = GetParam();
  TempDir dir;
  const std::string out = dir.path(c.out);
  const RunResult r = run_dorvex(
      {"-i", sample(), "-oogr:" + std::string(c.driver), "-o", out, "-len", "10000", "-q"});
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_EQ(r.err, c.err);
  if (c.status != 0) {
    EXPECT_EQ(run_shell("ls -A " + shell_quoted(dir.path(""))).out, "") << "something was written";
    return;
  }
  const std::string gpkg = dir.path("same.gpkg");
  ASSERT_EQ(run_dorvex({"-i", sample(), "-o", gpkg, "-len", "10000", "-q"}).status, 0);
  const Vertices want = read_ogr(gpkg), got = read_ogr(out);
  EXPECT_EQ(got.feature_sizes, want.feature_sizes);
  EXPECT_EQ(got.elev, want.elev);
  ASSERT_EQ(got.xyz.size(), want.xyz.size());
  std::size_t differ = 0;
  for (std::size_t i = 0; i < got.xyz.size(); ++i) differ += got.xyz[i] != want.xyz[i];
  EXPECT_EQ(differ, 0u) << "of " << got.xyz.size() << " coordinates";
  const ShellResult info = run_shell("ogrinfo -ro -so -al " + shell_quoted(out));
  EXPECT_NE(info.out.find("Feature Count: 405\n"), std::string::npos) << info.out;
  EXPECT_EQ(info.out.find("WARNING"), std::string::npos) << info.out;
}

INSTANTIATE_TEST_SUITE_P(
    OgrWriters, LineDrivers,
    ::testing::Values(
        DriverCase{"CSV", "kept.csv", 0, ""},
        DriverCase{"XLSX", "kept.xlsx", 1,
                   "ERROR: GDAL's XLSX driver cannot hold lines in 'kept': nothing written\n"},
        DriverCase{"ODS", "kept.ods", 1,
                   "ERROR: GDAL's ODS driver cannot hold lines in 'kept': nothing written\n"}));

}  // namespace
