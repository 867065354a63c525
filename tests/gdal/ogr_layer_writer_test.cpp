/*
 * Writes contour lines through OgrLayerWriter and reads the result back with GDAL's own C
 * interface, so the writer is checked by something other than itself. Most tests follow one path:
 * open() with a driver and a coordinate system, add_polyline() per line, close(), then read_back()
 * or SQL on the finished file. What is compared is vertices, IDs, elevations, layer name and
 * coordinate system. Further tests cover batched commits, standard output, refused drivers,
 * failing writes and runs that are abandoned or appended to an existing layer.
 */
#include "gdal/ogr_layer_writer.h"

#include <gdal.h>
#include <gtest/gtest.h>
#include <ogr_api.h>
#include <ogr_srs_api.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/test_util.h"

namespace {

// Points as x, y, z in turn. The fractions are sums of powers of two, which a double holds
// exactly, so formats that store doubles can be compared without a tolerance.
const double kLine1[] = {500000.125, 4000000.25, 100,     500010.5, 4000020.75,
                         100,        500030,     4000010, 100};
const double kLine2[] = {499000, 4001000, 90, 499001.5, 4001001.5, 90};

struct ReadBack {
  std::string layer, geometry;
  // Stays -1 if the dataset cannot be opened, which no real count can be mistaken for.
  int64_t count = -1;
  std::vector<int64_t> ids;
  std::vector<double> elev, coords;  // x, y, z of every point in order
  bool lonlat = false, utm16 = false;
};

// Reads the first layer into plain values, so nothing in the result depends on the dataset after
// it is closed. An unreadable file gives the defaults, and the caller's comparisons then fail.
ReadBack read_back(const std::string& path) {
  ReadBack out;
  GDALDatasetH ds = GDALOpenEx(path.c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr);
  if (!ds) return out;
  OGRLayerH layer = GDALDatasetGetLayer(ds, 0);
  out.layer = OGR_L_GetName(layer);
  out.geometry = OGRGeometryTypeToName(OGR_L_GetGeomType(layer));
  out.count = OGR_L_GetFeatureCount(layer, TRUE);
  // The layer owns this handle, so it is not released here.
  if (OGRSpatialReferenceH srs = OGR_L_GetSpatialRef(layer)) {
    OgrSrs cs;
    cs.set_from_handle(srs);
    out.lonlat = cs.is_wgs84_lonlat();
    const char* code = OSRGetAuthorityCode(srs, nullptr);
    // The code is null for a system without an authority, and a std::string must not be built from
    // null.
    out.utm16 = code && std::string(code) == "32616";
  }
  OGRFeatureDefnH defn = OGR_L_GetLayerDefn(layer);
  const int id = OGR_FD_GetFieldIndex(defn, "ID"), elev = OGR_FD_GetFieldIndex(defn, "ELEV");
  EXPECT_GE(id, 0);
  EXPECT_GE(elev, 0);
  // Reading on with an index of -1 would be invalid, so the dataset is closed and what is known so
  // far is returned.
  if (id < 0 || elev < 0) {
    GDALClose(ds);
    return out;
  }
  EXPECT_EQ(OGR_Fld_GetType(OGR_FD_GetFieldDefn(defn, id)), OFTInteger);
  EXPECT_EQ(OGR_Fld_GetType(OGR_FD_GetFieldDefn(defn, elev)), OFTReal);
  while (OGRFeatureH f = OGR_L_GetNextFeature(layer)) {
    out.ids.push_back(OGR_F_GetFieldAsInteger64(f, id));
    out.elev.push_back(OGR_F_GetFieldAsDouble(f, elev));
    OGRGeometryH g = OGR_F_GetGeometryRef(f);
    // The geometry belongs to the feature, so its coordinates are copied before the feature is
    // destroyed. A feature without a geometry adds no points.
    for (int i = 0; g && i < OGR_G_GetPointCount(g); ++i) {
      out.coords.push_back(OGR_G_GetX(g, i));
      out.coords.push_back(OGR_G_GetY(g, i));
      out.coords.push_back(OGR_G_GetZ(g, i));
    }
    OGR_F_Destroy(f);
  }
  GDALClose(ds);
  return out;
}

OgrSrs utm16() {
  OgrSrs cs;
  EXPECT_TRUE(cs.set_from_user_input("EPSG:32616"));
  return cs;
}

// Two lines of three and two points, which read back as 15 coordinates. The result of close() is
// passed on, since an error may show only when the last data are written out.
bool write_two(const std::string& path, const char* driver, const OgrSrs& cs) {
  OgrLayerWriter w;
  if (!w.open(path.c_str(), driver, cs)) return false;
  EXPECT_TRUE(w.add_polyline(kLine1, 3, 100));
  EXPECT_TRUE(w.add_polyline(kLine2, 2, 90));
  EXPECT_EQ(w.features(), 2);
  return w.close();
}

TEST(OgrLayerWriter, KeepsEveryVertexInTheProjectedFormats) {
  TempDir dir;
  for (const char* driver : {"GPKG", "FlatGeobuf"}) {
    SCOPED_TRACE(driver);
    const std::string path =
        dir.path(std::string("contours.") + (driver[0] == 'G' ? "gpkg" : "fgb"));
    // The file in the way is not a dataset at all, so it has to be replaced and cannot be opened
    // as one.
    write_file(path, "an older file, replaced");
    ASSERT_TRUE(write_two(path, driver, utm16()));
    const ReadBack got = read_back(path);
    EXPECT_EQ(got.layer, "contours");
    EXPECT_EQ(got.geometry, "3D Line String");
    EXPECT_EQ(got.count, 2);
    EXPECT_EQ(got.ids, (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(got.elev, (std::vector<double>{100, 90}));
    std::vector<double> want(kLine1, kLine1 + 9);
    want.insert(want.end(), kLine2, kLine2 + 6);
    EXPECT_EQ(got.coords, want);
    EXPECT_TRUE(got.utm16);
  }
}

TEST(OgrLayerWriter, GeoJsonIsWgs84LonLat) {
  TempDir dir;
  OgrSrs cs = utm16();
  OgrLonLat t;
  ASSERT_TRUE(t.open(cs));
  double want[9];
  std::copy(kLine1, kLine1 + 9, want);
  // The expected values come from the same kind of transformation, applied in place to the three
  // points of the first line.
  ASSERT_TRUE(t.apply(want, 3));
  for (const char* driver : {"GeoJSON", "GeoJSONSeq"}) {
    SCOPED_TRACE(driver);
    const std::string path = dir.path(std::string("c.") + driver);
    ASSERT_TRUE(write_two(path, driver, cs));
    const ReadBack got = read_back(path);
    EXPECT_EQ(got.count, 2);
    EXPECT_EQ(got.ids, (std::vector<int64_t>{1, 2}));
    // Five points of three values; the loop below compares the nine that belong to the first line.
    ASSERT_EQ(got.coords.size(), 15u);
    for (int i = 0; i < 9; i += 3) {
      EXPECT_NEAR(got.coords[i], want[i], 1e-7);  // RFC 7946: 7 decimals
      EXPECT_NEAR(got.coords[i + 1], want[i + 1], 1e-7);
      EXPECT_EQ(got.coords[i + 2], 100);
    }
    EXPECT_TRUE(got.lonlat);
  }
}

TEST(OgrLayerWriter, GeoJsonOfAnUnknownSystemWarnsOutsideLonLatRange) {
  TempDir dir;
  // The heights 180 and 181 are no possible latitudes, and 181 is no longitude either: the range
  // check must look at x and y alone. In kLine2 it is x = 499000 that is out of range.
  const double lonlat[] = {-87.5, 41.25, 180, -87.25, 41.5, 181};
  struct Case {
    const double* xyz;
    const char* err;
  } cases[] = {
      {lonlat, ""},
      {kLine2,
       "WARNING: GeoJSON needs longitude/latitude: coordinates written as they are "
       "(give -s_srs)\n"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.path("u.geojson");
    OgrLayerWriter w;
    StderrCapture capture;
    ASSERT_TRUE(w.open(path.c_str(), "GeoJSON", OgrSrs()));
    EXPECT_TRUE(w.add_polyline(c.xyz, 2, 1));
    EXPECT_TRUE(w.add_polyline(c.xyz, 2, 2));  // warned once only
    EXPECT_TRUE(w.close());
    EXPECT_EQ(capture.text(), c.err);
    const ReadBack got = read_back(path);
    ASSERT_EQ(got.coords.size(), 12u);
    EXPECT_EQ(got.coords[0], c.xyz[0]);  // as they are
    // Index 4 is the y of the second point, after the three values of the first.
    EXPECT_EQ(got.coords[4], c.xyz[4]);
  }
}

TEST(OgrLayerWriter, GeoPackageCommitsInBatches) {
  TempDir dir;
  const std::string path = dir.path("batches.gpkg");
  OgrLayerWriter w;
  // Five features in batches of two leave one over, so close() has to commit the remainder or the
  // count would be 4.
  w.transaction_size = 2;
  ASSERT_TRUE(w.open(path.c_str(), "GPKG", OgrSrs()));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(w.add_polyline(kLine1, 3, i));
  ASSERT_TRUE(w.close());
  const ReadBack got = read_back(path);
  EXPECT_EQ(got.count, 5);
  EXPECT_EQ(got.ids, (std::vector<int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(got.elev, (std::vector<double>{0, 1, 2, 3, 4}));
}

// The spatial index of a new GeoPackage layer is made before its first
// feature and takes every feature's box at each commit, in pages of 16 KiB.
TEST(OgrLayerWriter, GeoPackageIndexHoldsEveryFeatureOverItsCommits) {
  TempDir dir;
  const std::string path = dir.path("indexed.gpkg");
  OgrLayerWriter w;
  w.transaction_size = 2;
  ASSERT_TRUE(w.open(path.c_str(), "GPKG", utm16()));
  double line[9];
  for (int i = 0; i < 5; ++i) {
    // Each line is moved by 1000 m in x and y for every feature before it, while z, the third of
    // each three values, stays. IDs start at 1, so the queries below find a feature's shift as
    // 1000 * (id - 1).
    for (int k = 0; k < 9; ++k) line[k] = kLine1[k] + (k % 3 == 2 ? 0 : 1000.0 * i);
    ASSERT_TRUE(w.add_polyline(line, 3, i));
  }
  ASSERT_TRUE(w.close());
  GDALDatasetH ds = GDALOpenEx(path.c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr);
  ASSERT_NE(ds, nullptr);
  // The first value of the first row of `sql`'s answer, as text.
  const auto first = [ds](const char* sql) {
    OGRLayerH answer = GDALDatasetExecuteSQL(ds, sql, nullptr, nullptr);
    // A failed query gives a text too, so the comparison shows it as the actual value instead of
    // crashing.
    if (!answer) return std::string("no answer");
    OGRFeatureH f = OGR_L_GetNextFeature(answer);
    // The string is copied out first, because the feature and the result set that hold it are
    // released next.
    std::string text = f ? OGR_F_GetFieldAsString(f, 0) : "no row";
    OGR_F_Destroy(f);
    GDALDatasetReleaseResultSet(ds, answer);
    return text;
  };
  // The index table is named after the layer, here taken from the file name, and its geometry
  // column.
  EXPECT_EQ(first("SELECT COUNT(*) FROM rtree_indexed_geom"), "5");
  // Each box holds its line (500000.125 to 500030, 4000000.25 to 4000020.75,
  // moved 1000 m a feature), rounded outwards to single precision.
  EXPECT_EQ(first("SELECT COUNT(*) FROM rtree_indexed_geom WHERE "
                  "minx <= 500000.125 + 1000 * (id - 1) AND minx > 499999 + 1000 * (id - 1) AND "
                  "maxx >= 500030 + 1000 * (id - 1) AND maxx < 500031 + 1000 * (id - 1) AND "
                  "miny <= 4000000.25 + 1000 * (id - 1) AND miny > 3999999 + 1000 * (id - 1) AND "
                  "maxy >= 4000020.75 + 1000 * (id - 1) AND maxy < 4000022 + 1000 * (id - 1)"),
            "5");
  // SQLite's own check that the tree is consistent, which a correct number of rows alone would not
  // prove.
  EXPECT_EQ(first("SELECT rtreecheck('rtree_indexed_geom')"), "ok");
  EXPECT_EQ(first("SELECT extension_name FROM gpkg_extensions WHERE table_name = 'indexed'"),
            "gpkg_rtree_index");
  EXPECT_EQ(first("PRAGMA page_size"), "16384");
  GDALClose(ds);
}

TEST(OgrLayerWriter, GeoJsonSeqToStandardOutput) {
  OgrLayerWriter w;
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(w.open("-", "GeoJSONSeq", utm16()));
  EXPECT_TRUE(w.add_polyline(kLine1, 3, 100));
  EXPECT_TRUE(w.add_polyline(kLine2, 2, 90));
  EXPECT_TRUE(w.close());
  // Bytes still in the C library's buffer have to reach the captured descriptor before it is read.
  std::fflush(stdout);
  const std::string out = ::testing::internal::GetCapturedStdout();
  int lines = 0;
  // One feature a line, so two line ends mean two features and nothing around them.
  for (char c : out) lines += c == '\n';
  EXPECT_EQ(lines, 2) << out;
  EXPECT_NE(out.find("\"ID\": 2"), std::string::npos) << out;
  EXPECT_NE(out.find("-87."), std::string::npos) << out;  // UTM 16 is near 87 W
}

TEST(OgrLayerWriter, RefusesDriversThatCannotCreateLayers) {
  // An unknown name, a driver for rasters and an empty name all end in the same message.
  for (const char* driver : {"NoSuchDriver", "GTiff", ""}) {
    OgrLayerWriter w;
    StderrCapture capture;
    EXPECT_FALSE(w.open("/tmp/unused", driver, OgrSrs()));
    EXPECT_EQ(capture.text(), std::string("ERROR: no GDAL vector driver '") + driver +
                                  "' that can create layers\n");
    EXPECT_FALSE(w.is_open());
  }
  // Here the driver is fine but the directory does not exist; the second line of the message
  // passes on the cause from below.
  OgrLayerWriter w;
  StderrCapture capture;
  EXPECT_FALSE(w.open("/no/such/dir/x.gpkg", "GPKG", OgrSrs()));
  EXPECT_EQ(capture.text(),
            "ERROR: cannot open /no/such/dir/x.gpkg\n"
            "  sqlite3_open(/no/such/dir/x.gpkg) failed: unable to open database file\n");
}

TEST(OgrLayerWriter, OgrinfoReadsWhatWasWritten) {
  // Without the ogrinfo program there is nothing to compare with, so the test is skipped.
  if (std::system("ogrinfo --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ogrinfo";
  TempDir dir;
  const std::string path = dir.path("check.gpkg");
  ASSERT_TRUE(write_two(path, "GPKG", utm16()));
  const std::string report = dir.path("report.txt");
  // Only a summary of all layers is asked for; the layer name "check" comes from the file name.
  ASSERT_EQ(std::system(("ogrinfo -so -al " + path + " >" + report).c_str()), 0);
  const std::string text = read_file(report);
  for (const char* want : {"Layer name: check", "Geometry: 3D Line String", "Feature Count: 2",
                           "ID: Integer", "ELEV: Real", "UTM zone 16N"})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
}

}  // namespace

// A driver that does not look at what its writes return still fails:
// every byte goes through checked files, and the writer says why.
TEST(OgrLayerWriter, AFailedWriteIsSeen) {
  OgrLayerWriter w;
  StderrCapture capture;
  ASSERT_TRUE(w.open("/dev/full", "GeoJSONSeq", utm16()));
  bool ok = true;
  // Buffering decides when the full device is noticed, so the loop runs long enough to outgrow
  // small buffers and stops at the first failure.
  for (int i = 0; i < 2000 && ok; ++i) ok = w.add_polyline(kLine1, 3, 100);
  const bool closed = w.close();
  // The failure may show in an add or only in close(), so one of the two has to report it. The
  // message must still appear exactly once.
  EXPECT_FALSE(ok && closed);
  EXPECT_FALSE(w.is_open());
  EXPECT_EQ(capture.text(), "ERROR: cannot write output '/dev/full'\n  No space left on device\n");
}

// In a container the run is one transaction: an existing layer is refused
// unless replaced or added to, and an abandoned run leaves the source as
// it was.
TEST(OgrLayerWriter, AContainerKeepsWhatItHolds) {
  TempDir dir;
  const std::string path = dir.path("c.gpkg");
  ASSERT_TRUE(write_two(path, "GPKG", utm16()));  // layer "c", 2 features
  OgrTarget target;
  // The target points into this string, so path has to outlive it.
  target.path = path.c_str();
  target.driver = "GPKG";
  target.container = true;
  target.layer = "c";
  {
    OgrLayerWriter w;
    StderrCapture capture;
    EXPECT_FALSE(w.open(target, utm16()));
    EXPECT_EQ(capture.text(), "ERROR: layer 'c' already exists in '" + path +
                                  "' (use -overwrite to replace it or -append to add to it)\n");
  }
  target.overwrite = true;
  {
    OgrLayerWriter w;
    ASSERT_TRUE(w.open(target, utm16()));
    EXPECT_TRUE(w.add_polyline(kLine1, 3, 1));
    // The old layer was to be replaced by a single feature. A count of 2 afterwards shows that
    // both its removal and the new feature were undone.
    w.abandon();  // the run failed
  }
  EXPECT_EQ(read_back(path).count, 2);
  target.overwrite = false;
  target.append = true;
  {
    // Each run has its own block, so the writer is gone before the file is opened again.
    OgrLayerWriter w;
    ASSERT_TRUE(w.open(target, utm16()));
    EXPECT_TRUE(w.add_polyline(kLine1, 3, 1));
    EXPECT_TRUE(w.close());
  }
  const ReadBack got = read_back(path);
  EXPECT_EQ(got.count, 3);
  // An appended run numbers its lines from 1 again, so the ID field is not unique across runs.
  EXPECT_EQ(got.ids, (std::vector<int64_t>{1, 2, 1}));
}
