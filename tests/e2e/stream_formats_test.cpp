// End-to-end: the built dorvex converting between tqa, tqb and poly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/test_util.h"

namespace {

// Three polylines, every vertex finalized by its last segment; the
// coordinates are exact in binary so that every format keeps them.
const char kSource[] =
    "v 0 0 0\nv 1 0 0.5\nl -2 2\nv 1 1.25 0.5\nl -2 3\nv 0 1.25 0\nl -2 -1\n"  // open chain
    "v 10 10 100\nv 11 10 100\nl 5 6\nv 10.5 11 100\nl -2 7\nl -1 -3\n"        // ring
    "v -3 -3 7\nv -4 -4 7\nl -2 -1\n";                                         // scrap

// Every test starts from a freshly written src.tqa and derives its other files from it, so the
// tests can run alone or in any order.
class StreamFormats : public ::testing::Test {
 protected:
  void SetUp() override { write_file(path("src.tqa"), kSource); }

  std::string path(const std::string& name) const { return tmp_.path(name); }

  // Runs dorvex and expects success without a message beyond the
  // threshold announcement.
  void convert(const std::vector<std::string>& args) {
    // An ASSERT failing in here leaves only this helper, so the test carries on and later
    // comparisons may fail as a consequence. Only the status and the word ERROR are examined; a
    // warning passes.
    RunResult r = run_dorvex(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("ERROR"), std::string::npos) << r.err;
  }

  TempDir tmp_;
};

// Going from tqb to tqb alone could hide a loss that happened on the way in, so the detour through
// tqb is also compared with a direct tqa conversion.
TEST_F(StreamFormats, TqbKeepsEverythingBitForBit) {
  convert({"-i", path("src.tqa"), "-o", path("a.tqb"), "-seg", "1"});
  convert({"-i", path("a.tqb"), "-o", path("b.tqb"), "-seg", "1"});
  EXPECT_EQ(read_file(path("a.tqb")), read_file(path("b.tqb")));
  convert({"-i", path("a.tqb"), "-o", path("via_tqb.tqa"), "-seg", "1"});
  convert({"-i", path("src.tqa"), "-o", path("direct.tqa"), "-seg", "1"});
  EXPECT_EQ(read_file(path("via_tqb.tqa")), read_file(path("direct.tqa")));
  // Standard input and output carry the binary format as well.
  RunResult r = run_dorvex({"-itqb", "-otqb", "-seg", "1"}, read_file(path("a.tqb")));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, read_file(path("a.tqb")));
}

TEST_F(StreamFormats, PolyRoundTripKeepsPositionsAndNumbering) {
  convert({"-i", path("src.tqa"), "-o", path("a.tqb"), "-seg", "1"});
  convert({"-i", path("a.tqb"), "-o", path("a.poly"), "-seg", "1"});
  // Indices start at 0 here but at 1 in the source: the ring's "l 5 6" becomes "3 4 5", segment 3
  // between vertices 4 and 5. Its closing "l -1 -3", counted back from the newest vertex, becomes
  // "5 6 4".
  EXPECT_EQ(read_file(path("a.poly")),
            "9 3 0 0\n0 0 0 0\n1 1 0 0.5\n2 1 1.25 0.5\n3 0 1.25 0\n4 10 10 100\n5 11 10 100\n"
            "6 10.5 11 100\n7 -3 -3 7\n8 -4 -4 7\n"
            "7 0\n0 0 1\n1 1 2\n2 2 3\n3 4 5\n4 5 6\n5 6 4\n6 7 8\n");
  convert({"-i", path("a.poly"), "-o", path("b.poly"), "-seg", "1"});
  EXPECT_EQ(read_file(path("b.poly")), read_file(path("a.poly")));
  RunResult r = run_dorvex({"-ipoly", "-opoly", "-seg", "1"}, read_file(path("a.poly")));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, read_file(path("a.poly")));
}

TEST_F(StreamFormats, BigEndianFixtureCleansLikeItsLittleEndianTwin) {
  convert({"-i", data_path("tqb/twin_le.tqb"), "-o", path("le.tqa"), "-seg", "1"});
  convert({"-i", data_path("tqb/twin_be.tqb"), "-o", path("be.tqa"), "-seg", "1"});
  EXPECT_EQ(read_file(path("be.tqa")), read_file(path("le.tqa")));
  // Guards the comparison above, which two equally empty outputs would also satisfy.
  EXPECT_NE(read_file(path("le.tqa")).find("# offset_d 1000.500000 -2000.250000 3.000000\n"),
            std::string::npos);
}

// The poly text has no marks for finalized vertices, while the tqa source shows them as negative
// indices. Equality with the direct conversion therefore shows that the filter put each mark on
// the right segment.
TEST_F(StreamFormats, CompactOnPolyFinalizesEveryVertexByItsLastSegment) {
  convert({"-i", path("src.tqa"), "-o", path("a.poly"), "-seg", "1"});
  RunResult r =
      run_dorvex({"-i", path("a.poly"), "-o", path("compact.tqa"), "-compact", "-seg", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("WARNING: applying filter PreAsCompactPre...\n"), std::string::npos)
      << r.err;
  // The same stream as the finalizing source gives.
  convert({"-i", path("src.tqa"), "-o", path("direct.tqa"), "-seg", "1"});
  EXPECT_EQ(read_file(path("compact.tqa")), read_file(path("direct.tqa")));
}

TEST_F(StreamFormats, EmptyResultsReadBackInEveryFormat) {
  // The longest polyline has 3 segments, so a threshold of 100 removes everything and leaves a
  // valid but empty file.
  convert({"-i", path("src.tqa"), "-o", path("empty.tqb"), "-seg", "100"});
  RunResult r = run_dorvex({"-i", path("empty.tqb"), "-o", path("empty.poly")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(path("empty.poly")), "0 3 0 0\n0 0\n");
  convert({"-i", path("empty.poly"), "-o", path("again.tqb")});
  EXPECT_EQ(read_file(path("again.tqb")), read_file(path("empty.tqb")));
  convert({"-i", path("again.tqb"), "-o", path("empty.tqa")});
  EXPECT_EQ(read_file(path("empty.tqa")), "");
  // The header-less form of an empty stream is accepted too.
  write_file(path("bare.tqb"), std::string("\x0a\0\0\0\0", 5));
  // The five bytes begin with 10, the tqb format code, and the string needs its explicit length
  // because the zeros would otherwise end it.
  convert({"-i", path("bare.tqb"), "-o", path("bare.tqa")});
}

TEST_F(StreamFormats, WrongFormatCodeStopsWithStatusTwo) {
  RunResult r = run_dorvex({"-i", path("src.tqa"), "-itqb", "-o", path("out.tqa")});
  EXPECT_EQ(r.status, 2);
  // 118 is the ASCII code of the "v" that starts src.tqa, and 10 is the code tqb expects. The
  // explicit -itqb wins over the .tqa extension.
  EXPECT_EQ(r.err, "ERROR: wrong TQreader (need 118 but this is TQreader_tqb 10)\n");
  EXPECT_FALSE(file_exists(path("out.tqa")));
}

TEST_F(StreamFormats, CorruptHeaderIsAnInputThatCannotBeOpened) {
  write_file(path("cut.tqb"), std::string("\x0a\x00\x01\x00\x00", 5));
  RunResult r = run_dorvex({"-i", path("cut.tqb"), "-o", path("out.tqa")});
  EXPECT_EQ(r.status, 1);
  // Matches only at the start of stderr, so further lines may follow. Unlike a wrong format code,
  // this failure gives status 1.
  EXPECT_EQ(r.err.rfind("ERROR: corrupt tqb header\n", 0), 0u) << r.err;
  EXPECT_FALSE(file_exists(path("out.tqa")));
}

TEST_F(StreamFormats, DamagedBodyFinishesTheRunWithStatusTwo) {
  convert({"-i", path("src.tqa"), "-o", path("a.tqb"), "-seg", "1"});
  convert({"-i", path("a.tqb"), "-o", path("whole.tqa"), "-seg", "1"});
  const std::string good = read_file(path("a.tqb"));
  // One case adds five stray bytes after a complete stream, the other spoils its last element.
  // Both leave earlier elements intact, which the loop relies on.
  struct Damage {
    std::string bytes;
    const char* message;
  } damages[] = {
      {good + "12345", "ERROR: tqb file ends inside an element\n"},
      // The last element's type word turned into 5.
      {good.substr(0, good.size() - 4) + std::string("\x05\0\0\0", 4),
       "ERROR: corrupt l_idx[2] field contains 5\n"},
  };
  for (const Damage& d : damages) {
    write_file(path("bad.tqb"), d.bytes);
    RunResult r = run_dorvex({"-i", path("bad.tqb"), "-o", path("out.tqa"), "-seg", "1"});
    EXPECT_EQ(r.status, 2) << d.message;
    EXPECT_NE(r.err.find(d.message), std::string::npos) << r.err;
    // Everything before the damage still went through the finished run.
    const std::string out = read_file(path("out.tqa"));
    // How much survives differs by case, so the output need only be a prefix of the undamaged
    // result. An empty one would always qualify, hence the size check that follows.
    EXPECT_EQ(out, read_file(path("whole.tqa")).substr(0, out.size()));
    EXPECT_GT(out.size(), 0u);
  }
}

// On Linux, /dev/full opens normally but fails writes as if the disk were full. The output is
// tiny, so with buffering the error may surface only at the final flush. The format is given by
// option because the name has no extension.
TEST_F(StreamFormats, WriteErrorsEndWithStatusTwo) {
  for (const char* format : {"-otqb", "-opoly"}) {
    RunResult r = run_dorvex({"-i", path("src.tqa"), "-o", "/dev/full", format, "-seg", "1"});
    EXPECT_EQ(r.status, 2) << format;
    EXPECT_NE(r.err.find("ERROR: cannot write output '/dev/full'\n"), std::string::npos) << r.err;
  }
}

}  // namespace
