/*
 * Checks a reader that turns GDAL vector layers into a stream of vertex and line events. Most
 * tests write a small GeoPackage or GeoJSON file into a temporary directory, read it back, and
 * compare the events and the stderr messages as text. The first half states the expected stream
 * outright. The tests on batches instead read one source twice, in batches and feature by feature,
 * and require equal dumps. In each test the reader gets its options first, then is opened, read
 * and closed, and the vertex and line totals are looked at only after the close.
 */
#include "gdal/tqreader_ogr.h"

#include <cpl_error.h>
#include <gdal.h>
#include <gtest/gtest.h>
#include <ogr_api.h>
#include <ogr_srs_api.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "cleaner/cleaner.h"
#include "formats/tqreader_shp.h"
#include "gdal/tqwriter_ogr.h"
#include "tests/event_log.h"
#include "tests/test_util.h"

namespace {

// Joins ready-made JSON features with commas; the first gets none in front. No features at all
// gives "features":[], which is still a valid collection.
std::string feature_collection(const std::vector<std::string>& features) {
  std::string s = "{\"type\":\"FeatureCollection\",\"features\":[";
  for (std::size_t i = 0; i < features.size(); ++i) s += (i ? "," : "") + features[i];
  return s + "]}";
}

// Both arguments go into the text unquoted, so they must be JSON themselves. The geometry "null"
// makes a feature without one.
std::string feature(const std::string& geometry, const std::string& properties = "{}") {
  return "{\"type\":\"Feature\",\"properties\":" + properties + ",\"geometry\":" + geometry + "}";
}

// One layer to create. Layers are created in the order of the vector that holds them, which
// matters to tests on which layer the reader takes.
struct Layer {
  const char* name;
  OGRwkbGeometryType type;
  std::vector<const char*> wkt;  // one feature each; "" for no geometry
};

// A GeoPackage written through GDAL itself, with `srs` (EPSG code, 0: none)
// and a real field "elev" holding 10 * (feature number from 1).
void make_gpkg(const std::string& path, const std::vector<Layer>& layers, int epsg = 0) {
  // Drivers can be looked up by name only once they are registered. Calling this again in a later
  // test does no harm.
  GDALAllRegister();
  GDALDriverH driver = GDALGetDriverByName("GPKG");
  ASSERT_NE(driver, nullptr);
  // The zero sizes and GDT_Unknown ask for a dataset without raster bands, which is how GDAL
  // creates a vector-only one. ASSERT_* needs a function that returns void, so the path is handed
  // in and not returned.
  GDALDatasetH ds = GDALCreate(driver, path.c_str(), 0, 0, 0, GDT_Unknown, nullptr);
  ASSERT_NE(ds, nullptr);
  OGRSpatialReferenceH srs = nullptr;
  // With epsg 0, srs stays null and the layers are created with no coordinate system given.
  if (epsg) {
    srs = OSRNewSpatialReference(nullptr);
    OSRImportFromEPSG(srs, epsg);
  }
  for (const Layer& l : layers) {
    OGRLayerH layer = GDALDatasetCreateLayer(ds, l.name, srs, l.type, nullptr);
    ASSERT_NE(layer, nullptr);
    OGRFieldDefnH field = OGR_Fld_Create("elev", OFTReal);
    OGR_L_CreateField(layer, field, TRUE);
    // The layer keeps its own copy of the field definition, so the one made here must be
    // destroyed.
    OGR_Fld_Destroy(field);
    // The count starts again in each layer, so the first feature of every layer has elev 10. A
    // test with several layers therefore tells them apart by their coordinates, not by z.
    double elev = 10;
    for (const char* wkt : l.wkt) {
      OGRFeatureH f = OGR_F_Create(OGR_L_GetLayerDefn(layer));
      OGR_F_SetFieldDouble(f, 0, elev);
      elev += 10;
      if (*wkt) {
        OGRGeometryH g = nullptr;
        // OGR_G_CreateFromWkt moves the pointer it is given past the text it has parsed, so it
        // gets a copy. The characters are not written to, which makes the const_cast harmless for
        // literals.
        char* text = const_cast<char*>(wkt);
        ASSERT_EQ(OGR_G_CreateFromWkt(&text, nullptr, &g), OGRERR_NONE) << wkt;
        // The feature takes over the geometry here, so g must not be destroyed separately;
        // OGR_F_Destroy below frees both.
        OGR_F_SetGeometryDirectly(f, g);
      }
      ASSERT_EQ(OGR_L_CreateFeature(layer, f), OGRERR_NONE);
      OGR_F_Destroy(f);
    }
  }
  // The layers hold what they need of the system by now, so this drops only the reference made
  // above.
  if (srs) OSRRelease(srs);
  // Closing writes out what is still pending. A test can open the path only after this.
  GDALClose(ds);
}

// What one complete read gave. If the open fails, events stays empty and both counts stay -1, so a
// failure cannot pass for an empty layer with 0 and 0.
struct Read {
  bool opened;
  std::string events, err;
  int32_t nverts = -1, nlines = -1;
};

Read read_source(const std::string& name, const char* layer = nullptr,
                 const char* zfield = nullptr) {
  TQreader_ogr r;
  Read out{};
  // The capture starts before the open, as choosing the layer and the z field already prints
  // messages that the tests compare.
  StderrCapture capture;
  out.opened = r.open(name.c_str(), layer, zfield);
  if (out.opened) {
    out.events = events_of(r);
    r.close(true);
    // The totals are taken after close and the captured text last of all, so that warnings given
    // while reading or closing are in it.
    out.nverts = r.nverts;
    out.nlines = r.nlines;
  }
  out.err = capture.text();
  return out;
}

TEST(OgrReader, EveryPartIsAChainOfItsOwnFinalizedByItsLastSegment) {
  TempDir dir;
  const std::string path = dir.path("parts.geojson");
  write_file(path,
             feature_collection({
                 feature("{\"type\":\"LineString\",\"coordinates\":[[0,0,1],[1,0,2],[2,0,3]]}"),
                 feature("null"),
                 feature("{\"type\":\"MultiLineString\",\"coordinates\":"
                         "[[[0,1,0],[1,1,0]],[[5,5,0],[6,6,0],[7,7,0]]]}"),
                 feature("{\"type\":\"Point\",\"coordinates\":[9,9,9]}"),
                 feature("{\"type\":\"Polygon\",\"coordinates\":"
                         "[[[0,0,4],[4,0,4],[4,4,4],[0,0,4]],[[1,1,4],[2,1,4],[1,1,4]]]}"),
             }));
  const Read got = read_source(path);
  ASSERT_TRUE(got.opened) << got.err;
  EXPECT_EQ(got.events,
            "V0@0,0,1 V1@1,0,2 L0!-1 V2@2,0,3 L1!-2! "
            "V3@0,1,0 V4@1,1,0 L3!-4! "
            "V5@5,5,0 V6@6,6,0 L5!-6 V7@7,7,0 L6!-7! "
            // a ring's closing point is a vertex of its own
            "V8@0,0,4 V9@4,0,4 L8!-9 V10@4,4,4 L9!-10 V11@0,0,4 L10!-11! "
            "V12@1,1,4 V13@2,1,4 L12!-13 V14@1,1,4 L13!-14! ");
  // The two are the null geometry and the point. They share one warning with a count, and they use
  // up no vertex numbers.
  EXPECT_EQ(got.err, "WARNING: skipped 2 point or empty geometries\n");
  EXPECT_EQ(got.nverts, 15);
  EXPECT_EQ(got.nlines, 10);
}

TEST(OgrReader, OffsetFromTheExtentAndPositionsKeepTheirPrecision) {
  TempDir dir;
  const std::string path = dir.path("utm.gpkg");
  make_gpkg(path,
            {{"lines",
              wkbLineString25D,
              {"LINESTRING Z (500000.125 4000000.25 100, 500010.5 4000020.75 110)",
               "LINESTRING Z (499000 4001000 90, 499001 4001001 95)"}}},
            32616);
  TQreader_ogr r;
  ASSERT_TRUE(r.open(path.c_str(), nullptr, nullptr));
  ASSERT_NE(r.offset_d, nullptr);
  // The offset is the middle of the layer's extent. The smallest x comes from the second feature
  // and the largest from the first: (499000 + 500010.5) / 2 = 499505.25.
  EXPECT_DOUBLE_EQ(r.offset_d[0], (499000 + 500010.5) / 2);
  EXPECT_DOUBLE_EQ(r.offset_d[1], (4000000.25 + 4001001) / 2);
  // The first feature spans z 100 to 110, so its middle is 105. Taking the second feature's 90 to
  // 95 into account would give 100 instead.
  EXPECT_DOUBLE_EQ(r.offset_d[2], 105);  // the first feature's z range
  ASSERT_NE(r.bb_min_f, nullptr);
  // The float box is relative to the offset: about -505.25 here, which gives 499000 once the
  // offset is added back.
  EXPECT_FLOAT_EQ(r.bb_min_f[0] + static_cast<float>(r.offset_d[0]), 499000.f);
  ASSERT_EQ(r.next_event(), TQ_VERTEX);
  double p[3];
  // get_pos_d has to give the coordinates of the source, not ones relative to the offset. This
  // first vertex lies 494.875 from the offset in x, where neighbouring floats are about 3e-5
  // apart, well within the tolerance of 1e-3.
  r.get_pos_d(p, r.v_pos);
  EXPECT_NEAR(p[0], 500000.125, 1e-3);
  EXPECT_NEAR(p[1], 4000000.25, 1e-3);
  EXPECT_NEAR(p[2], 100, 1e-4);
  // EPSG 32616 is a UTM zone, so its coordinates are metres on a plane: a known system, but not a
  // geographic one.
  EXPECT_FALSE(r.coordinate_system().is_geographic());
  EXPECT_TRUE(r.coordinate_system().known());
  r.close(true);
}

// Runs both readers in step over one file and compares them event by event. Kinds of event, vertex
// numbers and finalization flags must be equal; only the coordinates have a tolerance. The first
// difference stops the test, because after it the two streams would no longer line up.
TEST(OgrReader, AgreesWithTheShapefileReaderOnTheSample) {
  const std::string shp = data_path("topobathy/topobathy_contours.shp");
  TQreader_ogr ogr;
  TQreader_shp native;
  ASSERT_TRUE(ogr.open(shp.c_str(), nullptr, nullptr));
  std::FILE* f = std::fopen(shp.c_str(), "rb");
  ASSERT_TRUE(native.open(f));
  int32_t a, b;
  long events = 0;
  do {
    a = ogr.next_event();
    b = native.next_event();
    ASSERT_EQ(a, b) << "event " << events;
    if (a == TQ_VERTEX) {
      ASSERT_EQ(ogr.v_idx, native.v_idx);
      double p[3], q[3];
      ogr.get_pos_d(p, ogr.v_pos);
      native.get_pos_d(q, native.v_pos);
      for (int k = 0; k < 3; ++k) ASSERT_NEAR(p[k], q[k], 0.02) << "vertex " << ogr.v_idx;
    } else if (a == TQ_LINE) {
      ASSERT_EQ(ogr.l_idx[0], native.l_idx[0]);
      ASSERT_EQ(ogr.l_idx[1], native.l_idx[1]);
      ASSERT_EQ(ogr.l_final[0], native.l_final[0]);
      ASSERT_EQ(ogr.l_final[1], native.l_final[1]);
    }
    ++events;
  } while (a != TQ_END);
  // Two streams that both ended at once would agree as well. This makes sure that a real amount of
  // data was compared.
  EXPECT_GT(events, 1000);
  EXPECT_TRUE(ogr.coordinate_system().known());  // from the .prj
  ogr.close(true);
  native.close(true);
}

TEST(OgrReader, AGeoPackageWithoutASystemHasNone) {
  TempDir dir;
  const std::string path = dir.path("nosrs.gpkg");
  // GDAL labels such a layer "Undefined geographic SRS".
  make_gpkg(path,
            {{"lines", wkbLineString25D, {"LINESTRING Z (500000 4000000 1, 500001 4000001 1)"}}});
  TQreader_ogr r;
  ASSERT_TRUE(r.open(path.c_str(), nullptr, nullptr));
  // The label GDAL puts on such a layer must not count as a known system.
  EXPECT_FALSE(r.coordinate_system().known());
  r.close(true);
}

TEST(OgrReader, CurvesAreLinearized) {
  TempDir dir;
  const std::string path = dir.path("curve.gpkg");
  // Three points of a half circle of radius 10 around the origin, from (-10, 0) over (0, 10) to
  // (10, 0).
  make_gpkg(path, {{"arcs", wkbCircularString, {"CIRCULARSTRING (-10 0, 0 10, 10 0)"}}});
  TQreader_ogr r;
  ASSERT_TRUE(r.open(path.c_str(), nullptr, "elev"));
  int vertices = 0, lines = 0;
  for (int32_t e; (e = r.next_event()) != TQ_END;) {
    // A negative event is an error and not TQ_END, so without this check the loop might go on
    // after a failed read.
    ASSERT_GT(e, 0);
    if (e == TQ_LINE) {
      ++lines;
      continue;
    }
    ++vertices;
    double p[3];
    r.get_pos_d(p, r.v_pos);
    // Every vertex of the approximation must lie on the arc itself, at distance 10 from the
    // origin, and in the upper half. An arc bent the wrong way would go below y = 0.
    EXPECT_NEAR(std::hypot(p[0], p[1]), 10, 1e-4);
    EXPECT_GE(p[1], -1e-4);
  }
  // More than the three points of the WKT shows that the arc was divided. One line fewer than
  // vertices shows that it stayed a single chain.
  EXPECT_GT(vertices, 10);
  EXPECT_EQ(lines, vertices - 1);
  r.close(true);
}

TEST(OgrReader, PicksTheLayer) {
  TempDir dir;
  const std::string mixed = dir.path("mixed.gpkg");
  // The point layer comes first on purpose: a reader that simply took layer 0 would find nothing
  // to read here.
  make_gpkg(mixed, {{"spots", wkbPoint, {"POINT (1 1)"}},
                    {"first", wkbLineString, {"LINESTRING (0 0, 1 1)"}},
                    {"second", wkbMultiLineString, {"MULTILINESTRING ((5 5, 6 6))"}}});
  const std::string points = dir.path("points.gpkg");
  make_gpkg(points, {{"spots", wkbPoint, {"POINT (1 1)"}}});
  struct Case {
    std::string source;
    const char* layer;
    bool opened;
    std::string events, err;
  } cases[] = {
      // 2D layers with one "elev" field: z from it; of two line layers
      // the first, said
      {mixed, nullptr, true, "V0@0,0,10 V1@1,1,10 L0!-1! ",
       "reading layer 'first' of '" + mixed + "'\nusing field 'elev' for z\n"},
      {mixed, "second", true, "V0@5,5,10 V1@6,6,10 L0!-1! ", "using field 'elev' for z\n"},
      {mixed, "none", false, "", "ERROR: no layer 'none' in '" + mixed + "'\n"},
      {mixed, "spots", false, "", "ERROR: no line or polygon layer in '" + mixed + "'\n"},
      {points, nullptr, false, "", "ERROR: no line or polygon layer in '" + points + "'\n"},
      {dir.path("absent.gpkg"), nullptr, false, "",
       "ERROR: cannot open file '" + dir.path("absent.gpkg") + "'\n  No such file or directory\n"},
  };
  // The cases also pin down when the reader speaks. It names the layer only if it had to choose
  // between line layers; a layer asked for by name is not announced. A point layer asked for by
  // name gets the same error as a source without any line layer.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " " + (c.layer ? c.layer : "(first)"));
    const Read got = read_source(c.source, c.layer);
    EXPECT_EQ(got.opened, c.opened);
    EXPECT_EQ(got.events, c.events);
    EXPECT_EQ(got.err, c.err);
  }
}

TEST(OgrReader, ZFromAField) {
  TempDir dir;
  const std::string line2d = "{\"type\":\"LineString\",\"coordinates\":[[0,0],[1,0]]}";
  const std::string line3d = "{\"type\":\"LineString\",\"coordinates\":[[0,0,7],[1,0,7]]}";
  // Writes two features with the same geometry and different properties, so only the field used
  // for z can make their z differ. Returns the path for the table below.
  auto source = [&](const char* name, const std::string& geometry, const std::string& a,
                    const std::string& b) {
    std::string path = dir.path(name);
    write_file(path, feature_collection({feature(geometry, a), feature(geometry, b)}));
    return path;
  };
  const std::string plain =
      source("plain.geojson", line2d, "{\"ID\":1,\"ELEV\":100.5,\"name\":\"a\"}",
             "{\"ID\":2,\"ELEV\":-20,\"name\":\"b\"}");
  const std::string two =
      source("two.geojson", line2d, "{\"Height\":1,\"z\":2}", "{\"Height\":3,\"z\":4}");
  const std::string has_z = source("z.geojson", line3d, "{\"elev\":1}", "{\"elev\":2}");
  // Field names match whatever their case: "id" finds ID, and "Z" finds z. A field given by name
  // is used without a message, while one found by the reader is announced. The text field "name"
  // exists but is refused with the same error as "depth", which does not exist. In the first case
  // ID is numeric too, yet only ELEV counts as an elevation.
  struct Case {
    std::string source;
    const char* zfield;
    bool opened;
    std::string events, err;
  } cases[] = {
      {plain, nullptr, true, "V0@0,0,100.5 V1@1,0,100.5 L0!-1! V2@0,0,-20 V3@1,0,-20 L2!-3! ",
       "using field 'ELEV' for z\n"},
      {plain, "id", true, "V0@0,0,1 V1@1,0,1 L0!-1! V2@0,0,2 V3@1,0,2 L2!-3! ", ""},
      {plain, "name", false, "", "ERROR: no numeric field 'name' in '" + plain + "'\n"},
      {plain, "depth", false, "", "ERROR: no numeric field 'depth' in '" + plain + "'\n"},
      // two candidates: no guess, z stays 0, and the candidates are named
      {two, nullptr, true, "V0@0,0,0 V1@1,0,0 L0!-1! V2@0,0,0 V3@1,0,0 L2!-3! ",
       "WARNING: the input has no z and several elevation fields ('Height', 'z'): z is 0 "
       "everywhere (name the field with -zfield)\n"},
      {two, "Z", true, "V0@0,0,2 V1@1,0,2 L0!-1! V2@0,0,4 V3@1,0,4 L2!-3! ", ""},
      // a 3D layer keeps its z unless told otherwise
      {has_z, nullptr, true, "V0@0,0,7 V1@1,0,7 L0!-1! V2@0,0,7 V3@1,0,7 L2!-3! ", ""},
      {has_z, "elev", true, "V0@0,0,1 V1@1,0,1 L0!-1! V2@0,0,2 V3@1,0,2 L2!-3! ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " " + (c.zfield ? c.zfield : "(auto)"));
    // The layer is left to the reader, so only the z field varies.
    const Read got = read_source(c.source, nullptr, c.zfield);
    EXPECT_EQ(got.opened, c.opened);
    EXPECT_EQ(got.events, c.events);
    EXPECT_EQ(got.err, c.err);
  }
}

TEST(OgrReader, GeoJsonIsWgs84AndAnEmptyLayerEndsAtOnce) {
  TempDir dir;
  const std::string path = dir.path("empty.geojson");
  write_file(path, "{\"type\":\"FeatureCollection\",\"features\":[]}");
  TQreader_ogr r;
  StderrCapture capture;
  ASSERT_TRUE(r.open(path.c_str(), nullptr, nullptr));
  // The end must be repeatable: asking again after TQ_END gives TQ_END again, not an error.
  EXPECT_EQ(r.next_event(), TQ_END);
  EXPECT_EQ(r.next_event(), TQ_END);
  // The file names no system; longitude and latitude on WGS84 is what GeoJSON means by default.
  EXPECT_TRUE(r.coordinate_system().is_wgs84_lonlat());
  r.close(true);
  EXPECT_EQ(r.nverts, 0);
  // An empty layer is no reason for a warning.
  EXPECT_EQ(capture.text(), "");
  TQreader_ogr unopened;
  // Without an open there is no stream to be at the end of, so the answer is the error -1 and not
  // TQ_END.
  EXPECT_EQ(unopened.next_event(), -1);
}

// A GeoPackage layer `name` of `type` with the fields `fields` (name, type,
// subtype), one feature per WKT ("" for none), the fields left null; then
// `sql` run on it (values of the wrong storage class, damaged blobs).
struct Field {
  const char* name;
  OGRFieldType type;
  OGRFieldSubType subtype;
};
// The layer is named "t" because the statements in `sql` address it so. They pick rows by fid,
// which counts the features from 1 in the order of `wkt`. The columns fid and geom have the names
// the GeoPackage driver gives by default.
void make_table(const std::string& path, OGRwkbGeometryType type, const std::vector<Field>& fields,
                const std::vector<const char*>& wkt, const std::vector<std::string>& sql) {
  GDALAllRegister();
  GDALDatasetH ds =
      GDALCreate(GDALGetDriverByName("GPKG"), path.c_str(), 0, 0, 0, GDT_Unknown, nullptr);
  ASSERT_NE(ds, nullptr);
  OGRLayerH layer = GDALDatasetCreateLayer(ds, "t", nullptr, type, nullptr);
  ASSERT_NE(layer, nullptr);
  for (const Field& f : fields) {
    OGRFieldDefnH d = OGR_Fld_Create(f.name, f.type);
    OGR_Fld_SetSubType(d, f.subtype);
    ASSERT_EQ(OGR_L_CreateField(layer, d, TRUE), OGRERR_NONE);
    OGR_Fld_Destroy(d);
  }
  for (const char* text : wkt) {
    OGRFeatureH f = OGR_F_Create(OGR_L_GetLayerDefn(layer));
    if (*text) {
      OGRGeometryH g = nullptr;
      char* at = const_cast<char*>(text);
      ASSERT_EQ(OGR_G_CreateFromWkt(&at, nullptr, &g), OGRERR_NONE) << text;
      OGR_F_SetGeometryDirectly(f, g);
    }
    ASSERT_EQ(OGR_L_CreateFeature(layer, f), OGRERR_NONE);
    OGR_F_Destroy(f);
  }
  CPLPushErrorHandler(CPLQuietErrorHandler);  // the R-tree triggers on damaged blobs
  // GDALDatasetExecuteSQL returns a result set only for statements that yield one, and that must
  // be released before the dataset is closed. An UPDATE normally gives null.
  for (const std::string& statement : sql)
    if (OGRLayerH r = GDALDatasetExecuteSQL(ds, statement.c_str(), nullptr, nullptr))
      GDALDatasetReleaseResultSet(ds, r);
  CPLPopErrorHandler();
  GDALClose(ds);
}

// Writes a value so that two different ones never look alike. A letter in front tells the type, so
// integer 1 (i1) differs from real 1. Reals are printed with %a, which is exact and keeps the sign
// of -0.0. Text is followed by its length.
std::string value_text(const FieldValue& v) {
  char buf[96];
  switch (v.tag) {
    case FieldValue::Tag::kNull:
      return "null";
    case FieldValue::Tag::kInteger:
      std::snprintf(buf, sizeof buf, "i%lld", static_cast<long long>(v.integer));
      return buf;
    case FieldValue::Tag::kReal:
      std::snprintf(buf, sizeof buf, "r%a", v.real);
      return buf;
    case FieldValue::Tag::kDate:
      std::snprintf(buf, sizeof buf, "d%d-%d-%d", v.year, v.month, v.day);
      return buf;
    case FieldValue::Tag::kText:
      // Built from pointer and length, so that a zero byte inside the text does not cut it short.
      return "'" + std::string(v.text, v.length) + "'" + std::to_string(v.length);
  }
  return "?";
}

// Everything a reader gives: every event with its exact position and M,
// the values of each new row, and what it said.
struct Dump {
  // `batched` is what the reader said right after the open. It may have gone over to single
  // features later.
  bool opened = false, batched = false;
  std::string text, err;
};

Dump dump_source(const std::string& path, bool batches, const char* zfield, const char* select) {
  TQreader_ogr r;
  // Has to be set before the open, where the reader decides how it will read.
  r.batches = batches;
  Dump out;
  StderrCapture capture;
  out.opened = r.open(path.c_str(), nullptr, zfield, nullptr, select);
  // Asked before the first event, because a reader that meets a gap or damage goes on feature by
  // feature.
  out.batched = r.reading_batches();
  if (out.opened) {
    int64_t serial = -1;
    char buf[192];
    // Ends at TQ_END as well as at an error. An error shows up in `err` and in the shorter text,
    // so both ways of reading must stop at the same place.
    for (int32_t e; (e = r.next_event()) > 0;) {
      // All events of one feature share a row, so its values are written once, when the serial
      // number changes. A row below 0 means that there are no values to ask for.
      if (r.row >= 0 && r.attributes->serial(r.row) != serial) {
        serial = r.attributes->serial(r.row);
        out.text += "row";
        for (std::size_t k = 0; k < r.attributes->fields().size(); ++k) {
          FieldValue v;
          r.attributes->value(r.row, static_cast<int>(k), &v);
          out.text += " " + value_text(v);
        }
        out.text += "\n";
      }
      if (e == TQ_VERTEX) {
        double p[3];
        r.get_pos_d(p, r.v_pos);
        // Hexadecimal floats make the comparison exact to the last bit; decimal output could hide
        // a small difference.
        std::snprintf(buf, sizeof buf, "V%d %a %a %a m%a\n", r.v_idx, p[0], p[1], p[2], r.v_m);
      } else if (e == TQ_LINE) {
        std::snprintf(buf, sizeof buf, "L%d-%d %d%d\n", r.l_idx[0], r.l_idx[1], r.l_final[0],
                      r.l_final[1]);
      } else {
        std::snprintf(buf, sizeof buf, "E%d\n", e);
      }
      out.text += buf;
    }
    r.close(true);
    // Taken after close, like the other totals.
    out.text += "verts " + std::to_string(r.nverts) + " lines " + std::to_string(r.nlines);
  }
  out.err = capture.text();
  return out;
}

// Batches are a way of reading, nothing more: every value, position and
// message comes out as feature by feature, and layers whose fields a batch
// would give otherwise are read feature by feature.
TEST(OgrReader, BatchesGiveWhatFeaturesGive) {
  TempDir dir;
  // These four types are the ones the cases below expect to be read in batches. The tables that
  // must not be batched add one more field to them.
  const std::vector<Field> plain = {{"i", OFTInteger, OFSTNone},
                                    {"i64", OFTInteger64, OFSTNone},
                                    {"r", OFTReal, OFSTNone},
                                    {"s", OFTString, OFSTNone}};
  // The position in this list is the fid that `values` refers to: the first shape is fid 1 and
  // gets the values of the first statement. The list mixes dimensions, curves, a collection, an
  // empty line, a point and a line of zero length, so that skipping and numbering are compared as
  // well.
  const std::vector<const char*> shapes = {
      "LINESTRING Z (0.1 0.2 0.3, 1e-300 -5e10 7, 2 2 2)",
      "MULTILINESTRING Z ((0 0 1, 1 1 1), (1 1 1, 2 0 1, 3 3 3))",
      "POLYGON Z ((0 0 4, 4 0 4, 4 4 4, 0 0 4), (1 1 4, 2 1 4, 1 1 4))",
      "MULTIPOLYGON (((0 0, 1 0, 1 1, 0 0)), ((5 5, 6 5, 6 6, 5 5)))",
      "LINESTRING (7 7, 8 8)",
      "LINESTRING M (1 2 3, 4 5 6)",
      "LINESTRING ZM (1 2 3 4, 5 6 7 8)",
      "CIRCULARSTRING (-10 0, 0 10, 10 0)",
      "COMPOUNDCURVE ((0 0, 1 1), CIRCULARSTRING (1 1, 2 2, 3 1))",
      "GEOMETRYCOLLECTION (LINESTRING (0 0, 9 9), POINT (1 1))",
      "LINESTRING EMPTY",
      "POINT (1 2)",
      "LINESTRING (5 5, 5 5)",
  };
  // Every storage class in every field, at the ends of their ranges.
  const std::vector<std::string> values = {
      "UPDATE t SET i = 2147483647, i64 = -9223372036854775808, r = -0.0, s = 'aé' WHERE fid = 1",
      "UPDATE t SET i = -5000000000, i64 = '12x', r = 1e308, s = 5 WHERE fid = 2",
      "UPDATE t SET i = 'abc', i64 = 2.5e30, r = '1.5x', s = 2.5 WHERE fid = 3",
      "UPDATE t SET i = X'0102', i64 = X'03', r = X'04', s = CAST(X'410042' AS TEXT) WHERE fid = 4",
      "UPDATE t SET i = 1.9, i64 = 7, r = 4.9e-324, s = '' WHERE fid = 5",
      "UPDATE t SET r = 3.25 WHERE fid > 5",
  };
  auto table = [&](const char* name, OGRwkbGeometryType type, const std::vector<Field>& fields,
                   const std::vector<const char*>& wkt, const std::vector<std::string>& sql) {
    std::string path = dir.path(name);
    make_table(path, type, fields, wkt, sql);
    return path;
  };
  // wkbUnknown lets one layer hold every kind of geometry in the list.
  const std::string mixed = table("mixed.gpkg", wkbUnknown, plain, shapes, values);
  // The layer is declared with Z and M, but two of its features lack one of them. The statements
  // for fid 4 and above find no row here and change nothing.
  const std::string measured =
      table("measured.gpkg", wkbLineStringZM, plain,
            {"LINESTRING ZM (0 0 1 2, 1 1 1 3)", "LINESTRING Z (0 0 1, 2 2 2)",
             "LINESTRING M (4 4 9, 5 5 10)"},
            values);
  // Only the first feature gets an elev. The second one's is null, so this also compares what z
  // becomes when its field has no value.
  const std::string flat = table("flat.gpkg", wkbLineString, {{"elev", OFTReal, OFSTNone}},
                                 {"LINESTRING (0 0, 1 1)", "LINESTRING (2 2, 3 3)"},
                                 {"UPDATE t SET elev = 12.5 WHERE fid = 1"});
  // A feature without a geometry and damaged blobs: read as features
  // from there, which tell the two apart.
  const std::string gaps =
      table("gaps.gpkg", wkbUnknown, plain,
            {"LINESTRING (0 0, 1 1)", "", "LINESTRING (2 2, 3 3)", "LINESTRING (4 4, 5 5)",
             "LINESTRING (6 6, 7 7)", "LINESTRING (8 8, 9 9)"},
            {"UPDATE t SET i = fid", "UPDATE t SET geom = X'0102' WHERE fid = 4",
             "UPDATE t SET geom = substr(geom, 1, 30) WHERE fid = 5"});
  // Here 60 bytes remain of the second feature, enough for the blob's header but not for its three
  // points. The damage is thus in the coordinates, not at the very start.
  const std::string truncated = table(
      "truncated.gpkg", wkbLineString, plain,
      {"LINESTRING (0 0, 1 1)", "LINESTRING (2 2, 3 3, 4 4)", "LINESTRING (6 6, 7 7)"},
      {"UPDATE t SET s = 'x' || fid", "UPDATE t SET geom = substr(geom, 1, 60) WHERE fid = 2"});
  // Fields a batch gives otherwise (a bad date is null and said feature
  // by feature, a boolean, an int16, a float32 differ): never batched,
  // read or not.
  auto with = [&](const char* name, Field field, const char* value) {
    std::vector<Field> fields = plain;
    fields.push_back(field);
    return table(name, wkbLineString, fields, {"LINESTRING (0 0, 1 1)", "LINESTRING (1 1, 2 2)"},
                 {std::string("UPDATE t SET x = ") + value, "UPDATE t SET s = 'x'"});
  };
  const std::string dated = with("dated.gpkg", {"x", OFTDate, OFSTNone}, "'notadate'");
  const std::string boolean = with("boolean.gpkg", {"x", OFTInteger, OFSTBoolean}, "2");
  // 70000 is beyond the 32767 an int16 can hold. In the same way 2 is no boolean, and 0.1 changes
  // when it is rounded to a float32.
  const std::string int16 = with("int16.gpkg", {"x", OFTInteger, OFSTInt16}, "70000");
  const std::string float32 = with("float32.gpkg", {"x", OFTReal, OFSTFloat32}, "0.1");
  struct Case {
    std::string path;
    const char* zfield;
    const char* select;
    bool batched;
  } cases[] = {
      {mixed, nullptr, nullptr, true},
      {mixed, "i64", "s,r", true},
      {mixed, "i", "", true},
      {measured, nullptr, nullptr, true},
      {measured, "r", "i", true},
      {flat, nullptr, nullptr, true},
      {gaps, nullptr, nullptr, true},
      {truncated, nullptr, "s", true},
      {dated, nullptr, nullptr, false},
      {dated, nullptr, "i", false},
      {boolean, nullptr, nullptr, false},
      {int16, nullptr, nullptr, false},
      {float32, nullptr, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " zfield " + (c.zfield ? c.zfield : "-") + " select " +
                 (c.select ? c.select : "-"));
    // The dump by features is the reference; no expected text is written down anywhere for these
    // tables.
    const Dump features = dump_source(c.path, false, c.zfield, c.select);
    const Dump batches = dump_source(c.path, true, c.zfield, c.select);
    ASSERT_TRUE(features.opened) << features.err;
    EXPECT_FALSE(features.batched);
    EXPECT_EQ(batches.batched, c.batched);
    // Two empty dumps would be equal too, so the reference must hold at least one vertex.
    EXPECT_NE(features.text.find("V0 "), std::string::npos);
    EXPECT_EQ(batches.text, features.text);
    EXPECT_EQ(batches.err, features.err);
  }
  // The damage is said, as it is feature by feature.
  EXPECT_NE(dump_source(gaps, true, nullptr, nullptr).err.find("ERROR: cannot read"),
            std::string::npos);
  EXPECT_NE(dump_source(truncated, true, nullptr, nullptr).err.find("ERROR: cannot read"),
            std::string::npos);
}

// A damaged GeoPackage whose batches come back empty for ever (a fuzzer's
// finding): the batches stop at the first empty one and the features are
// read one at a time from there, where the damage is said, as it is
// without batches.
TEST(OgrReader, EndlessEmptyBatchesGoOnFeatureByFeature) {
  const std::string path = data_path("gpkg/empty_batches.gpkg");
  // The exit status is shared by the whole process. It is reset before each read, so that the
  // second check cannot pass on what the first read left, and once more at the end, so that later
  // tests start without the error.
  reset_exit_status();
  const Dump features = dump_source(path, false, nullptr, nullptr);
  EXPECT_EQ(exit_status(), kExitData);
  reset_exit_status();
  const Dump batches = dump_source(path, true, nullptr, nullptr);
  EXPECT_EQ(exit_status(), kExitData);
  reset_exit_status();
  ASSERT_TRUE(batches.opened) << batches.err;
  // The reader did start in batches, so the equal text below comes from changing over midway and
  // not from never having batched.
  EXPECT_TRUE(batches.batched);
  EXPECT_EQ(batches.text, features.text);
  EXPECT_EQ(batches.err, features.err);
  EXPECT_NE(batches.err.find("ERROR: cannot read '" + path + "': "), std::string::npos)
      << batches.err;
  // SQLite's own message has to reach the user behind the reader's "cannot read".
  EXPECT_NE(batches.err.find("database disk image is malformed"), std::string::npos) << batches.err;
}

// A GeoPackage written of what a batch gave holds what one written of the
// features holds (a feature's fields are copied as they are; a batch's
// values are set).
TEST(OgrReader, BatchesWriteWhatFeaturesWrite) {
  TempDir dir;
  const std::string in = dir.path("in.gpkg");
  make_table(
      in, wkbLineString25D,
      {{"i", OFTInteger, OFSTNone},
       {"i64", OFTInteger64, OFSTNone},
       {"r", OFTReal, OFSTNone},
       {"s", OFTString, OFSTNone}},
      {"LINESTRING Z (0 0 1, 1 1 2)", "LINESTRING Z (5 5 1, 6 6 2)", "LINESTRING Z (9 9 1, 8 8 2)"},
      {"UPDATE t SET i = -7, i64 = 9223372036854775807, r = 0.1, s = 'aé' WHERE fid = 1",
       "UPDATE t SET r = 'x', s = 12 WHERE fid = 3"});
  // Copies the source through the cleaner into a new GeoPackage, then describes that file as text:
  // the fields with type and width on the first line, and one further line per feature. The
  // failures inside are EXPECTs because a lambda that returns a string cannot use ASSERT.
  auto written = [&](bool batches, const char* name) {
    const std::string out = dir.path(name);
    {
      TQreader_ogr r;
      r.batches = batches;
      EXPECT_TRUE(r.open(in.c_str(), nullptr, nullptr));
      EXPECT_EQ(r.reading_batches(), batches);
      TQwriter_ogr w;
      gdal::WriterRequest request;
      request.path = out.c_str();
      request.driver = "GPKG";
      EXPECT_TRUE(w.open(request));
      clean_stream(&r, &w, CleanOptions());
      // Both ends are closed before the block is left, so the output is complete when GDAL opens
      // it below.
      r.close(true);
      w.close(true);
    }
    std::string text;
    GDALDatasetH ds = GDALOpenEx(out.c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr);
    EXPECT_NE(ds, nullptr);
    if (!ds) return text;
    OGRLayerH layer = GDALDatasetGetLayer(ds, 0);
    OGRFeatureDefnH defn = OGR_L_GetLayerDefn(layer);
    for (int k = 0; k < OGR_FD_GetFieldCount(defn); ++k) {
      OGRFieldDefnH f = OGR_FD_GetFieldDefn(defn, k);
      text += std::string(OGR_Fld_GetNameRef(f)) + ":" + std::to_string(OGR_Fld_GetType(f)) + "/" +
              std::to_string(OGR_Fld_GetWidth(f)) + " ";
    }
    // Each feature returned by OGR_L_GetNextFeature belongs to the caller. The loop's last clause
    // destroys it before the next one is fetched.
    for (OGRFeatureH f; (f = OGR_L_GetNextFeature(layer)); OGR_F_Destroy(f)) {
      text += "\n";
      // A field never set and one set to null are different states in OGR, and both would read as
      // an empty string. They are told apart here, since setting values one by one could easily
      // turn one state into the other.
      for (int k = 0; k < OGR_FD_GetFieldCount(defn); ++k)
        text += !OGR_F_IsFieldSet(f, k)   ? "unset "
                : OGR_F_IsFieldNull(f, k) ? "null "
                                          : std::string(OGR_F_GetFieldAsString(f, k)) + " ";
    }
    GDALClose(ds);
    return text;
  };
  const std::string features = written(false, "features.gpkg");
  // Checks the reference itself first: the largest 64-bit integer, a fraction and a letter outside
  // ASCII must have survived before the two outputs are compared.
  EXPECT_NE(features.find("9223372036854775807 0.1 aé"), std::string::npos) << features;
  EXPECT_EQ(written(true, "batches.gpkg"), features);
}

}  // namespace

// Filters (-where, -spat) and the count the progress line follows.
struct FilterCase {
  // Null means that no attribute filter is set.
  const char* where;
  bool boxed;    // the box x 1.5 .. 3.5 (features 2 and 3 of x 1 .. 5)
  bool batches;  // read in batches where the layer allows
  int32_t lines;
  int64_t total;  // the layer's count, where the driver knows it cheaply
};

// GoogleTest finds PrintTo through the type of its argument, so it must stay in the namespace of
// FilterCase.
void PrintTo(const FilterCase& c, std::ostream* os) {
  *os << (c.where ? c.where : "no where") << (c.boxed ? " boxed" : "")
      << (c.batches ? " batches" : " features");
}

class OgrReaderFilters : public ::testing::TestWithParam<FilterCase> {};

TEST_P(OgrReaderFilters, ReadOnlyWhatPassesAndCountWhatIsRead) {
  const FilterCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.path("five.gpkg");
  // Feature n is an upright line at x = n and has elev 10 * n, so each filter's result can be
  // worked out by hand.
  make_gpkg(path, {{"lines",
                    wkbLineString,
                    {"LINESTRING (1 0, 1 1)", "LINESTRING (2 0, 2 1)", "LINESTRING (3 0, 3 1)",
                     "LINESTRING (4 0, 4 1)", "LINESTRING (5 0, 5 1)"}}});
  TQreader_ogr r;
  r.batches = c.batches;
  // Smallest x and y, then largest x and y. The y range of -1 to 2 takes in every line, so x alone
  // decides.
  const double box[4] = {1.5, -1, 3.5, 2};
  // Filters are set before the open, as that is where they take effect and where a bad one is
  // reported.
  r.set_filters(c.where, c.boxed ? box : nullptr);
  StderrCapture capture;
  ASSERT_TRUE(r.open(path.c_str(), nullptr, nullptr)) << capture.text();
  // -2 is neither a count nor the -1 that stands for an unknown total, so a value that was not
  // written would be noticed.
  int64_t done = -2, total = -2;
  ASSERT_TRUE(r.read_fraction(&done, &total));
  EXPECT_EQ(total, c.total);
  // Reads to the end; only then can the number of features done equal the number that passed.
  events_of(r);
  ASSERT_TRUE(r.read_fraction(&done, &total));
  EXPECT_EQ(done, c.lines) << "every feature that passed was read";
  r.close(true);
  EXPECT_EQ(r.nlines, c.lines);
  capture.text();
}

// "elev > 20" leaves 30, 40 and 50, so 3 lines. The box leaves features 2 and 3, and together with
// "elev >= 30" only feature 3. Any filter makes the total -1. A filter that nothing passes still
// lets the open succeed and gives an empty stream.
INSTANTIATE_TEST_SUITE_P(OgrReader, OgrReaderFilters,
                         ::testing::Values(FilterCase{nullptr, false, true, 5, 5},
                                           FilterCase{nullptr, false, false, 5, 5},
                                           // elev is 10, 20, ... 50
                                           FilterCase{"elev > 20", false, true, 3, -1},
                                           FilterCase{"elev > 20", false, false, 3, -1},
                                           FilterCase{nullptr, true, true, 2, -1},
                                           FilterCase{"elev >= 30", true, false, 1, -1},
                                           FilterCase{"elev > 1000", false, true, 0, -1}),
                         PrintedName());

TEST(OgrReader, AFilterGdalRefusesFailsTheOpenSayingWhy) {
  TempDir dir;
  const std::string path = dir.path("one.gpkg");
  make_gpkg(path, {{"lines", wkbLineString, {"LINESTRING (1 0, 1 1)"}}});
  TQreader_ogr r;
  // Setting the filter reports nothing yet; the unknown field comes to light when the layer is
  // opened.
  r.set_filters("nosuchfield > 1", nullptr);
  StderrCapture capture;
  EXPECT_FALSE(r.open(path.c_str(), nullptr, nullptr));
  const std::string err = capture.text();
  // Position 0 means that the message starts the output, with nothing printed before it.
  EXPECT_EQ(err.find("ERROR: cannot filter '" + path + "' with -where 'nosuchfield > 1'\n  "), 0u)
      << err;
  EXPECT_NE(err.find("nosuchfield"), err.rfind("'nosuchfield")) << "GDAL's reason follows";
}

// The counterpart of the filter tests for a GeoJSON source. Only the features done are checked at
// the end; the total is left open.
TEST(OgrReader, FeaturesReadAreCountedFeatureByFeature) {
  TempDir dir;
  const std::string path = dir.path("lines.geojson");
  write_file(path, feature_collection(
                       {feature("{\"type\":\"LineString\",\"coordinates\":[[0,0,1],[1,0,2]]}")}));
  TQreader_ogr r;
  StderrCapture capture;
  ASSERT_TRUE(r.open(path.c_str(), nullptr, nullptr));
  int64_t done = -2, total = -2;
  ASSERT_TRUE(r.read_fraction(&done, &total));
  events_of(r);
  ASSERT_TRUE(r.read_fraction(&done, &total));
  EXPECT_EQ(done, 1);
  r.close(true);
  capture.text();
}
