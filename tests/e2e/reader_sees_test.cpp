// End-to-end: what GIS readers see in dorvex's shapefiles and GDAL
// outputs (measures, levels), checked with GDAL's Python bindings, pyshp
// and shapelib's dbfdump.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/test_util.h"

namespace {

// /usr/bin/python3 when it has GDAL's bindings and pyshp, else "" (and a
// failure when nothing may skip).
std::string python_with_clients() {
  std::string py = "/usr/bin/python3";
  if (run_shell(py + " -c 'from osgeo import ogr; import shapefile'").status == 0) return py;
  if (no_skip()) ADD_FAILURE() << "python3 with GDAL and pyshp is not installed";
  return "";
}

// Runs a Python script with the arguments; its standard output.
std::string python(const std::string& py, const TempDir& dir, const char* script,
                   const std::vector<std::string>& args) {
  write_file(dir.path("script.py"), script);
  std::string command = py + " " + shell_quoted(dir.path("script.py"));
  for (const std::string& a : args) command += " " + shell_quoted(a);
  const ShellResult r = run_shell(command);
  return r.out;
}

// ---------------------------------------------------------------------------
// Text encodings: GDAL reads the characters the input held.

// Writes a shapefile of one line per text, in the Python codec argv[2],
// its LDID argv[3] and (argv[4] not empty) a .cpg holding argv[4].
const char kWriteTexts[] = R"PY(
import sys, shapefile
path, codec, ldid, cpg = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
texts = sys.argv[5:]
w = shapefile.Writer(path, shapeType=shapefile.POLYLINEZ, encoding=codec)
w.field('NAME', 'C', 20)
w.field('H\u00d6HE', 'N', 6)
for i, t in enumerate(texts):
    w.linez([[[0, i, 10, 0], [1, i, 10, 0]]])
    w.record(t, i)
w.close()
with open(path + '.dbf', 'r+b') as f:
    f.seek(29)
    f.write(bytes([ldid]))
if cpg:
    open(path + '.cpg', 'w').write(cpg)
)PY";

// Reads the output argv[1] with GDAL (and a UTF-8 shapefile with pyshp too):
// prints OK when its field names are ID, ELEV, NAME, HÖHE, its NAMEs are
// the texts argv[2:] and GDAL said nothing, else what it read (ASCII).
const char kReadTexts[] = R"PY(
import sys, json, os
from osgeo import gdal, ogr
path, texts = sys.argv[1], sys.argv[2:]
said = []
gdal.PushErrorHandler(lambda level, no, text: said.append(text))
ds = ogr.Open(path)
layer = ds.GetLayer(0)
defn = layer.GetLayerDefn()
got = {'fields': [defn.GetFieldDefn(i).GetName() for i in range(defn.GetFieldCount())],
       'texts': [f.GetFieldAsBinary('NAME').decode('utf-8', 'replace') for f in layer],
       'said': said}
layer = None
gdal.PopErrorHandler()
want = {'fields': ['ID', 'ELEV', 'NAME', 'H\u00d6HE'], 'texts': texts, 'said': []}
if path.endswith('.shp') and os.path.exists(path[:-4] + '.cpg'):  # UTF-8, as pyshp reads
    import shapefile
    got['pyshp'] = [rec['NAME'] for rec in shapefile.Reader(path[:-4]).records()]
    want['pyshp'] = texts
print('OK' if got == want else json.dumps(got, sort_keys=True))
)PY";

struct EncodingCase {
  const char* name;
  const char* codec;  // of the source shapefile's bytes
  int ldid;
  const char* cpg;  // its .cpg; "": none
  bool via_gpkg;    // the source is a GeoPackage made from it by ogr2ogr
  const char* output;
  const char* out_cpg;           // the output's .cpg; null: none
  int out_ldid;                  // a shapefile output's LDID
  const char* texts;             // its NAMEs, '|' between them
  const char* driver = nullptr;  // -oogr:DRIVER into the directory "out.OUTPUT"
};

std::vector<std::string> split(const std::string& texts) {
  std::vector<std::string> parts;
  for (std::size_t at = 0;;) {
    const std::size_t bar = texts.find('|', at);
    parts.push_back(texts.substr(at, bar - at));
    if (bar == std::string::npos) return parts;
    at = bar + 1;
  }
}

void PrintTo(const EncodingCase& c, std::ostream* os) { *os << c.name; }

class Encodings : public ::testing::TestWithParam<EncodingCase> {
 protected:
  TempDir dir;
};

TEST_P(Encodings, GdalReadsTheCharactersTheInputHeld) {
  const EncodingCase& c = GetParam();
  const std::vector<std::string> texts = split(c.texts);
  const std::string py = python_with_clients();
  if (py.empty() || !have_tool("ogr2ogr")) GTEST_SKIP() << "no python3 with GDAL, or no ogr2ogr";
  std::vector<std::string> args = {dir.path("in"), c.codec, std::to_string(c.ldid), c.cpg};
  args.insert(args.end(), texts.begin(), texts.end());
  ASSERT_EQ(python(py, dir, kWriteTexts, args), "");
  std::string input = dir.path("in.shp");
  if (c.via_gpkg) {
    input = dir.path("in.gpkg");
    ASSERT_EQ(
        run_shell("ogr2ogr " + shell_quoted(input) + " " + shell_quoted(dir.path("in.shp"))).status,
        0);
  }
  const std::string out = dir.path(std::string("out.") + c.output);
  std::vector<std::string> run = {"-i", input, "-o", out, "-seg", "1"};
  if (c.driver) {
    ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
    run.push_back(std::string("-oogr:") + c.driver);
  }
  const RunResult r = run_dorvex(run);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("WARNING"), std::string::npos) << r.err;
  std::vector<std::string> read = {out};
  read.insert(read.end(), texts.begin(), texts.end());
  EXPECT_EQ(python(py, dir, kReadTexts, read), "OK\n");
  const std::string base = c.driver ? out + "/in" : dir.path("out");
  if (std::string(c.output) == "shp") {
    const std::string dbf = read_file(base + ".dbf");
    ASSERT_GT(dbf.size(), 29u);
    EXPECT_EQ(static_cast<unsigned char>(dbf[29]), c.out_ldid);
  }
  if (c.out_cpg) {
    EXPECT_EQ(read_file(base + ".cpg"), c.out_cpg);
  } else {
    EXPECT_FALSE(file_exists(base + ".cpg"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Text, Encodings,
    ::testing::Values(
        // A shapefile keeps its bytes, its .cpg and its LDID.
        EncodingCase{"utf8_cpg_to_shapefile", "utf-8", 0x57, "UTF-8", false, "shp", "UTF-8", 0x57,
                     "Caf\u00e9 Ridge|\u0141\u00f3d\u017a"},
        EncodingCase{"latin1_ldid_to_shapefile", "latin-1", 0x57, "", false, "shp", nullptr, 0x57,
                     "Caf\u00e9 Ridge|\u00c6r\u00f8"},
        // GDAL outputs get UTF-8, recoded as GDAL's shapefile driver reads.
        EncodingCase{"latin1_ldid_to_geopackage", "latin-1", 0x57, "", false, "gpkg", nullptr, 0,
                     "Caf\u00e9 Ridge|\u00c6r\u00f8"},
        EncodingCase{"cp1252_ldid_to_geojson", "cp1252", 3, "", false, "geojson", nullptr, 0,
                     "Caf\u00e9 \u2013 5 \u20ac"},
        EncodingCase{"latin1_cpg_to_flatgeobuf", "latin-1", 0, "8859-1", false, "fgb", nullptr, 0,
                     "Caf\u00e9 Ridge"},
        // A table that says nothing: UTF-8 where it is, else ISO-8859-1.
        EncodingCase{"unmarked_latin1_to_geopackage", "latin-1", 0, "", false, "gpkg", nullptr, 0,
                     "Caf\u00e9 Ridge"},
        EncodingCase{"unmarked_utf8_to_geopackage", "utf-8", 0, "", false, "gpkg", nullptr, 0,
                     "\u0141\u00f3d\u017a"},
        // UTF-8 written to a shapefile is named so, by GDAL's shapefiles too.
        EncodingCase{"geopackage_to_shapefile", "utf-8", 0, "UTF-8", true, "shp", "UTF-8", 0,
                     "Caf\u00e9 Ridge|\u0141\u00f3d\u017a"},
        EncodingCase{"geopackage_to_gdal_shapefiles", "utf-8", 0, "UTF-8", true, "dir", "UTF-8", 0,
                     "\u0141\u00f3d\u017a", "ESRI Shapefile"}));

// ---------------------------------------------------------------------------
// M values: a shapefile gets the M block only when measures were read.

struct MeasureCase {
  const char* name;
  const char* input;     // under tests/data, or a GeoPackage made from it ("gpkg:")
  const char* geometry;  // what GDAL reads in the output
  bool same_size;        // the output .shp is as large as the input's
};

void PrintTo(const MeasureCase& c, std::ostream* os) { *os << c.name; }

class Measures : public ::testing::TestWithParam<MeasureCase> {
 protected:
  TempDir dir;
};

// gdal_contour's PolyLineZ without the M block stays without it (no
// "Measured", no 22% more bytes); an M block, even of zeros, is kept.
TEST_P(Measures, MBlockOnlyWhereTheInputHadMeasures) {
  const MeasureCase& c = GetParam();
  if (!have_tool("ogrinfo") || !have_tool("ogr2ogr")) GTEST_SKIP() << "no ogrinfo";
  std::string input = c.input;
  if (input.rfind("gpkg:", 0) == 0) {
    input = dir.path("in.gpkg");
    const ShellResult made = run_shell("ogr2ogr -f GPKG " + shell_quoted(input) + " " +
                                       shell_quoted(data_path(c.input + 5)));
    ASSERT_EQ(made.status, 0) << made.out;
  } else {
    input = data_path(input);
  }
  const std::string out = dir.path("out.shp");
  const RunResult r = run_dorvex({"-i", input, "-o", out, "-seg", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  const ShellResult info = run_shell("ogrinfo -ro -al -so " + shell_quoted(out));
  EXPECT_NE(info.out.find(std::string("Geometry: ") + c.geometry + "\n"), std::string::npos)
      << info.out;
  // A GeoPackage copy of the output is no ZM either.
  const ShellResult copy =
      run_shell("ogr2ogr -f GPKG " + shell_quoted(dir.path("copy.gpkg")) + " " + shell_quoted(out) +
                " && ogrinfo -ro -al -so " + shell_quoted(dir.path("copy.gpkg")));
  EXPECT_NE(copy.out.find(std::string("Geometry: ") + c.geometry + "\n"), std::string::npos)
      << copy.out;
  if (c.same_size) {
    EXPECT_EQ(read_file(out).size(), read_file(input).size());
  }
  if (std::string(c.geometry).find("Measured") != std::string::npos) {
    const ShellResult m =
        run_shell("ogrinfo -ro -al " + shell_quoted(out) + " | grep -c 'LINESTRING ZM'");
    EXPECT_EQ(m.out, "40\n");  // every record, its M values of 0 as read
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapefile, Measures,
    ::testing::Values(MeasureCase{"gdal_contour_xyz", "topobathy/topobathy_contours.shp",
                                  "3D Line String", true},
                      MeasureCase{"m_block_of_zeros", "topobathy_xyzm/contours_xyzm.shp",
                                  "3D Measured Line String", true},
                      MeasureCase{"geopackage_xyz", "gpkg:topobathy/topobathy_contours.shp",
                                  "3D Line String", false}));

// ---------------------------------------------------------------------------
// Levels: the .dbf text of ELEV reads back as the z double.

// Writes a PolyLineZ shapefile, one two-point line per level, as
// gdal_contour gives levels computed in floating point.
const char kWriteLevels[] = R"PY(
import sys, shapefile
w = shapefile.Writer(sys.argv[1], shapeType=shapefile.POLYLINEZ)
w.field('NAME', 'C', 10)
for i, z in enumerate(float(t) for t in sys.argv[2:]):
    w.linez([[[0, i, z], [1, i, z]]])
    w.record('level %d' % i)
w.close()
)PY";

// Prints, for each client, the levels it reads from ELEV that are not the
// z of their record, or OK.
const char kReadLevels[] = R"PY(
import sys, subprocess, shapefile
from osgeo import ogr
path, levels = sys.argv[1], [float(t) for t in sys.argv[2:]]
bad = []
ds = ogr.Open(path + '.shp')
got = [f.GetField('ELEV') for f in ds.GetLayer(0)]
shown = [f.GetFieldAsString('ELEV') for f in ds.GetLayer(0)]
bad += ['gdal %r' % g for g, z in zip(got, levels) if g != z]
bad += ['ogrinfo shows %s' % s for s, z in zip(shown, levels) if float(s) != z]
r = shapefile.Reader(path)
bad += ['pyshp %r' % rec['ELEV'] for rec, z in zip(r.records(), levels) if rec['ELEV'] != z]
rows = subprocess.run(['dbfdump', path + '.dbf'], capture_output=True, text=True).stdout
dumped = [float(line.split()[1]) for line in rows.splitlines()[1:]]
bad += ['dbfdump %r' % d for d, z in zip(dumped, levels) if d != z]
if len(got) != len(levels) or len(dumped) != len(levels): bad.append('count')
print('OK' if not bad else ' '.join(bad))
)PY";

TEST(Levels, DbfTextReadsBackAsTheLevelInGdalPyshpAndDbfdump) {
  const std::string py = python_with_clients();
  if (py.empty() || !have_tool("dbfdump")) GTEST_SKIP() << "no python3 with GDAL, or no dbfdump";
  TempDir dir;
  const std::vector<std::string> levels = {"609.6999999999999",
                                           "500.1",
                                           "-1524.0000000000002",
                                           "0.30000000000000004",
                                           "1234.5",
                                           "2000",
                                           "-0.25"};
  std::vector<std::string> args = {dir.path("in")};
  args.insert(args.end(), levels.begin(), levels.end());
  ASSERT_EQ(python(py, dir, kWriteLevels, args), "");
  const RunResult r =
      run_dorvex({"-i", dir.path("in.shp"), "-o", dir.path("out.shp"), "-seg", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  args[0] = dir.path("out");
  EXPECT_EQ(python(py, dir, kReadLevels, args), "OK\n");
}

}  // namespace
