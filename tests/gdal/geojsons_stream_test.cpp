// The GeoJSON text sequence read from a stream: every JSON text is read,
// however the texts are separated, and damage names its line.
#include "gdal/geojsons_stream.h"

#include <gtest/gtest.h>
#include <ogr_api.h>

#include <ostream>
#include <string>

#include "gdal/srs.h"
#include "tests/test_util.h"

namespace {

// The property's value is a}{" with the quote escaped. A reader that counts braces without regard
// to strings and escapes would end this text in the wrong place. The whole text is 106 bytes long.
const std::string kLine =
    "{\"type\":\"Feature\",\"properties\":{\"n\":\"a}{\\\"\"},\"geometry\":{\"type\":"
    "\"LineString\",\"coordinates\":[[0,0],[0,9]]}}";

// One stream and what must come of it; a case with damage also fixes how many features are
// delivered before it.
struct SequenceCase {
  const char* name;
  std::string stream;
  int features;        // read before the end or the damage
  std::string reason;  // the damage's reason begins so; empty: a clean end
};

void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }

class GeoJsonSequence : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(GeoJsonSequence, ReadsEveryTextOrNamesTheDamagedLine) {
  const SequenceCase& c = GetParam();
  gdal_start();
  GeoJsonSeqStream stream;
  std::string reason;
  int features = 0;
  // A stream may already fail in open(), with no feature read. next() returns null both at the end
  // and at damage, and only the reason tells the two apart.
  if (stream.open(stream_of(c.stream), &reason)) {
    while (void* f = stream.next(&reason)) {
      // Each feature belongs to the caller and has to be destroyed here.
      OGR_F_Destroy(static_cast<OGRFeatureH>(f));
      ++features;
    }
  }
  EXPECT_EQ(features, c.features);
  EXPECT_EQ(reason.substr(0, c.reason.size()), c.reason) << reason;
  // The prefix comparison above holds for any reason when the expected one is empty, so a clean
  // end needs a check of its own.
  if (c.reason.empty()) {
    EXPECT_EQ(reason, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, GeoJsonSequence,
    ::testing::Values(
        SequenceCase{"one_a_line", kLine + "\n" + kLine + "\n", 2, ""},
        SequenceCase{"separators_only", "\x1e" + kLine + "\x1e" + kLine + "\x1e" + kLine, 3, ""},
        SequenceCase{"two_on_a_line", kLine + " " + kLine + "\n" + kLine, 3, ""},
        SequenceCase{"side_by_side", kLine + kLine, 2, ""},
        SequenceCase{
            "over_several_lines",
            "\x1e{\"type\": \"Feature\",\n \"properties\": {},\n \"geometry\": null}\n\x1e" +
                kLine + "\n",
            2, ""},
        SequenceCase{"blank_lines_and_separators", "\n\x1e\n" + kLine + "\r\n\n\x1e\x1e", 1, ""},
        SequenceCase{"garbage_after_a_feature", kLine + "\n" + kLine + "garbage\n" + kLine + "\n",
                     2, "line 2: "},
        SequenceCase{"cut_by_a_separator", kLine + "\n{\"type\":\"Feature\",\x1e" + kLine, 1,
                     "line 2: "},
        SequenceCase{"cut_at_the_end", kLine + "\n\n" + kLine.substr(0, 40), 1, "line 3: "},
        SequenceCase{"geometry_as_a_property_name",
                     "{\"type\":\"Feature\",\"properties\":{\"geometry\":{\"a\":1},\"s\":"
                     "\"\\\"geometry\\\":{\"},\"geometry\":{\"type\":\"Point\",\"coordinates\":[1,"
                     "2]}}\n" +
                         kLine,
                     2, ""},
        SequenceCase{"damaged_geometry",
                     kLine + "\n{\"type\":\"Feature\",\"properties\":{},\"geometry\":{\"type\":"
                             "\"LineString\",\"coordinates\":\"x\"}}\n",
                     1, "line 2: "},
        SequenceCase{"not_a_feature", kLine + "\n[1, 2]\n", 1, "line 2: not a GeoJSON feature"}),
    [](const ::testing::TestParamInfo<SequenceCase>& i) { return std::string(i.param.name); });

// A text past the bound is said as what it is, before the rest of it is
// read; the memory it took is given back.
TEST(GeoJsonSequenceLimit, ATextPastTheBoundIsDamage) {
  gdal_start();
  GeoJsonSeqStream stream;
  // The bound lies between the two texts: the 106 bytes of kLine pass, while the 200 x's alone
  // exceed it.
  stream.set_max_text(150);
  const std::string big =
      "{\"type\":\"Feature\",\"properties\":{\"s\":\"" + std::string(200, 'x') + "\"}}\n";
  std::FILE* in = stream_of(kLine + "\n" + big + kLine + "\n");
  std::string reason;
  ASSERT_TRUE(stream.open(in, &reason)) << reason;
  void* f = stream.next(&reason);
  ASSERT_NE(f, nullptr);
  OGR_F_Destroy(static_cast<OGRFeatureH>(f));
  EXPECT_EQ(stream.next(&reason), nullptr);
  EXPECT_EQ(reason, "line 2: a JSON text longer than 150 bytes, the most read from standard input");
  // The position shows how far reading went: 106 bytes and a line end, then 151 bytes of the
  // second text, one more than allowed, which makes 258. The rest of that line has not been taken
  // from the stream.
  EXPECT_EQ(std::ftell(in), static_cast<long>(kLine.size() + 1 + 151));
  // Cleared so that the next call starts without the old reason. A sound feature follows in the
  // stream, but reading does not resume there.
  reason.clear();
  EXPECT_EQ(stream.next(&reason), nullptr);  // no more after the damage
}

}  // namespace
