// Inputs the fuzzers found, kept small; the sanitizer build of the suite
// is what turns each back into a failure if its fault returns.
#include <gtest/gtest.h>

#include <string>

#include "formats/tqreader_poly.h"
#include "tests/test_util.h"

namespace {

TEST(FuzzFindings, PolyHeaderAndIndexArithmeticNeverOverflow) {
  // A coordinate selector pair summing past INT32_MAX, a base of INT32_MIN
  // and segment ends that lie a full 32-bit range away from it.
  const std::string poly = "1 2147483647 1 x\n-2147483648 1 2 3\n1 x\n0 2147483647 -2147483648\n";
  TQreader_poly r;
  ASSERT_TRUE(r.open(stream_of(poly)));
  StderrCapture capture;
  ASSERT_EQ(r.next_event(), TQ_VERTEX);
  EXPECT_EQ(r.v_idx, 0);
  EXPECT_FLOAT_EQ(r.v_pos[2], 3);  // three coordinates: the sum is clamped, not wrapped
  ASSERT_EQ(r.next_event(), TQ_LINE);
  EXPECT_EQ(r.l_idx[0], -1);  // 2147483647 - (-2147483648), wrapped
  EXPECT_EQ(r.l_idx[1], 0);
  EXPECT_EQ(r.next_event(), TQ_END);
  r.close(true);
  capture.text();
}

}  // namespace
