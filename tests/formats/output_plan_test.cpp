/*
 * Checks how an output is planned from its format, its name and the layer options: plan_output()
 * either fills an OutputPlan or prints an error and returns false. Containers makes the existing
 * outputs on disk, kCases pairs requests with the expected result, and PlanOutput runs one case at
 * a time, comparing the plan as plan_text() words it, or else the message. The later tests take
 * the functions that work beside a plan: listing the files of a layer, deleting a layer that is
 * being replaced, and refusing to read and write the same database table.
 */
#include "formats/output_plan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "formats/tqwriter_factory.h"
#include "tests/test_util.h"

namespace {

// The containers the cases plan into, made once: a directory holding the
// layer k (a shapefile set), an empty directory, a GeoPackage holding only
// the layer "one", one holding "one" and "other", and two files named
// .gpkg that GDAL cannot open, one of them an SQLite file.
class Containers {
 public:
  Containers() {
    const std::string shp = data_path("topobathy/topobathy_contours");
    ::mkdir(tmp_.path("dir").c_str(), 0777);
    ::mkdir(tmp_.path("empty").c_str(), 0777);
    // Copied under the base name k, since a shapefile layer in a directory is named after its
    // files.
    for (const char* ext : {".shp", ".shx", ".dbf", ".prj"})
      write_file(tmp_.path("dir/k") + ext, read_file(shp + ext));
    // Each layer is one run of the program, so two.gpkg is created by the first run and gets
    // 'other' from the second. The && stops at the first failure, and made_ keeps the outcome for
    // the cases to check.
    made_ = make_gpkg("one.gpkg", {"one"}) && make_gpkg("two.gpkg", {"one", "other"});
    // The length 16 keeps the NUL that ends the SQLite signature; without a length the string
    // would stop before it. GDAL can open neither of these two files, yet the rows below treat
    // them differently: this one is kept as a container, junk.gpkg is replaced by name.
    write_file(tmp_.path("sqlite.gpkg"), std::string("SQLite format 3\0", 16) + "not a database");
    write_file(tmp_.path("junk.gpkg"), "not a GeoPackage at all");
  }
  // A case's name for its container; a connection string, or null, as it is.
  std::string path(const char* name) const {
    const std::string n = name;
    return n.compare(0, 3, "PG:") == 0 ? n : tmp_.path(n);
  }
  bool made() const { return made_; }

 private:
  bool make_gpkg(const std::string& name, const std::vector<std::string>& layers) {
    for (const std::string& layer : layers) {
      const RunResult r = run_dorvex({"-i", data_path("topobathy/topobathy_contours.shp"), "-o",
                                      tmp_.path(name), "-nln", layer, "-seg", "1", "-q"});
      if (r.status != 0) return false;
    }
    return true;
  }

  TempDir tmp_;
  bool made_ = false;
};

// What the command line says of an output's layer, one option at a time.
class Request {
 public:
  // A null name stands for standard input, as in the 'connection string, stdin' row.
  explicit Request(const char* in_name) { r_.in_name = in_name; }
  Request& nln(const char* name) {
    r_.nln = name;
    return *this;
  }
  Request& layer(const char* name) {
    r_.in_layer = name;
    return *this;
  }
  Request& overwrite() {
    r_.overwrite = true;
    return *this;
  }
  Request& append() {
    r_.append = true;
    return *this;
  }
  Request& removed() {
    r_.removed = true;
    return *this;
  }
  // Not explicit, so that a chain such as Request(kIn).nln("k") can stand directly in a PlanCase
  // row. The request is copied out while the temporary still exists.
  operator LayerRequest() const { return r_; }  // a row reads as its options

 private:
  LayerRequest r_;
};

// One output to plan and what comes of it.
struct PlanCase {
  const char* name;    // the case, as its test is named
  const char* format;  // -oFORMAT, or the format guessed from `out`
  const char* out;     // in the containers' directory, a connection string; null: stdout
  LayerRequest request;
  // The plan as plan_text() says it, or what a refused case says (the
  // containers' directory as DIR/).
  const char* expected;
};

void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

const char* way_text(OutputWay way) {
  switch (way) {
    case OutputWay::kOpenNow:
      return "open now";
    case OutputWay::kStandard:
      return "standard output";
    case OutputWay::kFiles:
      return "files";
    case OutputWay::kByName:
      return "by name";
    case OutputWay::kLayerInDirectory:
      return "layer in directory";
    case OutputWay::kInContainer:
      return "in container";
  }
  // The switch has no default label, so a compiler can warn about an enumerator without a case.
  // Such a value would print as '?' and match no expected text.
  return "?";
}

// A plan in one line: its way, then only what is set.
std::string plan_text(const OutputPlan& plan) {
  // What is not set is left out, so an expected text also checks that nothing else was set. 'in
  // container' comes from the way, 'container' from the layer's own flag: a new layer in a
  // directory has neither, while a database row has both and a table besides.
  std::string text = way_text(plan.way);
  if (plan.through_gdal) text += ", GDAL";
  if (!plan.layer.layer.empty()) text += ", layer '" + plan.layer.layer + "'";
  if (plan.layer.container) text += ", container";
  if (plan.layer.overwrite) text += ", overwrite";
  if (plan.layer.append) text += ", append";
  if (!plan.table.empty()) text += ", table '" + plan.table + "'";
  // The ending follows replaces_layer: ' there' in the -overwrite row, where the directory already
  // holds the layer, and ' if there' in the rows where it does not.
  if (!plan.replace.layer.empty())
    text += ", replaces '" + plan.replace.layer + (plan.replaces_layer ? "' there" : "' if there");
  return text;
}

// Its stem, 'contours', is the layer name that the database and directory rows expect when neither
// -nln nor -layer gives one.
constexpr const char* kIn = "/data/contours.shp";
constexpr const char* kShp = "ogr:ESRI Shapefile";
constexpr const char* kPg = "ogr:PostgreSQL";
// DIR/ stands for the temporary directory of the containers, whose path is not known beforehand;
// the test puts it into the message before comparing.
constexpr const char* kExists =
    "ERROR: layer 'k' already exists in 'DIR/dir' (use -overwrite to replace it or -append to "
    "add to it)\n";

// The GeoPackage rows show when a file is replaced whole and when it is added to. one.gpkg is made
// anew by name if its single layer is the one written, but opened as a container with -append or
// for a layer 'k', which would otherwise cost the layer 'one'. two.gpkg stays a container even
// with -overwrite, because 'other' has to survive. A directory is stricter: a layer already there
// is refused without -overwrite or -append.
const PlanCase kCases[] = {
    // Native formats are files, or standard output; what the factory
    // refuses it says itself.
    {"tqa file", "tqa", "x.tqa", Request(kIn), "files"},
    {"tqa stdout", "tqa", nullptr, Request(kIn), "standard output"},
    {"compressed tqa", "tqa", "x.tqa.gz", Request(kIn), "open now"},
    {"unknown format", "nosuch", "x.nosuch", Request(kIn), "open now"},
    {"no format, stdout", nullptr, nullptr, Request(kIn), "open now"},
    // GDAL files: made by name and replaced whole, unless they hold more.
    {"new gpkg", "gpkg", "new.gpkg", Request(kIn), "by name, GDAL"},
    {"compressed gpkg", "gpkg", "x.gpkg.gz", Request(kIn).nln("k"), "open now, GDAL, layer 'k'"},
    {"geojsons stdout keeps -nln", "geojsons", nullptr, Request(kIn).nln("k"),
     "standard output, GDAL, layer 'k'"},
    {"gpkg holding only the layer", "gpkg", "one.gpkg", Request(kIn), "by name, GDAL"},
    {"gpkg holding only the layer, -nln", "gpkg", "one.gpkg", Request(kIn).nln("one"),
     "by name, GDAL, layer 'one'"},
    {"gpkg holding only the layer, -append", "gpkg", "one.gpkg", Request(kIn).append(),
     "in container, GDAL, container, append"},
    {"gpkg holding only another layer", "gpkg", "one.gpkg", Request(kIn).nln("k"),
     "in container, GDAL, layer 'k', container"},
    {"gpkg holding other layers", "gpkg", "two.gpkg", Request(kIn).nln("one"),
     "in container, GDAL, layer 'one', container"},
    {"gpkg holding other layers, -overwrite", "gpkg", "two.gpkg",
     Request(kIn).nln("one").overwrite(), "in container, GDAL, layer 'one', container, overwrite"},
    {"SQLite file GDAL cannot open", "gpkg", "sqlite.gpkg", Request(kIn),
     "in container, GDAL, container"},
    {"junk named gpkg", "gpkg", "junk.gpkg", Request(kIn), "by name, GDAL"},
    {"directory for a file format", "gpkg", "dir", Request(kIn), "by name, GDAL"},
    {"new name for a directory driver", kShp, "new_dir", Request(kIn), "by name, GDAL"},
    // A database: the layer is named after the input, never after the
    // connection string.
    {"connection string", kPg, "PG:dbname=gis", Request(kIn),
     "in container, GDAL, layer 'contours', container, table 'contours'"},
    {"connection string, -layer", kPg, "PG:dbname=gis", Request(kIn).layer("roads"),
     "in container, GDAL, layer 'roads', container, table 'roads'"},
    {"connection string, -nln", kPg, "PG:dbname=gis", Request(kIn).nln("k"),
     "in container, GDAL, layer 'k', container, table 'k'"},
    {"connection string, removed", kPg, "PG:dbname=gis", Request(kIn).removed(),
     "in container, GDAL, layer 'contours_removed', container, table 'contours_removed'"},
    {"connection string, stdin", kPg, "PG:dbname=gis", Request(nullptr),
     "in container, GDAL, layer 'lines', container, table 'lines'"},
    {"connection string, gzip input", kPg, "PG:dbname=gis", Request("/data/a.tqa.gz"),
     "in container, GDAL, layer 'a', container, table 'a'"},
    {"connection string, -overwrite", kPg, "PG:dbname=gis", Request(kIn).overwrite(),
     "in container, GDAL, layer 'contours', container, overwrite, table 'contours'"},
    // A directory: a new layer is made apart and moved in; one of that
    // name there needs -overwrite or -append.
    {"directory without the layer", kShp, "empty", Request(kIn),
     "layer in directory, GDAL, layer 'contours', replaces 'contours' if there"},
    {"directory beside its layer", kShp, "dir", Request(kIn),
     "layer in directory, GDAL, layer 'contours', replaces 'contours' if there"},
    {"directory, removed", kShp, "empty", Request(kIn).removed(),
     "layer in directory, GDAL, layer 'contours_removed', replaces 'contours_removed' if there"},
    {"directory with the layer", kShp, "dir", Request(kIn).nln("k"), kExists},
    {"directory with the layer from -layer", kShp, "dir", Request(kIn).layer("k"), kExists},
    {"directory with the layer, -overwrite", kShp, "dir", Request(kIn).nln("k").overwrite(),
     "layer in directory, GDAL, layer 'k', replaces 'k' there"},
    {"directory with the layer, -append", kShp, "dir", Request(kIn).nln("k").append(),
     "in container, GDAL, layer 'k', container, append"},
    // A layer name stays inside its output, however it was named.
    {"-nln with a slash", "gpkg", "new.gpkg", Request(kIn).nln("a/b"),
     "ERROR: the layer name 'a/b' holds a path: a layer stays inside its output\n"},
    {"-nln with a backslash, stdout", "geojsons", nullptr, Request(kIn).nln("a\\b"),
     "ERROR: the layer name 'a\\b' holds a path: a layer stays inside its output\n"},
    {"-layer .. into a directory", kShp, "empty", Request(kIn).layer(".."),
     "ERROR: the layer name '..' holds a path: a layer stays inside its output\n"},
    {"-layer . into a database", kPg, "PG:dbname=gis", Request(kIn).layer("."),
     "ERROR: the layer name '.' holds a path: a layer stays inside its output\n"},
};

// The containers are made once for every case, and removed after the last.
class PlanOutput : public ::testing::TestWithParam<PlanCase> {
 public:
  // Making the containers takes three runs of the program, hence once for the suite. The cases
  // share them and their plans depend on what is in them, so planning has to leave them unchanged.
  static void SetUpTestSuite() { made_ = std::make_unique<Containers>(); }
  static void TearDownTestSuite() { made_.reset(); }

 protected:
  static const Containers& containers() { return *made_; }

 private:
  static std::unique_ptr<Containers> made_;
};
std::unique_ptr<Containers> PlanOutput::made_;

TEST_P(PlanOutput, AsTheTableSays) {
  const PlanCase& c = GetParam();
  // Checked in the test because a constructor cannot use ASSERT_TRUE, which leaves its function
  // with a return statement that constructors do not allow.
  ASSERT_TRUE(containers().made());
  // A null name means standard output and is handed to plan_output() as null below, not as this
  // empty string.
  const std::string out = c.out ? containers().path(c.out) : "";
  OutputPlan plan;
  StderrCapture capture;
  const bool planned = plan_output(TQwriterFactory::resolve(c.format),
                                   c.out ? out.c_str() : nullptr, c.request, &plan);
  std::string said = capture.text();
  const std::string dir = containers().path("");
  // Each round removes one occurrence of the path and 'DIR/' does not bring it back, so the loop
  // ends.
  for (std::size_t at; (at = said.find(dir)) != std::string::npos;)
    said.replace(at, dir.size(), "DIR/");
  // One column serves both outcomes: the text of the plan if there is one, the message if the case
  // was refused. After a refusal there is no plan to look at, hence the return.
  EXPECT_EQ(planned ? plan_text(plan) : said, c.expected);
  if (!planned) return;
  EXPECT_EQ(said, "");
  if (!plan.replace.layer.empty()) {
    EXPECT_EQ(plan.replace.dir, out);
    EXPECT_EQ(plan.replace.driver, std::string("ESRI Shapefile"));
  }
  // The checks compare what a container's layer writes with the input's
  // files: in a directory its set, in a file the file.
  const std::vector<std::string>& files = plan.in_container;
  // True for a container on disk; a database has a table and so no files to compare. It covers
  // GeoPackages but also the -append row for the directory 'dir', which the next condition picks
  // out by name: there the layer is a set of files, not a single one. The test of in_file comes
  // first because out is null for standard output, and a string cannot be made from null.
  const bool in_file = plan.way == OutputWay::kInContainer && plan.table.empty();
  if (plan.way == OutputWay::kLayerInDirectory || (in_file && std::string(c.out) == "dir")) {
    // The names are expected whether or not the files exist: 'empty' holds none of them, and the
    // layer k in 'dir' has no .cpg. The empty extension stands for the bare name of the layer.
    for (const char* ext : {"", ".shp", ".shx", ".dbf", ".prj", ".cpg"})
      EXPECT_NE(std::find(files.begin(), files.end(), out + "/" + plan.layer.layer + ext),
                files.end())
          << ext;
  } else if (in_file) {
    EXPECT_EQ(files, std::vector<std::string>{out});
  } else {
    // Outputs written by name, as plain files, to standard output or into a database have no
    // container files to report.
    EXPECT_TRUE(files.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PlanOutput, ::testing::ValuesIn(kCases), PrintedName());

TEST(LayerFiles, TheLayersNameBeforeAnyDotAndTheRulesExtensions) {
  TempDir tmp;
  // 'k.extra.txt' belongs to the layer k because the name is cut at its first dot; 'kk.shp' does
  // not, since the part before the dot has to be equal and not merely begin alike.
  for (const char* n : {"k.shp", "k.extra.txt", "kk.shp", "k"}) write_file(tmp.path(n), "");
  FileRules rules;
  // k.qix is not on disk and is still expected: extensions from the rules are added to what the
  // directory shows.
  rules.layer_files[0] = ".qix";
  std::vector<std::string> files = layer_files(tmp.dir(), "k", rules);
  std::sort(files.begin(), files.end());
  const std::vector<std::string> expected = {tmp.path("k"), tmp.path("k.extra.txt"),
                                             tmp.path("k.qix"), tmp.path("k.shp")};
  EXPECT_EQ(files, expected);
}

TEST(DirectoryLayerFiles, TheLayerReadOrEveryLayerThere) {
  TempDir tmp;
  const std::string shp = data_path("topobathy/topobathy_contours");
  for (const char* ext : {".shp", ".shx", ".dbf"})
    write_file(tmp.path("k") + ext, read_file(shp + ext));
  // Without a layer name the layers are found by looking into the directory. The bare 'k' is in
  // the result although no such file was written.
  std::vector<std::string> every = directory_layer_files(tmp.dir().c_str(), std::nullopt);
  std::sort(every.begin(), every.end());
  const std::vector<std::string> of_k = {tmp.path("k"), tmp.path("k.dbf"), tmp.path("k.shp"),
                                         tmp.path("k.shx")};
  EXPECT_EQ(every, of_k);
  // A named layer is taken at its word: nothing called m exists, and its bare path is listed all
  // the same. A path that is a file, or a null one, gives an empty list.
  EXPECT_EQ(directory_layer_files(tmp.dir().c_str(), std::string("m")),
            std::vector<std::string>{tmp.path("m")});
  EXPECT_TRUE(directory_layer_files(tmp.path("k.shp").c_str(), std::nullopt).empty());
  EXPECT_TRUE(directory_layer_files(nullptr, std::nullopt).empty());
}

TEST(RemoveReplacedLayer, DeletesTheLayerThereAndOnlyThat) {
  TempDir tmp;
  const std::string shp = data_path("topobathy/topobathy_contours");
  // Two complete sets side by side, so that deleting k can be seen to leave m whole.
  for (const char* layer : {"k", "m"})
    for (const char* ext : {".shp", ".shx", ".dbf", ".prj"})
      write_file(tmp.path(layer) + ext, read_file(shp + ext));
  const LayerToReplace k{tmp.dir(), "ESRI Shapefile", "k"};
  EXPECT_TRUE(remove_replaced_layer(k));
  for (const char* ext : {".shp", ".shx", ".dbf", ".prj"}) {
    EXPECT_FALSE(file_exists(tmp.path("k") + ext)) << ext;
    EXPECT_TRUE(file_exists(tmp.path("m") + ext)) << ext;
  }
  EXPECT_TRUE(remove_replaced_layer(k));  // none there: nothing to do
  EXPECT_TRUE(file_exists(tmp.path("m.shp")));
}

// A plan reduced to its way and its table, with the other fields at their defaults. An empty table
// makes it a container that is not a database.
OutputPlan writing_table(const char* table) {
  OutputPlan plan;
  plan.way = OutputWay::kInContainer;
  plan.table = table;
  return plan;
}

TEST(TableApart, TheSameTableOfTheSameDatabaseIsRefused) {
  const char* db = "PG:dbname=gis port=5433";
  StderrCapture capture;
  // False means the same table. The two sides are spelled differently on purpose: quotes around
  // gis, the order and number of the settings, the 'Public.' schema and the capitals do not make
  // them different. A host given on one side alone does not either. The message uses the spelling
  // of the output.
  EXPECT_FALSE(table_apart("PG:host=/tmp dbname='gis' port=5433", std::string("Public.Contours"),
                           db, writing_table("contours")));
  EXPECT_EQ(capture.text(),
            "ERROR: input and output are the same layer 'contours' of 'PG:dbname=gis "
            "port=5433'\n");
  capture.start();
  // One difference is enough to pass: another table, another database or another port. A file or
  // standard input (null) as the source cannot be the output's table, even when the layer has the
  // same name. None of these calls may print anything.
  EXPECT_TRUE(table_apart(db, std::string("roads"), db, writing_table("contours")));
  EXPECT_TRUE(table_apart("PG:dbname=other port=5433", std::string("contours"), db,
                          writing_table("contours")));
  EXPECT_TRUE(table_apart("PG:dbname=gis port=5434", std::string("contours"), db,
                          writing_table("contours")));
  EXPECT_TRUE(table_apart(db, std::string("contours"), db, writing_table("")));  // not a table
  EXPECT_TRUE(
      table_apart("/data/contours.gpkg", std::string("contours"), db, writing_table("contours")));
  EXPECT_TRUE(table_apart(nullptr, std::nullopt, db, writing_table("contours")));
  EXPECT_EQ(capture.text(), "");
}

}  // namespace
