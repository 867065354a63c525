// End-to-end: z taken from an attribute (-zfield, and the automatic choice
// on 2D data) on a 2D gdal_contour output made here from a tiny DEM.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "formats/dbf_reader.h"
#include "tests/test_util.h"

namespace {

// The initialiser runs the call at program start, before a test of this file launches a child
// process.
const bool kGdalChildren = skip_leak_check_in_children();

// The numbers of one field of a .dbf, record by record.
std::vector<double> column(const std::string& dbf, const char* field) {
  // An unreadable table or a field that is not numeric gives an empty vector. Comparing it with
  // `elev`, which holds more than three values, then fails instead of passing on nothing.
  DbfReader table;
  std::vector<double> values;
  if (!table.open(dbf.c_str())) return values;
  // The NAN handed to number() below marks a value that cannot be read. NAN equals nothing, itself
  // included, so one bad cell is enough to make a vector comparison fail.
  const int f = table.find_numeric_field(field);
  while (f >= 0 && table.next_record()) values.push_back(table.number(f, NAN));
  return values;
}

// Sets the record count in a .dbf header (bytes 4 to 7, little-endian).
void set_record_count(const std::string& dbf, uint32_t count) {
  std::string bytes = read_file(dbf);
  // Lowest byte first: a count of 258 is written as 2, 1, 0, 0. The records stay untouched, so the
  // header alone disagrees with the rest of the table.
  for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<char>((count >> (8 * i)) & 0xff);
  write_file(dbf, bytes);
}

// Each test gets its own directory with dem.asc, dem.tif and the contours in c.shp, so a test may
// damage c.dbf without disturbing the next one. A skip or a failed ASSERT in SetUp keeps the test
// body from running.
class ZField : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_tool("gdal_translate") || !have_tool("gdal_contour"))
      GTEST_SKIP() << "GDAL tools missing";
    // A cone 60 high over 8 x 8 cells of 10 m: rings and open lines.
    std::string asc =
        "ncols 8\nnrows 8\nxllcorner 500000\nyllcorner 4000000\ncellsize 10\n"
        "NODATA_value -9999\n";
    // The top lies between the four middle cells, at 3.5, 3.5. Cell (3, 3) is 0.707 cells away and
    // gets 60 - 8.49 = 51.5, cut to 51; the corner (0, 0) is 4.95 away and gets 0.
    for (int r = 0; r < 8; ++r) {
      for (int c = 0; c < 8; ++c)
        asc += std::to_string(static_cast<int>(60 - 12 * std::hypot(r - 3.5, c - 3.5))) + " ";
      asc += "\n";
    }
    write_file(dir.path("dem.asc"), asc);
    const std::string dem = dir.path("dem.tif");
    const ShellResult tif = run_shell("gdal_translate -q -a_srs EPSG:32616 '" +
                                      dir.path("dem.asc") + "' '" + dem + "'");
    ASSERT_EQ(tif.status, 0) << tif.out;
    const ShellResult contours =
        run_shell("gdal_contour -q -a elev -i 10 '" + dem + "' '" + shp + "'");
    ASSERT_EQ(contours.status, 0) << contours.out;
    // Read once here, before a test can change the table, and then used as the expected z of every
    // run.
    elev = column(dir.path("c.dbf"), "elev");
    // Enough features for the comparisons to mean something, and for "one record less" to remain a
    // positive count.
    ASSERT_GT(elev.size(), 3u);
  }

  // `dir` must stay above `shp`: members are initialised in the order of declaration, and `shp`
  // takes its path from `dir`.
  TempDir dir;
  const std::string shp = dir.path("c.shp");
  std::vector<double> elev;  // the source attribute, per feature
};

// Runs the same input with the automatic choice and with the field named, and expects equal
// heights from both, in the output table and in the vertices.
TEST_F(ZField, ElevEqualsTheSourceAttribute) {
  const std::string kUsing = "using field 'elev' for z\n";
  // The choice is announced only when the program made it. The third case shows that a field name
  // given on the command line matches in either letter case.
  struct {
    std::vector<std::string> more;
    bool announced;
  } cases[] = {{{}, true}, {{"-zfield", "elev"}, false}, {{"-zfield", "ELEV"}, false}};
  int k = 0;
  for (const auto& c : cases) {
    const std::string out = dir.path("o" + std::to_string(k++) + ".shp");
    std::vector<std::string> args = {"-i", shp, "-o", out, "-seg", "1"};
    args.insert(args.end(), c.more.begin(), c.more.end());
    RunResult r = run_dorvex(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // Comparing two bools checks both directions: the message must be there in the first case and
    // absent in the other two.
    EXPECT_EQ(r.err.find(kUsing) != std::string::npos, c.announced) << r.err;
    // One polyline per feature, in order; ELEV is the largest z of each.
    EXPECT_EQ(column(out.substr(0, out.size() - 4) + ".dbf", "ELEV"), elev) << k;
  }
  // Every vertex carries it, not only the table.
  RunResult r = run_dorvex({"-i", shp, "-otqa", "-seg", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Start values beyond any height of this DEM, so the first element replaces both.
  double lo = 1e9, hi = -1e9;
  for (double e : elev) lo = std::min(lo, e), hi = std::max(hi, e);
  // to_string writes six decimals, so a lowest level of 10 becomes "10.000000" and its first five
  // characters, "10.00", are what must follow x and y.
  EXPECT_NE(r.out.find("# bb_with_offset_min 500000.000000 4000000.000000 " +
                       std::to_string(lo).substr(0, 5)),
            std::string::npos)
      << r.out.substr(0, 400);
  double offset[3] = {0, 0, 0};  // vertices are written relative to it
  const std::size_t at_offset = r.out.find("# offset_d ");
  ASSERT_NE(at_offset, std::string::npos);
  std::sscanf(r.out.c_str() + at_offset, "# offset_d %lf %lf %lf", &offset[0], &offset[1],
              &offset[2]);
  int vertices = 0;
  // `at` stands on the newline before a vertex line, which keeps a "v " in the middle of a line
  // from counting. The ++at steps past this match, or find would return it again.
  for (std::size_t at = 0; (at = r.out.find("\nv ", at)) != std::string::npos; ++at) {
    double x, y, z;
    ASSERT_EQ(std::sscanf(r.out.c_str() + at, "\nv %lf %lf %lf", &x, &y, &z), 3);
    z += offset[2];
    // The levels are multiples of 10, which a double holds exactly, so fmod can be compared with 0
    // once the offset is added back.
    EXPECT_TRUE(z >= lo && z <= hi && std::fmod(z, 10) == 0) << z;
    ++vertices;
  }
  // Without this the loop above would also pass on an output that has no vertex lines.
  EXPECT_GT(vertices, 10);
}

// Covers a field that cannot be used, which ends with status 1, and a table whose record count
// disagrees with the shapefile, which ends with status 2.
TEST_F(ZField, WrongFieldsAndTablesAreErrors) {
  // The second case reads the shapefile from standard input, where no .dbf comes with it, so even
  // 'elev' is not found and the message says 'stdin' in place of a path.
  struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"-i", shp, "-zfield", "nosuch"}, 1, "ERROR: no numeric field 'nosuch' in '" + shp + "'\n"},
      {{"-ishp", "-zfield", "elev"}, 1, "ERROR: no numeric field 'elev' in 'stdin'\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-otqa", "-seg", "1"});
    RunResult r = run_dorvex(args, read_file(shp));
    EXPECT_EQ(r.status, c.status) << r.err;
    // rfind with position 0 can match only at the start, so this tests for a prefix and lets
    // further text follow the message.
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
  }
  // A text field is not numeric.
  if (have_tool("ogr2ogr")) {
    // `label` holds the same digits as `elev` but is declared as text, so the refusal has to come
    // from the field's type and not from its content.
    const std::string named = dir.path("named.shp");
    const ShellResult made =
        run_shell("ogr2ogr -sql \"SELECT ID, elev, CAST(elev AS character(8)) AS label FROM c\" '" +
                  named + "' '" + shp + "'");
    ASSERT_EQ(made.status, 0) << made.out;
    RunResult r = run_dorvex({"-i", named, "-otqa", "-zfield", "label"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("ERROR: no numeric field 'label' in '" + named + "'\n", 0), 0u) << r.err;
  }
  // A table that does not match the main file, record for record.
  const std::string n = std::to_string(elev.size());
  const std::string less = std::to_string(elev.size() - 1);
  const std::string more = std::to_string(elev.size() + 1);
  const std::string dbf = dir.path("c.dbf");
  // The header now claims one record too few. The message says "at least" because the mismatch
  // shows at feature n, before the total is known.
  set_record_count(dbf, static_cast<uint32_t>(elev.size() - 1));
  RunResult r = run_dorvex({"-i", shp, "-otqa", "-seg", "1", "-zfield", "elev"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("ERROR: '" + dbf + "' has " + less + " records and the shapefile at least " +
                       n + "\n"),
            std::string::npos)
      << r.err;
  // Now one too many, which can be told only when the shapefile has ended, so the message gives
  // its exact count. The rows in the file are still n; the larger number comes from the header.
  set_record_count(dbf, static_cast<uint32_t>(elev.size() + 1));
  r = run_dorvex({"-i", shp, "-otqa", "-seg", "1"});  // the automatic choice too
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(
      r.err.find("ERROR: '" + dbf + "' has " + more + " records and the shapefile " + n + "\n"),
      std::string::npos)
      << r.err;
}

TEST_F(ZField, NoAutomaticChoiceWhenItIsNotClear) {
  // 3D data keep their own z; two elevation names leave the choice open.
  RunResult r = run_dorvex({"-i", data_path("topobathy/topobathy_contours.shp"), "-otqa"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("using field"), std::string::npos) << r.err;
  // A plain return and not a skip, so the 3D check above still counts as a passed test.
  if (!have_tool("ogr2ogr")) return;
  const std::string two = dir.path("two.shp");
  const ShellResult made = run_shell("ogr2ogr -sql \"SELECT ID, elev, elev AS height FROM c\" '" +
                                     two + "' '" + shp + "'");
  ASSERT_EQ(made.status, 0) << made.out;
  // The warning must come through even with -q, and the comparison of the whole error text shows
  // that nothing else does.
  r = run_dorvex({"-i", two, "-otqa", "-seg", "1", "-q"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "WARNING: the input has no z and several elevation fields ('elev', 'height'): z is 0 "
            "everywhere (name the field with -zfield)\n");
  EXPECT_EQ(r.out.find("# bb_with_offset_min 500000.000000 4000000.000000 0.0"),
            r.out.find("# bb_with_offset_min"))
      << r.out.substr(0, 400);
  // Naming one of the two fields settles the choice. `height` is a copy of `elev`, so the same
  // heights are expected.
  r = run_dorvex({"-i", two, "-o", dir.path("h.shp"), "-seg", "1", "-zfield", "height"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(column(dir.path("h.dbf"), "ELEV"), elev);
}

}  // namespace

namespace {

// A field of another name is not guessed, and the flat z is said, for a
// shapefile and a GDAL input alike.
TEST_F(ZField, FlatZIsSaidWhenNoFieldIsTaken) {
  // Two inputs with the same contours, one with a .dbf beside it and one read through GDAL; both
  // must give the same text and the same heights.
  const std::string named = dir.path("m.shp"), gpkg = dir.path("m.gpkg");
  const std::string dem = shell_quoted(dir.path("dem.tif"));
  ShellResult made =
      run_shell("gdal_contour -q -a elev_m -i 10 " + dem + " " + shell_quoted(named));
  ASSERT_EQ(made.status, 0) << made.out;
  made = run_shell("gdal_contour -q -f GPKG -a elev_m -i 10 " + dem + " " + shell_quoted(gpkg));
  ASSERT_EQ(made.status, 0) << made.out;
  for (const std::string& input : {named, gpkg}) {
    SCOPED_TRACE(input);
    RunResult r = run_dorvex({"-i", input, "-o", dir.path("flat.shp"), "-seg", "1", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err,
              "WARNING: the input has no z and no elevation field: z is 0 everywhere (name the "
              "field with -zfield)\n");
    // The DEM and the interval are those of SetUp, so there is one zero for each element of
    // `elev`, and the named run below can be compared with `elev` itself.
    EXPECT_EQ(column(dir.path("flat.dbf"), "ELEV"), std::vector<double>(elev.size(), 0.0));
    r = run_dorvex(
        {"-i", input, "-o", dir.path("named.shp"), "-seg", "1", "-q", "-zfield", "elev_m"});
    ASSERT_EQ(r.status, 0) << r.err;
    // With the field named there is nothing left to warn about, so the error output is empty.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(column(dir.path("named.dbf"), "ELEV"), elev);
  }
}

// Repeats the shapefile checks on a GeoPackage, which has no .dbf: the announcement, the heights
// and the error for an unknown field must not depend on the input format.
TEST_F(ZField, OgrInputsTakeZFromTheirFeatures) {
  const std::string gpkg = dir.path("c.gpkg");
  const ShellResult made = run_shell("gdal_contour -q -f GPKG -a elev -i 10 '" +
                                     dir.path("dem.tif") + "' '" + gpkg + "'");
  ASSERT_EQ(made.status, 0) << made.out;
  struct {
    std::vector<std::string> more;
    bool announced;
  } cases[] = {{{}, true}, {{"-zfield", "elev"}, false}};
  int k = 0;
  for (const auto& c : cases) {
    const std::string out = dir.path("g" + std::to_string(k++) + ".shp");
    std::vector<std::string> args = {"-i", gpkg, "-o", out, "-seg", "1"};
    args.insert(args.end(), c.more.begin(), c.more.end());
    RunResult r = run_dorvex(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("using field 'elev' for z\n") != std::string::npos, c.announced) << r.err;
    // Compared element by element, so this also requires that the features keep their order on the
    // way through.
    EXPECT_EQ(column(out.substr(0, out.size() - 4) + ".dbf", "ELEV"), elev) << k;
  }
  RunResult r = run_dorvex({"-i", gpkg, "-otqa", "-zfield", "nosuch"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("ERROR: no numeric field 'nosuch' in '" + gpkg + "'\n", 0), 0u) << r.err;
}

}  // namespace
