#include "stream/open_ends.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <vector>

#include "tests/test_util.h"

namespace {

int32_t take(OpenEnds& ends, double x, double y, double z, bool* snapped = nullptr) {
  bool s = false;
  const double pos[3] = {x, y, z};
  const int32_t idx = ends.take(pos, &s);
  if (snapped) *snapped = s;
  return idx;
}

void add(OpenEnds& ends, double x, double y, double z, int32_t idx) {
  const double pos[3] = {x, y, z};
  ends.add(pos, idx);
}

TEST(OpenEnds, ExactEndsMeetOnlyTheSameDoublesOnce) {
  OpenEnds ends;
  add(ends, 500000.25, 4000000.5, 100, 7);
  add(ends, 0.0, 1, 2, 8);
  add(ends, NAN, 1, 2, 9);
  EXPECT_EQ(take(ends, std::nextafter(500000.25, 1e9), 4000000.5, 100), -1);
  EXPECT_EQ(take(ends, 500000.25, 4000000.5, 100.000001), -1);  // z differs
  bool snapped = true;
  EXPECT_EQ(take(ends, 500000.25, 4000000.5, 100, &snapped), 7);
  EXPECT_FALSE(snapped);
  EXPECT_EQ(take(ends, 500000.25, 4000000.5, 100), -1);  // taken
  EXPECT_EQ(take(ends, -0.0, 1, 2), 8);
  EXPECT_EQ(take(ends, NAN, 1, 2), -1);
  EXPECT_EQ(ends.size(), 1u);
}

TEST(OpenEnds, SnapTakesTheNearestWithinTheBoxAcrossCells) {
  OpenEnds ends(0.002);
  // Around a cell corner, so that candidates lie in four cells.
  const double x = 0.002 * 250000000, y = 0.002 * 2000000000;
  add(ends, x - 0.0015, y + 0.0015, 5, 1);
  add(ends, x + 0.001, y - 0.0005, 5, 2);
  add(ends, x + 0.0009, y - 0.0004, 6, 3);  // nearer, other z
  add(ends, x + 0.0021, y, 5, 4);           // beyond D in x
  bool snapped = false;
  EXPECT_EQ(take(ends, x, y, 5, &snapped), 2);
  EXPECT_TRUE(snapped);
  EXPECT_EQ(take(ends, x, y, 5), 1);
  EXPECT_EQ(take(ends, x, y, 5), -1);
  EXPECT_EQ(take(ends, x + 0.002, y, 5), 4);
  // Equally near: the one added with the lower index, wherever it sits.
  const double d = 1.0 / 1024;  // exact: both lie at the same distance
  add(ends, 10.5 + d, 20, 5, 12);
  add(ends, 10.5 - d, 20, 5, 11);
  EXPECT_EQ(take(ends, 10.5, 20, 5), 11);
}

TEST(OpenEnds, ManyEndsSurviveGrowthAndDrainInOrder) {
  std::mt19937 random(7);
  for (double snap : {0.0, 0.5}) {
    OpenEnds ends(snap);
    std::vector<int32_t> open;
    // A front of open ends on a 1-unit grid: added, met half the time.
    for (int32_t i = 0; i < 20000; ++i) {
      add(ends, i % 100, std::floor(i / 100.0), 1, i);
      open.push_back(i);
      if (random() % 2 == 0) {
        const int32_t j = open[random() % open.size()];
        ASSERT_EQ(take(ends, j % 100 + snap / 2, std::floor(j / 100.0), 1), j) << snap;
        open.erase(std::find(open.begin(), open.end(), j));
      }
    }
    ASSERT_EQ(ends.size(), open.size());
    GrowVector<int32_t> drained;
    ends.drain(drained);
    std::sort(open.begin(), open.end());
    EXPECT_TRUE(std::equal(drained.begin(), drained.end(), open.begin(), open.end())) << snap;
    EXPECT_EQ(ends.size(), 0u);
    EXPECT_EQ(take(ends, open[0] % 100, std::floor(open[0] / 100.0), 1), -1);
  }
}

// A mark stays with its end through the table's doubling and the moves
// of deletion, and a record given up and reused comes back unmarked.
TEST(OpenEnds, MarksStayWithTheirEnds) {
  for (double snap : {0.0, 0.5}) {
    OpenEnds ends(snap);
    for (int32_t i = 0; i < 5000; ++i) {
      const double pos[3] = {static_cast<double>(i % 50), std::floor(i / 50.0), 3};
      const uint32_t end = ends.add(pos, i);
      if (i % 3 == 0) ends.mark(end);
    }
    for (int32_t i = 0; i < 5000; i += 2) {  // every other one, so that runs shift
      const double pos[3] = {i % 50 + snap / 4, std::floor(i / 50.0), 3};
      bool snapped = false, marked = false;
      ASSERT_EQ(ends.take(pos, &snapped, &marked), i) << snap;
      EXPECT_EQ(marked, i % 3 == 0) << i;
    }
    const double again[3] = {0, 0, 3};
    ends.add(again, 9999);  // in a record given up
    bool snapped = false, marked = true;
    EXPECT_EQ(ends.take(again, &snapped, &marked), 9999);
    EXPECT_FALSE(marked);
    for (int32_t i = 1; i < 5000; i += 2) {
      const double pos[3] = {static_cast<double>(i % 50), std::floor(i / 50.0), 3};
      marked = false;
      ASSERT_EQ(ends.take(pos, &snapped, &marked), i) << snap;
      EXPECT_EQ(marked, i % 3 == 0) << i;
    }
    EXPECT_EQ(ends.size(), 0u);
  }
}

struct GlobeCase {
  const char* name;
  double lon, lat;     // the open end
  double east, north;  // the end that looks for it, metres away (local)
  bool meets;          // within 1 m
};

void PrintTo(const GlobeCase& c, std::ostream* os) { *os << c.name; }

class OpenEndsOnTheGlobe : public ::testing::TestWithParam<GlobeCase> {};

// -snap 1 on lon/lat data is 1 metre, wherever on the globe: never a
// degree (110 km), also near a pole and across the antimeridian.
TEST_P(OpenEndsOnTheGlobe, SnapIsInMetres) {
  const GlobeCase& c = GetParam();
  OpenEnds ends(1, true);
  EXPECT_TRUE(ends.on_globe());
  add(ends, c.lon, c.lat, 100, 3);
  const double per_lat = 111132.954 - 559.822 * std::cos(2 * c.lat * M_PI / 180);
  const double per_lon =
      111412.84 * std::cos(c.lat * M_PI / 180) - 93.5 * std::cos(3 * c.lat * M_PI / 180);
  double lon = c.lon + c.east / per_lon;
  if (lon > 180) lon -= 360;
  EXPECT_EQ(take(ends, lon, c.lat + c.north / per_lat, 100), c.meets ? 3 : -1);
  EXPECT_EQ(take(ends, c.lon, c.lat, 101), -1);  // another z never meets
}

const GlobeCase kGlobeCases[] = {
    {"0.9 m east at 60 north", 10, 60, 0.9, 0, true},
    {"1.1 m east at 60 north", 10, 60, 1.1, 0, false},
    {"0.99 m north east at the equator", -80, 0, 0.7, 0.7, true},
    {"1.06 m north east at the equator", -80, 0, 0.75, 0.75, false},
    {"half a degree is far", 10, 45, 39000, 0, false},
    {"0.9 m across the antimeridian", 179.999995, -40, 0.9, 0, true},
    {"0.9 m near the pole", 30, 89.9999, 0.9, 0, true},
    {"1.5 m near the pole", 30, 89.9999, 1.5, 0, false},
};

INSTANTIATE_TEST_SUITE_P(OpenEnds, OpenEndsOnTheGlobe, ::testing::ValuesIn(kGlobeCases),
                         PrintedName());

}  // namespace
