// End-to-end: the man page renders cleanly and an install puts the
// program and its page under the prefix.
#include <gtest/gtest.h>

#include <string>

#include "tests/test_util.h"

namespace {

// Runs the man page and a real install through the shell and judges them by exit status, captured
// output and the files left behind. The install test copies the build tree into a temporary
// prefix, then runs the program from there, so each later step depends on the install having
// succeeded.
TEST(ManPage, RendersWithoutWarnings) {
  if (!have_tool("man")) GTEST_SKIP() << "no man";
  const std::string page = std::string(DORVEX_SOURCE_DIR) + "/doc/dorvex.1";
  // Warnings go to standard error, the page to standard output.
  const ShellResult warnings =
      run_shell("MANWIDTH=80 man --warnings -l " + shell_quoted(page) + " 2>&1 >/dev/null");
  EXPECT_EQ(warnings.status, 0);
  // 2>&1 comes before >/dev/null, so standard error takes the captured stream and only then is the
  // page discarded; swapped, both would vanish and this would pass whatever man reported.
  EXPECT_EQ(warnings.out, "");
  const ShellResult text = run_shell("MANWIDTH=80 man -l " + shell_quoted(page) + " 2>/dev/null");
  for (const char* section : {"SYNOPSIS", "OPTIONS", "FORMATS", "EXIT STATUS", "EXAMPLES"})
    EXPECT_NE(text.out.find(section), std::string::npos) << section;
  EXPECT_NE(text.out.find(std::string("dorvex ") + DORVEX_VERSION), std::string::npos)
      << "the page names the version it documents";
}

TEST(Install, PutsTheProgramAndItsPageUnderThePrefix) {
  TempDir prefix;
  const ShellResult r =
      run_shell(shell_quoted(DORVEX_CMAKE) + " --install " + shell_quoted(DORVEX_BUILD_DIR) +
                " --prefix " + shell_quoted(prefix.dir()));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(file_exists(prefix.path("share/man/man1/dorvex.1")));
  const ShellResult version = run_shell(shell_quoted(prefix.path("bin/dorvex")) + " --version");
  EXPECT_EQ(version.status, 0);
  const std::string first = std::string("dorvex ") + DORVEX_VERSION + "\n";
  EXPECT_EQ(version.out.substr(0, first.size()), first);
  // GDAL's version comes from the module: found under the prefix.
  EXPECT_NE(version.out.find("\nGDAL "), std::string::npos) << version.out;
  // The installed program finds its GDAL module under the same prefix.
  EXPECT_TRUE(file_exists(prefix.path("lib/dorvex/dorvex-gdal.so")));
  write_file(prefix.path("in.tqa"), "v 0 0 0\nv 1 0 0\nl -2 -1\n");
  const ShellResult gpkg = run_shell(shell_quoted(prefix.path("bin/dorvex")) + " -q -seg 1 -i " +
                                     shell_quoted(prefix.path("in.tqa")) + " -o " +
                                     shell_quoted(prefix.path("out.gpkg")));
  EXPECT_EQ(gpkg.status, 0) << gpkg.out;
  EXPECT_TRUE(file_exists(prefix.path("out.gpkg")));
  run_shell("rm -rf " + shell_quoted(prefix.dir()) + "/bin " + shell_quoted(prefix.dir()) +
            "/share " + shell_quoted(prefix.dir()) + "/lib");
}

}  // namespace
