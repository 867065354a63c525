/*
 * Checks the .poly reader and writer against short texts, down to the exact messages and the exit
 * status. For reading, read_all turns a text into a log of events followed by stderr, and a table
 * of cases compares that log, the result of open and the status. Two more tests look at reader
 * fields directly, after close and after a bounding box scan. For writing, write_poly sends
 * vertices and segments through the writer and returns the resulting text, and the last tests
 * watch the buffers grow and fail to grow.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "formats/tqreader_poly.h"
#include "formats/tqwriter_poly.h"
#include "io/grow.h"
#include "io/messages.h"
#include "io/run_context.h"
#include "tests/test_util.h"

namespace {

// Every event in a compact text form, then what close printed.
std::string read_all(const std::string& text, bool* opened = nullptr, int* status = nullptr) {
  // The status outlives a single read, so a 2 left by an earlier test would otherwise be reported
  // for this text.
  reset_exit_status();
  TQreader_poly r;
  StderrCapture capture;
  std::FILE* f = stream_of(text);
  std::string log;
  const bool ok = r.open(f);
  if (opened) *opened = ok;
  if (ok) {
    // An error event of -1 is logged and the loop goes on, so the reader has to return TQ_END
    // after an error or this never ends.
    for (int32_t e; (e = r.next_event()) != TQ_END;) {
      char buf[96];
      // No expected text holds " final", so a final flag raised by this reader makes a case fail.
      if (e == TQ_VERTEX)
        std::snprintf(buf, sizeof buf, "v %d %g %g %g\n", r.v_idx, r.v_pos[0], r.v_pos[1],
                      r.v_pos[2]);
      else if (e == TQ_LINE)
        std::snprintf(buf, sizeof buf, "l %d %d%s\n", r.l_idx[0], r.l_idx[1],
                      r.l_final[0] || r.l_final[1] ? " final" : "");
      else
        std::snprintf(buf, sizeof buf, "event %d\n", e);
      log += buf;
    }
    r.close(true);
  } else {
    // After a refused open the stream still belongs to the caller, so it is closed here.
    std::fclose(f);
  }
  // Read after close, because close adds its own count warnings to stderr.
  const std::string err = capture.text();
  if (status) *status = exit_status();
  reset_exit_status();
  // Stderr goes behind all events, so the log does not show at which event a message was printed.
  return log + err;
}

struct PolyCase {
  const char* name;
  const char* text;
  const char* expected;  // events, then stderr
  bool opens;
  // Stays 0 for texts that open refuses, although they print an ERROR; the cases with 2 open and
  // then deliver fewer items than declared.
  int status = 0;  // what the run would end with
};

// GoogleTest finds this overload through the namespace of PolyCase and prints the name instead of
// the raw bytes of the struct.
void PrintTo(const PolyCase& c, std::ostream* os) { *os << c.name; }

class PolyRead : public ::testing::TestWithParam<PolyCase> {};

TEST_P(PolyRead, DeliversVerticesThenSegments) {
  const PolyCase& c = GetParam();
  bool opened = false;
  // No case expects -1, so a status that was not filled in cannot pass.
  int status = -1;
  EXPECT_EQ(read_all(c.text, &opened, &status), c.expected);
  EXPECT_EQ(opened, c.opens);
  EXPECT_EQ(status, c.status);
}

// The first vertex number sets the base: with a first vertex 1, segment "2 2 3" is logged as "l 1
// 2". In the header "2 2 1 0" the coordinate count is 2 + 1 = 3. In SkipsOnlyBeforeHeadersAndLists
// five lines are skipped, but the comment inside the vertex list counts as vertex 1 and repeats
// the coordinates of vertex 0. Case names become test names, so they must be unique and hold only
// letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Poly, PolyRead,
    ::testing::Values(
        PolyCase{"OneBasedNumbersBecomeZeroBased",
                 "3 2 0 0\n1 0 0\n2 1.5 0\n3 1.5 2\n2 0\n1 1 2\n2 2 3\n",
                 "v 0 0 0 0\nv 1 1.5 0 0\nv 2 1.5 2 0\nl 0 1\nl 1 2\n", true},
        PolyCase{"TwoPlusOneSelectsThreeCoordinates", "2 2 1 0\n0 1 2 3\n1 4 5 6 extra\n0 0\n",
                 "v 0 1 2 3\nv 1 4 5 6\n", true},
        PolyCase{"ThreeCoordinatesFromTheSecondInteger", "1 3 0 0\n0 1 2 3\n", "v 0 1 2 3\n", true},
        PolyCase{"TwoCoordinatesGiveZeroZ", "1 2 0 0\n0 1 2 3\n", "v 0 1 2 0\n", true},
        PolyCase{"ThreeTokenVerticesHeader", "1 3 0\n0 1 2 3\n",
                 "ERROR: corrupt vertices header in *.poly file\n", false},
        PolyCase{"FiveTokenVerticesHeader", "1 3 0 0 x\n0 1 2 3\n",
                 "ERROR: corrupt vertices header in *.poly file\n", false},
        // Declared vertices that never come: opens, delivers nothing (status 2).
        PolyCase{"NothingAfterTheVerticesHeader", "# c\n1 3 0 0\n",
                 "ERROR: running out of data in *.poly file after reading 0 of 1 vertices\n"
                 "WARNING: wrong vertex count: v_count (0) != nverts (1)\n"
                 "WARNING: skipped 1 comment(s) or empty line(s).\n",
                 true, 2},
        PolyCase{"NothingAfterAnEmptyVerticesHeader", "0 3 0 0\n",
                 "ERROR: running out of data in *.poly file after reading 0 of 0 vertices\n",
                 false},
        PolyCase{"OnlyComments", "# a\n#b\n \n",
                 "ERROR: poly file 'stdin' has no vertices header\n", false},
        PolyCase{"EmptyFile", "", "ERROR: poly file 'stdin' has no vertices header\n", false},
        PolyCase{"OneTokenSegmentsHeader", "1 3 0 0\n0 1 2 3\n2\n0 0 0\n",
                 "v 0 1 2 3\nevent -1\nERROR: corrupt lines header in *.poly file\n"
                 "WARNING: wrong line count: l_count (0) != nlines (2)\n",
                 true, 2},
        PolyCase{"ThreeTokenSegmentsHeader", "1 3 0 0\n0 1 2 3\n1 0 0\n0 0 0\n",
                 "v 0 1 2 3\nevent -1\nERROR: corrupt lines header in *.poly file\n"
                 "WARNING: wrong line count: l_count (0) != nlines (1)\n",
                 true, 2},
        PolyCase{"NothingAfterTheSegmentsHeader", "1 3 0 0\n0 1 2 3\n2 0\n",
                 "v 0 1 2 3\nevent -1\n"
                 "ERROR: running out of data in *.poly file after reading 0 of 2 lines\n"
                 "WARNING: wrong line count: l_count (0) != nlines (2)\n",
                 true, 2},
        PolyCase{"ZeroSegmentsEndsWhateverFollows", "1 3 0 0\n0 1 2 3\n0 0\n0 0 0\n", "v 0 1 2 3\n",
                 true},
        PolyCase{"EmptyWrittenFileReadsBack", "0 3 0 0\n0 0\n", "", true},
        PolyCase{"OnlyVertices", "2 3 0 0\n0 1 2 3\n1 4 5 6\n", "v 0 1 2 3\nv 1 4 5 6\n", true},
        PolyCase{"UnknownSegmentCountReadsToTheEnd",
                 "2 3 0 0\n0 0 0 0\n1 1 0 0\n-1 0\n0 0 1\n1 1 0\n",
                 "v 0 0 0 0\nv 1 1 0 0\nl 0 1\nl 1 0\n", true},
        PolyCase{"SkipsOnlyBeforeHeadersAndLists",
                 "# head\n\n2 3 0 0\n #\n0 1 2 3\n# inside the list\n   \n1 0\n"
                 "# before the first segment\n0 0 1\n",
                 "v 0 1 2 3\nv 0 1 2 3\nl 0 1\n"  // the comment line scans as nothing
                 "WARNING: skipped 5 comment(s) or empty line(s).\n",
                 true},
        PolyCase{"EarlyEndOfTheVertexList", "10 3 0 0\n0 0 0 0\n1 1 0 0\n",
                 "v 0 0 0 0\nv 1 1 0 0\n"
                 "WARNING: early end of poly file after 2 of 10 vertices\n"
                 "WARNING: wrong vertex count: v_count (2) != nverts (10)\n",
                 true, 2},
        PolyCase{"EarlyEndOfTheSegmentList", "2 3 0 0\n0 0 0 0\n1 1 0 0\n3 0\n0 0 1\n",
                 "v 0 0 0 0\nv 1 1 0 0\nl 0 1\n"
                 "WARNING: early end of *.poly file after 1 of 3 lines\n"
                 "WARNING: wrong line count: l_count (1) != nlines (3)\n",
                 true, 2}),
    [](const ::testing::TestParamInfo<PolyCase>& param_info) { return param_info.param.name; });

TEST(PolyReader, KeepsTheLargerDeclaredCountAtClose) {
  TQreader_poly r;
  StderrCapture capture;
  ASSERT_TRUE(r.open(stream_of("10 3 0 0\n0 0 0 0\n")));
  while (r.next_event() != TQ_END) {
  }
  r.close(true);
  // The text is dropped here; the wording of the count warnings is compared in the table above.
  capture.text();
  // One vertex came where ten were declared, and close must not lower the count to 1.
  EXPECT_EQ(r.nverts, 10);
}

// The scan uses up the vertex list: v_count is 3 afterwards and the next event is already the
// segment. The vertices are not delivered a second time, so a caller that needs them has to read
// the file again.
TEST(PolyReader, BoundingBoxScansTheVerticesAndLeavesTheSegments) {
  TQreader_poly r;
  ASSERT_TRUE(r.open(stream_of("3 3 0 0\n0 1 5 -1\n1 -2 6 0\n2 0 4 9\n1 0\n0 0 2\n")));
  ASSERT_TRUE(r.compute_bounding_box());
  EXPECT_EQ(r.bb_min_f[0], -2);
  EXPECT_EQ(r.bb_min_f[1], 4);
  EXPECT_EQ(r.bb_min_f[2], -1);
  EXPECT_EQ(r.bb_max_f[0], 1);
  EXPECT_EQ(r.bb_max_f[1], 6);
  EXPECT_EQ(r.bb_max_f[2], 9);
  EXPECT_EQ(r.v_count, 3);
  ASSERT_EQ(r.next_event(), TQ_LINE);
  EXPECT_EQ(r.l_idx[0], 0);
  EXPECT_EQ(r.l_idx[1], 2);
  EXPECT_EQ(r.next_event(), TQ_END);
  r.close(true);
}

// A null offset leaves set_offset uncalled, which selects the short float form of the coordinates;
// any other offset gives absolute values with six decimals.
std::string write_poly(const double* offset, int vertices) {
  std::FILE* f = std::tmpfile();
  TQwriter_poly w;
  EXPECT_TRUE(w.open(f));
  if (offset) w.set_offset(offset);
  for (int i = 0; i < vertices; ++i) {
    // 123456.789 has no exact float; the nearest one is 123456.7890625, hence the 123456.789062 in
    // the text written with an offset.
    const float p[3] = {0.1f * static_cast<float>(i), -1.0f / 3, 123456.789f};
    w.write_vertex(p);
  }
  // The final flags passed here, like the two finalize calls below, leave no trace in the expected
  // text. With 0 or 1 vertices the loop writes no segment.
  for (int i = 1; i < vertices; ++i) w.write_line(i - 1, i, true, false);
  w.write_finalized(0);
  w.finalize_cell(3);
  // Must leave f open, since the text is read back from it and f is closed below.
  w.close(false);
  std::string s = contents_of(f);
  std::fclose(f);
  return s;
}

TEST(PolyWriter, WritesCountsThenListsAtClose) {
  EXPECT_EQ(write_poly(nullptr, 2),
            "2 3 0 0\n0 0 -0.33333334 123456.79\n1 0.1 -0.33333334 123456.79\n1 0\n0 0 1\n");
  // Each coordinate is offset plus float: for vertex 1, x is 4500000.25 + 0.1 = 4500000.35 and y
  // is -1000000 - 0.333333.
  const double offset[3] = {4500000.25, -1e6, 0};
  EXPECT_EQ(write_poly(offset, 2),
            "2 3 0 0\n0 4500000.250000 -1000000.333333 123456.789062\n"
            "1 4500000.350000 -1000000.333333 123456.789062\n1 0\n0 0 1\n");
  // Without vertices both headers are still written; this is the text that the case
  // EmptyWrittenFileReadsBack reads.
  EXPECT_EQ(write_poly(nullptr, 0), "0 3 0 0\n0 0\n");
}

TEST(PolyWriter, BuffersDoubleAndDeclaredCountsSizeThem) {
  TQwriter_poly w;
  std::FILE* f = std::tmpfile();
  ASSERT_TRUE(w.open(f));
  EXPECT_EQ(w.vertex_capacity(), 1024u);
  EXPECT_EQ(w.segment_capacity(), 2048u);
  const float p[3] = {0, 0, 0};
  std::vector<std::size_t> seen;
  for (int i = 0; i < 5000; ++i) {
    w.write_vertex(p);
    // Notes a capacity only when it changes, so 5000 vertices leave four entries: vertex 1025
    // moves 1024 to 2048, and vertex 4097 moves 4096 to 8192.
    if (seen.empty() || seen.back() != w.vertex_capacity()) seen.push_back(w.vertex_capacity());
  }
  EXPECT_EQ(seen, (std::vector<std::size_t>{1024, 2048, 4096, 8192}));
  // A declared count sets the size exactly, 3000 and not the next doubling, 4096.
  w.set_nlines(3000);
  EXPECT_EQ(w.segment_capacity(), 3000u);
  w.set_nlines(10);  // never fewer than held
  EXPECT_EQ(w.segment_capacity(), 3000u);
  StderrCapture capture;
  // The last declared count, 10, is the one compared with the 0 segments written.
  w.close(true);
  EXPECT_EQ(capture.text(), "WARNING: set nlines 10 but l_count 0\n");
}

void* refuse(std::size_t) { return nullptr; }

void fill_past_first_block() {
  TQwriter_poly w;
  w.open(std::tmpfile());
  // Swapped only after open, so the first 1024 places exist and the failure falls on growth, not
  // on opening.
  run_context().allocator = refuse;
  const float p[3] = {0, 0, 0};
  // The bound is inclusive: 1025 vertices, the last being the first that needs a larger buffer.
  for (int i = 0; i <= 1024; ++i) w.write_vertex(p);
}

// EXPECT_EXIT runs the function in a child process, so the refusing allocator does not reach other
// tests. A normal return from the function would fail the test.
TEST(PolyWriterDeathTest, BufferThatCannotGrowStopsTheRun) {
  EXPECT_EXIT(fill_past_first_block(), ::testing::ExitedWithCode(2), "FATAL ERROR: out of memory");
}

}  // namespace
