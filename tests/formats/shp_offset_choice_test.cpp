/*
 * Checks how an offset is chosen for shapefile coordinates: the centre of the header's box if that
 * box fits the first shape, otherwise the centre of the shape's own box. Each test follows the
 * same order of calls: start with the header, then judge_xy and judge_z with the shape's ranges
 * and record number, then finish, after which the offset is read. The table covers single shapes,
 * and the two tests after it cover files without shapes and the number of warnings.
 */
#include "formats/shp_offset_choice.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>

#include "io/messages.h"
#include "tests/test_util.h"

namespace {

// Ordered comparisons with NaN are false, so a test for "outside the box" written with < or >
// would let it pass as inside.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// In each table row box_holds and warned are opposites: a header that is not kept is also
// reported.
struct Choice {
  const char* what;
  double header[6];  // x0 y0 z0 x1 y1 z1
  double xy[4];      // the first shape's box x0 y0 x1 y1
  double z[2];       // its Z range
  // When false, judge_z gets a null pointer and the z values of the row are not used.
  bool has_z;
  // Each axis is (low + high) / 2: a header with y from 0 to 200 and z from 10 to 20 gives 100 and
  // 15.
  double offset[3];
  bool box_holds;
  bool warned;
};

void PrintTo(const Choice& c, std::ostream* os) { *os << c.what; }

class ShpOffsetChoiceTest : public ::testing::TestWithParam<Choice> {};

TEST_P(ShpOffsetChoiceTest, CentreOfTheBoxThatHoldsTheData) {
  const Choice& c = GetParam();
  ShpOffsetChoice choice;
  choice.start(c.header);
  // After start both questions are open, whatever the header holds, even NaN.
  EXPECT_TRUE(choice.xy_open());
  EXPECT_TRUE(choice.z_open());
  StderrCapture capture;
  choice.judge_xy(c.xy, 1);
  choice.judge_z(c.has_z ? c.z : nullptr, 1);
  // Both questions must be closed from here on, also when judge_z had no range to look at.
  choice.finish();
  const std::string err = capture.text();
  EXPECT_FALSE(choice.xy_open());
  EXPECT_FALSE(choice.z_open());
  // The axis number is added to a failure, since one loop checks x, y and z.
  for (int k = 0; k < 3; ++k) EXPECT_DOUBLE_EQ(choice.offset()[k], c.offset[k]) << k;
  EXPECT_EQ(choice.box_holds(), c.box_holds);
  // The 1 in the message is the record number handed to the judge calls above.
  EXPECT_EQ(err, c.warned ? "WARNING: shapefile header box does not hold the data; using record 1\n"
                          : "");
}

// XY and z are decided apart. A record outside in xy only gives 305, 310 from its own box but
// keeps z 15 from the header, and one outside in z only keeps 50, 50 and takes (30 + 40) / 2 = 35.
// X and y go together: a NaN in the header's x alone also moves y to the record's 15. A header 1e9
// wide around a record 1 wide is refused although it contains it, being over 2^24 = 16777216 times
// as large. A NaN in the record leaves a good header standing.
INSTANTIATE_TEST_SUITE_P(Cases, ShpOffsetChoiceTest,
                         ::testing::Values(Choice{"header holds",
                                                  {0, 0, 10, 100, 200, 20},
                                                  {10, 10, 20, 20},
                                                  {12, 14},
                                                  true,
                                                  {50, 100, 15},
                                                  true,
                                                  false},
                                           Choice{"record outside the header",
                                                  {0, 0, 10, 100, 200, 20},
                                                  {300, 300, 310, 320},
                                                  {12, 14},
                                                  true,
                                                  {305, 310, 15},
                                                  false,
                                                  true},
                                           Choice{"header 2^24 times the record",
                                                  {0, 0, 0, 1e9, 1e9, 0},
                                                  {1, 1, 2, 2},
                                                  {0, 0},
                                                  true,
                                                  {1.5, 1.5, 0},
                                                  false,
                                                  true},
                                           Choice{"z outside the header's range",
                                                  {0, 0, 10, 100, 100, 20},
                                                  {10, 10, 20, 20},
                                                  {30, 40},
                                                  true,
                                                  {50, 50, 35},
                                                  false,
                                                  true},
                                           Choice{"no z values, finite header range",
                                                  {0, 0, 10, 100, 100, 20},
                                                  {10, 10, 20, 20},
                                                  {0, 0},
                                                  false,
                                                  {50, 50, 15},
                                                  true,
                                                  false},
                                           Choice{"NaN header, no z values",
                                                  {kNaN, 0, kNaN, 100, 100, kNaN},
                                                  {10, 10, 20, 20},
                                                  {0, 0},
                                                  false,
                                                  {15, 15, 0},
                                                  false,
                                                  true},
                                           Choice{"NaN record in a good header",
                                                  {0, 0, 0, 100, 100, 0},
                                                  {kNaN, 0, 1, 1},
                                                  {0, 0},
                                                  true,
                                                  {50, 50, 0},
                                                  true,
                                                  false}));

// No judge call is made, so finish has to settle both questions from the header alone.
TEST(ShpOffsetChoice, WithoutShapesTheHeaderStandsWhereItIsANumber) {
  ShpOffsetChoice choice;
  const double good[6] = {0, 0, 10, 100, 200, 20};
  choice.start(good);
  choice.finish();
  EXPECT_TRUE(choice.box_holds());
  EXPECT_DOUBLE_EQ(choice.offset()[1], 100);
  EXPECT_DOUBLE_EQ(choice.offset()[2], 15);

  const double no_z[6] = {0, 0, kNaN, 100, 200, kNaN};
  // The same object is used again, so start must clear the earlier result; otherwise z 15 and a
  // true box_holds would remain.
  choice.start(no_z);
  choice.finish();
  EXPECT_FALSE(choice.box_holds());
  EXPECT_DOUBLE_EQ(choice.offset()[0], 50);
  // A NaN range has no centre, so z falls back to 0 while x keeps its 50 from the header.
  EXPECT_DOUBLE_EQ(choice.offset()[2], 0);
}

// Both the xy box and the z range lie outside the header, yet the warning may appear only once.
TEST(ShpOffsetChoice, SaysOnceThatTheHeaderLied) {
  ShpOffsetChoice choice;
  const double header[6] = {0, 0, 0, 1, 1, 0};
  const double far[4] = {50, 50, 60, 60};
  const double z[2] = {5, 6};
  choice.start(header);
  StderrCapture capture;
  choice.judge_xy(far, 3);
  choice.judge_z(z, 3);
  // Read without a call to finish: the warning has to come from the judge calls themselves, and it
  // names record 3 as passed to them.
  EXPECT_EQ(capture.text(),
            "WARNING: shapefile header box does not hold the data; using record 3\n");
}

}  // namespace
