/*
 * Writes small line sets through the GDAL-backed writer, directly and through the writer factory,
 * and reopens the GDAL results with plain GDAL calls, so the checks do not rely on the project's
 * own readers. A last test goes the other way and asks the reader factory which coordinate system
 * an input carries. Outputs are closed before they are reopened, and each test works in its own
 * temporary directory.
 */
#include "gdal/tqwriter_ogr.h"

#include <gdal.h>
#include <gtest/gtest.h>
#include <ogr_api.h>
#include <ogr_srs_api.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "formats/tqreader_factory.h"
#include "formats/tqwriter_factory.h"
#include "gdal/srs.h"
#include "io/messages.h"
#include "stream/coordinate_system.h"
#include "tests/test_util.h"

namespace {

struct Feature {
  int64_t id;
  double elev;
  std::vector<double> xyz;
};

// Fields are read by position, 0 as the ID and 1 as the elevation, so the order in which the
// writer creates them matters. A failed open records a test failure and gives an empty list, so
// callers check the size before indexing.
std::vector<Feature> features_of(const std::string& path) {
  std::vector<Feature> out;
  GDALAllRegister();
  GDALDatasetH ds = GDALOpenEx(path.c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr);
  EXPECT_NE(ds, nullptr) << path;
  if (!ds) return out;
  OGRLayerH layer = GDALDatasetGetLayer(ds, 0);
  while (OGRFeatureH f = OGR_L_GetNextFeature(layer)) {
    Feature feature{OGR_F_GetFieldAsInteger64(f, 0), OGR_F_GetFieldAsDouble(f, 1), {}};
    OGRGeometryH g = OGR_F_GetGeometryRef(f);
    for (int i = 0; i < OGR_G_GetPointCount(g); ++i)
      feature.xyz.insert(feature.xyz.end(), {OGR_G_GetX(g, i), OGR_G_GetY(g, i), OGR_G_GetZ(g, i)});
    out.push_back(feature);
    // The caller owns each feature from OGR_L_GetNextFeature, while `g` belongs to the feature;
    // the coordinates must be copied out before this.
    OGR_F_Destroy(f);
  }
  GDALClose(ds);
  return out;
}

// Segments out of order and a ring: each polyline is one feature, with
// absolute coordinates, ID from 1 and ELEV its largest z.
TEST(OgrWriter, OneFeaturePerPolylineWithIdAndLargestZ) {
  TempDir dir;
  const std::string path = dir.path("lines.gpkg");
  reset_exit_status();
  {
    TQwriter_ogr w;
    gdal::WriterRequest request;
    request.path = path.c_str();
    request.driver = "GPKG";
    ASSERT_TRUE(w.open(request));
    const double offset[3] = {500000, 4000000, 100};
    // Vertices are given relative to this offset: the open line's largest z of 5 becomes ELEV 105,
    // the ring's -1 becomes 99.
    w.set_offset(offset);
    const float open_line[][3] = {{0, 0, 0}, {1, 0, 5}, {2, 0, 1}};
    const float ring[][3] = {{0, 10, -1}, {1, 10, -2}, {1, 11, -3}};
    for (const auto& p : open_line) w.write_vertex(p);
    for (const auto& p : ring) w.write_vertex(p);
    // The two flags mark the last use of each end. Vertex 1 stays open here, so the next segment
    // can still join 0-1 to 1-2.
    w.write_line(1, 2, false, true);
    w.write_line(0, 1, true, true);  // the open line is complete here
    w.write_line(3, 4, false, false);
    w.write_line(4, 5, true, false);
    // Vertex 3 was left open by the ring's first segment, and this one closes the loop.
    w.write_line(5, 3, true, true);
    w.close(true);
  }
  EXPECT_EQ(exit_status(), 0);
  const std::vector<Feature> got = features_of(path);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, 1);
  EXPECT_EQ(got[0].elev, 105);
  EXPECT_EQ(got[0].xyz.size(), 9u);
  EXPECT_EQ(got[1].id, 2);
  EXPECT_EQ(got[1].elev, 99);
  ASSERT_EQ(got[1].xyz.size(), 12u);  // a ring repeats its first point
  for (int k = 0; k < 3; ++k) EXPECT_EQ(got[1].xyz[9 + k], got[1].xyz[k]);
  // The ring's smallest y is 10, so this holds whichever vertex the writer starts from.
  EXPECT_GE(got[1].xyz[1], 4000010);
  for (const Feature& f : got)
    for (std::size_t i = 0; i < f.xyz.size(); i += 3) EXPECT_GE(f.xyz[i], 500000);
}

// The input's system reaches the layer of a GDAL output; a native output
// leaves a system read from a .prj text unresolved (no GDAL needed).
TEST(OgrWriter, TheFactoryCarriesTheSystemIntoGdalRows) {
  TempDir dir;
  std::optional<CoordinateSystem> utm = CoordinateSystem::from_user_input("EPSG:32616");
  ASSERT_TRUE(utm);
  for (const char* name : {"out.tqa", "out.tqb", "out.fgb", "out.gpkg"}) {
    SCOPED_TRACE(name);
    TQwriterFactory factory;
    factory.set_file_name(dir.path(name).c_str());
    factory.set_coordinate_system(&*utm);
    std::unique_ptr<TQwriter> writer = factory.open();
    ASSERT_NE(writer, nullptr);
    const float a[3] = {0, 0, 0}, b[3] = {1, 1, 0};
    writer->write_vertex(a);
    writer->write_vertex(b);
    writer->write_line(0, 1, true, true);
    writer->close(true);
    // For the native outputs, opening and writing without a crash is all that is checked.
    if (std::string(name).find(".tq") != std::string::npos) continue;
    GDALAllRegister();
    GDALDatasetH ds = GDALOpenEx(dir.path(name).c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr);
    ASSERT_NE(ds, nullptr);
    OGRSpatialReferenceH srs = OGR_L_GetSpatialRef(GDALDatasetGetLayer(ds, 0));
    ASSERT_NE(srs, nullptr);
    EXPECT_STREQ(OSRGetAuthorityCode(srs, nullptr), "32616");
    GDALClose(ds);
  }
}

TEST(OgrReaderRows, HandOverTheInputsSystem) {
  TempDir dir;
  const std::string path = dir.path("in.geojson");
  write_file(path,
             "{\"type\":\"FeatureCollection\",\"features\":[{\"type\":\"Feature\","
             "\"properties\":{},\"geometry\":{\"type\":\"LineString\","
             "\"coordinates\":[[0,0,1],[1,1,1]]}}]}");
  TQreaderFactory factory;
  factory.set_file_name(path.c_str());
  CoordinateSystem found;
  factory.set_coordinate_system(&found);
  std::unique_ptr<TQreader> reader = factory.open();
  ASSERT_NE(reader, nullptr);
  ASSERT_TRUE(found.known());
  // GeoJSON without a "crs" member is WGS 84 longitude/latitude by its standard, so the system is
  // known although the text names none.
  EXPECT_TRUE(found.is_wgs84_lonlat());
  reader->close(true);
  // A native input without a .prj has none to hand over.
  const std::string tqa = dir.path("in.tqa");
  write_file(tqa, "v 0 0 0\nv 1 0 0\nl -2 -1\n");
  TQreaderFactory native;
  native.set_file_name(tqa.c_str());
  CoordinateSystem none;
  native.set_coordinate_system(&none);
  reader = native.open();
  ASSERT_NE(reader, nullptr);
  EXPECT_FALSE(none.known());
  reader->close(true);
}

}  // namespace
