// End-to-end: what a run tells its user (the summary, -q, the progress
// line, --version) and the outputs of what the cut removed (-removed, SVG).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/test_util.h"

namespace {

const std::string kSample = data_path("topobathy/topobathy_contours.shp");

// Records of a shapefile, from its .shx length (100-byte header, 8 a record).
long shp_records(const std::string& shp) {
  const std::string shx = read_file(shp.substr(0, shp.size() - 4) + ".shx");
  return shx.size() < 100 ? -1 : static_cast<long>((shx.size() - 100) / 8);
}

long count_of(const std::string& text, const std::string& what) {
  long n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Two numbers out of a "kept %d of %d polylines" summary.
bool kept_of(const std::string& summary, long* kept, long* total) {
  return std::sscanf(summary.c_str(), "kept %ld of %ld polylines", kept, total) == 2;
}

// The sample cut at 10 km, what is removed written beside what is kept (both
// files ending in `ext`), and the counts of its summary.
struct Split {
  std::string kept, removed;
  RunResult run;
  long k = -1, n = -1;
  bool counted = false;  // the summary gave k and n
};

Split split_sample(const TempDir& tmp, const std::string& ext) {
  Split s;
  s.kept = tmp.path("kept." + ext);
  s.removed = tmp.path("removed." + ext);
  s.run = run_dorvex({"-i", kSample, "-o", s.kept, "-removed", s.removed, "-len", "10000"});
  s.counted = kept_of(s.run.summary, &s.k, &s.n);
  return s;
}

TEST(Summary, CountsMatchTheKeptAndRemovedOutputs) {
  TempDir tmp;
  const auto [kept, removed, r, k, n, counted] = split_sample(tmp, "shp");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(counted) << r.summary;
  EXPECT_EQ(n, 566);
  EXPECT_EQ(shp_records(kept), k);
  EXPECT_EQ(shp_records(kept) + shp_records(removed), 566);
  EXPECT_EQ(r.summary.find("WARNING"), std::string::npos);
  if (have_tool("ogrinfo")) {
    for (const auto& [file, count] : {std::pair{kept, k}, std::pair{removed, n - k}}) {
      const ShellResult info = run_shell("ogrinfo -ro -al -so " + shell_quoted(file));
      EXPECT_NE(info.out.find("Feature Count: " + std::to_string(count) + "\n"), std::string::npos)
          << info.out;
    }
  }
  // The same counts without the second output.
  const RunResult alone = run_dorvex({"-i", kSample, "-o", tmp.path("alone.shp"), "-len", "10000"});
  EXPECT_EQ(alone.summary, r.summary);
}

TEST(Summary, SaysSoWhenEveryPolylineIsRemoved) {
  // Lon/lat degrees: the default cut of 5 units takes everything.
  const std::string lonlat =
      "v -123.1 49.2 0\nv -123.0 49.25 0\nl -2 -1\nv -122.5 48.9 0\nv -122.4 48.95 0\nl -2 -1\n";
  const RunResult r = run_dorvex({"-itqa", "-otqa"}, lonlat);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.summary.rfind("kept 0 of 2 polylines (0 of 2 segments, 0 of ", 0), 0u) << r.summary;
  EXPECT_NE(r.summary.find(")\nWARNING: every polyline was removed\n"), std::string::npos)
      << r.summary;
  // An empty input removed nothing.
  const RunResult empty = run_dorvex({"-itqa", "-otqa"}, "");
  EXPECT_EQ(empty.summary, "kept 0 of 0 polylines (0 of 0 segments, 0 of 0 units of length)\n");
}

// A NaN coordinate makes no NaN total: its polyline is counted apart, in
// one warning, and the length threshold removes it.
TEST(Summary, NanCoordinatesAreCountedInOneWarning) {
  const std::string tqa =
      "v 0 0 0\nv nan 0 0\nl -2 -1\nv nan nan 0\nv 1 1 0\nl -2 -1\nv 0 0 0\nv 9 0 0\nl -2 -1\n";
  const RunResult r = run_dorvex({"-itqa", "-otqa"}, tqa);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      r.summary,
      "kept 1 of 3 polylines (1 of 3 segments, 9 of 9 units of length)\n"
      "WARNING: 2 polylines have a coordinate that is not a finite number (2 removed, 0 kept): "
      "their length counts as 0\n");
  EXPECT_EQ(r.out, "v 0 0 0\nv 9 0 0\nl -2 -1\n");
}

TEST(Summary, QuietKeepsOnlyWarningsAndErrors) {
  const std::string lonlat = "v 0 0 0\nv 0.1 0 0\nl -2 -1\n";
  const RunResult r = run_dorvex({"-itqa", "-otqa", "-q"}, lonlat);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err + r.summary, "WARNING: every polyline was removed\n");
  const RunResult kept = run_dorvex({"-itqa", "-otqa", "-q", "-seg", "1"}, lonlat);
  EXPECT_EQ(kept.err + kept.summary, "");
  EXPECT_FALSE(kept.out.empty());
}

TEST(Version, PrintsTheProjectVersion) {
  const RunResult r = run_dorvex({"--version"});
  EXPECT_EQ(r.status, 0);
  // The first line as it always was; GDAL's and PROJ's follow it.
  const std::string first = std::string("dorvex ") + DORVEX_VERSION + "\n";
  EXPECT_EQ(r.out.substr(0, first.size()), first);
  EXPECT_EQ(r.out.compare(first.size(), 5, "GDAL "), 0) << r.out;
  EXPECT_EQ(r.err, "");
}

TEST(Removed, IsNeverTheInputOrTheOutput) {
  TempDir tmp;
  const std::string in = tmp.path("in.tqa"), out = tmp.path("out.tqa");
  write_file(in, "v 0 0 0\nv 1 0 0\nl -2 -1\n");
  const RunResult same_in = run_dorvex({"-i", in, "-o", out, "-removed", in});
  EXPECT_EQ(same_in.status, 1);
  EXPECT_NE(same_in.err.find("ERROR: input and output are the same file '" + in + "'\n"),
            std::string::npos)
      << same_in.err;
  EXPECT_EQ(read_file(in), "v 0 0 0\nv 1 0 0\nl -2 -1\n");
  const RunResult same_out = run_dorvex({"-i", in, "-o", out, "-removed", out});
  EXPECT_EQ(same_out.status, 1);
  EXPECT_NE(same_out.err.find("ERROR: output and removed output are the same file '" + out + "'\n"),
            std::string::npos)
      << same_out.err;
  const RunResult unknown = run_dorvex({"-i", in, "-o", out, "-removed", tmp.path("r.txt")});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("ERROR: could not guess file format from file name"),
            std::string::npos);
}

TEST(Svg, OnePathPerKeptPolylineAndPaleRemovedLines) {
  TempDir tmp;
  const auto [kept, removed, r, k, n, counted] = split_sample(tmp, "svg");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(counted) << r.summary;
  const std::string kept_svg = read_file(kept), removed_svg = read_file(removed);
  EXPECT_EQ(count_of(kept_svg, "<path "), k);
  EXPECT_EQ(count_of(removed_svg, "<path "), n - k);
  EXPECT_NE(kept_svg.find("viewBox="), std::string::npos);
  EXPECT_NE(kept_svg, removed_svg);
  if (have_tool("xmllint")) {
    for (const std::string& f : {kept, removed})
      EXPECT_EQ(run_shell("xmllint --noout " + shell_quoted(f)).status, 0) << f;
  }
}

// A tqa of `pairs` isolated segments, each finalized by itself.
std::string many_segments(long pairs) {
  std::string s;
  s.reserve(static_cast<std::size_t>(pairs) * 24);
  for (long i = 0; i < pairs; ++i) s += "v 0 0 0\nv 1 0 0\nl -2 -1\n";
  return s;
}

TEST(Progress, OnATerminalForLargeFilesOnlyAndWhenAsked) {
  if (!have_tool("script")) GTEST_SKIP() << "no script(1) for a pseudo-terminal";
  TempDir tmp;
  const std::string big = tmp.path("big.tqa"), small = tmp.path("small.tqa");
  write_file(big, many_segments(2800000));  // just over 64 MB
  write_file(small, many_segments(10));
  // Under script(1) standard error is a terminal.
  auto on_tty = [&](const std::string& args) {
    return run_shell("script -qec " + shell_quoted(std::string(DORVEX_BINARY) + " " + args) +
                     " /dev/null")
        .out;
  };
  const std::string shown = on_tty("-i " + big + " -o /dev/null -otqb -seg 1");
  EXPECT_NE(shown.find('%'), std::string::npos) << shown.substr(0, 400);
  EXPECT_NE(shown.find(" MB/s "), std::string::npos);
  EXPECT_NE(shown.find("\r\033[K"), std::string::npos) << "erased before the summary";
  EXPECT_NE(shown.find("kept 2800000 of 2800000 polylines"), std::string::npos);
  EXPECT_EQ(on_tty("-i " + small + " -o /dev/null -otqb -seg 1").find(" MB/s"), std::string::npos);
  // Not a terminal: never, however large the input.
  const ShellResult piped = run_shell(std::string(DORVEX_BINARY) + " -i " + big +
                                      " -o /dev/null -otqb -seg 1 2>&1 | cat");
  EXPECT_EQ(piped.out.find(" MB/s"), std::string::npos) << piped.out.substr(0, 400);
  EXPECT_EQ(piped.out.find('\r'), std::string::npos);
  // -progress forces it on, for a log that someone watches.
  const ShellResult forced = run_shell(std::string(DORVEX_BINARY) + " -i " + big +
                                       " -o /dev/null -otqb -seg 1 -progress 2>&1 | cat");
  EXPECT_NE(forced.out.find(" MB/s "), std::string::npos) << forced.out.substr(0, 400);
}

}  // namespace
