#include "formats/output_plan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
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
    for (const char* ext : {".shp", ".shx", ".dbf", ".prj"})
      write_file(tmp_.path("dir/k") + ext, read_file(shp + ext));
    made_ = make_gpkg("one.gpkg", {"one"}) && make_gpkg("two.gpkg", {"one", "other"});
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

// One output to plan and what its plan must be.
struct PlanCase {
  const char* name;    // the case, as its test is named
  const char* format;  // -oFORMAT, or the format guessed from `out`
  const char* out;     // in the containers' directory, a connection string; null: stdout
  LayerRequest request;
  bool planned;          // false: refused with `message`
  OutputWay way;         // the rest: what a planned case gives
  const char* layer;     // the layer the factory is handed
  bool container;        // written in its container
  bool overwrite;        // handed on to the writer
  bool append;           // handed on to the writer
  const char* table;     // in a database
  const char* replaced;  // a directory's layer the commit replaces; "": none
  bool replaces_layer;   // one of that name was there
  const char* message;   // what a refused case says, the containers' directory as DIR
};

void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

LayerRequest request(const char* in_name, std::optional<std::string> nln = std::nullopt,
                     std::optional<std::string> in_layer = std::nullopt, bool overwrite = false,
                     bool append = false, bool removed = false) {
  LayerRequest r;
  r.nln = std::move(nln);
  r.in_layer = std::move(in_layer);
  r.in_name = in_name;
  r.overwrite = overwrite;
  r.append = append;
  r.removed = removed;
  return r;
}

constexpr const char* kIn = "/data/contours.shp";
constexpr const char* kExists =
    "ERROR: layer 'k' already exists in 'DIR/dir' (use -overwrite to replace it or -append to "
    "add to it)\n";
const std::optional<std::string> none;

const PlanCase kCases[] = {
    // Native formats are files, or standard output; what the factory
    // refuses it says itself.
    {"tqa file", "tqa", "x.tqa", request(kIn), true, OutputWay::kFiles, "", false, false, false, "",
     "", false, ""},
    {"tqa stdout", "tqa", nullptr, request(kIn), true, OutputWay::kStandard, "", false, false,
     false, "", "", false, ""},
    {"compressed tqa", "tqa", "x.tqa.gz", request(kIn), true, OutputWay::kOpenNow, "", false, false,
     false, "", "", false, ""},
    {"unknown format", "nosuch", "x.nosuch", request(kIn), true, OutputWay::kOpenNow, "", false,
     false, false, "", "", false, ""},
    {"no format, stdout", nullptr, nullptr, request(kIn), true, OutputWay::kOpenNow, "", false,
     false, false, "", "", false, ""},
    // GDAL files: made by name and replaced whole, unless they hold more.
    {"new gpkg", "gpkg", "new.gpkg", request(kIn), true, OutputWay::kByName, "", false, false,
     false, "", "", false, ""},
    {"compressed gpkg", "gpkg", "x.gpkg.gz", request(kIn, std::string("k")), true,
     OutputWay::kOpenNow, "k", false, false, false, "", "", false, ""},
    {"geojsons stdout keeps -nln", "geojsons", nullptr, request(kIn, std::string("k")), true,
     OutputWay::kStandard, "k", false, false, false, "", "", false, ""},
    {"gpkg holding only the layer", "gpkg", "one.gpkg", request(kIn), true, OutputWay::kByName, "",
     false, false, false, "", "", false, ""},
    {"gpkg holding only the layer, -nln", "gpkg", "one.gpkg", request(kIn, std::string("one")),
     true, OutputWay::kByName, "one", false, false, false, "", "", false, ""},
    {"gpkg holding only the layer, -append", "gpkg", "one.gpkg",
     request(kIn, none, none, false, true), true, OutputWay::kInContainer, "", true, false, true,
     "", "", false, ""},
    {"gpkg holding only another layer", "gpkg", "one.gpkg", request(kIn, std::string("k")), true,
     OutputWay::kInContainer, "k", true, false, false, "", "", false, ""},
    {"gpkg holding other layers", "gpkg", "two.gpkg", request(kIn, std::string("one")), true,
     OutputWay::kInContainer, "one", true, false, false, "", "", false, ""},
    {"gpkg holding other layers, -overwrite", "gpkg", "two.gpkg",
     request(kIn, std::string("one"), none, true), true, OutputWay::kInContainer, "one", true, true,
     false, "", "", false, ""},
    {"SQLite file GDAL cannot open", "gpkg", "sqlite.gpkg", request(kIn), true,
     OutputWay::kInContainer, "", true, false, false, "", "", false, ""},
    {"junk named gpkg", "gpkg", "junk.gpkg", request(kIn), true, OutputWay::kByName, "", false,
     false, false, "", "", false, ""},
    {"directory for a file format", "gpkg", "dir", request(kIn), true, OutputWay::kByName, "",
     false, false, false, "", "", false, ""},
    {"new name for a directory driver", "ogr:ESRI Shapefile", "new_dir", request(kIn), true,
     OutputWay::kByName, "", false, false, false, "", "", false, ""},
    // A database: the layer is named after the input, never after the
    // connection string.
    {"connection string", "ogr:PostgreSQL", "PG:dbname=gis", request(kIn), true,
     OutputWay::kInContainer, "contours", true, false, false, "contours", "", false, ""},
    {"connection string, -layer", "ogr:PostgreSQL", "PG:dbname=gis",
     request(kIn, none, std::string("roads")), true, OutputWay::kInContainer, "roads", true, false,
     false, "roads", "", false, ""},
    {"connection string, -nln", "ogr:PostgreSQL", "PG:dbname=gis", request(kIn, std::string("k")),
     true, OutputWay::kInContainer, "k", true, false, false, "k", "", false, ""},
    {"connection string, removed", "ogr:PostgreSQL", "PG:dbname=gis",
     request(kIn, none, none, false, false, true), true, OutputWay::kInContainer,
     "contours_removed", true, false, false, "contours_removed", "", false, ""},
    {"connection string, stdin", "ogr:PostgreSQL", "PG:dbname=gis", request(nullptr), true,
     OutputWay::kInContainer, "lines", true, false, false, "lines", "", false, ""},
    {"connection string, gzip input", "ogr:PostgreSQL", "PG:dbname=gis", request("/data/a.tqa.gz"),
     true, OutputWay::kInContainer, "a", true, false, false, "a", "", false, ""},
    {"connection string, -overwrite", "ogr:PostgreSQL", "PG:dbname=gis",
     request(kIn, none, none, true), true, OutputWay::kInContainer, "contours", true, true, false,
     "contours", "", false, ""},
    // A directory: a new layer is made apart and moved in; one of that
    // name there needs -overwrite or -append.
    {"directory without the layer", "ogr:ESRI Shapefile", "empty", request(kIn), true,
     OutputWay::kLayerInDirectory, "contours", false, false, false, "", "contours", false, ""},
    {"directory beside its layer", "ogr:ESRI Shapefile", "dir", request(kIn), true,
     OutputWay::kLayerInDirectory, "contours", false, false, false, "", "contours", false, ""},
    {"directory, removed", "ogr:ESRI Shapefile", "empty",
     request(kIn, none, none, false, false, true), true, OutputWay::kLayerInDirectory,
     "contours_removed", false, false, false, "", "contours_removed", false, ""},
    {"directory with the layer", "ogr:ESRI Shapefile", "dir", request(kIn, std::string("k")), false,
     OutputWay::kOpenNow, "", false, false, false, "", "", false, kExists},
    {"directory with the layer from -layer", "ogr:ESRI Shapefile", "dir",
     request(kIn, none, std::string("k")), false, OutputWay::kOpenNow, "", false, false, false, "",
     "", false, kExists},
    {"directory with the layer, -overwrite", "ogr:ESRI Shapefile", "dir",
     request(kIn, std::string("k"), none, true), true, OutputWay::kLayerInDirectory, "k", false,
     false, false, "", "k", true, ""},
    {"directory with the layer, -append", "ogr:ESRI Shapefile", "dir",
     request(kIn, std::string("k"), none, false, true), true, OutputWay::kInContainer, "k", true,
     false, true, "", "", false, ""},
    // A layer name stays inside its output, however it was named.
    {"-nln with a slash", "gpkg", "new.gpkg", request(kIn, std::string("a/b")), false,
     OutputWay::kOpenNow, "", false, false, false, "", "", false,
     "ERROR: the layer name 'a/b' holds a path: a layer stays inside its output\n"},
    {"-nln with a backslash, stdout", "geojsons", nullptr, request(kIn, std::string("a\\b")), false,
     OutputWay::kOpenNow, "", false, false, false, "", "", false,
     "ERROR: the layer name 'a\\b' holds a path: a layer stays inside its output\n"},
    {"-layer .. into a directory", "ogr:ESRI Shapefile", "empty",
     request(kIn, none, std::string("..")), false, OutputWay::kOpenNow, "", false, false, false, "",
     "", false, "ERROR: the layer name '..' holds a path: a layer stays inside its output\n"},
    {"-layer . into a database", "ogr:PostgreSQL", "PG:dbname=gis",
     request(kIn, none, std::string(".")), false, OutputWay::kOpenNow, "", false, false, false, "",
     "", false, "ERROR: the layer name '.' holds a path: a layer stays inside its output\n"},
};

// The containers are made once for every case, and removed after the last.
class PlanOutput : public ::testing::TestWithParam<PlanCase> {
 public:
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
  ASSERT_TRUE(containers().made());
  const std::string out = c.out ? containers().path(c.out) : "";
  const Format<TQwriter> format = TQwriterFactory::resolve(c.format);
  OutputPlan plan;
  StderrCapture capture;
  const bool planned = plan_output(format, c.out ? out.c_str() : nullptr, c.request, &plan);
  std::string said = capture.text();
  const std::string dir = containers().path("");
  for (std::size_t at; (at = said.find(dir)) != std::string::npos;)
    said.replace(at, dir.size(), "DIR/");
  EXPECT_EQ(planned, c.planned);
  EXPECT_EQ(said, c.message);
  if (!c.planned) return;
  EXPECT_EQ(plan.way, c.way);
  EXPECT_EQ(plan.through_gdal, format.row && format.row->opens != RowOpens::kStream);
  EXPECT_EQ(plan.layer.layer, c.layer);
  EXPECT_EQ(plan.layer.container, c.container);
  EXPECT_EQ(plan.layer.overwrite, c.overwrite);
  EXPECT_EQ(plan.layer.append, c.append);
  EXPECT_EQ(plan.table, c.table);
  EXPECT_EQ(plan.replace.layer, c.replaced);
  EXPECT_EQ(plan.replaces_layer, c.replaces_layer);
  if (*c.replaced) {
    EXPECT_EQ(plan.replace.dir, out);
    EXPECT_EQ(plan.replace.driver, std::string("ESRI Shapefile"));
  }
  // The checks compare what a container's layer writes with the input's
  // files: in a directory its set, in a file the file.
  const bool in_directory = c.way == OutputWay::kLayerInDirectory ||
                            (c.way == OutputWay::kInContainer && std::string(c.out) == "dir");
  if (in_directory) {
    const std::vector<std::string>& files = plan.in_container;
    for (const char* ext : {"", ".shp", ".shx", ".dbf", ".prj", ".cpg"})
      EXPECT_NE(std::find(files.begin(), files.end(), out + "/" + c.layer + ext), files.end())
          << ext;
  } else if (c.way == OutputWay::kInContainer && !c.table[0]) {
    EXPECT_EQ(plan.in_container, std::vector<std::string>{out});
  } else {
    EXPECT_TRUE(plan.in_container.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PlanOutput, ::testing::ValuesIn(kCases), PrintedName());

TEST(LayerFiles, TheLayersNameBeforeAnyDotAndTheRulesExtensions) {
  TempDir tmp;
  for (const char* n : {"k.shp", "k.extra.txt", "kk.shp", "k"}) write_file(tmp.path(n), "");
  FileRules rules;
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
  std::vector<std::string> every = directory_layer_files(tmp.dir().c_str(), std::nullopt);
  std::sort(every.begin(), every.end());
  const std::vector<std::string> of_k = {tmp.path("k"), tmp.path("k.dbf"), tmp.path("k.shp"),
                                         tmp.path("k.shx")};
  EXPECT_EQ(every, of_k);
  EXPECT_EQ(directory_layer_files(tmp.dir().c_str(), std::string("m")),
            std::vector<std::string>{tmp.path("m")});
  EXPECT_TRUE(directory_layer_files(tmp.path("k.shp").c_str(), std::nullopt).empty());
  EXPECT_TRUE(directory_layer_files(nullptr, std::nullopt).empty());
}

TEST(RemoveReplacedLayer, DeletesTheLayerThereAndOnlyThat) {
  TempDir tmp;
  const std::string shp = data_path("topobathy/topobathy_contours");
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

OutputPlan writing_table(const char* table) {
  OutputPlan plan;
  plan.way = OutputWay::kInContainer;
  plan.table = table;
  return plan;
}

TEST(TableApart, TheSameTableOfTheSameDatabaseIsRefused) {
  const char* db = "PG:dbname=gis port=5433";
  StderrCapture capture;
  EXPECT_FALSE(table_apart("PG:host=/tmp dbname='gis' port=5433", std::string("Public.Contours"),
                           db, writing_table("contours")));
  EXPECT_EQ(capture.text(),
            "ERROR: input and output are the same layer 'contours' of 'PG:dbname=gis "
            "port=5433'\n");
  capture.start();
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
