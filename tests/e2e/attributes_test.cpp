// End-to-end: the fields and M values of shapefile and GDAL inputs reach
// the outputs that hold them, checked through GDAL's Python bindings.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "tests/test_util.h"

namespace {

// Initialized before main() runs, so the call takes effect before any test starts a child process.
const bool kGdalChildren = skip_leak_check_in_children();

// Tries the system interpreter before the one on the PATH, and accepts the first that can import
// ogr. An empty result means neither can, and the fixture then skips its tests.
std::string python_with_gdal() {
  for (const char* py : {"/usr/bin/python3", "python3"})
    if (run_shell(std::string(py) + " -c 'from osgeo import ogr'").status == 0) return py;
  return "";
}

// A PolyLineZM shapefile of several field types, a null value, a
// multi-part feature, and fields called Id and elev; argv: the .shp.
const char kMakeScript[] = R"PY(
import sys
from osgeo import ogr, osr
ds = ogr.GetDriverByName('ESRI Shapefile').CreateDataSource(sys.argv[1])
srs = osr.SpatialReference(); srs.ImportFromEPSG(32616)
layer = ds.CreateLayer('in', srs, ogr.wkbLineStringZM)
for name, kind, width, decimals in [('code', ogr.OFTInteger, 5, 0), ('big', ogr.OFTInteger64, 15, 0),
                                    ('val', ogr.OFTReal, 16, 6), ('src', ogr.OFTString, 20, 0),
                                    ('day', ogr.OFTDate, 0, 0), ('elev', ogr.OFTReal, 12, 3),
                                    ('Id', ogr.OFTInteger, 6, 0)]:
    f = ogr.FieldDefn(name, kind); f.SetWidth(width); f.SetPrecision(decimals); layer.CreateField(f)
for i in range(6):
    ft = ogr.Feature(layer.GetLayerDefn())
    ft.SetField('code', i * 7 - 9); ft.SetField('big', 1234567890123 + i)
    ft.SetField('val', -i - 0.123456); ft.SetField('day', '2020-%02d-%02d' % (1 + i, 3 + i))
    ft.SetField('elev', 500.1 + i); ft.SetField('Id', 100 + i)
    if i != 2: ft.SetField('src', 'quality %d' % i)
    g = ogr.Geometry(ogr.wkbMultiLineStringZM if i == 4 else ogr.wkbLineStringZM)
    for part in range(2 if i == 4 else 1):
        line = ogr.Geometry(ogr.wkbLineStringZM)
        for k in range(4 + i):
            line.AddPointZM(500000.123 + i * 10.001 + k + part * 0.37, 4000000.456 + k * 3.3001,
                            500.1 + i, 0.25 * k + i + part)
        if i == 4: g.AddGeometry(line)
        else: g = line
    ft.SetGeometry(g); layer.CreateFeature(ft)
ds = None
)PY";

// Compares every part of the input with the output's features in order:
// points (x, y, z, M) bit for bit, ID (the input's Id), ELEV (its elev,
// the highest z) and every field under its output name. argv: input, output, comma-separated fields
// expected after ID and ELEV as output=input pairs. Prints OK n or what differs.
const char kCompareScript[] = R"PY(
import sys
from osgeo import ogr
src_ds = ogr.Open(sys.argv[1]); out_ds = ogr.Open(sys.argv[2])
src = src_ds.GetLayer(0); out = out_ds.GetLayer(0)
pairs = [p.split('=') for p in sys.argv[3].split(',')]
parts = []
for f in src:
    g = f.GetGeometryRef()
    for k in range(max(1, g.GetGeometryCount())):
        parts.append(((g.GetGeometryRef(k) if g.GetGeometryCount() else g).Clone(), f))
names = [out.GetLayerDefn().GetFieldDefn(i).GetName() for i in range(out.GetLayerDefn().GetFieldCount())]
bad = []
if names != ['ID', 'ELEV'] + [p[0] for p in pairs]: bad.append('fields %r' % names)
def value(f, name):
    v = f.GetField(name)
    return v[:10] if isinstance(v, str) and f.GetFieldDefnRef(name).GetType() in (ogr.OFTDate, ogr.OFTDateTime) else v
both_shp = sys.argv[1].endswith('.shp') and sys.argv[2].endswith('.shp')
for a, b in pairs:
    fo = out.GetLayerDefn().GetFieldDefn(out.GetLayerDefn().GetFieldIndex(a))
    fs = src.GetLayerDefn().GetFieldDefn(src.GetLayerDefn().GetFieldIndex(b))
    to = ogr.OFTDate if fo.GetType() == ogr.OFTDateTime else fo.GetType()  # FlatGeobuf has no Date
    if to != fs.GetType() or (both_shp and (fo.GetWidth(), fo.GetPrecision()) != (fs.GetWidth(), fs.GetPrecision())):
        bad.append('type of %s' % a)
got = list(out)
if len(got) != len(parts): bad.append('count %d != %d' % (len(got), len(parts)))
for i, (o, (g, f)) in enumerate(zip(got, parts)):
    og = o.GetGeometryRef()
    if og.GetPoints() != g.GetPoints() or [og.GetM(k) for k in range(og.GetPointCount())] != [g.GetM(k) for k in range(g.GetPointCount())]:
        bad.append('points of %d' % i)
    if o.GetField('ID') != f.GetField('Id') or o.GetField('ELEV') != max(p[2] for p in g.GetPoints()):
        bad.append('ID/ELEV of %d' % i)
    for a, b in pairs:
        if value(o, a) != value(f, b): bad.append('%s of %d: %r != %r' % (a, i, value(o, a), value(f, b)))
print('OK %d' % len(got) if not bad else 'BAD ' + '; '.join(bad[:5]))
)PY";

const char kAllFields[] = "code=code,big=big,val=val,src=src,day=day";

// Each test gets its own directory and a freshly made shapefile, so none depends on files left by
// another.
class Attributes : public ::testing::Test {
 protected:
  void SetUp() override {
    py_ = python_with_gdal();
    // A skip here, like a failed assertion below, also keeps the test body from running, so the
    // tests can rely on py_ and in_shp being set.
    if (py_.empty()) GTEST_SKIP() << "python3 with GDAL not installed";
    write_file(dir.path("make.py"), kMakeScript);
    write_file(dir.path("compare.py"), kCompareScript);
    in_shp = dir.path("in.shp");
    ASSERT_EQ(run_shell(py_ + " " + shell_quoted(dir.path("make.py")) + " " + shell_quoted(in_shp))
                  .status,
              0);
  }
  // Returns only standard output, newline included. A script that stops with an exception prints
  // no OK line, so the caller's comparison fails. The fields go to the shell unquoted and must
  // stay free of spaces and special characters.
  std::string compare(const std::string& in, const std::string& out, const std::string& fields) {
    return run_shell_stdout(py_ + " " + shell_quoted(dir.path("compare.py")) + " " +
                            shell_quoted(in) + " " + shell_quoted(out) + " " + fields)
        .out;
  }

  TempDir dir;
  std::string py_, in_shp;
};

// Seven is the number of polylines, not features: the script makes six features and the fifth has
// two parts. With -seg 1 all of them stay, so input and output can be compared one to one.
TEST_F(Attributes, EveryFieldAndMTravelBitForBit) {
  if (!have_tool("ogr2ogr")) GTEST_SKIP() << "ogr2ogr not installed";
  const std::string in_gpkg = dir.path("in.gpkg");
  // The GeoPackage input is converted from the same shapefile, so one list of expected fields
  // serves both.
  ASSERT_EQ(
      run_shell("ogr2ogr -f GPKG " + shell_quoted(in_gpkg) + " " + shell_quoted(in_shp)).status, 0);
  struct Case {
    std::string in, out;
    bool compact;
  };
  const std::vector<Case> cases = {
      {in_shp, "from_shp.shp", false},   {in_shp, "from_shp.gpkg", false},
      {in_gpkg, "from_gpkg.shp", false}, {in_gpkg, "from_gpkg.gpkg", false},
      {in_shp, "from_shp.fgb", false},   {in_gpkg, "compact.gpkg", true}};
  for (const Case& c : cases) {
    // Names the conversion in failure messages, since all cases share the assertions below.
    SCOPED_TRACE(c.in + " -> " + c.out);
    const std::string out = dir.path(c.out);
    std::vector<std::string> args = {"-i", c.in, "-o", out, "-seg", "1", "-q"};
    if (c.compact) args.push_back("-compact");
    const RunResult r = run_dorvex(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // Standard error is compared whole: with -q nothing may appear except the compact warning,
    // which -q does not silence.
    EXPECT_EQ(r.err, c.compact ? "WARNING: applying filter PreAsCompactPre...\n" : "");
    EXPECT_EQ(compare(c.in, out, kAllFields), "OK 7\n");
  }
}

TEST_F(Attributes, SelectKeepsTheNamedFieldsInItsOrder) {
  const std::string out = dir.path("some.shp");
  RunResult r = run_dorvex({"-i", in_shp, "-o", out, "-seg", "1", "-q", "-select", "SRC,val,id"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(compare(in_shp, out, "src=src,val=val"), "OK 7\n");
  // Into GeoPackage from the shapefile, and with no field at all.
  r = run_dorvex({"-i", in_shp, "-o", dir.path("some.gpkg"), "-seg", "1", "-q", "-select", "day"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(compare(in_shp, dir.path("some.gpkg"), "day=day"), "OK 7\n");

  for (const std::string& input : {in_shp, dir.path("some.gpkg")}) {
    r = run_dorvex({"-i", input, "-o", dir.path("x.shp"), "-select", "day,nope"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), "ERROR: no field 'nope' in '" + input + "'\n");
  }
  r = run_dorvex({"-i", data_path("tqa/two_lines.tqa"), "-o", dir.path("x.tqa"), "-select", "val"});
  EXPECT_EQ(r.status, 1);
}

TEST_F(Attributes, OutputsWithoutMSayItOnce) {
  for (const std::string& out :
       {std::string("m.tqa"), std::string("m.kml"), std::string("m.geojson")}) {
    const RunResult r = run_dorvex({"-i", in_shp, "-o", dir.path(out), "-seg", "1", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string label = out == "m.tqa" ? "tqa" : out == "m.kml" ? "KML" : "GeoJSON";
    // Comparing the whole of standard error is what proves the warning comes once, although each
    // polyline has M values.
    EXPECT_EQ(r.err, "WARNING: M values are not kept in " + label + " output\n");
  }
  // Kept in the removed output's shapefile, and said for its tqa.
  const RunResult r = run_dorvex({"-i", in_shp, "-o", dir.path("k.tqa"), "-removed",
                                  dir.path("gone.shp"), "-seg", "1000", "-q"});
  // The lines have 4 to 9 points, so at most 8 segments, and -seg 1000 removes them all. The run
  // still succeeds, with a second warning for the empty result.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "WARNING: M values are not kept in tqa output\nWARNING: every "
            "polyline was removed\n");
  // The removed polylines must arrive complete: all seven in input order, with fields and M
  // values, and IDs counted from 1.
  EXPECT_EQ(compare(in_shp, dir.path("gone.shp"), kAllFields), "OK 7\n");
}

}  // namespace

// Passes over a run's own output, each with the options of its step. The
// real contours carry gdal_contour's ID and elev; a 2D copy gives z from
// the field called elev or CONTOUR.
struct PassCase {
  const char* name;
  const char* copy;        // ogr2ogr's options for a 2D copy of the contours; null: none
  const char* outputs[3];  // one pass into each, the last one's output read by the next
  const char* select;      // -select on every pass; null: none
  const char* fields;      // what every output holds, comma-separated
};

void PrintTo(const PassCase& c, std::ostream* os) { *os << c.name; }

// Prints the field names of every layer, then the sorted values of the
// field ID, one line per data source: "ID,ELEV|0 1 2 ...".
const char kFieldsScript[] = R"PY(
import sys
from osgeo import ogr
for path in sys.argv[1:]:
    ds = ogr.Open(path); layer = ds.GetLayer(0); defn = layer.GetLayerDefn()
    names = [defn.GetFieldDefn(i).GetName() for i in range(defn.GetFieldCount())]
    ids = sorted(f.GetField('ID') for f in layer) if 'ID' in names else []
    print(','.join(names) + '|' + ' '.join(str(i) for i in ids))
)PY";

const char kFlat[] = "-dim XY";
const char kContour[] = "-dim XY -sql \"SELECT ID, elev AS CONTOUR FROM topobathy_contours\"";

class Passes : public ::testing::TestWithParam<PassCase> {};

TEST_P(Passes, ASecondPassAddsNoFieldAndTheSourceIdKeepsItsName) {
  const PassCase& c = GetParam();
  const std::string py = python_with_gdal();
  if (py.empty()) GTEST_SKIP() << "python3 with GDAL not installed";
  if (!have_tool("ogr2ogr")) GTEST_SKIP() << "ogr2ogr not installed";
  TempDir dir;
  write_file(dir.path("fields.py"), kFieldsScript);
  std::string in = data_path("topobathy/topobathy_contours.shp");
  if (c.copy) {
    const std::string flat = dir.path("flat.shp");
    ASSERT_EQ(run_shell(std::string("ogr2ogr ") + c.copy + " " + shell_quoted(flat) + " " +
                        shell_quoted(in))
                  .status,
              0);
    in = flat;
  }
  std::string paths = shell_quoted(in);
  for (const char* name : c.outputs) {
    if (!name) break;
    const std::string out = dir.path(name);
    std::vector<std::string> args = {"-i", in, "-o", out, "-len", "10000", "-q"};
    if (c.select) args.insert(args.end(), {"-select", c.select});
    const RunResult r = run_dorvex(args);
    ASSERT_EQ(r.status, 0) << name << ": " << r.err;
    paths += " " + shell_quoted(out);
    in = out;
  }
  const ShellResult got =
      run_shell_stdout(py + " " + shell_quoted(dir.path("fields.py")) + " " + paths);
  ASSERT_EQ(got.status, 0) << got.out;
  std::istringstream lines(got.out);
  std::string source, line;
  ASSERT_TRUE(std::getline(lines, source));
  // The 405 contours kept of the 566 keep their own IDs on every pass.
  const std::string kept_ids = source.substr(source.find('|') + 1);
  int passes = 0;
  while (std::getline(lines, line)) {
    ++passes;
    SCOPED_TRACE("pass " + std::to_string(passes));
    EXPECT_EQ(line.substr(0, line.find('|')), c.fields);
    const std::string ids = line.substr(line.find('|') + 1);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), ' ') + 1, 405);
    for (std::size_t at = 0, end; at < ids.size(); at = end + 1) {  // each is one of the source's
      end = std::min(ids.find(' ', at), ids.size());
      EXPECT_NE((" " + kept_ids + " ").find(" " + ids.substr(at, end - at) + " "),
                std::string::npos);
    }
  }
  EXPECT_EQ(passes, c.outputs[2] ? 3 : 2);
}

INSTANTIATE_TEST_SUITE_P(
    Attributes, Passes,
    ::testing::Values(
        PassCase{"ShpShpGpkg", nullptr, {"a.shp", "b.shp", "c.gpkg"}, nullptr, "ID,ELEV"},
        PassCase{"GpkgShpGpkg", nullptr, {"a.gpkg", "b.shp", "c.gpkg"}, nullptr, "ID,ELEV"},
        PassCase{"FlatShpShp", kFlat, {"a.shp", "b.shp", nullptr}, nullptr, "ID,ELEV"},
        PassCase{"FlatGpkgShp", kFlat, {"a.gpkg", "b.shp", nullptr}, nullptr, "ID,ELEV"},
        PassCase{"ContourGpkgShp", kContour, {"a.gpkg", "b.shp", nullptr}, nullptr, "ID,ELEV"},
        PassCase{"SelectElev", kFlat, {"a.shp", "b.gpkg", nullptr}, "elev", "ID,ELEV"},
        PassCase{"SelectElevAndId", nullptr, {"a.gpkg", "b.shp", nullptr}, "elev,id", "ID,ELEV"},
        PassCase{"SelectContour",
                 kContour,
                 {"a.shp", "b.gpkg", "c.shp"},
                 "contour",
                 "ID,ELEV,CONTOUR"}));

namespace {

// A source ID of 64-bit integers fills ID in every output, digit for
// digit, also in drivers that cannot change a field once made.
TEST(SourceIds, A64BitSourceIdKeepsEveryDigit) {
  if (!have_tool("ogrinfo")) GTEST_SKIP() << "ogrinfo not installed";
  const std::string line =
      "{\"type\":\"Feature\",\"properties\":{\"id\":12345678901234567,\"h\":1},\"geometry\":"
      "{\"type\":\"LineString\",\"coordinates\":[[0,0,1],[1,1,1]]}}\n";
  TempDir dir;
  for (const char* name : {"a.fgb", "a.gpkg", "a.geojson", "a.shp"}) {
    SCOPED_TRACE(name);
    const std::string out = dir.path(name);
    const RunResult r = run_dorvex({"-igeojsons", "-o", out, "-seg", "1", "-q"}, line);
    ASSERT_EQ(r.status, 0) << r.err;
    const ShellResult info = run_shell("ogrinfo -ro -al -q " + shell_quoted(out));
    EXPECT_NE(info.out.find("  ID (Integer64) = 12345678901234567\n"), std::string::npos)
        << info.out;
  }
}

}  // namespace
