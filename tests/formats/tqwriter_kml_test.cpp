/*
 * Drives TQwriter_kml with vertices, segments and finalization into a temporary file, then
 * compares the text with text built here. head(), line_string() and kTail assemble the expected
 * document around one MultiGeometry. A test opens the writer, may set an offset and a box, sends
 * vertices before the segments that use them, and closes. close(false) leaves the stream open, so
 * the test can read it back and must close it itself.
 */
#include "formats/tqwriter_kml.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "io/messages.h"
#include "tests/test_util.h"

namespace {

// The name goes in twice, for the document and for its placemark, so both must carry the same text
// for a comparison to pass.
std::string head(const std::string& name) {
  const std::string n = "  <name>" + name + "</name>\n";
  return "<kml>\n <Document>\n" + n +
         "  <Style id=\"yellow\">\n   <LineStyle>\n   <color>7f00ffff</color>\n"
         "   <width>2</width>\n   </LineStyle>\n  </Style>\n  <Placemark>\n" +
         n + "   <styleUrl>#yellow</styleUrl>\n   <MultiGeometry>\n";
}

const char kTail[] = "  </MultiGeometry>\n  </Placemark>\n </Document>\n</kml>\n";
const char kNotLonLat[] =
    "WARNING: KML needs longitude/latitude: coordinates written as they are (give -s_srs)\n";

// `coordinates` must end every tuple with a newline, because the closing tag follows it directly.
std::string line_string(const std::string& coordinates) {
  return "   <LineString>\n    <tessellate>0</tessellate>\n    <extrude>0</extrude>\n"
         "    <altitudeMode>absolute</altitudeMode>\n    <coordinates>\n" +
         coordinates + "    </coordinates>\n   </LineString>\n";
}

TEST(KmlWriter, GoldenOpenChainAndRing) {
  std::FILE* f = std::tmpfile();
  TQwriter_kml w;
  ASSERT_TRUE(w.open(f));
  const float a[3] = {1.5f, 2.25f, 100}, b[3] = {3, 4, 100.5f};
  w.write_vertex(a);
  w.write_vertex(b);
  w.write_line(0, 1, true, true);  // printed here, before the ring starts
  // As a float this z is 1234.5677490234375. With %g it reads 1234.57; the repeated point that
  // closes the ring has eight digits and reads 1234.5677.
  const float r[3][3] = {{0, 0, 1234.5678f}, {1, 0, 1234.5678f}, {0, 1, 1234.5678f}};
  for (const auto& v : r) w.write_vertex(v);
  w.write_line(2, 3);
  w.write_line(3, 4);
  w.write_line(4, 2);  // never finalized: written at close
  w.close(false);
  EXPECT_EQ(
      contents_of(f),
      head("Elevation Contours") +
          line_string("1.5000000000,2.2500000000,100\n3.0000000000,4.0000000000,100.5\n") +
          line_string("0.0000000000,0.0000000000,1234.57\n1.0000000000,0.0000000000,1234.57\n"
                      "0.0000000000,1.0000000000,1234.57\n0.0000000000,0.0000000000,1234.5677\n") +
          kTail);
  std::fclose(f);
}

TEST(KmlWriter, EmptyRunIsACompleteDocumentNamedByTheBox) {
  std::FILE* f = std::tmpfile();
  TQwriter_kml w;
  ASSERT_TRUE(w.open(f));
  // The box is relative to the offset: its low corner is 500000 - 1500 = 498500 and 4000000 - 2500
  // = 3997500, which the name gives in thousands. Such values are no degrees, hence the warning.
  const double offset[3] = {500000, 4000000, 0};
  const float lo[3] = {-1500, -2500, 0}, hi[3] = {1500, 2500, 0};
  StderrCapture capture;
  w.set_offset(offset);
  w.set_bounding_box(lo, hi);
  w.close(false);
  EXPECT_EQ(capture.text(), kNotLonLat);
  EXPECT_EQ(contents_of(f), head("E498.5k N3997.5k") + kTail);
  std::fclose(f);
}

TEST(KmlWriter, PositionsAreAbsolute) {
  std::FILE* f = std::tmpfile();
  TQwriter_kml w;
  ASSERT_TRUE(w.open(f));
  const double offset[3] = {-123.25, 48.5, 1000};
  w.set_offset(offset);
  // All sums are exact in binary, so the ten decimals show no rounding: -123.25 + 0.125 =
  // -123.125, 48.5 - 0.5 = 48 and 1000 + 1 = 1001.
  const float a[3] = {0.125f, -0.5f, 1}, b[3] = {0, 0, 2};
  w.write_vertex(a);
  w.write_vertex(b);
  w.write_line(0, 1, true, true);
  w.close(false);
  const std::string out = contents_of(f);
  EXPECT_NE(out.find("-123.1250000000,48.0000000000,1001\n-123.2500000000,48.5000000000,1002\n"),
            std::string::npos)
      << out;
  std::fclose(f);
}

// Coordinates are printed without printf but must read exactly as
// "%4.10f,%4.10f,%g" and, closing a ring, "%.8g" print them: rounding ties,
// tiny and huge values, negative zero results, whole and fractional z.
TEST(KmlWriter, CoordinateTextIsPrintfsForEveryValue) {
  // For the ties, 1/2048 is exactly 0.00048828125 and prints as 0.0004882812, while 3/2048 is
  // 0.00146484375 and prints as 0.0014648438.
  std::vector<double> xs = {0.0,
                            -0.0,
                            1.5,
                            -97.123456789012345,
                            32.99999999995,
                            1.0 / 2048,  // ties at the eleventh digit: even stays
                            3.0 / 2048,  // odd rounds up
                            -5.0 / 2048,
                            99999999.99999999,
                            -99999999.99999999,
                            1e8,
                            -1e8,
                            123456789012.25,
                            1e300,
                            -1e-300,
                            4.9e-324,
                            -4e-11,
                            5e-11,
                            std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::quiet_NaN()};
  std::vector<float> zs = {0.0f,        -0.0f,
                           312.0f,      -12.0f,
                           1234.5678f,  999999.0f,
                           1e6f,        -1e6f,
                           12345678.0f, 123456789.0f,
                           0.1f,        -2.5e-5f,
                           3e38f,       std::numeric_limits<float>::infinity()};
  // The fixed seed gives the same values in every run, so a failing line can be found again.
  std::mt19937_64 random(12);
  for (int i = 0; i < 3000; ++i) {
    // Bit patterns from about 1e-5 to 1e9 in magnitude, both signs.
    uint64_t bits = random();
    // The mask keeps the sign and the 52 fraction bits. The new exponent field is 1006 to 1055,
    // that is 2^-17 to 2^32, so no infinity, NaN or subnormal arises here.
    bits = (bits & 0x800fffffffffffffu) | ((1006 + bits % 50) << 52);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    xs.push_back(v);
    // A whole number from -2000000 to 1999999 times 2^-4 to 2^3: many have a fraction in
    // sixteenths, and all fit a float exactly.
    zs.push_back(static_cast<float>(std::ldexp(static_cast<double>(random() % 4000000) - 2e6,
                                               static_cast<int>(random() % 8) - 4)));
  }
  std::FILE* f = std::tmpfile();
  TQwriter_kml w;
  ASSERT_TRUE(w.open(f));
  StderrCapture capture;  // most offsets lie off the globe: said once
  std::string expected;
  char text[1024];
  for (std::size_t i = 0; i < xs.size(); ++i) {
    // y runs through the list backwards, so the special values at its front meet random ones, once
    // as x and once as y.
    const double x = xs[i], y = xs[xs.size() - 1 - i];
    const float z = zs[i % zs.size()];
    const double az = static_cast<float>(0.0 + z);
    const double offset[3] = {x, y, 0};
    w.set_offset(offset);
    const float v[3] = {0, 0, z};
    // Vertex numbers go on through the whole run, so every ring starts at the current count, not
    // at 0.
    const int first = w.v_count;
    for (int k = 0; k < 3; ++k) w.write_vertex(v);
    w.write_line(first, first + 1);
    w.write_line(first + 1, first + 2);
    w.write_line(first + 2, first);
    // The ring is finished before the next round sets another offset, so each expected block
    // depends on its own offset alone.
    for (int k = 0; k < 3; ++k) w.write_finalized(first + k);
    // The writer adds the offset to the relative value: no negative zero stays.
    const double ax = x + 0.0f, ay = y + 0.0f;
    std::string coordinates;
    for (int k = 0; k < 3; ++k) {
      std::snprintf(text, sizeof text, "%4.10f,%4.10f,%g\n", ax, ay, az);
      coordinates += text;
    }
    // The fourth tuple repeats the first point to close the ring; only its z format differs.
    std::snprintf(text, sizeof text, "%4.10f,%4.10f,%.8g\n", ax, ay, az);
    expected += line_string(coordinates + text);
  }
  w.close(false);
  EXPECT_EQ(capture.text(), kNotLonLat);
  const std::string out = contents_of(f);
  const std::size_t start = out.find("   <LineString>");
  ASSERT_NE(start, std::string::npos);
  // Line by line: the first difference is the one to see.
  std::size_t at = 0, line = 0;
  for (; at < expected.size(); ++line) {
    // The + 1 takes the newline along. `expected` ends in a newline, so the search cannot fail
    // inside the loop.
    const std::size_t end = expected.find('\n', at) + 1;
    ASSERT_EQ(out.substr(start + at, end - at), expected.substr(at, end - at)) << "line " << line;
    at = end;
  }
  std::fclose(f);
}

TEST(KmlWriter, WriteFailureIsReportedAndExitsTwo) {
  // The exit status outlives a test, so it is cleared before and after: an earlier failure cannot
  // satisfy the check, and this one cannot leak out.
  reset_exit_status();
  TQwriter_kml w;
  // /dev/full can be opened, but writing to it fails with "No space left on device".
  ASSERT_TRUE(w.open(std::fopen("/dev/full", "w")));
  w.set_output_name("view.kml");
  StderrCapture capture;
  w.finalize_cell(1);
  w.close(true);
  EXPECT_EQ(capture.text(),
            "WARNING: finalize_cell not implemented\nERROR: cannot write output 'view.kml'\n"
            "  No space left on device\n");
  EXPECT_EQ(exit_status(), kExitData);
  reset_exit_status();
}

}  // namespace
