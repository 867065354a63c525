// End-to-end: a password in a connection string never reaches standard
// error, whichever message names the data source.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/pg_server.h"
#include "tests/test_util.h"

namespace {

const char* const kSecret = "hunter2";

// A database or a URL that cannot be reached: our error and GDAL's
// reason under it name the data source.
TEST(Secrets, AnInputThatCannotBeOpenedShowsNoPassword) {
  const std::string source =
      std::string("PG:dbname=gis host=/nonexistent-socket-dir password=") + kSecret;
  const RunResult r = run_dorvex({"-iogr", "-i", source, "-o", "-", "-otqa"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.find(kSecret), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("ERROR: cannot open file 'PG:dbname=gis host=/nonexistent-socket-dir "
                       "password=***'\n"),
            std::string::npos)
      << r.err;
  const RunResult url =
      run_dorvex({"-iogr", "-i", std::string("/vsicurl/http://bob:") + kSecret + "@127.0.0.1:9/x",
                  "-o", "-", "-otqa"});
  EXPECT_EQ(url.status, 1);
  EXPECT_EQ(url.err.find(kSecret), std::string::npos) << url.err;
  EXPECT_NE(url.err.find("http://bob:***@127.0.0.1:9/x"), std::string::npos) << url.err;
}

// The private server takes any password; a layer that exists is refused
// with the output's name in the message.
TEST(Secrets, AnOutputDatabaseIsNamedWithoutItsPassword) {
  PgServer pg;
  if (!pg.available()) GTEST_SKIP() << pg.why();
  ASSERT_TRUE(pg.running());
  const std::string conn = pg.connection() + " password='" + kSecret + " x'";
  const std::vector<std::string> args = {
      "-i",  data_path("topobathy/topobathy_contours.shp"), "-oogr:PostgreSQL", "-o", conn, "-len",
      "3000"};
  RunResult r = run_dorvex(args);
  ASSERT_EQ(r.status, 0) << r.err;
  r = run_dorvex(args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.find(kSecret), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("password=***' (use -overwrite"), std::string::npos) << r.err;
}

}  // namespace
