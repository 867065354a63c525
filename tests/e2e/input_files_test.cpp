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
  const RunResult made =
      run_dorvex({"-i", data_path("tqa/two_lines.tqa"), "-o", dir.path(name + ".shp"), "-seg", "0"});
  ASSERT_EQ(made.status, 0) << made.err;
}

// The set of `dir`'s "a.shp" renamed to upper case: A.SHP, A.SHX, A.DBF.
void upper_case_set(const TempDir& dir) {
  for (const char* ext : {"shp", "shx", "dbf"}) {
    std::string upper = ext;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_EQ(std::rename(dir.path(std::string("a.") + ext).c_str(),
                          dir.path("A." + upper).c_str()),
              0);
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
  for (const std::string& text : {"ESRI::" + dir.path("geo.wkt"), std::string("geo.wkt"),
                                   std::string("pipe.fifo"), url}) {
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
  const RunResult named = run_dorvex({"-i", shp, "-o", dir.path("out.tqa"), "-len", "1", "-s_srs",
                                      dir.path("geo.wkt")});
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(named.err, "removing lines shorter than 1 metres (geodesic) ...\n");
}

}  // namespace
