// End-to-end: the habits of ogr2ogr users (-f, -where, -spat, -nlt, -lco,
// -dsco, --formats, --version), each held against ogr2ogr or ogrinfo doing
// the same; KML with a placemark per polyline, read back by GDAL's KML and
// LIBKML drivers; the progress line of a GDAL input.
#include <cpl_conv.h>
#include <gdal.h>
#include <gtest/gtest.h>
#include <ogr_api.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "formats/tqreader_factory.h"
#include "formats/tqwriter_factory.h"
#include "tests/test_util.h"

namespace {

// Runs dorvex on small jobs and judges its files, messages and exit status, mostly against ogr2ogr
// or ogrinfo given the same input and options. Output files are read back with GDAL inside the
// test process: features_of turns a layer into lines of text, so that two files compare as two
// vectors of strings. Where the order of features may differ, both vectors are sorted first.
// Filters, driver names and geometry types are tables of cases run through parameterized tests,
// and the KML placemark tests share a fixture that writes its file anew for each of them. The
// files made by a test live in its own TempDir, so no test depends on another's output.
const bool kGdalChildren = skip_leak_check_in_children();

// Counts asserted further down belong to this file: it has 566 features, and 405 lines are left of
// them under -len 10000. Another sample means changing those numbers too.
std::string sample() { return data_path("topobathy/topobathy_contours.shp"); }

// A missing tool fails the test instead of skipping it. GTEST_FAIL returns from this function
// only, which is why it must be void; the caller goes on to its next statement with the failure
// already recorded.
void need(const char* tool) {
  if (!have_tool(tool)) GTEST_FAIL() << tool << " is not installed";
}

// One line per feature of the first layer of `path` as `driver` reads it
// (null: any): its geometry as WKT, then the fields named (a missing one
// shows as "-").
std::vector<std::string> features_of(const std::string& path,
                                     const std::vector<std::string>& fields = {},
                                     const char* driver = nullptr) {
  GDALAllRegister();
  // GDAL takes the allowed drivers as a null-terminated list. With no driver named, the call gets
  // a null list instead, which lets any vector driver open the file.
  const char* only[] = {driver, nullptr};
  GDALDatasetH ds =
      GDALOpenEx(path.c_str(), GDAL_OF_VECTOR, driver ? only : nullptr, nullptr, nullptr);
  std::vector<std::string> lines;
  // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void. The
  // caller gets an empty vector and the failure is on record.
  EXPECT_NE(ds, nullptr) << path;
  if (!ds) return lines;
  OGRLayerH layer = GDALDatasetGetLayer(ds, 0);
  while (OGRFeatureH f = OGR_L_GetNextFeature(layer)) {
    std::string line;
    // The geometry still belongs to the feature and is not freed here. A feature without one gives
    // a line that holds only its fields.
    if (OGRGeometryH g = OGR_F_GetGeometryRef(f)) {
      char* wkt = nullptr;
      // The ISO form marks z in the type, as in "LINESTRING Z (0 0 7,1 1 9.5)". Tests below match
      // that prefix, and it tells a line with z from one without.
      OGR_G_ExportToIsoWkt(g, &wkt);
      line = wkt;
      // GDAL allocated the text, so it goes back through GDAL's own free.
      CPLFree(wkt);
    }
    for (const std::string& name : fields) {
      const int i = OGR_F_GetFieldIndex(f, name.c_str());
      // Each field is appended as " NAME=value", and callers cut the line apart again at " ID=", "
      // ELEV=" or " Name=". A null field reads as empty text, giving "label=", while a field the
      // layer lacks gives "label=-".
      line += " " + name + "=" + (i >= 0 ? OGR_F_GetFieldAsString(f, i) : "-");
    }
    lines.push_back(line);
    // A feature from OGR_L_GetNextFeature is the caller's to destroy, and that has to happen
    // before the dataset is closed.
    OGR_F_Destroy(f);
  }
  GDALClose(ds);
  return lines;
}

// The sample as a GeoPackage, made by ogr2ogr.
std::string sample_gpkg(const TempDir& dir) {
  // -nln fixes the layer's name whatever the file is called. A failing ogr2ogr is recorded as a
  // failure, but the path is returned all the same.
  std::string gpkg = dir.path("contours.gpkg");
  EXPECT_EQ(run_shell("ogr2ogr -f GPKG " + shell_quoted(gpkg) + " " + shell_quoted(sample()) +
                      " -nln contours")
                .status,
            0);
  return gpkg;
}

// Each argument comes with a space before it, so the result can be put straight after a command.
// Quoting keeps "elev > 500 AND elev < 1000" one word; bare, the shell would take > and < as
// redirections.
std::string quoted_args(const std::vector<std::string>& args) {
  std::string s;
  for (const std::string& a : args) s += " " + shell_quoted(a);
  return s;
}

// -where and -spat select what ogr2ogr's select, from a shapefile (read
// through GDAL for them) and from a GeoPackage.
struct FilterCase {
  const char* input;  // "shp" or "gpkg"
  // Handed unchanged to both dorvex and ogr2ogr, so it may hold only options that the two spell
  // alike.
  std::vector<std::string> filter;
};

// GoogleTest finds this by argument-dependent lookup and prints a case with it, for example as
// "gpkg -where elev > 99999", instead of dumping its bytes.
void PrintTo(const FilterCase& c, std::ostream* os) {
  *os << c.input;
  for (const std::string& a : c.filter) *os << ' ' << a;
}

class FilterLikeOgr2ogr : public ::testing::TestWithParam<FilterCase> {};

// Both programs read the same input with the same filter, and the geometries they write must be
// the same set. -seg 1 makes dorvex keep every line it reads, so a difference comes from the
// filter and not from dorvex's own selection. -explodecollections splits multi-part features on
// ogr2ogr's side, so that single lines are compared with single lines. Fields are not compared,
// since features_of gets no names.
TEST_P(FilterLikeOgr2ogr, ReadsTheFeaturesOgr2ogrSelects) {
  need("ogr2ogr");
  const FilterCase& c = GetParam();
  TempDir dir;
  const std::string in = std::string(c.input) == "shp" ? sample() : sample_gpkg(dir);
  const std::string ours = dir.path("ours.gpkg"), theirs = dir.path("theirs.gpkg");
  std::vector<std::string> args = {"-q", "-i", in, "-o", ours, "-seg", "1"};
  args.insert(args.end(), c.filter.begin(), c.filter.end());
  const RunResult r = run_dorvex(args);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(run_shell("ogr2ogr -f GPKG -explodecollections " + shell_quoted(theirs) + " " +
                      shell_quoted(in) + quoted_args(c.filter))
                .status,
            0);
  // The order of a filtered read is the driver's (a spatial index's).
  std::vector<std::string> want = features_of(theirs), got = features_of(ours);
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  // 566 is the whole sample. Without this bound a filter that both programs ignored would pass. No
  // lower bound is set, because the case "elev > 99999" selects nothing: there both files must
  // still open, with no features in them.
  EXPECT_LT(want.size(), 566u) << "the filter leaves some out";
}

// The cases take each filter alone and both together, on an input that GDAL reads anyway and on a
// shapefile. -spat takes xmin, ymin, xmax, ymax in the units of the input.
INSTANTIATE_TEST_SUITE_P(
    Filters, FilterLikeOgr2ogr,
    ::testing::Values(FilterCase{"gpkg", {"-where", "elev > 500 AND elev < 1000"}},
                      FilterCase{"shp", {"-where", "elev > 500 AND elev < 1000"}},
                      FilterCase{"gpkg", {"-where", "elev = 900 OR ID < 3"}},
                      FilterCase{"shp", {"-where", "elev IN (100, 1800)"}},
                      FilterCase{"gpkg", {"-where", "elev > 99999"}},
                      FilterCase{"gpkg", {"-spat", "400000", "5400000", "450000", "5450000"}},
                      FilterCase{"shp", {"-spat", "400000", "5400000", "450000", "5450000"}},
                      FilterCase{"shp",
                                 {"-where", "elev < 1000", "-spat", "400000", "5400000", "450000",
                                  "5450000"}}),
    PrintedName());

// A filter that cannot be applied must stop the run, not be dropped: exit status 1, the message
// first on standard error, and no output file. The four cases are a format that is not filtered, a
// shapefile and a GeoJSON Sequence that come on standard input, and several inputs at once.
TEST(Filters, AreRefusedWhereNothingCanApplyThem) {
  TempDir dir;
  write_file(dir.path("in.tqa"), "v 0 0 0\nv 1 0 0\nl -2 -1\n");
  const struct {
    std::vector<std::string> args;
    std::string input;  // on standard input
    const char* says;
  } cases[] = {
      {{"-i", dir.path("in.tqa"), "-o", dir.path("o.tqa"), "-where", "a > 1"},
       "",
       "ERROR: -where and -spat filter shapefile and GDAL inputs, not tqa\n"},
      {{"-ishp", "-o", dir.path("o.tqa"), "-spat", "0", "0", "1", "1"},
       read_file(sample()),
       "ERROR: -where and -spat read a shapefile through GDAL, which needs it named and "
       "uncompressed\n"},
      {{"-igeojsons", "-o", dir.path("o.tqa"), "-where", "a > 1"},
       "{\"type\":\"Feature\",\"properties\":{\"a\":2},\"geometry\":"
       "{\"type\":\"LineString\",\"coordinates\":[[0,0],[1,1]]}}\n",
       "ERROR: -where and -spat cannot filter a GeoJSON Sequence on standard input (name the "
       "file with -i NAME)\n"},
      {{"-o", dir.path("o.tqa"), "-where", "a > 1", "-inputs", dir.path("in.tqa"),
        dir.path("in.tqa")},
       "",
       "ERROR: -where and -spat filter one input, not several\n"},
  };
  for (const auto& c : cases) {
    const RunResult r = run_dorvex(c.args, c.input);
    EXPECT_EQ(r.status, 1) << c.says;
    // Position 0 means that standard error begins with the message; more text may follow it.
    EXPECT_EQ(r.err.find(c.says), 0u) << r.err;
    EXPECT_FALSE(file_exists(dir.path("o.tqa")));
  }
  // A filter GDAL refuses: its reason, before anything is written.
  const RunResult bad =
      run_dorvex({"-i", sample(), "-o", dir.path("o.gpkg"), "-where", "nope > 1"});
  EXPECT_EQ(bad.status, 1);
  // The match ends with the line break and the two spaces that lead into GDAL's reason. The
  // reason's own wording is GDAL's and is left open.
  EXPECT_EQ(bad.err.find("ERROR: cannot filter '" + sample() + "' with -where 'nope > 1'\n  "), 0u)
      << bad.err;
  EXPECT_FALSE(file_exists(dir.path("o.gpkg")));
}

// With -where the shapefile is read through GDAL, and its side files must be guarded just the
// same. The output is aimed at in.prj, with -otqa setting the format that the name does not give;
// the run must refuse and leave the file's bytes as they were.
TEST(Filters, AShapefileReadThroughGdalStillOwnsItsFiles) {
  TempDir dir;
  // Cuts the four characters of ".shp", leaving the stem that the side files share.
  const std::string base = sample().substr(0, sample().size() - 4);
  for (const char* ext : {".shp", ".shx", ".dbf", ".prj"})
    write_file(dir.path(std::string("in") + ext), read_file(base + ext));
  const std::string prj = read_file(dir.path("in.prj"));
  const RunResult r = run_dorvex(
      {"-i", dir.path("in.shp"), "-where", "elev > 0", "-o", dir.path("in.prj"), "-otqa"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("ERROR: output '" + dir.path("in.prj") + "' would overwrite the input's"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(read_file(dir.path("in.prj")), prj);
}

// -f takes GDAL's driver names: the file is the one that driver's name
// gives in ogr2ogr, as ogrinfo tells; where dorvex has its own writer of
// those files, it is that writer's.
struct DriverCase {
  const char* driver;
  // The name in the temporary directory; the comparison file gets the same name with "own_" before
  // it, so the extension stays.
  const char* file;
  const char* same_as;  // the dorvex option that writes the same bytes; null: none
  const char* read_by;  // the driver ogrinfo reads it with; null: `driver`
};

void PrintTo(const DriverCase& c, std::ostream* os) { *os << c.driver; }

class DriverNames : public ::testing::TestWithParam<DriverCase> {};

// Writes with -f and lets ogrinfo say which driver opens the result. Where the case names an
// option of dorvex's own writer, a second run with that option must give the same bytes. For the
// shapefile this compares the .shp alone, not its side files.
TEST_P(DriverNames, WriteWhatThatDriverReads) {
  need("ogrinfo");
  const DriverCase& c = GetParam();
  TempDir dir;
  const std::string out = dir.path(c.file);
  const RunResult r =
      run_dorvex({"-q", "-i", sample(), "-f", c.driver, "-o", out, "-len", "10000"});
  ASSERT_EQ(r.status, 0) << r.err;
  const ShellResult info = run_shell_stdout("ogrinfo -ro -so " + shell_quoted(out));
  // ogrinfo puts the name between a backquote and an apostrophe, so the match takes the whole
  // name: "KML" would not pass for "LIBKML".
  EXPECT_NE(info.out.find(std::string("using driver `") + (c.read_by ? c.read_by : c.driver) +
                          "' successful"),
            std::string::npos)
      << info.out;
  if (c.same_as) {
    const std::string own = dir.path(std::string("own_") + c.file);
    ASSERT_EQ(run_dorvex({"-q", "-i", sample(), "-o", own, c.same_as, "-len", "10000"}).status, 0);
    EXPECT_EQ(read_file(out), read_file(own));
  }
}

// KML is written under one name and read under another: where GDAL has both drivers, LIBKML is the
// one that opens the file. The cases with two nulls check the driver only.
INSTANTIATE_TEST_SUITE_P(Formats, DriverNames,
                         ::testing::Values(DriverCase{"ESRI Shapefile", "o.shp", "-oshp", nullptr},
                                           DriverCase{"KML", "o.kml", "-okml", "LIBKML"},
                                           DriverCase{"GPKG", "o.gpkg", nullptr, nullptr},
                                           DriverCase{"FlatGeobuf", "o.fgb", nullptr, nullptr},
                                           DriverCase{"GeoJSON", "o.json", nullptr, nullptr},
                                           DriverCase{"CSV", "o.csv", nullptr, nullptr},
                                           DriverCase{"GML", "o.gml", nullptr, nullptr}),
                         PrintedName());

// -nlt gives the geometry type ogr2ogr's -nlt gives, feature by feature.
struct LineTypeCase {
  // Passed to dorvex's -nlt as it stands. One case is in lower case with the suffix 25d, so
  // spelling variants are covered too.
  const char* type;
  const char* theirs;  // ogr2ogr's name of it (dorvex's lines always have z) and options
  const char* file;
  const char* listed;  // ogrinfo's "Geometry:" line
};

// The file is printed as well because MULTILINESTRING occurs in two cases, m.gpkg and m.fgb.
void PrintTo(const LineTypeCase& c, std::ostream* os) { *os << c.type << ' ' << c.file; }

class LineType : public ::testing::TestWithParam<LineTypeCase> {};

// Both programs convert the same kept.gpkg with their own -nlt, and the geometries must match as
// ISO WKT, which shows both the type and the z. The fields are left out on both sides, by an empty
// -select here and by selecting only the geometry there. Last, ogrinfo must list the type for the
// layer as a whole, not just for its features.
TEST_P(LineType, IsOgr2ogrsType) {
  need("ogr2ogr");
  const LineTypeCase& c = GetParam();
  TempDir dir;
  const std::string ours = dir.path(std::string("ours_") + c.file);
  const std::string theirs = dir.path(std::string("theirs_") + c.file);
  // From dorvex's own output, so that both hold the same lines.
  const std::string kept = dir.path("kept.gpkg");
  // -len 10000 brings the 566 features down to 405 lines. The next run uses -seg 1 so that it
  // removes none of them.
  ASSERT_EQ(run_dorvex({"-q", "-i", sample(), "-o", kept, "-len", "10000"}).status, 0);
  ASSERT_EQ(
      run_dorvex({"-q", "-i", kept, "-o", ours, "-nlt", c.type, "-seg", "1", "-select", ""}).status,
      0);
  // The type is not quoted, because a case may carry options after it, as "MULTILINESTRING25D -lco
  // RFC7946=YES" does. The SQL relies on the layer being called kept, after kept.gpkg, and on its
  // geometry column being geom; renaming the file breaks the query.
  ASSERT_EQ(run_shell("ogr2ogr -nlt " + std::string(c.theirs) + " " + shell_quoted(theirs) + " " +
                      shell_quoted(kept) + " -sql 'SELECT geom FROM kept'")
                .status,
            0);
  // In the order of the file (a FlatGeobuf that ogr2ogr indexes is sorted).
  std::vector<std::string> want = features_of(theirs), got = features_of(ours);
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  // Checked before the comparison, so that two empty results cannot pass as equal.
  ASSERT_EQ(want.size(), 405u);
  EXPECT_EQ(got, want);
  const ShellResult info = run_shell_stdout("ogrinfo -ro -so -al " + shell_quoted(ours));
  EXPECT_NE(info.out.find(std::string("Geometry: ") + c.listed + "\n"), std::string::npos)
      << info.out;
}

INSTANTIATE_TEST_SUITE_P(
    Formats, LineType,
    ::testing::Values(
        LineTypeCase{"MULTILINESTRING", "MULTILINESTRINGZ", "m.gpkg", "3D Multi Line String"},
        LineTypeCase{"LINESTRING", "LINESTRINGZ", "l.gpkg", "3D Line String"},
        LineTypeCase{"MULTILINESTRING", "MULTILINESTRINGZ", "m.fgb", "3D Multi Line String"},
        // GeoJSON as RFC 7946 writes a multi of one line as that line.
        LineTypeCase{"multilinestring25d", "MULTILINESTRING25D -lco RFC7946=YES", "m.geojson",
                     "3D Line String"}),
    PrintedName());

// What ogrinfo says of a file on the lines that start with `keys`.
std::string info_lines(const std::string& path, const std::vector<std::string>& keys,
                       const std::string& sql = "") {
  // Without `sql` ogrinfo prints the summary only; with it the rows of the result are wanted, so
  // -so is left out. `sql` goes into the command as it is, so it must be quoted already and end in
  // a space, or it would run into the path.
  const ShellResult info =
      run_shell_stdout("ogrinfo -ro -al " + (sql.empty() ? "-so " : sql) + shell_quoted(path));
  std::istringstream lines(info.out);
  std::string line, found;
  // Keys match from the start of a line, leading spaces included. The lines come back in ogrinfo's
  // order, not in the order of `keys`.
  while (std::getline(lines, line))
    for (const std::string& key : keys)
      if (line.compare(0, key.size(), key) == 0) found += line + "\n";
  return found;
}

// The same options go to dorvex and ogr2ogr, and ogrinfo must report the same names for both. Only
// dorvex's run has -len, which does not matter here: the columns and the version are compared, not
// the features. -removed adds a second output, which must get the options as well.
TEST(CreationOptions, ReachEveryGdalOutputAsOgr2ogrPassesThem) {
  need("ogr2ogr");
  TempDir dir;
  const std::vector<std::string> options = {"-lco",  "FID=fid_x",  "-lco", "GEOMETRY_NAME=shape",
                                            "-dsco", "VERSION=1.2"};
  std::vector<std::string> args = {
      "-q",   "-i",   sample(), "-o", dir.path("ours.gpkg"), "-removed", dir.path("gone.gpkg"),
      "-len", "10000"};
  args.insert(args.end(), options.begin(), options.end());
  const RunResult r = run_dorvex(args);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(run_shell("ogr2ogr -f GPKG " + shell_quoted(dir.path("theirs.gpkg")) + " " +
                      shell_quoted(sample()) + quoted_args(options))
                .status,
            0);
  const std::vector<std::string> keys = {"FID Column", "Geometry Column"};
  const std::string want = info_lines(dir.path("theirs.gpkg"), keys);
  // Pins the expected text first. If the options had no effect or ogrinfo printed other labels,
  // two equal but wrong strings would otherwise pass.
  EXPECT_EQ(want, "FID Column = fid_x\nGeometry Column = shape\n");
  EXPECT_EQ(info_lines(dir.path("ours.gpkg"), keys), want);
  EXPECT_EQ(info_lines(dir.path("gone.gpkg"), keys), want) << "the removed output too";
  // The trailing space separates the statement from the path that info_lines appends.
  const std::string version = "-sql 'PRAGMA user_version' ";
  const std::string want_version = info_lines(dir.path("theirs.gpkg"), {"  user_version"}, version);
  // GeoPackage keeps its version in SQLite's user_version as major * 10000 + minor * 100, so 1.2
  // gives 10000 + 200 = 10200. The two leading spaces are ogrinfo's indent for a field of a row.
  EXPECT_EQ(want_version, "  user_version (Integer) = 10200\n");
  EXPECT_EQ(info_lines(dir.path("ours.gpkg"), {"  user_version"}, version), want_version);
}

TEST(CreationOptions, TheLaterOfTwoEqualNamesWins) {
  // As a repeated dorvex option does (ogr2ogr keeps the first).
  TempDir dir;
  const std::string out = dir.path("o.gpkg");
  ASSERT_EQ(run_dorvex({"-q", "-i", sample(), "-o", out, "-len", "10000", "-lco", "FID=fid_x",
                        "-lco", "fid=fid_y"})
                .status,
            0);
  // The two names differ in case only, so this also shows that FID and fid count as one option.
  EXPECT_EQ(info_lines(out, {"FID Column"}), "FID Column = fid_y\n");
}

TEST(CreationOptions, TheUsersWinOverTheDriversDefaults) {
  need("ogr2ogr");
  TempDir dir;
  // GeoJSON is written as RFC 7946 unless the user says otherwise, as
  // ogr2ogr does it then: with the system named.
  const std::string plain = dir.path("plain.geojson"), told = dir.path("told.geojson");
  ASSERT_EQ(run_dorvex({"-q", "-i", sample(), "-o", plain, "-len", "10000"}).status, 0);
  ASSERT_EQ(
      run_dorvex({"-q", "-i", sample(), "-o", told, "-len", "10000", "-lco", "RFC7946=NO"}).status,
      0);
  // RFC 7946 fixes the coordinate system, so a file written by it has no "crs" member.
  EXPECT_EQ(read_file(plain).find("\"crs\""), std::string::npos);
  const std::string theirs = dir.path("theirs.geojson");
  // -t_srs is needed because ogr2ogr keeps the source's system when it does not write RFC 7946.
  // The length filter is left out, as only the "crs" member of this file is used.
  ASSERT_EQ(run_shell("ogr2ogr -t_srs EPSG:4326 -lco RFC7946=NO " + shell_quoted(theirs) + " " +
                      shell_quoted(sample()))
                .status,
            0);
  // Takes 90 characters from the start of the member, enough to reach the name of the system. Were
  // the member missing, find would give npos and substr would throw, which fails the test.
  const std::string crs_of_theirs = read_file(theirs).substr(read_file(theirs).find("\"crs\""), 90);
  EXPECT_NE(read_file(told).find(crs_of_theirs), std::string::npos) << crs_of_theirs;
}

// An option that a writer does not know is an error, not ignored as a typing mistake would then
// be. PLACEMARK is known to the kml writer, so there it is the value that is refused.
TEST(CreationOptions, DorvexsOwnWritersRefuseWhatTheyDoNotTake) {
  TempDir dir;
  const struct {
    std::vector<std::string> args;
    const char* file;
    const char* says;
  } cases[] = {
      {{"-lco", "A=1"},
       "o.tqa",
       "ERROR: dorvex's tqa writer takes no layer creation option 'A=1'\n"},
      {{"-lco", "ENCODING=UTF-8"},
       "o.shp",
       "ERROR: dorvex's shp writer takes no layer creation option 'ENCODING=UTF-8'\n"},
      {{"-dsco", "X=1"},
       "o.kml",
       "ERROR: dorvex's kml writer takes no dataset creation option 'X=1'\n"},
      {{"-lco", "NameField=ELEV"},
       "o.kml",
       "ERROR: dorvex's kml writer takes no layer creation option 'NameField=ELEV'\n"},
      {{"-lco", "PLACEMARK=SOME"},
       "o.kml",
       "ERROR: the layer creation option PLACEMARK takes EACH or ONE, not 'SOME'\n"},
      // The removed output's writer too.
      {{"-lco", "FID=f", "-removed", dir.path("r.svg")},
       "o.gpkg",
       "ERROR: dorvex's svg writer takes no layer creation option 'FID=f'\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-q", "-i", sample(), "-o", dir.path(c.file)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = run_dorvex(args);
    EXPECT_EQ(r.status, 1) << c.says;
    // The whole of standard error is compared, not just its beginning: -q is given and nothing but
    // the message may appear.
    EXPECT_EQ(r.err, c.says);
    EXPECT_FALSE(file_exists(dir.path(c.file))) << c.file;
  }
}

// ogrinfo --formats: "  NAME -KINDS- (FLAGS): LONG NAME"; r: it opens,
// '+': it creates.
std::map<std::string, std::string> ogrinfo_vector_drivers() {
  std::map<std::string, std::string> drivers;
  std::istringstream lines(run_shell_stdout("ogrinfo --formats").out);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t kinds = line.find(" -");
    // The search starts two characters on, past the " -" that opens the kinds. With no kinds it
    // starts at 0, since npos + 2 would wrap around; the next line then drops the text anyway, as
    // it does with the heading.
    const std::size_t flags = line.find("- (", kinds == std::string::npos ? 0 : kinds + 2);
    if (kinds == std::string::npos || flags == std::string::npos) continue;
    if (line.substr(kinds, flags - kinds).find("vector") == std::string::npos) continue;
    // For "  GPKG -raster,vector- (rw+vs): GeoPackage" the flags are "rw+vs". The r gives "r" and
    // the + gives "w", so GPKG maps to "rw"; flags of "ro" give "r". The name is what stands
    // between the two leading spaces and the kinds, so names with spaces, such as ESRI Shapefile,
    // stay whole.
    const std::string f = line.substr(flags + 3, line.find(')', flags) - flags - 3);
    drivers[line.substr(2, kinds - 2)] = std::string(f.find('r') != std::string::npos ? "r" : "") +
                                         (f.find('+') != std::string::npos ? "w" : "");
  }
  return drivers;
}

// The listing is cut at its GDAL heading. The part before it is held against dorvex's own reader
// and writer tables, the part after it against what ogrinfo reports on the same machine, so no
// list of drivers is fixed here.
TEST(FormatList, ListsEveryFormatWithReadAndWriteAsOgrinfoDoes) {
  need("ogrinfo");
  const RunResult r = run_dorvex({"--formats"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::size_t gdal_part = r.out.find("GDAL vector drivers");
  ASSERT_NE(gdal_part, std::string::npos) << r.out;
  const std::string own = r.out.substr(0, gdal_part), gdal = r.out.substr(gdal_part);
  for (const auto& row : TQreaderFactory::formats()) {
    // A format that can be read is listed as (rw) if the writer factory resolves the same name,
    // else as (r).
    const bool writes = TQwriterFactory::resolve(row.name).row != nullptr;
    EXPECT_NE(own.find(std::string("\n  ") + row.name + (writes ? " (rw): " : " (r): ")),
              std::string::npos)
        << row.name;
  }
  for (const auto& row : TQwriterFactory::formats())
    EXPECT_NE(own.find(std::string("\n  ") + row.name), std::string::npos) << row.name;
  EXPECT_NE(own.find("\n  kml (w): "), std::string::npos);
  const std::map<std::string, std::string> drivers = ogrinfo_vector_drivers();
  // Guards the loop below: if ogrinfo's text could not be parsed, the map would be empty and the
  // loop would check nothing.
  ASSERT_GT(drivers.size(), 20u);
  for (const auto& d : drivers)
    EXPECT_NE(gdal.find("\n  " + d.first + " (" + d.second + "): "), std::string::npos)
        << d.first << " (" << d.second << ")";
  // One line for the heading and one for each driver. The loop above shows that no driver is
  // missing; the count shows that none is added.
  EXPECT_EQ(static_cast<std::size_t>(std::count(gdal.begin(), gdal.end(), '\n')),
            drivers.size() + 1)
      << "no driver ogrinfo does not list";
}

TEST(Version, NamesGdalAndProjAfterItsOwnLine) {
  need("ogrinfo");
  const RunResult r = run_dorvex({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const std::string first = std::string("dorvex ") + DORVEX_VERSION + "\n";
  // ASSERT, because the offsets below build on the length of this line.
  ASSERT_EQ(r.out.compare(0, first.size(), first), 0) << "callers parse the first line";
  // The libraries it runs with: those ogrinfo and proj(1) of this machine name.
  const std::string gdal = run_shell_stdout("ogrinfo --version").out;
  EXPECT_EQ(r.out.compare(first.size(), gdal.size(), gdal), 0) << r.out;
  const std::string proj_line = r.out.substr(first.size() + gdal.size());
  ASSERT_EQ(proj_line.compare(0, 5, "PROJ "), 0) << r.out;
  // "PROJ " takes five characters and the line break one, so the version is six shorter than the
  // line: "PROJ 9.1.1" with its line break has 11 characters, which leaves 5.
  const std::string version = proj_line.substr(5, proj_line.size() - 6);  // "9.1.1"
  // proj names its release on standard error when run without arguments, hence the redirection.
  const std::string proj = run_shell("proj 2>&1 | head -1").out;          // "Rel. 9.1.1, ..."
  // The 6 stands for "Rel. " and the comma. The comma closes the number, so that 9.1.1 does not
  // match 9.1.10.
  EXPECT_EQ(proj.compare(0, version.size() + 6, "Rel. " + version + ","), 0)
      << proj << " / " << proj_line;
}

// KML with -lco PLACEMARK=EACH: one placemark per polyline, named by its
// ELEV, its fields in ExtendedData, in KML 2.2's namespace.
class KmlPlacemarks : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, on a new object with a new directory. A fatal failure
  // here, a missing tool included, keeps GoogleTest from running the test's body.
  void SetUp() override {
    for (const char* tool : {"xmllint", "ogr2ogr"}) need(tool);
    each = dir.path("each.kml");
    const RunResult r =
        run_dorvex({"-q", "-i", sample(), "-o", each, "-lco", "PLACEMARK=EACH", "-len", "10000"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // Gives the value of an expression that yields a string or a number, without the line break
  // xmllint adds. The file has a default namespace and no prefix is bound here, so expressions
  // must use local-name(); a plain //Placemark would find nothing.
  std::string xpath(const std::string& expr) {
    std::string value =
        run_shell_stdout("xmllint --xpath " + shell_quoted(expr) + " " + shell_quoted(each)).out;
    if (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
  }
  TempDir dir;
  // Path of the file that SetUp writes; the tests only read it.
  std::string each;
};

TEST_F(KmlPlacemarks, AreWellFormedKml22) {
  EXPECT_EQ(run_shell("xmllint --noout " + shell_quoted(each)).status, 0);
  EXPECT_EQ(xpath("namespace-uri(/*)"), "http://www.opengis.net/kml/2.2");
  EXPECT_EQ(xpath("local-name(/*)"), "kml");
  EXPECT_EQ(xpath("count(//*[local-name()='Placemark'])"), "405");
  // Counts only lines directly under a placemark. As many as there are placemarks means that none
  // is wrapped in a MultiGeometry.
  EXPECT_EQ(xpath("count(//*[local-name()='Placemark']/*[local-name()='LineString'])"), "405");
  // The default stays as it was: one placemark, no namespace.
  const std::string one = dir.path("one.kml");
  ASSERT_EQ(run_dorvex({"-q", "-i", sample(), "-o", one, "-len", "10000"}).status, 0);
  // 17 is the length of the compared text, the line break included. The root has to close right
  // after "kml", so no namespace attribute can be there.
  EXPECT_EQ(read_file(one).compare(0, 17, "<kml>\n <Document>"), 0);
  const std::string told = dir.path("told.kml");
  ASSERT_EQ(run_dorvex({"-q", "-i", sample(), "-o", told, "-len", "10000", "-lco", "placemark=one"})
                .status,
            0);
  // Naming the default, in lower case, must change no byte.
  EXPECT_EQ(read_file(told), read_file(one));
}

TEST_F(KmlPlacemarks, GdalsKmlDriverReadsEachNamedByItsElev) {
  // GDAL's own KML reader gives a placemark's name and geometry (it reads
  // no ExtendedData, not even what its writer puts there).
  const std::string gpkg = dir.path("kept.gpkg");
  ASSERT_EQ(run_dorvex({"-q", "-i", sample(), "-o", gpkg, "-len", "10000"}).status, 0);
  // The driver is forced, because LIBKML would otherwise open the file where GDAL has both.
  const std::vector<std::string> kml = features_of(each, {"Name"}, "KML");
  const std::vector<std::string> kept = features_of(gpkg, {"ELEV"});
  ASSERT_EQ(kml.size(), kept.size());
  for (std::size_t i = 0; i < kml.size(); ++i) {
    // Takes what follows " ELEV=", six characters long like " Name=" below. The names are compared
    // as text, so a placemark must show its level just as GDAL prints the GeoPackage's field.
    const std::string elev = kept[i].substr(kept[i].rfind(" ELEV=") + 6);
    EXPECT_EQ(kml[i].substr(kml[i].rfind(" Name=") + 6), elev) << i;
    EXPECT_EQ(kml[i].compare(0, 13, "LINESTRING Z "), 0) << kml[i].substr(0, 40);
  }
}

// Points of WKT lines, for comparing at KML's ten decimals.
std::vector<double> numbers_of(const std::string& text) {
  std::vector<double> v;
  for (const char* p = text.c_str(); *p;) {
    char* end = nullptr;
    const double x = std::strtod(p, &end);
    // strtod also skips leading blanks and accepts words such as "nan", so a number counts only if
    // it begins right here with a digit or a minus. Otherwise the loop moves on by one character,
    // which also ensures that it ends. "LINESTRING Z (0 0 7,1 1 9.5)" gives 0, 0, 7, 1, 1, 9.5.
    if (end != p && (std::isdigit(static_cast<unsigned char>(*p)) || *p == '-')) {
      v.push_back(x);
      p = end;
    } else {
      ++p;
    }
  }
  return v;
}

TEST_F(KmlPlacemarks, LibkmlReadsTheFieldsAsFromOgr2ogrsKml) {
  // ogr2ogr writes the same polylines (dorvex's GeoPackage) as KML with
  // their fields: LIBKML reads both alike, feature by feature.
  const std::string gpkg = dir.path("kept.gpkg"), theirs = dir.path("theirs.kml");
  ASSERT_EQ(run_dorvex({"-q", "-i", sample(), "-o", gpkg, "-len", "10000"}).status, 0);
  ASSERT_EQ(
      run_shell("ogr2ogr -f LIBKML " + shell_quoted(theirs) + " " + shell_quoted(gpkg)).status, 0);
  const std::vector<std::string> fields = {"ID", "ELEV"};
  const std::vector<std::string> ours = features_of(each, fields, "LIBKML");
  const std::vector<std::string> want = features_of(theirs, fields, "LIBKML");
  ASSERT_EQ(ours.size(), 405u);
  ASSERT_EQ(ours.size(), want.size());
  for (std::size_t i = 0; i < ours.size(); ++i) {
    // ID is the first field asked for, so " ID=" parts the geometry from the fields. The fields
    // must be equal as text, the coordinates only to 1e-9, because the two writers may round the
    // last decimal differently.
    const std::size_t a = ours[i].find(" ID="), b = want[i].find(" ID=");
    EXPECT_EQ(ours[i].substr(a), want[i].substr(b)) << i;
    const std::vector<double> p = numbers_of(ours[i].substr(0, a));
    const std::vector<double> q = numbers_of(want[i].substr(0, b));
    ASSERT_EQ(p.size(), q.size()) << i;
    for (std::size_t k = 0; k < p.size(); ++k) EXPECT_NEAR(p[k], q[k], 1e-9) << i << " " << k;
  }
}

// Two features cover the cases: a label with characters that XML reserves, and a null label. The
// column n holds only whole numbers and v mixes 1.5 with -2, so they must be declared as int and
// double.
TEST(KmlPlacemarkFields, AreEscapedTypedAndLeftOutWhenNull) {
  need("xmllint");
  TempDir dir;
  const std::string in = dir.path("in.geojson"), out = dir.path("out.kml");
  write_file(in,
             "{\"type\":\"FeatureCollection\",\"features\":["
             "{\"type\":\"Feature\",\"properties\":{\"label\":\"a & <b>\",\"n\":3,\"v\":1.5},"
             "\"geometry\":{\"type\":\"LineString\",\"coordinates\":[[0,0,7],[1,1,9.5]]}},"
             "{\"type\":\"Feature\",\"properties\":{\"label\":null,\"n\":4,\"v\":-2},"
             "\"geometry\":{\"type\":\"LineString\",\"coordinates\":[[2,2,3],[3,3,3]]}}]}");
  const RunResult r =
      run_dorvex({"-q", "-i", in, "-o", out, "-lco", "PLACEMARK=EACH", "-seg", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(run_shell("xmllint --noout " + shell_quoted(out)).status, 0) << read_file(out);
  EXPECT_EQ(features_of(out, {"Name", "ID", "ELEV", "label", "n", "v"}, "LIBKML"),
            (std::vector<std::string>{
                "LINESTRING Z (0 0 7,1 1 9.5) Name=9.5 ID=1 ELEV=9.5 label=a & <b> n=3 v=1.5",
                "LINESTRING Z (2 2 3,3 3 3) Name=3 ID=2 ELEV=3 label= n=4 v=-2"}));
  const std::string kml = read_file(out);
  EXPECT_NE(kml.find("<SimpleField name=\"n\" type=\"int\">"), std::string::npos);
  EXPECT_NE(kml.find("<SimpleField name=\"v\" type=\"double\">"), std::string::npos);
  EXPECT_NE(kml.find("<SimpleField name=\"label\" type=\"string\">"), std::string::npos);
  // Read back through GDAL, a null label and an empty one both show as "label=". Only the text of
  // the file tells whether an empty element was written.
  EXPECT_EQ(kml.find("<SimpleData name=\"label\"></SimpleData>"), std::string::npos)
      << "a null is no value";
}

TEST(KmlPlacemarkFields, TextOfACodePageBecomesUtf8) {
  need("xmllint");
  TempDir dir;
  const std::string shp = dir.path("latin1.shp"), out = dir.path("out.kml");
  // A table in ISO-8859-1 that does not say so (no .cpg, no code page mark).
  write_file(dir.path("make.py"),
             "import shapefile, sys\n"
             "w = shapefile.Writer(sys.argv[1], shapeType=shapefile.POLYLINEZ, encoding='latin1')\n"
             "w.field('name', 'C', 20)\n"
             "w.linez([[[0, 0, 5], [1, 1, 5]]])\n"
             "w.record('H\\xf6he \"S\\xfcd\"')\n"
             "w.close()\n");
  // Needs the Python module shapefile for /usr/bin/python3. The script writes the name with the
  // single bytes F6 and FC, which are not valid UTF-8 as they stand.
  ASSERT_EQ(
      run_shell("/usr/bin/python3 " + shell_quoted(dir.path("make.py")) + " " + shell_quoted(shp))
          .status,
      0);
  const RunResult r =
      run_dorvex({"-q", "-i", shp, "-o", out, "-lco", "PLACEMARK=EACH", "-seg", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(run_shell("xmllint --noout " + shell_quoted(out)).status, 0) << read_file(out);
  // The bytes F6 and FC must come back as U+00F6 and U+00FC, and the double quotes within the name
  // must survive as well.
  EXPECT_EQ(features_of(out, {"name"}, "LIBKML"),
            std::vector<std::string>{"LINESTRING Z (0 0 5,1 1 5) name=H\u00f6he \"S\u00fcd\""});
}

// Checks the text drawn on standard error. For lines drawn while reading, the loop steps back 7
// characters from " features " to take in " of 566", and 7 + 10 gives the 17 characters compared.
// Such lines may be absent, as a quick run need not draw one.
TEST(GdalProgress, SaysWhatTheWriterDoesUntilItIsDone) {
  TempDir dir;
  const std::string gpkg = dir.path("in.gpkg"), out = dir.path("out.geojson");
  // Turns the sample into a GeoPackage, which is read through GDAL; -seg 1 keeps all 566 features
  // for the count below.
  ASSERT_EQ(run_dorvex({"-q", "-i", sample(), "-o", gpkg, "-seg", "1"}).status, 0);
  const RunResult r = run_dorvex({"-i", gpkg, "-o", out, "-seg", "1", "-progress"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The carriage return goes back to the start of the line, and the escape sequence clears what an
  // earlier, longer text left behind.
  const std::string writing = "\r  writing " + out + " ... 0 s\033[K";
  EXPECT_NE(r.err.find(writing), std::string::npos) << r.err;
  // The search starts at the writing text, which itself begins with a carriage return and two
  // spaces and so cannot match. The erasing sequence must therefore come after it.
  EXPECT_NE(r.err.find("\r\033[K", r.err.find(writing)), std::string::npos) << "then erased";
  // Any line drawn while reading counts the layer's features.
  for (std::size_t at = r.err.find(" features "); at != std::string::npos;
       at = r.err.find(" features ", at + 1))
    EXPECT_EQ(r.err.compare(at - 7, 17, " of 566 features "), 0) << r.err.substr(at - 20, 40);
}

}  // namespace
