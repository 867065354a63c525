/*
 * Compares format_g8 with snprintf's %.8g over edge values and 100000 random bit patterns, and
 * checks float and integer scanning against small tables of expected results.
 */
#include "lines/text_numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace {

TEST(TextNumbers, FormatMatchesPrintfG8) {
  std::mt19937 rng(42);
  std::uniform_int_distribution<uint32_t> bits;
  const float specials[] = {0.0f, -0.0f, 1.0f, 0.1f, 1e8f, 12345678.0f, 123456789.0f, 1e-5f,
                            1e-4f, 3.4028235e38f, 1.4e-45f, INFINITY, -INFINITY};
  auto check = [](float v) {
    char ours[40], theirs[40];
    // The return value is the length written, which is where the terminator belongs.
    ours[format_g8(ours, v)] = '\0';
    std::snprintf(theirs, sizeof theirs, "%.8g", v);
    ASSERT_STREQ(ours, theirs);
  };
  for (float v : specials) check(v);
  for (int i = 0; i < 100000; ++i) {
    uint32_t b = bits(rng);
    float v;
    std::memcpy(&v, &b, sizeof v);
    // Random bits can form a NaN, which this comparison leaves out.
    if (std::isnan(v)) continue;
    check(v);
  }
}

TEST(TextNumbers, ScanAcceptsWhatPercentFAccepts) {
  struct Case {
    const char* text;
    bool found;
    float value;
  } cases[] = {{" 1.5", true, 1.5f},   {"+2", true, 2.0f},   {"-0x1p-2", true, -0.25f},
               {"1e3x", true, 1000.f}, {"inf", true, INFINITY}, {"abc", false, 0},
               {"", false, 0},         {"  \t-7", true, -7.f}, {"1e999", true, INFINITY}};
  for (const Case& c : cases) {
    // No case expects 42, so it shows whether a failed scan wrote to v.
    float v = 42;
    const char* end = scan_float(c.text, &v);
    EXPECT_EQ(end != nullptr, c.found) << c.text;
    EXPECT_EQ(v, c.found ? c.value : 42.0f) << c.text;
  }
}

TEST(TextNumbers, ScanIntsStopsAtTheFirstMissingValue) {
  int32_t v[3] = {7, 8, 9};
  EXPECT_EQ(scan_ints(" 12 -3 x", v, 3), 2);
  EXPECT_EQ(v[0], 12);
  EXPECT_EQ(v[1], -3);
  // The third slot keeps its old 9, because scanning ended at x before filling it.
  EXPECT_EQ(v[2], 9);
  EXPECT_EQ(scan_ints("+5 99999999999", v, 2), 2);
  EXPECT_EQ(v[0], 5);
  EXPECT_EQ(v[1], INT32_MAX);  // saturated, never wrapped
}

}  // namespace
