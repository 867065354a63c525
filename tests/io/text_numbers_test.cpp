/*
 * Holds the number formatters and scanners to the C library's own results: text must equal
 * snprintf's character for character, and scanned values must equal strtof's and strtod's bit for
 * bit with the same end position. The comparisons run over hand-picked edge values and many
 * pseudo-random ones from fixed seeds, so a failure can be repeated. No test relies on the
 * formatters writing a terminator: it adds one or builds a string from a start and an end pointer.
 * Small tables cover what happens to the caller's variable when scanning fails or overflows.
 */
#include "io/text_numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

TEST(TextNumbers, FormatMatchesPrintfG8) {
  std::mt19937 rng(42);
  std::uniform_int_distribution<uint32_t> bits;
  const float specials[] = {0.0f,        -0.0f,        1.0f,     0.1f,  1e8f,
                            12345678.0f, 123456789.0f, 1e-5f,    1e-4f, 3.4028235e38f,
                            1.4e-45f,    INFINITY,     -INFINITY};
  // ASSERT_STREQ leaves only the lambda, so the loops below go on after a mismatch.
  auto check = [](float v) {
    char ours[40], theirs[40];
    ours[format_g8(ours, v)] = '\0';
    std::snprintf(theirs, sizeof theirs, "%.8g", v);
    ASSERT_STREQ(ours, theirs);
  };
  for (float v : specials) check(v);
  for (int i = 0; i < 100000; ++i) {
    uint32_t b = bits(rng);
    float v;
    std::memcpy(&v, &b, sizeof v);
    if (std::isnan(v)) continue;
    check(v);
  }
}

// One printf conversion and the formatter that must print the same.
struct NumberFormat {
  const char* printf_format;  // takes width and precision as arguments
  char kind;                  // 'f', 'g' or 'e'
  int width, precision;
};

// Formats v with the function for f.kind and checks that the output stayed within the room that
// the matching *_room function promises. format_general takes no width, so 'g' cases must use
// width 0 to agree with printf_of.
std::string ours_of(const NumberFormat& f, double v) {
  std::vector<char> buf(static_cast<std::size_t>(fixed_room(f.width, f.precision)) + 1, '#');
  char* end = nullptr;
  if (f.kind == 'f')
    end = f.width ? format_fixed(buf.data(), v, f.width, f.precision)
                  : format_fixed(buf.data(), v, f.precision);
  else if (f.kind == 'g')
    end = format_general(buf.data(), v, f.precision);
  else
    end = format_exp(buf.data(), v, f.width, f.precision);
  const int room = f.kind == 'f'   ? fixed_room(f.width, f.precision)
                   : f.kind == 'g' ? general_room(f.precision)
                                   : exp_room(f.width, f.precision);
  EXPECT_LE(end - buf.data(), room);
  return std::string(buf.data(), end);
}

std::string printf_of(const NumberFormat& f, double v) {
  // The longest text comes from the largest negative double at precision 10: sign, 309 digits,
  // point and 10 decimals make 321 characters, which fit in 512.
  char buf[512];
  std::snprintf(buf, sizeof buf, f.printf_format, f.width, f.precision, v);
  return buf;
}

double from_bits(uint64_t b) {
  double v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

uint64_t to_bits(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

void PrintTo(const NumberFormat& f, std::ostream* os) {
  *os << f.printf_format << " width " << f.width << " precision " << f.precision;
}

class PrintfExact : public ::testing::TestWithParam<NumberFormat> {};

TEST_P(PrintfExact, MatchesSnprintf) {
  const NumberFormat& f = GetParam();
  // Counts mismatches over the whole test but reports only the first ten, so that one broken
  // formatter does not flood the log; the first report already fails the test.
  int failures = 0;
  auto check = [&](double v) {
    const std::string ours = ours_of(f, v), theirs = printf_of(f, v);
    if (ours != theirs && ++failures <= 10)
      ADD_FAILURE() << f.printf_format << " " << f.width << " " << f.precision << " of "
                    << std::hexfloat << v << ": ours '" << ours << "', printf '" << theirs << "'";
  };
  // Halves such as 0.5, 1.5 and 2.5 are ties at precision 0, where rounding to even gives 0, 2 and
  // 2. Values such as 9.5 and 99.5 carry into a new digit when rounded up. Others are signed
  // zeros, the smallest and largest doubles and floats, infinities, and NaNs with either sign and
  // odd payloads.
  const double specials[] = {0.0,
                             -0.0,
                             1.0,
                             -1.0,
                             0.5,
                             1.5,
                             2.5,
                             -2.5,
                             0.125,
                             0.375,
                             0.05,
                             0.1,
                             9.5,
                             99.5,
                             0.95,
                             0.995,
                             9.9999999999,
                             99999.99999999995,
                             123456789.0,
                             1e15,
                             1e16,
                             1e17,
                             1e22,
                             1e23,
                             1e-5,
                             1e-4,
                             1e-11,
                             4.9e-324,
                             2.2250738585072014e-308,
                             1.7976931348623157e308,
                             -1.7976931348623157e308,
                             5312174.3,
                             276084.123456789,
                             -1400.0,
                             3.4028234663852886e38,
                             1.401298464324817e-45,
                             HUGE_VAL,
                             -HUGE_VAL,
                             NAN,
                             -NAN,
                             from_bits(0x7ff0000000000001),
                             from_bits(0xfff8000000000123)};
  for (double v : specials) check(v);

  std::mt19937_64 rng(7);
  // Every bit pattern: all exponents, subnormals, NaN payloads.
  for (int i = 0; i < 30000; ++i) check(from_bits(rng()));
  // Floats widened, as the writers print their z values.
  std::uniform_int_distribution<uint32_t> bits32;
  for (int i = 0; i < 30000; ++i) {
    const uint32_t b = bits32(rng);
    float v;
    std::memcpy(&v, &b, sizeof v);
    check(static_cast<double>(v));
  }
  // Map coordinates and levels, where the output is read.
  std::uniform_real_distribution<double> coord(-1e7, 1e7), level(-12000, 9000), lonlat(-180, 180);
  for (int i = 0; i < 60000; ++i) check(coord(rng));
  for (int i = 0; i < 60000; ++i) check(lonlat(rng));
  for (int i = 0; i < 30000; ++i) check(static_cast<double>(static_cast<float>(level(rng))));
  // Exact ties one place past the last printed digit: (2j+1) / 2^(p+1).
  std::uniform_int_distribution<int64_t> odd(0, int64_t{1} << 40);
  // An odd number over 2^(p+1) has exactly p+1 decimals, the last one a 5: at p = 1, 1/4 is 0.25,
  // midway between 0.2 and 0.3. Both the numerator, at most 2^41 + 1, and the power-of-two scaling
  // are exact in a double, so the tie is not disturbed.
  const double scale = std::ldexp(1.0, -(f.precision + 1));
  for (int i = 0; i < 20000; ++i) {
    const double v = static_cast<double>(2 * odd(rng) + 1) * scale;
    check(v);
    check(-v);
  }
  // Whole numbers, as contour levels mostly are, on both sides of every
  // digit count.
  std::uniform_int_distribution<int64_t> whole(-2000000000, 2000000000);
  for (int i = 0; i < 20000; ++i) check(static_cast<double>(whole(rng)));
  for (int64_t p = 1; p <= 10000000000; p *= 10)
    for (int64_t v : {p - 1, p, p + 1}) {
      check(static_cast<double>(v));
      check(-static_cast<double>(v));
    }
  // Around every power of ten, where the digit count or the form changes.
  for (int e = -320; e <= 308; ++e) {
    // For 'g' with precision 6 the form changes between 999999 and 1e+06 and again below 0.0001.
    // The range starts among the subnormals and ends at the largest finite power of ten.
    const double p = std::pow(10.0, e);
    for (double v : {p, std::nextafter(p, 0.0), std::nextafter(p, INFINITY), -p}) check(v);
  }
}

// The conversions the writers print per element: KML coordinates and z,
// tqa and poly values, the attribute table's numbers and their fallback.
INSTANTIATE_TEST_SUITE_P(
    Writers, PrintfExact,
    ::testing::Values(NumberFormat{"%*.*f", 'f', 4, 10}, NumberFormat{"%*.*f", 'f', 0, 10},
                      NumberFormat{"%*.*f", 'f', 0, 6}, NumberFormat{"%*.*f", 'f', 0, 0},
                      NumberFormat{"%*.*f", 'f', 10, 0}, NumberFormat{"%*.*f", 'f', 18, 6},
                      NumberFormat{"%*.*f", 'f', 30, 3}, NumberFormat{"%*.*g", 'g', 0, 6},
                      NumberFormat{"%*.*g", 'g', 0, 8}, NumberFormat{"%*.*g", 'g', 0, 1},
                      NumberFormat{"%*.*g", 'g', 0, 17}, NumberFormat{"%*.*e", 'e', 18, 10},
                      NumberFormat{"%*.*e", 'e', 10, 2}, NumberFormat{"%*.*e", 'e', 0, 0}),
    [](const ::testing::TestParamInfo<NumberFormat>& i) {
      // Test names allow only letters, digits and underscores, so the format string with its % and
      // * cannot be used; the first case becomes f_width4_precision10.
      return std::string(1, i.param.kind) + "_width" + std::to_string(i.param.width) +
             "_precision" + std::to_string(i.param.precision);
    });

TEST(TextNumbers, FormatsAppendAtTheGivenPosition) {
  // Each formatter returns the position after its last character, and the next one carries on from
  // there. nan is padded to width 4 with one space, and -0.000e+00 has 10 characters, so width 12
  // puts two in front.
  char buf[64];
  char* p = format_fixed(buf, 2.5, 4, 10);
  *p++ = ',';
  p = format_fixed(p, NAN, 4, 10);
  *p++ = ',';
  p = format_general(p, 1400.25f, 6);
  *p++ = ',';
  p = format_exp(p, -0.0, 12, 3);
  EXPECT_EQ(std::string(buf, p), "2.5000000000, nan,1400.25,  -0.000e+00");
}

TEST(TextNumbers, ScanAcceptsWhatPercentFAccepts) {
  struct Case {
    const char* text;
    bool found;
    float value;
  } cases[] = {{" 1.5", true, 1.5f},   {"+2", true, 2.0f},      {"-0x1p-2", true, -0.25f},
               {"1e3x", true, 1000.f}, {"inf", true, INFINITY}, {"abc", false, 0},
               {"", false, 0},         {"  \t-7", true, -7.f},  {"1e999", true, INFINITY}};
  for (const Case& c : cases) {
    // A start value no case expects: a failed scan must leave it alone, while text past the float
    // range still counts as found and gives infinity.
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
  EXPECT_EQ(v[2], 9);
  // A value that does not fit still counts as found, so the result is 2 and not 1.
  EXPECT_EQ(scan_ints("+5 99999999999", v, 2), 2);
  EXPECT_EQ(v[0], 5);
  EXPECT_EQ(v[1], INT32_MAX);  // saturated, never wrapped
  // Leading zeros must not count towards overflow: a long run of them before 12 still gives 12.
  // Both limits are tried at their exact value, and INT32_MAX also one above it.
  const struct {
    const char* text;
    int32_t value;
  } cases[] = {
      {"0000000000000000012", 12}, {"-2147483648", INT32_MIN},     {"2147483647", INT32_MAX},
      {"2147483648", INT32_MAX},   {"-99999999999999", INT32_MIN}, {"-0", 0},
      {"00000000000", 0},          {"12345678901x", INT32_MAX}};
  for (const auto& c : cases) {
    int32_t got = 7;
    EXPECT_NE(scan_int(c.text, &got), nullptr) << c.text;
    EXPECT_EQ(got, c.value) << c.text;
  }
}

// Every way a coordinate is written, and the forms around float rounding
// boundaries, must scan to the bits strtof gives and stop where it stops.
TEST(TextNumbers, ScanMatchesStrtofAndStrtod) {
  int failures = 0;
  auto check = [&](const std::string& text) {
    char* their_end;
    const float theirs = std::strtof(text.c_str(), &their_end);
    float ours = 42;
    const char* our_end = scan_float(text.c_str(), &ours);
    uint32_t a, b;
    std::memcpy(&a, &ours, 4);
    std::memcpy(&b, &theirs, 4);
    // When strtof converts nothing, scan_float must return null; otherwise end and bits must both
    // agree. Bits are compared rather than values, because -0 == 0 would hide a lost sign.
    if ((their_end == text.c_str() ? our_end != nullptr : (our_end != their_end || a != b)) &&
        ++failures <= 10)
      ADD_FAILURE() << "'" << text << "': ours " << std::hexfloat << ours << ", strtof " << theirs;
    const double dtheirs = std::strtod(text.c_str(), &their_end);
    double dours = 42;
    our_end = scan_double(text.c_str(), &dours);
    // Doubles are compared only where strtod finds a number; the limit of ten reports is shared
    // with the float check.
    if (their_end != text.c_str() && (our_end != their_end || to_bits(dours) != to_bits(dtheirs)) &&
        ++failures <= 10)
      ADD_FAILURE() << "'" << text << "': ours " << std::hexfloat << dours << ", strtod "
                    << dtheirs;
  };
  auto printed = [](const char* format, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return std::string(buf);
  };
  // Some of these sit on rounding edges: 16777217 is 2^24 + 1, halfway between two floats, and
  // 9007199254740993 is 2^53 + 1, halfway between two doubles. 3.4028236e38 is just past the point
  // where a float becomes infinity, and 7e-46 is just under half the smallest float, so it gives
  // zero. In 1e and 1e+ the exponent has no digits, and the number ends after the 1.
  for (const char* t : {"0",
                        "-0",
                        "-0.0e5",
                        "00012.50",
                        "1.",
                        ".5",
                        "-.5e-3",
                        "1e",
                        "1e+",
                        "2.5E3 ",
                        "16777217",
                        "16777216.5",
                        "0.000000000000000000000001",
                        "12345678901234567890",
                        "9007199254740993",
                        "1e22",
                        "1e23",
                        "1e-22",
                        "3.4028235e38",
                        "3.4028236e38",
                        "1.17549435e-38",
                        "1e-39",
                        "7e-46"})
    check(t);
  std::mt19937_64 rng(11);
  std::uniform_int_distribution<uint32_t> bits32;
  std::uniform_real_distribution<double> coord(-1e7, 1e7), level(-12000, 9000);
  for (int i = 0; i < 60000; ++i) {
    const uint32_t b = bits32(rng);
    float f;
    std::memcpy(&f, &b, sizeof f);
    if (std::isnan(f)) continue;
    check(printed("%.8g", f));
    check(printed("%.9g", f));
    // Halfway between f and its upper neighbour, and just off it.
    const double mid = (static_cast<double>(f) + std::nextafter(f, INFINITY)) / 2;
    // Seventeen digits identify the double mid, while ten digits land near it on either side.
    // Rounding the text to a double first and then to a float could pick the wrong neighbour here.
    check(printed("%.17g", mid));
    check(printed("%.10g", mid));
    check(printed("%.17g", std::nextafter(mid, 0.0)));
  }
  for (int i = 0; i < 60000; ++i) {
    check(printed("%.3f", coord(rng)));
    check(printed("%.8g", static_cast<float>(level(rng))));
    check(printed("%lf", coord(rng)));
    check(printed("%.15g", coord(rng)));
  }
  // Decimal strings of every length and exponent.
  std::uniform_int_distribution<int> length(1, 22), digit(0, 9), exponent(-30, 30);
  for (int i = 0; i < 60000; ++i) {
    std::string t = rng() & 1 ? "-" : "";
    // point runs from 0 to n: 0 puts the point before the first digit and n leaves it out, since k
    // stops at n - 1.
    const int n = length(rng), point = std::uniform_int_distribution<int>(0, n)(rng);
    for (int k = 0; k < n; ++k) {
      if (k == point) t += '.';
      t += static_cast<char>('0' + digit(rng));
    }
    if (rng() & 1) t += "e" + std::to_string(exponent(rng));
    check(t);
  }
}

// Floats of the form m * 2^-k hit exact ties at the ninth digit.
TEST(TextNumbers, FormatG8RoundsExactTiesLikePrintf) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<uint32_t> mantissa(1, 1u << 24);
  std::uniform_int_distribution<int> shift(-40, 40);
  for (int i = 0; i < 100000; ++i) {
    // A float holds the integers up to 2^24 exactly and ldexp only moves the exponent, so v is
    // exact. With 4194305 and -2 it is 1048576.25, whose ninth and last digit is a 5, and rounding
    // that tie to even gives 1048576.2.
    const float v = std::ldexp(static_cast<float>(mantissa(rng)), shift(rng));
    char ours[40], theirs[40];
    ours[format_g8(ours, v)] = '\0';
    std::snprintf(theirs, sizeof theirs, "%.8g", v);
    ASSERT_STREQ(ours, theirs);
  }
}

}  // namespace
