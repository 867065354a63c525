// End-to-end: several inputs read as one stream. The topobathy grid is cut
// into 2 x 2 tiles sharing a column and a row of pixels, each tile
// contoured on its own by gdal_contour and clipped to the centres of its
// edge pixels (gdal_contour carries a contour on to the raster's border,
// which tiles would then overlap); -join over the tiles, however they are
// named, keeps what the uncut contours keep. Outputs are read with ogrinfo.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/test_util.h"

namespace {

const bool kGdalChildren = skip_leak_check_in_children();

// Each kept polyline as the set of its vertices, as ogrinfo prints them,
// to the millimetre: the start of a ring and the direction of a line do
// not count. (A tile's contours lie where the whole grid's do up to the
// last bit: gdal_contour computes them from the tile's own origin. Where
// tiles meet, both compute the same doubles, which is what -join needs.)
using VertexSet = std::set<std::string>;
using KeptSet = std::multiset<VertexSet>;

KeptSet kept_set(const std::string& path) {
  const ShellResult r = run_shell_stdout("ogrinfo -q -al " + shell_quoted(path));
  EXPECT_EQ(r.status, 0) << path;
  KeptSet kept;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t open = line.find("LINESTRING");
    if (open == std::string::npos) continue;
    const std::size_t from = line.find('(', open), to = line.rfind(')');
    if (from == std::string::npos || to == std::string::npos) continue;
    VertexSet vertices;
    std::istringstream points(line.substr(from + 1, to - from - 1));
    std::string point;
    while (std::getline(points, point, ',')) {  // x y z, an M left out
      std::istringstream xyz(point);
      double x = 0, y = 0, z = 0;
      xyz >> x >> y >> z;
      char text[96];
      std::snprintf(text, sizeof text, "%.3f %.3f %.3f", x, y, z);
      vertices.insert(text);
    }
    kept.insert(vertices);
  }
  return kept;
}

// The grid in UTM as the committed contours were made from it, its whole
// contours and the tiles, made once for the suite.
struct Tiles {
  TempDir tmp;
  std::string whole;                // the uncut contours, kept at -len 10000
  RunResult whole_run;              // and what that run said
  KeptSet whole_kept;               // its kept set
  std::vector<std::string> shapes;  // tiles/t_C_R.shp, in name order
  std::string gpkg;                 // a layer per tile
  std::string error;                // a step that failed
};

std::string build_tiles(Tiles& t) {
  const std::string grid = t.tmp.path("utm.tif");
  auto sh = [](const std::string& command) {
    const ShellResult r = run_shell(command);
    return r.status == 0 ? std::string() : command + ": " + r.out;
  };
  std::string e =
      sh("gdalwarp -q -t_srs EPSG:32610 -tr 500 500 -r cubicspline " +
         shell_quoted(data_path("topobathy_grid/topobathy.tif")) + " " + shell_quoted(grid));
  if (!e.empty()) return e;
  const std::string whole = t.tmp.path("whole.shp");
  e = sh("gdal_contour -q -3d -a elev -i 100 " + shell_quoted(grid) + " " + shell_quoted(whole));
  if (!e.empty()) return e;
  // 598 x 461 pixels from (276084.144192100153305, 5542424.254458938725293), 500 m.
  const double x0 = 276084.144192100153305, y0 = 5542424.254458938725293, px = 500;
  const int cols[2][2] = {{0, 300}, {299, 299}}, rows[2][2] = {{0, 231}, {230, 231}};
  if (std::system(("mkdir " + shell_quoted(t.tmp.path("tiles"))).c_str()) != 0) return "mkdir";
  for (const auto& c : cols)
    for (const auto& r : rows) {
      const std::string name = "t_" + std::to_string(c[0]) + "_" + std::to_string(r[0]);
      const std::string tif = t.tmp.path(name + ".tif"), raw = t.tmp.path(name + "_raw.shp");
      const std::string shp = t.tmp.path("tiles/" + name + ".shp");
      // Inner edges at the centres of the shared pixels; outer ones beyond the grid.
      const double xmin = c[0] > 0 ? x0 + (c[0] + 0.5) * px : x0 - 1;
      const double xmax = c[0] + c[1] < 598 ? x0 + (c[0] + c[1] - 0.5) * px : x0 + 598 * px + 1;
      const double ymax = r[0] > 0 ? y0 - (r[0] + 0.5) * px : y0 + 1;
      const double ymin = r[0] + r[1] < 461 ? y0 - (r[0] + r[1] - 0.5) * px : y0 - 461 * px - 1;
      char clip[256];
      std::snprintf(clip, sizeof clip, "%.17g %.17g %.17g %.17g", xmin, ymin, xmax, ymax);
      for (const std::string& step :
           {"gdal_translate -q -srcwin " + std::to_string(c[0]) + " " + std::to_string(r[0]) + " " +
                std::to_string(c[1]) + " " + std::to_string(r[1]) + " " + shell_quoted(grid) + " " +
                shell_quoted(tif),
            "gdal_contour -q -3d -a elev -i 100 " + shell_quoted(tif) + " " + shell_quoted(raw),
            "ogr2ogr -q -clipsrc " + std::string(clip) + " " + shell_quoted(shp) + " " +
                shell_quoted(raw),
            "ogr2ogr -q -update -append -nln " + name + " " +
                shell_quoted(t.tmp.path("tiles.gpkg")) + " " + shell_quoted(shp)}) {
        e = sh(step);
        if (!e.empty()) return e;
      }
      t.shapes.push_back(shp);
    }
  std::sort(t.shapes.begin(), t.shapes.end());
  t.gpkg = t.tmp.path("tiles.gpkg");
  t.whole = t.tmp.path("whole_kept.shp");
  t.whole_run = run_dorvex({"-i", whole, "-o", t.whole, "-len", "10000"});
  if (t.whole_run.status != 0) return t.whole_run.err;
  t.whole_kept = kept_set(t.whole);
  return "";
}

class ManyInputs : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    tiles_ = new Tiles;
    tiles_->error = build_tiles(*tiles_);
  }
  static void TearDownTestSuite() {
    delete tiles_;
    tiles_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(tiles_->error, ""); }
  static Tiles* tiles_;
};
Tiles* ManyInputs::tiles_ = nullptr;

// How the tiles are named on the command line; "{T}" is the suite's
// directory.
struct Naming {
  const char* name;
  std::vector<std::string> args;  // before -o
  const char* list;               // a list file's text, or null
};
void PrintTo(const Naming& n, std::ostream* os) { *os << n.name; }

std::string expand(const std::string& arg, const std::string& dir) {
  std::string s = arg;
  for (std::size_t at; (at = s.find("{T}")) != std::string::npos;) s.replace(at, 3, dir);
  return s;
}

class TileNamings : public ManyInputs, public testing::WithParamInterface<Naming> {};

// However the tiles are named, -join keeps what the uncut contours keep:
// the same summary, the same polylines as vertex sets.
TEST_P(TileNamings, JoinKeepsWhatTheUncutContoursKeep) {
  const Tiles& t = *tiles_;
  const Naming& n = GetParam();
  ASSERT_GT(t.whole_kept.size(), 300u);
  if (n.list) write_file(t.tmp.path("tiles/list.txt"), expand(n.list, t.tmp.dir()));
  const std::string out = t.tmp.path(std::string("joined_") + n.name + ".gpkg");
  std::vector<std::string> args = {"-o", out, "-len", "10000", "-join"};
  for (const std::string& a : n.args) args.push_back(expand(a, t.tmp.dir()));
  const RunResult r = run_dorvex(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "removing lines shorter than 10000 units ...\n");
  // The kept line; a joining run says how many ends it joined after it.
  const auto first_line = [](const std::string& text) { return text.substr(0, text.find('\n')); };
  EXPECT_EQ(first_line(r.summary), first_line(t.whole_run.summary));
  EXPECT_TRUE(kept_set(out) == t.whole_kept);
}

INSTANTIATE_TEST_SUITE_P(
    Tiles, TileNamings,
    testing::Values(Naming{"directory", {"-i", "{T}/tiles"}, nullptr},
                    Naming{"inputs",
                           {"-inputs", "{T}/tiles/t_0_0.shp", "{T}/tiles/t_0_230.shp",
                            "{T}/tiles/t_299_0.shp", "{T}/tiles/t_299_230.shp"},
                           nullptr},
                    Naming{"every_layer", {"-i", "{T}/tiles.gpkg", "-layer", "*"}, nullptr},
                    Naming{"layer_list",
                           {"-i", "{T}/tiles.gpkg", "-layer", "t_299_230,t_0_0,t_299_0,t_0_230"},
                           nullptr},
                    Naming{"list_file",
                           {"-i", "@{T}/tiles/list.txt"},
                           "# the tiles, relative to this list\n\nt_0_0.shp\n  t_299_0.shp\n"
                           "{T}/tiles.gpkg|layername=t_0_230\n\n# and the last\nt_299_230.shp\n"}),
    PrintedName());

// Fields merge by name in any case; a field an input lacks is null; a
// type that differs is widened and said once; -srcfield names the source.
TEST(ManyInputFields, UnionOfFieldsWidenedAndSourceNamed) {
  TempDir tmp;
  const std::string a = tmp.path("a.geojson"), b = tmp.path("b.geojson");
  write_file(a, R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":)"
                R"({"name":"ridge","level":40},"geometry":{"type":"LineString","coordinates":)"
                R"([[0,0,40],[0,1,40],[0,2,40]]}}]})");
  write_file(b, R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":)"
                R"({"LEVEL":40.5,"note":"x"},"geometry":{"type":"LineString","coordinates":)"
                R"([[1,0,40],[1,1,40],[1,2,40]]}}]})");
  const std::string out = tmp.path("u.gpkg");
  const RunResult r = run_dorvex({"-o", out, "-seg", "1", "-srcfield", "src", "-inputs", a, b});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "WARNING: field 'level' is Real in '" + b +
                       "' and Integer before it: read as Real\n"
                       "removing lines with fewer than 1 segments ...\n");
  const ShellResult info = run_shell_stdout("ogrinfo -q -al -geom=NO " + shell_quoted(out));
  ASSERT_EQ(info.status, 0);
  for (const std::string& want : std::vector<std::string>{
           "name (String) = ridge", "level (Real) = 40\n", "note (String) = (null)",
           "src (String) = " + a, "name (String) = (null)", "level (Real) = 40.5",
           "note (String) = x", "src (String) = " + b})
    EXPECT_NE(info.out.find(want), std::string::npos) << want << " in\n" << info.out;
}

// A table in ISO-8859-1 among UTF-8 inputs: its text is made UTF-8, so
// both read back as written (from a .dbf that says UTF-8).
TEST(ManyInputFields, Latin1TextAmongUtf8IsMadeUtf8) {
  TempDir tmp;
  const std::string a = tmp.path("a.geojson"), b = tmp.path("b.geojson");
  const std::string shp = tmp.path("b.shp"), out = tmp.path("u.shp");
  write_file(a, R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":)"
                R"({"name":"Zürich"},"geometry":{"type":"LineString","coordinates":)"
                R"([[0,0,40],[0,1,40],[0,2,40]]}}]})");
  write_file(b, R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":)"
                R"({"name":"café"},"geometry":{"type":"LineString","coordinates":)"
                R"([[1,0,40],[1,1,40],[1,2,40]]}}]})");
  ASSERT_EQ(
      run_shell("ogr2ogr -q -lco ENCODING=ISO-8859-1 " + shell_quoted(shp) + " " + shell_quoted(b))
          .status,
      0);
  const RunResult r =
      run_dorvex({"-o", out, "-seg", "1", "-q", "-s_srs", "EPSG:4326", "-inputs", a, shp});
  ASSERT_EQ(r.status, 0) << r.err;
  const ShellResult info = run_shell_stdout("ogrinfo -q -al -geom=NO " + shell_quoted(out));
  EXPECT_NE(info.out.find("name (String) = Zürich"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("name (String) = café"), std::string::npos) << info.out;
}

// What cannot be read as one stream is refused before anything is
// written, with status 1 and one clear first line.
struct BadCase {
  const char* name;
  std::vector<std::string> args;  // "{D}": a fresh directory of the test
  const char* err;                // the start of stderr
  bool join = true;               // -join is given
};
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class ManyInputsRefused : public ManyInputs, public testing::WithParamInterface<BadCase> {};

TEST_P(ManyInputsRefused, BeforeAnythingIsWritten) {
  const BadCase& c = GetParam();
  TempDir d;
  write_file(d.path("empty.txt"), "# nothing\n\n");
  write_file(d.path("missing.txt"), tiles_->shapes[0] + "\nnot_there.shp\n");
  ASSERT_EQ(run_shell("mkdir " + shell_quoted(d.path("sub"))).status, 0);
  write_file(d.path("sub/readme.txt"), "no layers here\n");
  write_file(d.path("sub/b.tqa"), "v 0 0 0\nv 1 0 0\nl 1 2\n");
  write_file(d.path("a.tqa"), "v 0 0 0\nv 1 0 0\nl 1 2\n");
  write_file(d.path("points.geojson"),
             R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{},)"
             R"("geometry":{"type":"Point","coordinates":[1,2]}}]})");
  ASSERT_EQ(run_shell("ogr2ogr -q -t_srs EPSG:32611 " + shell_quoted(d.path("moved.shp")) + " " +
                      shell_quoted(tiles_->shapes[1]))
                .status,
            0);
  std::vector<std::string> args = {"-o", d.path("out.shp")};
  if (c.join) args.push_back("-join");
  for (const std::string& a : c.args) {
    std::string s = expand(a, tiles_->tmp.dir());
    for (std::size_t at; (at = s.find("{D}")) != std::string::npos;) s.replace(at, 3, d.dir());
    args.push_back(s);
  }
  const RunResult r = run_dorvex(args);
  EXPECT_EQ(r.status, 1) << r.err;
  std::string err = c.err;
  for (std::size_t at; (at = err.find("{D}")) != std::string::npos;) err.replace(at, 3, d.dir());
  for (std::size_t at; (at = err.find("{T}")) != std::string::npos;)
    err.replace(at, 3, tiles_->tmp.dir());
  EXPECT_EQ(r.err.compare(0, err.size(), err), 0) << r.err;
  EXPECT_FALSE(file_exists(d.path("out.shp")));
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, ManyInputsRefused,
    testing::Values(
        BadCase{"directory_without_layers",
                {"-i", "{D}/sub"},
                "ERROR: no readable layer in directory '{D}/sub'"},
        BadCase{"empty_list",
                {"-i", "@{D}/empty.txt"},
                "ERROR: the list '{D}/empty.txt' names no input\n"},
        BadCase{"list_names_missing_file",
                {"-i", "@{D}/missing.txt"},
                "ERROR: cannot open file '{D}/not_there.shp'"},
        BadCase{"points_among_lines",
                {"-inputs", "{T}/tiles/t_0_0.shp", "{D}/points.geojson"},
                "ERROR: no line or polygon layer in '{D}/points.geojson'\n"},
        BadCase{"line_stream_among_layers",
                {"-inputs", "{T}/tiles/t_0_0.shp", "{D}/a.tqa"},
                "ERROR: '{D}/a.tqa' is a line stream"},
        BadCase{"different_systems",
                {"-inputs", "{T}/tiles/t_0_0.shp", "{D}/moved.shp"},
                "ERROR: the inputs are in different coordinate systems: '{T}/tiles/t_0_0.shp' is "
                "in 'WGS 84 / UTM zone 10N', '{D}/moved.shp' in 'WGS 84 / UTM zone 11N'\n"},
        BadCase{"jobs_not_a_number",
                {"-i", "{T}/tiles", "-j", "x"},
                "ERROR: option '-j' needs a number"},
        BadCase{
            "jobs_negative", {"-i", "{T}/tiles", "-j", "-1"}, "ERROR: option '-j' needs a number"},
        BadCase{"border_without_join",
                {"-i", "{T}/tiles", "-border", "{D}/edge.shp"},
                "ERROR: -border needs -join",
                false},
        BadCase{"border_is_the_output",
                {"-i", "{T}/tiles", "-border", "{D}/out.shp"},
                "ERROR: the border output and the output are the same file '{D}/out.shp'\n"},
        BadCase{"border_is_an_input",
                {"-i", "{T}/tiles", "-border", "{T}/tiles/t_0_0.shp"},
                "ERROR: input and output are the same file '{T}/tiles/t_0_0.shp'\n"},
        BadCase{"extent_without_border",
                {"-i", "{T}/tiles", "-extent", "0", "0", "1", "1"},
                "ERROR: -extent is the edge of a -border run: give -border NAME\n"},
        BadCase{"extent_short_of_numbers",
                {"-i", "{T}/tiles", "-border", "{D}/edge.shp", "-extent", "0", "0", "1"},
                "ERROR: option '-extent' needs four numbers (xmin ymin xmax ymax)\n"},
        BadCase{"extent_empty",
                {"-i", "{T}/tiles", "-border", "{D}/edge.shp", "-extent", "0", "0", "0", "1"},
                "ERROR: -extent needs xmin < xmax and ymin < ymax\n"},
        BadCase{"input_and_inputs",
                {"-i", "{T}/tiles/t_0_0.shp", "-inputs", "{T}/tiles/t_0_230.shp"},
                "ERROR: -i NAME and -inputs exclude each other\n"}),
    PrintedName());

// An output that would land on one of the inputs is refused like the one
// input's is.
TEST_F(ManyInputs, AnOutputOnAnInputIsRefused) {
  const std::string victim = tiles_->shapes[2];
  const std::string before = read_file(victim);
  const RunResult r = run_dorvex({"-o", victim, "-inputs", tiles_->shapes[0], victim});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ERROR: input and output are the same file '" + victim + "'\n");
  EXPECT_EQ(read_file(victim), before);
}

// A damaged input among many: what was read is kept, the run ends with
// status 2 and says which input it was.
TEST_F(ManyInputs, ADamagedInputIsNamed) {
  TempDir d;
  for (const std::string ext : {".shp", ".shx", ".dbf", ".prj"}) {
    const std::string from = tiles_->shapes[1].substr(0, tiles_->shapes[1].size() - 4) + ext;
    std::string bytes = read_file(from);
    if (ext == ".shp") bytes.resize(bytes.size() / 2);
    write_file(d.path("cut" + ext), bytes);
  }
  const std::string out = d.path("out.gpkg");
  const RunResult r = run_dorvex({"-o", out, "-join", "-q", "-inputs", tiles_->shapes[0],
                                  d.path("cut.shp"), tiles_->shapes[2]});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("ERROR: input 2 of 3 '" + d.path("cut.shp") + "' is damaged"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(file_exists(out));
}

}  // namespace

namespace {

// Inputs decoded on eight threads give what one thread gives, byte for
// byte: the outputs, the removed lines, every message (a damaged input's
// too, in its place) and the summary.
TEST_F(ManyInputs, EightThreadsGiveWhatOneGives) {
  TempDir d;
  for (const std::string ext : {".shp", ".shx", ".dbf", ".prj"}) {
    std::string bytes = read_file(tiles_->shapes[3].substr(0, tiles_->shapes[3].size() - 4) + ext);
    if (ext == ".shp") bytes.resize(bytes.size() * 2 / 3);
    write_file(d.path("cut" + ext), bytes);
  }
  std::map<std::string, std::string> first;
  for (const char* jobs : {"1", "8"}) {
    const std::string out = d.path(std::string("kept") + jobs + ".shp");
    const std::string gone = d.path(std::string("gone") + jobs + ".geojsons");
    const RunResult r =
        run_dorvex({"-o", out, "-removed", gone, "-len", "10000", "-join", "-j", jobs, "-srcfield",
                    "source", "-inputs", tiles_->shapes[0], tiles_->shapes[1], d.path("cut.shp"),
                    tiles_->shapes[2], tiles_->gpkg, tiles_->shapes[3]});
    EXPECT_EQ(r.status, 2) << r.err;
    const std::map<std::string, std::string> got = {
        {"shp", read_file(out)},
        {"dbf", read_file(out.substr(0, out.size() - 4) + ".dbf")},
        {"removed", read_file(gone)},
        {"stderr", r.err + r.summary}};
    if (first.empty()) {
      first = got;
      EXPECT_NE(r.err.find("ERROR: input 3 of 6 '" + d.path("cut.shp") + "' is damaged"),
                std::string::npos)
          << r.err;
      EXPECT_GT(got.at("shp").size(), 100000u);
      continue;
    }
    for (const auto& [what, bytes] : got) EXPECT_TRUE(bytes == first.at(what)) << what;
  }
}

}  // namespace

namespace {

// A partitioned run: each tile a partition of its own, with -border, then
// a final run over the border files. Together they keep what one run over
// every tile keeps, and the final run reads only pieces on the edges.
TEST_F(ManyInputs, PartitionsAndAFinalRunKeepWhatOneRunKeeps) {
  const Tiles& t = *tiles_;
  TempDir d;
  KeptSet kept;
  std::string list = "# the border files, as the partitions left them\n";
  int64_t kept_count = 0;
  for (std::size_t i = 0; i < t.shapes.size(); ++i) {
    const std::string n = std::to_string(i);
    const RunResult r =
        run_dorvex({"-i", t.shapes[i], "-o", d.path("kept_" + n + ".shp"), "-border",
                    d.path("edge_" + n + ".gpkg"), "-len", "10000", "-join", "-j", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.summary.find("\nleft "), std::string::npos) << r.summary;
    for (const VertexSet& v : kept_set(d.path("kept_" + n + ".shp"))) kept.insert(v);
    kept_count += static_cast<int64_t>(kept_set(d.path("kept_" + n + ".shp")).size());
    list += "edge_" + n + ".gpkg\n";
  }
  write_file(d.path("edges.txt"), list);
  const RunResult final_run = run_dorvex(
      {"-i", "@" + d.path("edges.txt"), "-o", d.path("final.shp"), "-len", "10000", "-join"});
  ASSERT_EQ(final_run.status, 0) << final_run.err;
  const KeptSet last = kept_set(d.path("final.shp"));
  EXPECT_GT(last.size(), 10u);
  EXPECT_LT(last.size(), t.whole_kept.size() / 2);
  for (const VertexSet& v : last) kept.insert(v);
  EXPECT_EQ(kept_count + static_cast<int64_t>(last.size()),
            static_cast<int64_t>(t.whole_kept.size()));
  EXPECT_TRUE(kept == t.whole_kept);
}

}  // namespace

namespace {

// Inputs in different systems are refused, unless -t_srs names the one to
// reproject them to: then a tile moved to the next UTM zone joins its
// neighbour again (within a millimetre: the round trip moves its ends).
TEST_F(ManyInputs, InputsInDifferentSystemsAreReprojectedToTSrs) {
  TempDir d;
  const std::string moved = d.path("moved.shp");
  ASSERT_EQ(run_shell("ogr2ogr -q -t_srs EPSG:32611 " + shell_quoted(moved) + " " +
                      shell_quoted(tiles_->shapes[2]))
                .status,
            0);
  const RunResult same = run_dorvex({"-o", d.path("same.shp"), "-len", "10000", "-join", "-inputs",
                                     tiles_->shapes[0], tiles_->shapes[2]});
  ASSERT_EQ(same.status, 0) << same.err;
  const RunResult r =
      run_dorvex({"-o", d.path("mixed.shp"), "-len", "10000", "-snap", "0.001", "-t_srs",
                  "EPSG:32610", "-j", "4", "-inputs", tiles_->shapes[0], moved});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto first_line = [](const std::string& text) { return text.substr(0, text.find('\n')); };
  EXPECT_EQ(first_line(r.summary), first_line(same.summary));
  EXPECT_NE(read_file(d.path("mixed.prj")).find("UTM_Zone_10N"), std::string::npos);
}

}  // namespace
