#include "formats/tqwriter_kml.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "lines/messages.h"
#include "tests/test_util.h"

namespace {

std::string head(const std::string& name) {
  const std::string n = "  <name>" + name + "</name>\n";
  return "<kml>\n <Document>\n" + n +
         "  <Style id=\"yellow\">\n   <LineStyle>\n   <color>7f00ffff</color>\n"
         "   <width>2</width>\n   </LineStyle>\n  </Style>\n  <Placemark>\n" +
         n + "   <styleUrl>#yellow</styleUrl>\n   <MultiGeometry>\n";
}

const char kTail[] = "  </MultiGeometry>\n  </Placemark>\n </Document>\n</kml>\n";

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
  const float r[3][3] = {{0, 0, 1234.5678f}, {1, 0, 1234.5678f}, {0, 1, 1234.5678f}};
  for (const auto& v : r) w.write_vertex(v);
  w.write_line(2, 3);
  w.write_line(3, 4);
  w.write_line(4, 2);  // never finalized: written at close
  w.close(false);
  EXPECT_EQ(contents_of(f),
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
  const double offset[3] = {500000, 4000000, 0};
  const float lo[3] = {-1500, -2500, 0}, hi[3] = {1500, 2500, 0};
  w.set_offset(offset);
  w.set_bounding_box(lo, hi);
  w.close(false);
  EXPECT_EQ(contents_of(f), head("E498.5k N3997.5k") + kTail);
  std::fclose(f);
}

TEST(KmlWriter, PositionsAreAbsolute) {
  std::FILE* f = std::tmpfile();
  TQwriter_kml w;
  ASSERT_TRUE(w.open(f));
  const double offset[3] = {-123.25, 48.5, 1000};
  w.set_offset(offset);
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

TEST(KmlWriter, WriteFailureIsReportedAndExitsTwo) {
  reset_exit_status();
  TQwriter_kml w;
  ASSERT_TRUE(w.open(std::fopen("/dev/full", "w")));
  w.set_output_name("view.kml");
  StderrCapture capture;
  w.finalize_cell(1);
  w.close(true);
  EXPECT_EQ(capture.text(),
            "WARNING: finalize_cell not implemented\nERROR: cannot write output 'view.kml'\n");
  EXPECT_EQ(exit_status(), kExitData);
  reset_exit_status();
}

}  // namespace
