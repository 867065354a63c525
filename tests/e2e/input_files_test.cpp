// End-to-end: what the built dorvex reads of its input: the companions of a
// shapefile and what their text may name, the GDAL driver a name or a
// format chooses, damaged and streamed GDAL sources, and the messages
// that say which layer, which field, or why nothing could be opened.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/test_util.h"

namespace {

const bool kGdalChildren = skip_leak_check_in_children();

const std::string kBin = DORVEX_BINARY;

// A geographic system in the ESRI flavour of WKT.
const char kGeographicWkt[] =
    "GEOGCS[\"GCS_WGS_1984\",DATUM[\"D_WGS_1984\",SPHEROID[\"WGS_1984\",6378137.0,"
    "298.257223563]],PRIMEM[\"Greenwich\",0.0],UNIT[\"Degree\",0.0174532925199433]]";

// A small PolyLineZ set NAME.shp, .shx, .dbf (ID, ELEV) in `dir`, made by
// dorvex itself from the two-line fixture.
void make_shapefile(const TempDir& dir, const std::string& name) {
  const RunResult made = run_dorvex(
      {"-i", data_path("tqa/two_lines.tqa"), "-o", dir.path(name + ".shp"), "-seg", "0"});
  ASSERT_EQ(made.status, 0) << made.err;
}

// The set of `dir`'s "a.shp" renamed to upper case: A.SHP, A.SHX, A.DBF.
void upper_case_set(const TempDir& dir) {
  for (const char* ext : {"shp", "shx", "dbf"}) {
    std::string upper = ext;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_EQ(
        std::rename(dir.path(std::string("a.") + ext).c_str(), dir.path("A." + upper).c_str()), 0);
  }
}

// Companions in upper case beside an upper-case main file are read (the
// table for z, the system from A.PRJ) and protected like the lower-case
// ones.
TEST(InputFiles, UpperCaseCompanionsAreReadAndProtected) {
  TempDir dir;
  make_shapefile(dir, "a");
  upper_case_set(dir);
  write_file(dir.path("A.PRJ"), kGeographicWkt);
  const std::string shp = dir.path("A.SHP");

  // The system: lengths are geodesic metres, and the .prj goes over.
  RunResult r = run_dorvex({"-i", shp, "-o", dir.path("out.shp"), "-len", "1", "-zfield", "ELEV"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "removing lines shorter than 1 metres (geodesic) ...\n");
  EXPECT_EQ(read_file(dir.path("out.prj")), kGeographicWkt);
  if (have_tool("ogrinfo")) {
    const ShellResult info =
        run_shell_stdout("ogrinfo -ro -al -geom=NO " + shell_quoted(dir.path("out.shp")));
    EXPECT_NE(info.out.find("ELEV (Real) = 200"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("GEOGCRS"), std::string::npos) << info.out;
  }

  // Every companion is the input's, whichever case names it.
  const std::string table = read_file(dir.path("A.DBF"));
  for (const char* name : {"A.DBF", "A.SHX", "A.PRJ"}) {
    SCOPED_TRACE(name);
    r = run_dorvex({"-i", shp, "-o", dir.path(name), "-otqa"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: output '" + dir.path(name) + "' would overwrite the input's file '" +
                         dir.path(name) + "'\n");
  }
  EXPECT_EQ(read_file(dir.path("A.DBF")), table);
  EXPECT_EQ(read_file(dir.path("A.PRJ")), kGeographicWkt);
}

// The text of a .prj is WKT and nothing else: what would make GDAL's
// user-input parser open a file, a FIFO or a URL is an unknown system.
TEST(InputFiles, ProjectionTextIsNeverFollowedAsAName) {
  TempDir dir;
  make_shapefile(dir, "a");
  const std::string shp = dir.path("a.shp");
  write_file(dir.path("geo.wkt"), kGeographicWkt);
  ASSERT_EQ(::mkfifo(dir.path("pipe.fifo").c_str(), 0600), 0);

  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x.wkt";

  // Each read as WKT would be a geographic system: lengths in metres.
  for (const std::string& text :
       {"ESRI::" + dir.path("geo.wkt"), std::string("geo.wkt"), std::string("pipe.fifo"), url}) {
    SCOPED_TRACE(text);
    write_file(dir.path("a.prj"), text);
    // The limit only keeps a regression from hanging the suite.
    const ShellResult r = run_shell("cd " + shell_quoted(dir.dir()) + " && timeout 60 " + kBin +
                                    " -i a.shp -o out.tqa -len 1");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("removing lines shorter than 1 units ...\n"), 0u) << r.out;
  }
  pollfd waiting{listener, POLLIN, 0};
  EXPECT_EQ(::poll(&waiting, 1, 0), 0) << "a connection came to " << url;
  ::close(listener);

  // -s_srs keeps GDAL's user-input parser: a file name is its job.
  const RunResult named = run_dorvex(
      {"-i", shp, "-o", dir.path("out.tqa"), "-len", "1", "-s_srs", dir.path("geo.wkt")});
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(named.err, "removing lines shorter than 1 metres (geodesic) ...\n");
}

// The real contours (566 polylines) written by dorvex in a GDAL format.
std::string contours_as(const TempDir& dir, const std::string& name,
                        const std::vector<std::string>& format = {}) {
  std::vector<std::string> args = {
      "-i", data_path("topobathy/topobathy_contours.shp"), "-o", dir.path(name), "-seg", "0", "-q"};
  args.insert(args.end(), format.begin(), format.end());
  const RunResult made = run_dorvex(args);
  EXPECT_EQ(made.status, 0) << made.err;
  return dir.path(name);
}

// The count of polylines in a run's summary ("kept N of N polylines").
long kept_of(const RunResult& r) {
  long kept = -1, of = -2;
  if (std::sscanf(r.summary.c_str(), "kept %ld of %ld polylines", &kept, &of) != 2) return -1;
  return kept == of ? kept : -1;
}

// GDAL sources cut at two thirds: GDAL's failure is damage (status 2, in
// its own words), never the end of the layer; what came before it is kept.
TEST(InputFiles, CutGdalSourcesAreDamage) {
  TempDir dir;
  struct Case {
    std::string name;
    std::vector<std::string> format;
    bool some_read;  // GML fails in its first scan, before any feature
  } cases[] = {{"c.fgb", {}, true}, {"c.geojsons", {}, true}, {"c.gml", {"-oogr:GML"}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string whole = contours_as(dir, c.name, c.format);
    const std::string bytes = read_file(whole);
    const std::string cut = dir.path("cut_" + c.name);
    write_file(cut, bytes.substr(0, bytes.size() * 2 / 3));
    RunResult r = run_dorvex({"-i", whole, "-o", dir.path("out.tqa"), "-seg", "0"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(kept_of(r), 566) << r.summary;
    r = run_dorvex({"-i", cut, "-o", dir.path("out.tqa"), "-seg", "0"});
    EXPECT_EQ(r.status, 2) << r.err;
    const std::string said = "ERROR: cannot read '" + cut + "': ";
    const std::size_t at = r.err.find(said);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_GT(r.err.find('\n', at), at + said.size()) << "GDAL's reason is missing: " << r.err;
    const long kept = kept_of(r);
    if (c.some_read) {
      EXPECT_GT(kept, 100) << r.summary;
      EXPECT_LT(kept, 566) << r.summary;
    } else {
      EXPECT_EQ(kept, 0) << r.summary;
    }
    if (have_tool("ogrinfo")) {  // GDAL's own client fails on it too
      const ShellResult info = run_shell("ogrinfo -ro -al -geom=NO " + shell_quoted(cut));
      EXPECT_NE(info.out.find("ERROR"), std::string::npos) << info.out;
    }
  }
}

// A GeoJSON text sequence on standard input is read to its end, as the
// same file by name is; a cut stream is damage after what came whole.
TEST(InputFiles, GeoJsonSequenceOnStandardInputIsReadWhole) {
  TempDir dir;
  const std::string one = read_file(contours_as(dir, "c.geojsons"));
  std::string many;
  for (int i = 0; i < 6; ++i) many += one;  // 3396 features, some 20 MB
  write_file(dir.path("many.geojsons"), many);
  const RunResult named = run_dorvex({"-i", dir.path("many.geojsons"), "-otqa", "-seg", "0"});
  ASSERT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(kept_of(named), 6 * 566) << named.summary;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-igeojsons"}, {"-i", "-", "-igeojsons"}}) {
    std::vector<std::string> run = args;
    run.insert(run.end(), {"-otqa", "-seg", "0"});
    const RunResult piped = run_dorvex(run, many);
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.err, named.err);
    EXPECT_EQ(piped.summary, named.summary);
    EXPECT_TRUE(piped.out == named.out) << "the output differs from the named file's";
  }
  // Record separators and blank lines are no features.
  std::string separated;
  for (std::size_t at = 0, next; at < one.size(); at = next + 1) {
    next = one.find('\n', at);
    separated += "\x1e" + one.substr(at, next - at) + "\n\n";
  }
  RunResult r = run_dorvex({"-igeojsons", "-otqa", "-seg", "0"}, separated);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(kept_of(r), 566);

  // Fields come from the first feature; a bare geometry is a feature
  // without them; anything else is damage, said with its line.
  const std::string line = "{\"type\":\"LineString\",\"coordinates\":[[0,0],[0,9]]}";
  struct Case {
    std::string stream;
    std::vector<std::string> more;
    int status;
    std::string err;
  } cases[] = {
      {"{\"type\":\"Feature\",\"properties\":{\"name\":\"a\",\"elev\":40},\"geometry\":" + line +
           "}\n" + line + "\n",
       {},
       0,
       "using field 'elev' for z\n"},
      {line + "\n", {"-zfield", "elev"}, 1, "ERROR: no numeric field 'elev' in 'stdin'\n"},
      {line + "\n[1, 2]\n" + line + "\n",
       {},
       2,
       "WARNING: the input has no z and no elevation field: z is 0 everywhere (name the field "
       "with -zfield)\nERROR: cannot read 'stdin': line 2: not a GeoJSON feature\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    std::vector<std::string> args = {"-igeojsons", "-otqa", "-seg", "0", "-q"};
    args.insert(args.end(), c.more.begin(), c.more.end());
    r = run_dorvex(args, c.stream);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
    if (c.status == 0) {
      // z 40 from the field, then 0 for the geometry without one
      EXPECT_NE(r.out.find("# offset_d 0.000000 4.500000 40.000000\nv 0 -4.5 0\nv 0 4.5 0\nl -2 "
                           "-1\nv 0 -4.5 -40\n"),
                std::string::npos)
          << r.out;
    }
  }

  const std::size_t line_421 = [&] {
    std::size_t at = 0;
    for (int i = 0; i < 420; ++i) at = one.find('\n', at) + 1;
    return at;
  }();
  r = run_dorvex({"-igeojsons", "-otqa", "-seg", "0"}, one.substr(0, line_421 + 100));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.find("ERROR: cannot read 'stdin': line 421: "), r.err.find("ERROR")) << r.err;
  EXPECT_EQ(kept_of(r), 420) << r.summary;
}

// Every JSON text of a sequence on standard input is read, however the
// texts are separated; what follows a text and is none is damage.
TEST(InputFiles, GeoJsonSequenceOnStandardInputReadsEveryText) {
  const std::string f =
      "{\"type\":\"Feature\",\"properties\":{},\"geometry\":{\"type\":\"LineString\","
      "\"coordinates\":[[0,0],[0,9]]}}";
  const std::vector<std::string> args = {"-igeojsons", "-otqa", "-seg", "1"};
  RunResult r = run_dorvex(args, "\x1e" + f + "\x1e" + f + "\x1e" + f);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(kept_of(r), 3) << r.summary;
  r = run_dorvex(args, f + " " + f + "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(kept_of(r), 2) << r.summary;
  r = run_dorvex(args, f + "\n" + f + "garbage\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("ERROR: cannot read 'stdin': line 2: "), std::string::npos) << r.err;
  EXPECT_EQ(kept_of(r), 2) << r.summary;
}

// A JSON text past 256 MB is said as what it is, and the rest of it is
// never read: the 600 MB writer is cut off by a closed pipe.
TEST(InputFiles, GeoJsonSequenceTextPastItsLimitIsDamage) {
  TempDir dir;
  const std::string cut = dir.path("cut");
  const ShellResult r = run_shell(
      "( { printf '{\"type\":\"Feature\",\"properties\":{\"a\":\"'; "
      "head -c 600000000 /dev/zero | tr '\\0' x || echo cut > " +
      shell_quoted(cut) + "; } | " + shell_quoted(DORVEX_BINARY) +
      " -igeojsons -otqa -seg 1 -q 2>&1 > /dev/null )");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out,
            "ERROR: cannot read 'stdin': line 1: a JSON text longer than 256 MB, the most read "
            "from standard input\n");
  EXPECT_EQ(read_file(cut), "cut\n") << "the whole text was read";
}

// Every property of the first feature is a field, typed as GDAL types
// GeoJSON; a later value that does not fit its field, or a property the
// first feature lacks, is said once and never changed without a word.
TEST(InputFiles, GeoJsonSequenceOnStandardInputKeepsEveryProperty) {
  TempDir dir;
  const std::string geometry =
      ",\"geometry\":{\"type\":\"LineString\",\"coordinates\":[[0,0],[0,9]]}}\n";
  const std::string stream =
      "{\"type\":\"Feature\",\"properties\":{\"id\":12345678901234567,\"h\":40,\"name\":\"a b\","
      "\"flag\":true,\"note\":null,\"tags\":[1,2],\"v\":1.5}" +
      geometry +
      "{\"type\":\"Feature\",\"properties\":{\"id\":7,\"h\":41.0,\"name\":\"c\",\"flag\":false,"
      "\"note\":\"x\",\"tags\":{\"a\":1},\"v\":2,\"extra\":3}" +
      geometry +
      "{\"type\":\"Feature\",\"properties\":{\"id\":8,\"h\":42.5,\"name\":5,\"flag\":1,\"v\":"
      "null}" +
      geometry;
  const std::string out = dir.path("seq.gpkg");
  const RunResult r = run_dorvex({"-igeojsons", "-o", out, "-seg", "1", "-q"}, stream);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "WARNING: the input has no z and no elevation field: z is 0 everywhere (name the "
            "field with -zfield)\n"
            "WARNING: property 'extra' at line 2 is not in the first feature: not kept\n"
            "WARNING: property 'h' at line 3 is not of the type Integer64 that the first feature "
            "gave it: left empty where it is not\n"
            "WARNING: property 'flag' at line 3 is not of the type Boolean that the first feature "
            "gave it: left empty where it is not\n");
  if (!have_tool("ogrinfo")) return;
  const ShellResult info = run_shell("ogrinfo -ro -al -q " + shell_quoted(out));
  ASSERT_EQ(info.status, 0) << info.out;
  for (const char* want :
       {"ID (Integer64) = 12345678901234567\n", "h (Integer64) = 40\n", "name (String) = a b\n",
        "flag (Integer(Boolean)) = 1\n", "note (String) = (null)\n", "tags (String) = [1,2]\n",
        "v (Real) = 1.5\n", "h (Integer64) = 41\n", "flag (Integer(Boolean)) = 0\n",
        "note (String) = x\n", "tags (String) = {\"a\":1}\n", "v (Real) = 2\n",
        "ID (Integer64) = 8\n", "h (Integer64) = (null)\n", "name (String) = 5\n",
        "v (Real) = (null)\n"})
    EXPECT_NE(info.out.find(want), std::string::npos) << want << " in\n" << info.out;
}

// A format named or guessed opens with its own GDAL driver only: an OGR
// VRT saved as .geojson is not followed to the file it names; -iogr lets
// GDAL choose.
TEST(InputFiles, AFormatOpensWithItsOwnDriverOnly) {
  TempDir dir;
  const std::string target = contours_as(dir, "real.fgb");
  const std::string vrt = dir.path("x.geojson");
  write_file(vrt, "<OGRVRTDataSource><OGRVRTLayer name=\"real\"><SrcDataSource>" + target +
                      "</SrcDataSource></OGRVRTLayer></OGRVRTDataSource>\n");
  RunResult r = run_dorvex({"-i", vrt, "-otqa"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("ERROR: cannot open file '" + vrt +
                            "'\n  GDAL's GeoJSON driver does not recognise it\n",
                        0),
            0u)
      << r.err;
  EXPECT_EQ(r.out, "");
  r = run_dorvex({"-i", target, "-igeojson", "-otqa"});  // given, not guessed
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("ERROR: cannot open file '" + target +
                            "'\n  GDAL's GeoJSON driver does not recognise it\n",
                        0),
            0u)
      << r.err;
  r = run_dorvex({"-i", vrt, "-iogr", "-otqa", "-seg", "0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(kept_of(r), 566) << r.summary;
}

// Of several line layers the first is read, and named; a named one is not.
TEST(InputFiles, TheLayerReadOfSeveralIsNamed) {
  if (!have_tool("ogr2ogr")) GTEST_SKIP() << "ogr2ogr missing";
  TempDir dir;
  const std::string fgb = contours_as(dir, "c.fgb"), gpkg = dir.path("two.gpkg");
  ShellResult made =
      run_shell("ogr2ogr -f GPKG -nln first " + shell_quoted(gpkg) + " " + shell_quoted(fgb));
  ASSERT_EQ(made.status, 0) << made.out;
  made = run_shell("ogr2ogr -update -nln second " + shell_quoted(gpkg) + " " + shell_quoted(fgb));
  ASSERT_EQ(made.status, 0) << made.out;
  RunResult r = run_dorvex({"-i", gpkg, "-otqa", "-q"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "reading layer 'first' of '" + gpkg + "'\n");
  r = run_dorvex({"-i", gpkg, "-layer", "second", "-otqa", "-q"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

// Every open error of a GDAL input has its reason on the next line.
TEST(InputFiles, GdalOpenErrorsSayWhy) {
  TempDir dir;
  // In SQLite's default pages of 4 KiB, as GDAL writes it: opened on
  // standard input, it reads past the 1 MB GDAL keeps of a pipe and must
  // seek back.
  ::setenv("OGR_SQLITE_PRAGMA", "page_size=4096", 1);
  const std::string gpkg = contours_as(dir, "c.gpkg");
  ::unsetenv("OGR_SQLITE_PRAGMA");
  write_file(dir.path("junk.gpkg"), "not a GeoPackage at all\n");
  ASSERT_EQ(::mkdir(dir.path("dir.fgb").c_str(), 0700), 0);
  struct Case {
    std::vector<std::string> args;
    std::string input;  // on standard input
    std::string err;
  } cases[] = {
      // GDAL's reason, every line of it indented
      {{"-igpkg"},
       read_file(gpkg),
       "ERROR: cannot open file 'stdin'\n  Backward Seek() unsupported on /vsistdin beyond "
       "maximum buffer limit (1048576 bytes).\n  This limit can be extended"},
      {{"-i", dir.path("absent.fgb")},
       "",
       "ERROR: cannot open file '" + dir.path("absent.fgb") + "'\n  No such file or directory\n"},
      {{"-i", dir.path("junk.gpkg")},
       "",
       "ERROR: cannot open file '" + dir.path("junk.gpkg") +
           "'\n  GDAL's GPKG driver does not recognise it\n"},
      {{"-i", dir.path("dir.fgb")},
       "",
       "ERROR: cannot open file '" + dir.path("dir.fgb") +
           "'\n  GDAL's FlatGeobuf driver does not recognise it\n"},
      {{"-iogr", "-i", dir.path("junk.gpkg")},
       "",
       "ERROR: cannot open file '" + dir.path("junk.gpkg") + "'\n  no GDAL driver recognises it\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-otqa"});
    const RunResult r = run_dorvex(args, c.input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\nusage: dorvex"), std::string::npos) << r.err;
  }
}

}  // namespace
