#include "stream/open_ends.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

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

}  // namespace
