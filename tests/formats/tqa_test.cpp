/*
 * Runs the text reader and writer of the tqa format on streams in memory or in temporary files and
 * compares events, fields, messages and bytes. Reader tests open a stream, pull events until
 * TQ_END and close; the reader reuses its fields, so checks stand right behind the call they
 * belong to. Writer tests set header values first, then write elements, close, and look at the
 * text or read it back. The text counts vertices from one while the interface counts from zero.
 * One test cuts the same bytes with TextLines and with fgets and compares the pieces.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "formats/tqreader_tqa.h"
#include "formats/tqwriter_tqa.h"
#include "io/messages.h"
#include "io/text_lines.h"
#include "tests/test_util.h"

namespace {

// `line` is in the file's own notation, while the indices are the zero-based ones the reader
// should report. The two flags are compared for segments alone.
struct RefCase {
  const char* line;           // after three vertices
  int32_t event, idx0, idx1;  // idx0 is final_idx for 'x'
  bool final0, final1;
};

// gtest finds this by argument-dependent lookup and uses it to show a parameter, so it has to stay
// in the namespace of RefCase.
void PrintTo(const RefCase& c, std::ostream* os) { *os << c.line; }

class TqaReference : public ::testing::TestWithParam<RefCase> {};

// Three vertices are consumed before the line under test, because a negative reference counts back
// from the vertices read up to that point.
TEST_P(TqaReference, ResolvesAgainstVerticesReadSoFar) {
  const RefCase& c = GetParam();
  TQreader_tqa r;
  ASSERT_TRUE(r.open(stream_of(std::string("v 0 0 0\nv 1 0 0\nv 2 0 0\n") + c.line)));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(r.next_event(), TQ_VERTEX);
  ASSERT_EQ(r.next_event(), c.event);
  if (c.event == TQ_LINE) {
    EXPECT_EQ(r.l_idx[0], c.idx0);
    EXPECT_EQ(r.l_idx[1], c.idx1);
    EXPECT_EQ(r.l_final[0], c.final0);
    EXPECT_EQ(r.l_final[1], c.final1);
  } else {
    EXPECT_EQ(r.final_idx, c.idx0);
  }
  r.close(true);
}

// With three vertices read, -1 becomes 3 - 1 = 2 and marks that end final, while a positive 2
// becomes index 1 and marks nothing. A plus sign is no mark either: +1 is index 0. An x line may
// use both notations, -3 giving 0 and 3 giving 2; the idx1 of -1 in those rows is a filler that is
// not compared.
INSTANTIATE_TEST_SUITE_P(Tqa, TqaReference,
                         ::testing::Values(RefCase{"l -1 2\n", TQ_LINE, 2, 1, true, false},
                                           RefCase{"l 1 -3\n", TQ_LINE, 0, 0, false, true},
                                           RefCase{"l +1 3\n", TQ_LINE, 0, 2, false, false},
                                           RefCase{"x -3\n", TQ_FINALIZED, 0, -1, false, false},
                                           RefCase{"x 3\n", TQ_FINALIZED, 2, -1, false, false}),
                         PrintedName());

TEST(TqaReader, HeaderFillsCountsOffsetBoxAndComments) {
  TQreader_tqa r;
  // open() has to read the whole header, since counts, offset, box and comments are checked before
  // an event is asked for.
  ASSERT_TRUE(
      r.open(stream_of("# made by hand\n# nverts 2\n# nlines 1\n"
                       "# offset_d 500000.5 4000000 100\n# bb_min_f -1 -2 -3\n"
                       "# bb_max_f 1 2 3\n# bb_with_offset_min 1 2 3\n"
                       "v 1.5 2.25 -0.125\nv 0x1p3 +2 1e-3\nl -2 -1\n")));
  EXPECT_EQ(r.nverts, 2);
  EXPECT_EQ(r.nlines, 1);
  ASSERT_NE(r.offset_d, nullptr);
  EXPECT_DOUBLE_EQ(r.offset_d[0], 500000.5);
  EXPECT_DOUBLE_EQ(r.offset_d[2], 100);
  ASSERT_TRUE(r.bb_min_f && r.bb_max_f);
  EXPECT_FLOAT_EQ(r.bb_min_f[1], -2);
  EXPECT_FLOAT_EQ(r.bb_max_f[2], 3);
  // bb_with_offset_min is no key the reader stores a box from, so it ends up among the comments
  // and leaves bb_min_f as it was.
  ASSERT_EQ(r.ncomments, 2);
  EXPECT_STREQ(r.comments[0], "made");  // one word per comment
  EXPECT_STREQ(r.comments[1], "bb_with_offset_min");
  // The first element is a vertex, which is what makes the stream not post-order.
  EXPECT_FALSE(r.post_order);
  ASSERT_EQ(r.next_event(), TQ_VERTEX);
  EXPECT_FLOAT_EQ(r.v_pos[0], 1.5f);
  EXPECT_FLOAT_EQ(r.v_pos[2], -0.125f);
  ASSERT_EQ(r.next_event(), TQ_VERTEX);
  EXPECT_FLOAT_EQ(r.v_pos[0], 8.0f);  // hexadecimal float, as %f reads it
  EXPECT_FLOAT_EQ(r.v_pos[1], 2.0f);
  EXPECT_FLOAT_EQ(r.v_pos[2], 0.001f);
  EXPECT_EQ(r.next_event(), TQ_LINE);
  EXPECT_EQ(r.next_event(), TQ_END);
  r.close(true);
  // Closing sets the running count back to -1 but leaves the declared count readable.
  EXPECT_EQ(r.nverts, 2);
  EXPECT_EQ(r.v_count, -1);
}

// The second vertex gives only x and y, so z is still the 3 of the vertex before it. In the same
// way a cell line without a number repeats index 7. Code that clears the fields between events
// would change these results.
TEST(TqaReader, MissingValuesKeepTheirPreviousContents) {
  TQreader_tqa r;
  ASSERT_TRUE(r.open(stream_of("v 1 2 3\nv 4 5\nx cell 7\nx cell\n")));
  r.next_event();
  ASSERT_EQ(r.next_event(), TQ_VERTEX);
  EXPECT_FLOAT_EQ(r.v_pos[0], 4);
  EXPECT_FLOAT_EQ(r.v_pos[2], 3);
  ASSERT_EQ(r.next_event(), TQ_CELL);
  EXPECT_EQ(r.cell_idx, 7);
  ASSERT_EQ(r.next_event(), TQ_CELL);
  EXPECT_EQ(r.cell_idx, 7);
  r.close(true);
}

// A segment in first place makes the stream post-order: vertices arrive after the segments that
// name them and are therefore done with on arrival. next_event_explicit() shows this by following
// a vertex with a TQ_FINALIZED of the same index. The `# x` line belongs to the header and
// finalizes nothing.
TEST(TqaReader, PostOrderDeliversEachVertexAsFinalized) {
  TQreader_tqa r;
  ASSERT_TRUE(r.open(stream_of("# x\nl 1 2\nv 0 0 0\nv 1 1 1\n")));
  EXPECT_TRUE(r.post_order);
  EXPECT_EQ(r.next_event_explicit(), TQ_LINE);
  EXPECT_EQ(r.next_event_explicit(), TQ_VERTEX);
  ASSERT_EQ(r.next_event_explicit(), TQ_FINALIZED);
  EXPECT_EQ(r.final_idx, 0);
  EXPECT_EQ(r.next_event_explicit(), TQ_VERTEX);
  ASSERT_EQ(r.next_event_explicit(), TQ_FINALIZED);
  EXPECT_EQ(r.final_idx, 1);
  EXPECT_EQ(r.next_event_explicit(), TQ_END);
  r.close(true);
}

// After two vertices -1 is index 1 and -2 is index 0, both final. The explicit reader hands out
// the segment first and then one finalization per final end, first end first, before it goes on to
// the next vertex.
TEST(TqaReader, ExplicitFinalizationsFollowTheSegmentInEndOrder) {
  TQreader_tqa r;
  ASSERT_TRUE(r.open(stream_of("v 0 0 0\nv 1 0 0\nl -1 -2\nv 2 0 0\n")));
  r.next_event_explicit();
  r.next_event_explicit();
  ASSERT_EQ(r.next_event_explicit(), TQ_LINE);
  ASSERT_EQ(r.next_event_explicit(), TQ_FINALIZED);
  EXPECT_EQ(r.final_idx, 1);
  ASSERT_EQ(r.next_event_explicit(), TQ_FINALIZED);
  EXPECT_EQ(r.final_idx, 0);
  EXPECT_EQ(r.next_event_explicit(), TQ_VERTEX);
  r.close(true);
}

// A stream without elements still opens, with or without a header; the end shows only at the first
// event.
TEST(TqaReader, EmptyAndHeaderOnlyStreamsAreEmpty) {
  for (const char* text : {"", "# nverts 0\n# just a header\n"}) {
    TQreader_tqa r;
    ASSERT_TRUE(r.open(stream_of(text))) << text;
    EXPECT_EQ(r.next_event(), TQ_END);
    r.close(true);
  }
}

// Eight lines are skipped, the seven bogus ones and the one with a tab behind its v, which leaves
// two vertices. The number of lines shown stops at five, but the total at the end counts them all.
TEST(TqaReader, SkipsUnknownLinesWithBoundedWarnings) {
  std::string body = "v 0 0 0\nv\t1 1 1\n";
  for (int i = 0; i < 7; ++i) body += "bogus line number " + std::to_string(i) + "\n";
  body += "v 1 1 1\n";
  TQreader_tqa r;
  ASSERT_TRUE(r.open(stream_of(body)));
  StderrCapture capture;
  int vertices = 0;
  while (r.next_event() != TQ_END) ++vertices;
  r.close(true);
  const std::string err = capture.text();
  EXPECT_EQ(vertices, 2);
  EXPECT_NE(err.find("WARNING: skipping line 'bogus line...'.\n"), std::string::npos);
  EXPECT_NE(err.find("WARNING: skipping more than 5 lines. being quiet.\n"), std::string::npos);
  // A tab is not printable: no element, said as a warning, not as damage.
  EXPECT_NE(err.find("WARNING: input file seems to be binary\n"), std::string::npos);
  EXPECT_EQ(err.find("FATAL ERROR"), std::string::npos);
  EXPECT_NE(err.find("WARNING: skipped 8 lines.\n"), std::string::npos);
  size_t n = 0;
  // The step past each hit keeps find() from returning the same place again. The "skipping more
  // than" message does not contain the searched text, so it is not counted.
  for (size_t p = 0; (p = err.find("WARNING: skipping line", p)) != std::string::npos; ++p) ++n;
  EXPECT_EQ(n, 5u);
}

// A binary line is a data error wherever it stands (NUL bytes too, which
// end no line): said for the lines shown, and at least once.
TEST(TqaReader, BinaryLinesAreDamageToldAtMostFiveTimes) {
  // `said` is how often the damage message should appear and `skipped` the total in the closing
  // warning. The text is a std::string because some cases hold NUL bytes, at which a C string
  // would end.
  struct Case {
    const char* where;
    std::string text;
    int said;
    int skipped;
  };
  std::string lines;
  // The space matters: a hexadecimal escape takes in as many hex digits as follow it. Nine lines
  // are more than the five that may be reported.
  for (int i = 0; i < 9; ++i) lines += "\x01\x02 junk\n";
  // Six unknown lines use up the five that are shown, so the binary line behind them comes too
  // late to be shown. It must still raise the message once, and the total is 6 + 1 = 7.
  std::string unknown;
  for (int i = 0; i < 6; ++i) unknown += "bogus\n";
  // Lengths are passed with the NUL cases so that the constructor does not stop at the first NUL:
  // "v\0 1 2\n" is seven bytes.
  const Case cases[] = {
      {"header", lines + "v 0 0 0\n", 5, 9},
      {"body", "v 0 0 0\n" + lines, 5, 9},
      {"high bytes", "v 0 0 0\n\x01\x02\x03\xff\n", 1, 1},
      {"NUL alone", "v 0 0 0\n" + std::string("\0\0\0\0\n", 5), 1, 1},
      {"NUL after a letter", "v 0 0 0\n" + std::string("v\0 1 2\n", 7), 1, 1},
      {"NUL, no newline", "v 0 0 0\n" + std::string("x\0", 2), 1, 1},
      {"after the shown lines", "v 0 0 0\n" + unknown + "\x01\n", 1, 7},
  };
  for (const Case& c : cases) {
    // The exit status belongs to the process and outlives a reader, so it is cleared before a case
    // and again after it; otherwise one case could pass on the damage noted by another.
    reset_exit_status();
    // The capture starts before open(), because the junk of the header case stands ahead of the
    // first element and open() reads that far.
    StderrCapture capture;
    TQreader_tqa r;
    ASSERT_TRUE(r.open(stream_of(c.text)));
    while (r.next_event() != TQ_END) {
    }
    r.close(true);
    const std::string err = capture.text();
    size_t n = 0;
    const std::string said = "FATAL ERROR: input file seems to be binary\n";
    for (size_t p = 0; (p = err.find(said, p)) != std::string::npos; ++p) ++n;
    EXPECT_EQ(n, static_cast<size_t>(c.said)) << c.where << "\n" << err;
    EXPECT_NE(err.find("WARNING: skipped " + std::to_string(c.skipped) + " lines.\n"),
              std::string::npos)
        << c.where << "\n"
        << err;
    EXPECT_EQ(exit_status(), 2) << c.where;
    reset_exit_status();
  }
}

// A declared count of zero is a real declaration and is compared like the others. The text is
// taken before close(), so the warnings have to come from reaching TQ_END.
TEST(TqaReader, CountMismatchWarnsAtTheEnd) {
  TQreader_tqa r;
  ASSERT_TRUE(r.open(stream_of("# nverts 3\n# nlines 0\nv 0 0 0\nv 1 1 1\nl 1 2\n")));
  StderrCapture capture;
  while (r.next_event() != TQ_END) {
  }
  EXPECT_EQ(capture.text(),
            "WARNING: wrong vertex count: v_count (2) != nverts (3)\n"
            "WARNING: wrong line count: l_count (1) != nlines (0)\n");
  r.close(true);
}

// Header values are only collected until the first element is written, so they have to be set
// before it. The two offset box lines are sums of offset and box: 500000 + -1 gives 499999 and 10
// + 3 gives 13.
TEST(TqaWriter, WritesHeaderLazilyAndRelativeFinalReferences) {
  std::FILE* f = std::tmpfile();
  TQwriter_tqa w;
  ASSERT_TRUE(w.open(f));
  w.add_comment("cleaned");
  w.set_nverts(5);
  const double offset[3] = {500000, 4000000.25, 10};
  w.set_offset(offset);
  const float lo[3] = {-1, -2, -3}, hi[3] = {1, 2, 3};
  w.set_bounding_box(lo, hi);
  const float p[3] = {0.1f, 123456.78f, -7};
  for (int i = 0; i < 5; ++i) w.write_vertex(p);
  // Five vertices are written by now, so the final index 4 is written as 4 - 5 = -1 and the plain
  // index 0 as 1. The cell number further down is written unchanged, unlike vertex indices.
  w.write_line(4, 0, true, false);
  w.write_line(1, 2);
  w.write_finalized(3);
  w.finalize_cell(9);
  StderrCapture capture;
  // Passing false leaves the stream open for contents_of() below, and the test then closes it
  // itself.
  w.close(false);
  EXPECT_EQ(capture.text(), "");
  EXPECT_EQ(contents_of(f),
            "# cleaned\n# nverts 5\n# offset_d 500000.000000 4000000.250000 10.000000\n"
            "# bb_min_f -1 -2 -3\n# bb_max_f 1 2 3\n"
            "# bb_with_offset_min 499999.000000 3999998.250000 7.000000\n"
            "# bb_with_offset_max 500001.000000 4000002.250000 13.000000\n"
            "v 0.1 123456.78 -7\nv 0.1 123456.78 -7\nv 0.1 123456.78 -7\n"
            "v 0.1 123456.78 -7\nv 0.1 123456.78 -7\n"
            "l -1 1\nl 2 3\nx 4\nx cell 9\n");
  std::fclose(f);
}

// Six decimals where they read back exactly, the shortest exact text where
// they do not: lon/lat offsets, tiny and huge ones come back bit for bit.
TEST(TqaWriter, OffsetReadsBackExactly) {
  struct Case {
    double offset[3];
    // Null where the text is left open and only the values read back are compared.
    const char* line;
  };
  // The form is chosen per component: 500.1 reads back exactly from 500.100000, while the
  // longitude beside it would lose digits at six decimals.
  const Case cases[] = {
      {{500000, 4000000.25, -10}, "# offset_d 500000.000000 4000000.250000 -10.000000\n"},
      {{-122.41941550000001, 37.7749295, 500.1},
       "# offset_d -122.41941550000001 37.7749295 500.100000\n"},
      {{4123456.789, 1e-7, 1e300}, nullptr},
      {{5e-324, -0.0, 0.1}, nullptr},
  };
  for (const Case& c : cases) {
    std::FILE* f = std::tmpfile();
    TQwriter_tqa w;
    ASSERT_TRUE(w.open(f));
    w.set_offset(c.offset);
    const float p[3] = {1, 2, 3};
    w.write_vertex(p);
    w.close(false);
    const std::string text = contents_of(f);
    if (c.line) {
      EXPECT_EQ(text.substr(0, text.find('\n') + 1), c.line);
    }
    std::rewind(f);
    TQreader_tqa r;
    ASSERT_TRUE(r.open(f));
    ASSERT_NE(r.offset_d, nullptr) << text;
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(r.offset_d[k], c.offset[k]) << text;
      // The sign is compared on its own because -0.0 == 0.0 holds.
      EXPECT_EQ(std::signbit(r.offset_d[k]), std::signbit(c.offset[k])) << text;
    }
    r.close(true);
  }
}

// A finalization counts as an element too, so it must push the header out ahead of itself even
// though no vertex has been written.
TEST(TqaWriter, FinalizationFirstStillGetsTheHeader) {
  std::FILE* f = std::tmpfile();
  TQwriter_tqa w;
  ASSERT_TRUE(w.open(f));
  w.set_nverts(1);
  w.write_finalized(0);
  const float p[3] = {1, 2, 3};
  w.write_vertex(p);
  w.close(false);
  EXPECT_EQ(contents_of(f), "# nverts 1\nx 1\nv 1 2 3\n");
  std::fclose(f);
}

TEST(TqaWriter, FloatsSurviveTheRoundTripExactly) {
  // The values include both ends of the normal float range and 16777217, which a float already
  // rounds to 16777216. A third of the smallest one is subnormal.
  const float values[] = {0.1f, 1e-30f, 3.4028235e38f, -123456.79f, 16777217.0f, 1.17549435e-38f};
  std::FILE* f = std::tmpfile();
  TQwriter_tqa w;
  ASSERT_TRUE(w.open(f));
  for (float v : values) {
    const float p[3] = {v, -v, v / 3};
    w.write_vertex(p);
  }
  w.close(false);
  std::rewind(f);
  TQreader_tqa r;
  ASSERT_TRUE(r.open(f));
  for (float v : values) {
    ASSERT_EQ(r.next_event(), TQ_VERTEX);
    // "%.8g" keeps eight significant digits: exact to half a unit in the
    // eighth, not always to the last bit of a float.
    EXPECT_NEAR(r.v_pos[0], v, std::abs(v) * 1e-7f);
    EXPECT_NEAR(r.v_pos[2], v / 3, std::abs(v / 3) * 1e-7f);
  }
  r.close(true);
}

// The readers take lines from large blocks; they must see exactly the
// pieces that fgets with a 512-byte buffer returns, across block edges,
// in overlong lines, without a last newline and with NUL bytes inside.
TEST(TextLines, CutsTheStreamAsFgetsDoes) {
  // The fixed seed makes a failure repeat on the next run.
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> length(0, 1300), byte(0, 255);
  // Round 0 has short lines of up to 39 bytes, the others up to 1299, which takes several pieces.
  // Rounds 0 and 1 keep newlines and NULs out of the lines, rounds 2 and 3 let them in. Odd rounds
  // end without a newline.
  for (int round = 0; round < 4; ++round) {
    std::string text;
    while (text.size() < 300000) {
      const int n = length(rng) % (round == 0 ? 40 : 1300);
      for (int i = 0; i < n; ++i) {
        char c = static_cast<char>(byte(rng));
        if (round < 2 && (c == '\n' || c == '\0')) c = 'a';
        text += c;
      }
      text += round == 3 ? "\r\n" : "\n";
    }
    if (round % 2) text += "no newline at the end";
    std::FILE* a = stream_of(text);
    std::FILE* b = stream_of(text);
    TextLines lines;
    lines.open(b);
    char want[TextLines::kLineSize];
    std::size_t count = 0;
    while (std::fgets(want, sizeof want, a)) {
      const char* got = lines.next();
      ASSERT_NE(got, nullptr) << "line " << count;
      ASSERT_STREQ(got, want) << "line " << count;
      ++count;
    }
    EXPECT_EQ(lines.next(), nullptr);
    // Asking again after the end must give null again.
    EXPECT_EQ(lines.next(), nullptr);
    lines.close();
    std::fclose(a);
    std::fclose(b);
  }
}

TEST(TqaReader, LongStreamsReadBackExactly) {
  TempDir dir;
  const std::string path = dir.path("long.tqa");
  std::vector<float> xs;
  {
    TQwriter_tqa w;
    ASSERT_TRUE(w.open(std::fopen(path.c_str(), "w")));
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> coord(-1e6f, 1e6f);
    for (int i = 0; i < 50000; ++i) {
      const float p[3] = {coord(rng), coord(rng), static_cast<float>(i % 97)};
      // Comparing with p[0] itself could fail in the last bit, so the expected value takes the
      // same way through text as the file does.
      char text[32];  // eight digits: what the file holds of x
      std::snprintf(text, sizeof text, "%.8g", p[0]);
      xs.push_back(std::strtof(text, nullptr));
      w.write_vertex(p);
      // Vertex i is already written, so the final end i - 1 goes out as (i - 1) - (i + 1) = -2.
      if (i > 0) w.write_line(i - 1, i, true, false);
      // Cells come at 999, 1999 and so on up to 49999, fifty in all, which the reader loop
      // recomputes as cells * 1000 + 999.
      if (i % 1000 == 999) w.finalize_cell(i);
    }
    w.close(true);
  }
  TQreader_tqa r;
  ASSERT_TRUE(r.open(std::fopen(path.c_str(), "r")));
  std::size_t vertices = 0;
  int32_t lines = 0, cells = 0, event;
  while ((event = r.next_event()) != TQ_END) {
    if (event == TQ_VERTEX) {
      ASSERT_LT(vertices, xs.size());
      ASSERT_EQ(r.v_pos[0], xs[vertices]) << "vertex " << vertices;
      ++vertices;
    } else if (event == TQ_LINE) {
      // The segments form a chain, so the number of segments read so far is also the first index
      // of the next one.
      ASSERT_EQ(r.l_idx[0], lines);
      ASSERT_TRUE(r.l_final[0]);
      ++lines;
    } else if (event == TQ_CELL) {
      ASSERT_EQ(r.cell_idx, cells * 1000 + 999);
      ++cells;
    }
  }
  r.close(true);
  EXPECT_EQ(vertices, xs.size());
  EXPECT_EQ(lines, 49999);
  EXPECT_EQ(cells, 50);
}

TEST(TqaWriterDeathTest, ARunThatStopsEarlyStillLeavesEveryElementWritten) {
  TempDir dir;
  const std::string path = dir.path("stopped.tqa");
  // std::exit() does not destroy automatic objects, so the writer's destructor does not run.
  // Elements still buffered have to reach the file some other way during exit.
  auto write_and_stop = [&path] {
    TQwriter_tqa w;
    w.open(std::fopen(path.c_str(), "w"));
    const float p[3] = {1.5f, 2, 3};
    for (int i = 0; i < 3000; ++i) w.write_vertex(p);
    std::exit(2);  // as fatal() ends a run: nothing is closed
  };
  EXPECT_EXIT(write_and_stop(), ::testing::ExitedWithCode(2), "");
  // The exit happened in a child process; the parent checks the file it left behind, 3000 lines of
  // ten bytes.
  const std::string text = read_file(path);
  EXPECT_EQ(text.size(), 3000 * std::strlen("v 1.5 2 3\n"));
  EXPECT_EQ(text.substr(0, 10), "v 1.5 2 3\n");
}

}  // namespace
