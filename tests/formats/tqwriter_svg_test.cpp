/*
 * Drives TQwriter_svg with small polylines and compares the SVG text it leaves behind, byte for
 * byte where the picture is small and number by number where it is large. Lines go in as vertices,
 * segments that name vertex indices, and finalizations; open() comes first and the text is read
 * back after close(). With a bounding box the header is complete from the start. Without one, the
 * viewBox depends on whether the stream can be rewritten. A failed write and a check by xmllint
 * complete the picture.
 */
#include "formats/tqwriter_svg.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "io/messages.h"
#include "tests/test_util.h"

namespace {

struct Line {
  std::vector<std::vector<float>> points;  // x, y
  bool ring;
};

// Each line as consecutive vertices joined in order, a ring back to its
// first; finalized after all its segments, so it comes out in that order.
void write_lines(TQwriter_svg* w, const std::vector<Line>& lines) {
  // Vertex indices run on over all lines of one writer, so each line starts at the current
  // v_count. A ring must not be empty, as its closing segment would then name vertex base - 1.
  for (const Line& line : lines) {
    const int base = w->v_count;
    const int n = static_cast<int>(line.points.size());
    for (const auto& p : line.points) {
      const float v[3] = {p[0], p[1], 7};
      w->write_vertex(v);
    }
    for (int i = 0; i + 1 < n; ++i) w->write_line(base + i, base + i + 1);
    if (line.ring) w->write_line(base + n - 1, base);
    // The first vertex of a ring is used again by the closing segment, so no vertex is finalized
    // until that segment is written.
    for (int i = 0; i < n; ++i) w->write_finalized(base + i);
  }
}

const char kXml[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
// Two decimals throughout: the margin is the stroke width 0.1342 shown as 0.13, and the width 120
// + 2 * 0.1342 = 120.268 becomes 120.27.
const char kBoxedRoot[] =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"-0.13 -0.13 120.27 60.27\">\n";
// The box's diagonal is sqrt(120^2 + 60^2) = 134.16, and this width is a thousandth of it; the
// pale one is a fifteen-hundredth.
const char kDarkGroup[] =
    "<g fill=\"none\" stroke=\"#1f4e79\" stroke-width=\"0.1342\" stroke-linecap=\"round\" "
    "stroke-linejoin=\"round\">\n";
const char kPaleGroup[] =
    "<g fill=\"none\" stroke=\"#e8a0a0\" stroke-width=\"0.08944\" stroke-linecap=\"round\" "
    "stroke-linejoin=\"round\">\n";
const char kTail[] = "</g>\n</svg>\n";

// The box (1000, 2000)-(1120, 2060) in absolute units: 1/10000 of its
// larger side needs two decimals.
void set_box(TQwriter_svg* w) {
  // The corners are floats and count from the offset, so x = 1000 + svg x. SVG's y points down,
  // hence y = 2060 - svg y, from the upper edge 2000 + 60.
  const double offset[3] = {1000, 2000, 0};
  const float lo[3] = {0, 0, 0}, hi[3] = {120, 60, 0};
  w->set_offset(offset);
  w->set_bounding_box(lo, hi);
}

// An open chain that rounds, and a ring closed by "Z".
const std::vector<Line> kTwoLines = {
    {{{10, 20}, {12.5f, 40}, {33.333f, 59.999f}, {-0.004f, 60.004f}}, false},
    {{{0, 0}, {120, 0}, {120, 60}}, true}};

// Svg y is 60 - y: 20 gives 40 and 59.999 gives 0.001, written 0. The last point, -0.004 and 60 -
// 60.004, must come out as "0 0" without a minus sign. Pairs after the first L carry no letter of
// their own.
const char kTwoPaths[] =
    "<path d=\"M10 40 L12.5 20 33.33 0 0 0\"/>\n"
    "<path d=\"M0 60 L120 60 120 0 Z\"/>\n";

std::string boxed_output(bool pale, const std::vector<Line>& lines) {
  std::FILE* f = std::tmpfile();
  TQwriter_svg w;
  EXPECT_TRUE(w.open(f));
  w.set_pale(pale);
  set_box(&w);
  write_lines(&w, lines);
  // close(false) leaves the stream open: contents_of() still has to read it, and a temporary file
  // is gone once it is closed.
  w.close(false);
  std::string out = contents_of(f);
  std::fclose(f);
  return out;
}

TEST(SvgWriter, GoldenWithABox) {
  EXPECT_EQ(boxed_output(false, kTwoLines),
            std::string(kXml) + kBoxedRoot + "<desc>x = 1000 + svg x, y = 2060 - svg y</desc>\n" +
                kDarkGroup + kTwoPaths + kTail);
}

TEST(SvgWriter, PaleStyleChangesOnlyColourAndWidth) {
  std::string out = boxed_output(true, kTwoLines);
  const std::size_t at = out.find(kPaleGroup);
  ASSERT_NE(at, std::string::npos) << out;
  // sizeof counts the terminating zero, so one is taken off to replace exactly the text of the
  // group tag.
  out.replace(at, sizeof kPaleGroup - 1, kDarkGroup);
  EXPECT_EQ(out, boxed_output(false, kTwoLines));
}

TEST(SvgWriter, EmptyRunIsACompletePicture) {
  EXPECT_EQ(boxed_output(false, {}), std::string(kXml) + kBoxedRoot +
                                         "<desc>x = 1000 + svg x, y = 2060 - svg y</desc>\n" +
                                         kDarkGroup + kTail);
}

// The same box given in absolute units, with the offset in its centre:
// the picture does not change, only the origin named in <desc>.
TEST(SvgWriter, BoxInAbsoluteUnitsAndVerticesRelativeToTheOffset) {
  std::FILE* f = std::tmpfile();
  TQwriter_svg w;
  ASSERT_TRUE(w.open(f));
  const double offset[3] = {500060, 4000030, 0};
  const double lo[3] = {500000, 4000000, 0}, hi[3] = {500120, 4000060, 0};
  w.set_offset(offset);
  w.set_bounding_box(lo, hi);
  // Doubles are absolute positions here, unlike the floats in write_lines(): 500010 - 500000 = 10
  // and 4000060 - 4000020 = 40 give "M10 40".
  const double a[3] = {500010, 4000020, 5}, b[3] = {500022.5, 4000040, 5};
  w.write_vertex(a);
  w.write_vertex(b);
  w.write_line(0, 1, true, true);
  w.close(false);
  EXPECT_EQ(contents_of(f), std::string(kXml) + kBoxedRoot +
                                "<desc>x = 500000 + svg x, y = 4000060 - svg y</desc>\n" +
                                kDarkGroup + "<path d=\"M10 40 L22.5 20\"/>\n" + kTail);
  std::fclose(f);
}

enum class Sink { kFile, kAppend, kPipe };

// GoogleTest finds this through the argument's namespace, so it has to stay beside Sink.
void PrintTo(Sink s, std::ostream* os) {
  *os << (s == Sink::kFile ? "file" : s == Sink::kAppend ? "append" : "pipe");
}

// Without a box: relative positions as they are, y negated, through a
// stream of the given kind.
std::string unboxed_output(Sink sink, const std::vector<Line>& lines) {
  TempDir dir;
  const std::string path = dir.path("a.svg");
  // Only "w" on a real file allows going back to the header. In append mode each write lands at
  // the end wherever the position was set, and a pipe has no position at all.
  std::FILE* f = sink == Sink::kFile     ? std::fopen(path.c_str(), "w")
                 : sink == Sink::kAppend ? std::fopen(path.c_str(), "a")
                                         : ::popen(("cat > " + path).c_str(), "w");
  TQwriter_svg w;
  EXPECT_TRUE(w.open(f));
  write_lines(&w, lines);
  // A stream from popen() has to be closed by pclose(), which also waits for cat to end; without
  // that wait the file could be read before it is complete.
  w.close(sink != Sink::kPipe);
  if (sink == Sink::kPipe) ::pclose(f);
  return read_file(path);
}

const std::vector<Line> kUnboxedLine = {{{{1.5f, 2.25f}, {3, -4}}, false}};

class SvgWithoutBox : public ::testing::TestWithParam<Sink> {};

TEST_P(SvgWithoutBox, ViewBoxFilledInOnlyWhereTheFileCanBeRewritten) {
  const std::string out = unboxed_output(GetParam(), kUnboxedLine);
  EXPECT_NE(out.find("<desc>x = 0 + svg x, y = 0 - svg y</desc>\n"), std::string::npos) << out;
  EXPECT_NE(out.find("stroke-width=\"1\""), std::string::npos) << out;
  EXPECT_NE(out.find("\n<path d=\"M1.5 -2.25 L3 4\" vector-effect=\"non-scaling-stroke\"/>\n"
                     "</g>\n</svg>\n"),
            std::string::npos)
      << out;
  // The points' extent plus half a percent of its larger side.
  const std::size_t at = out.find(" viewBox=\"1.46875 -2.28125 1.5625 6.3125\" ");
  // The header goes out before the extent is known, so a stream that cannot be rewritten must end
  // up with no viewBox rather than an unfinished one.
  if (GetParam() == Sink::kFile) {
    EXPECT_NE(at, std::string::npos) << out;
  } else {
    EXPECT_EQ(out.find("viewBox"), std::string::npos) << out;
  }
}

INSTANTIATE_TEST_SUITE_P(Svg, SvgWithoutBox,
                         ::testing::Values(Sink::kFile, Sink::kAppend, Sink::kPipe), PrintedName());

// Deterministic scatter over the box (0, 0)-(1234, 987): rings and open
// chains, enough of them to fill the writer's buffer more than once.
std::vector<Line> many_lines() {
  std::vector<Line> lines;
  uint32_t seed = 12345;
  auto next = [&seed](float range) {
    // The product wraps at 32 bits by design. The upper 24 bits fit a float exactly, so the
    // quotient runs from 0 to just below 1. The seed is local: a second call gives the same lines,
    // which the comparison relies on.
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(seed >> 8) / static_cast<float>(1 << 24) * range;
  };
  for (int i = 0; i < 400; ++i) {
    Line line{{}, i % 3 == 0};
    // A braced list is evaluated from left to right, so x is drawn before y with any compiler.
    for (int k = 0; k < 23; ++k) line.points.push_back({next(1234), next(987)});
    lines.push_back(line);
  }
  return lines;
}

std::string many_output() {
  std::FILE* f = std::tmpfile();
  TQwriter_svg w;
  EXPECT_TRUE(w.open(f));
  // A ten-thousandth of the larger side is 0.1234, for which one decimal is enough. No offset is
  // set, so svg y is 987 - y.
  const float lo[3] = {0, 0, 0}, hi[3] = {1234, 987, 0};
  w.set_bounding_box(lo, hi);
  write_lines(&w, many_lines());
  w.close(false);
  std::string out = contents_of(f);
  std::fclose(f);
  return out;
}

TEST(SvgWriter, OnePathPerPolylineWithPointsToATenthOfAUnit) {
  const std::string out = many_output();
  ASSERT_GT(out.size(), 1u << 16);  // more than one buffer
  const std::vector<Line> lines = many_lines();
  std::size_t at = 0;
  for (const Line& line : lines) {
    at = out.find("<path d=\"", at);
    ASSERT_NE(at, std::string::npos);
    // Nine characters is the length of the searched text, which puts the position on the first
    // character of the path data.
    at += 9;
    const std::size_t end = out.find('"', at);
    const std::string d = out.substr(at, end - at);
    at = end;
    const char* s = d.c_str();
    std::size_t points = 0;
    while (*s) {
      if (*s == ' ' || *s == '\n' || *s == 'M' || *s == 'L') {
        ++s;
        continue;
      }
      // Stopping on the letter without passing it lets the check after the loop tell a ring from
      // an open chain.
      if (*s == 'Z') break;
      char* after;
      const double x = std::strtod(s, &after);
      const double y = std::strtod(after, &after);
      // If no number was read, the pointer has not moved and the loop would never end.
      ASSERT_NE(after, s) << d;
      s = after;
      ASSERT_LT(points, line.points.size()) << d;
      // Half a step of the last decimal, plus a little for the rounding of the float coordinates.
      EXPECT_NEAR(x, line.points[points][0], 0.05 + 1e-4) << d;
      EXPECT_NEAR(y, 987 - line.points[points][1], 0.05 + 1e-4) << d;
      ++points;
    }
    EXPECT_EQ(points, line.points.size()) << d;
    EXPECT_EQ(*s == 'Z', line.ring) << d;
  }
  EXPECT_EQ(out.find("<path", at), std::string::npos) << "one path per polyline";
}

TEST(SvgWriter, WriteFailureIsReportedAndExitsTwo) {
  reset_exit_status();
  TQwriter_svg w;
  ASSERT_TRUE(w.open(std::fopen("/dev/full", "w")));
  w.set_output_name("picture.svg");
  // /dev/full can be opened but refuses what is written to it. Capturing starts after the lines,
  // so the expected message has to come from close().
  write_lines(&w, kTwoLines);
  StderrCapture capture;
  w.close(true);
  EXPECT_EQ(capture.text(),
            "ERROR: cannot write output 'picture.svg'\n  No space left on device\n");
  EXPECT_EQ(exit_status(), kExitData);
  // The exit status outlives the writer, so it is reset again for the tests that follow.
  reset_exit_status();
}

struct XmlCase {
  const char* name;
  // A plain function pointer: the lambdas below may not capture anything, and the output is made
  // when the test runs, not when it is registered.
  std::string (*make)();
};

void PrintTo(const XmlCase& c, std::ostream* os) { *os << c.name; }

class SvgWellFormed : public ::testing::TestWithParam<XmlCase> {};

TEST_P(SvgWellFormed, ForXmllint) {
  // A machine without xmllint skips the test instead of failing it.
  if (std::system("command -v xmllint >/dev/null 2>&1") != 0) GTEST_SKIP() << "no xmllint";
  TempDir dir;
  write_file(dir.path("a.svg"), GetParam().make());
  const std::string command =
      "xmllint --noout " + dir.path("a.svg") + " 2>" + dir.path("complaint");
  EXPECT_EQ(std::system(command.c_str()), 0) << read_file(dir.path("complaint"));
}

INSTANTIATE_TEST_SUITE_P(
    Svg, SvgWellFormed,
    ::testing::Values(
        XmlCase{"boxed", [] { return boxed_output(false, kTwoLines); }},
        XmlCase{"empty", [] { return boxed_output(true, {}); }},
        XmlCase{"unboxed_file", [] { return unboxed_output(Sink::kFile, kUnboxedLine); }},
        XmlCase{"unboxed_pipe", [] { return unboxed_output(Sink::kPipe, kUnboxedLine); }},
        XmlCase{"unboxed_empty", [] { return unboxed_output(Sink::kFile, {}); }},
        XmlCase{"many", many_output}),
    PrintedName());

}  // namespace
