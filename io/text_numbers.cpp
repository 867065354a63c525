#include "io/text_numbers.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {
// The C locale's white space, without a library call per character.
inline bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

const char* skip_space(const char* s) {
  while (is_space(*s)) ++s;
  return s;
}

__extension__ typedef unsigned __int128 uint128;

inline bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr int kMaxExactPow10 = 22;  // 10^22 is the largest power of ten a double holds
constexpr uint64_t kPow10u[] = {1ull,
                                10ull,
                                100ull,
                                1000ull,
                                10000ull,
                                100000ull,
                                1000000ull,
                                10000000ull,
                                100000000ull,
                                1000000000ull,
                                10000000000ull,
                                100000000000ull,
                                1000000000000ull,
                                10000000000000ull,
                                100000000000000ull,
                                1000000000000000ull,
                                10000000000000000ull,
                                100000000000000000ull,
                                1000000000000000000ull,
                                10000000000000000000ull};

// The plain decimal forms ("-12.5", "3e-2") whose value one double
// operation gives exactly rounded: a mantissa below 2^53 times or divided
// by an exact power of ten (Clinger's fast path). For a float the double
// is rounded once more, which is only safe when it does not lie within
// one double step of a point halfway between two floats. False leaves the
// text to the general path.
template <class T>
bool scan_plain(const char* s, T* out, const char** end) {
  const char* p = s;
  const bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  // Leading zeros count too: more than 19 digits of any kind go the
  // general way, so m cannot overflow unnoticed.
  uint64_t m = 0;
  const char* digits = p;
  for (; is_digit(*p); ++p) m = m * 10 + static_cast<uint64_t>(*p - '0');
  std::ptrdiff_t count = p - digits;
  int exp10 = 0;
  if (*p == '.') {
    const char* fraction = ++p;
    for (; is_digit(*p); ++p) m = m * 10 + static_cast<uint64_t>(*p - '0');
    exp10 = -static_cast<int>(p - fraction);
    count += p - fraction;
  }
  if (count == 0 || count > 19) return false;
  if (*p == 'e' || *p == 'E') {
    const char* q = p + 1;
    const bool exp_negative = *q == '-';
    if (*q == '-' || *q == '+') ++q;
    if (is_digit(*q)) {
      int e = 0;
      for (; is_digit(*q); ++q)
        if (e < 100000) e = e * 10 + (*q - '0');
      exp10 += exp_negative ? -e : e;
      p = q;
    }
  }
  if (*p == 'x' || *p == 'X') return false;  // "0x..." is a hex float
  if (m == 0) {
    *out = negative ? -T(0) : T(0);
    *end = p;
    return true;
  }
  if (m > (uint64_t{1} << 53) || exp10 < -kMaxExactPow10 || exp10 > kMaxExactPow10) return false;
  double d = static_cast<double>(m);
  d = exp10 < 0 ? d / kPow10[-exp10] : d * kPow10[exp10];
  if constexpr (sizeof(T) == sizeof(float)) {
    if (!(d >= 0x1p-126 && d < 0x1p127)) return false;  // subnormal or near overflow
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    // The 29 bits a float drops; 2^28 is the halfway point.
    const uint64_t low = bits & ((uint64_t{1} << 29) - 1);
    const uint64_t half = uint64_t{1} << 28;
    if (low + 1 >= half && low <= half + 1) return false;
    const float f = static_cast<float>(d);
    *out = negative ? -f : f;
  } else {
    *out = negative ? -d : d;
  }
  *end = p;
  return true;
}

// Forms from_chars does not take ("+1", hex floats, out of range) go to
// the C library, which defines what "%f" accepts.
template <class T>
const char* scan_real(const char* s, T* out) {
  s = skip_space(s);
  const char* plain_end;
  if (scan_plain(s, out, &plain_end)) return plain_end;
  if (*s != '+') {
    T v;
    const char* end = s + std::strlen(s);
    auto r = std::from_chars(s, end, v, std::chars_format::general);
    if (r.ec == std::errc() && *r.ptr != 'x' && *r.ptr != 'X') {
      *out = v;
      return r.ptr;
    }
  }
  char* end = nullptr;
  T v;
  if constexpr (sizeof(T) == sizeof(float))
    v = std::strtof(s, &end);
  else
    v = std::strtod(s, &end);
  if (end == s) return nullptr;
  *out = v;
  return end;
}

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

char* put_digits(char* out, uint64_t v) { return std::to_chars(out, out + 20, v).ptr; }

// The five digits of v < 100000, leading zeros too: short independent
// chains, where a digit pair at a time would be one long one.
inline void put_five_digits(char* out, uint32_t v) {
  const std::size_t low = v % 10000;
  out[0] = static_cast<char>('0' + v / 10000);
  std::memcpy(out + 1, kDigitPairs + 2 * (low / 100), 2);
  std::memcpy(out + 3, kDigitPairs + 2 * (low % 100), 2);
}

// "%.8g" of a normal float from 1e-5 up to 2^63, from its exact value
// scaled to eight integer digits; null for the rest.
char* fast_g8(char* out, float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const int biased = static_cast<int>((bits >> 23) & 0xff);
  if (biased == 0 || biased == 0xff) return nullptr;
  const uint64_t m = (bits & 0x7fffff) | 0x800000;  // value = m * 2^e
  const int e = biased - 150;
  if (e > 39) return nullptr;
  // 10^k <= |value| < 10^(k+1): the estimate from 2^(e+23) is k or k-1.
  int k = ((e + 23) * 78913) >> 18;
  uint64_t q = 0;
  bool up = false;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int s = 7 - k;  // the scale that leaves eight integer digits
    if (s > 12 || s < -18) return nullptr;
    if (e >= 0) {
      const uint64_t v = m << e;
      if (s >= 0) {
        q = v * kPow10u[s];
        up = false;
      } else {
        const uint64_t div = kPow10u[-s];
        q = v / div;
        const uint64_t r2 = 2 * (v % div);
        up = r2 > div || (r2 == div && (q & 1));
      }
    } else {
      if (s < 0) return nullptr;
      const int shift = -e;
      const uint64_t x = m * kPow10u[s];
      q = x >> shift;
      const uint64_t r = x & ((uint64_t{1} << shift) - 1);
      const uint64_t half = uint64_t{1} << (shift - 1);
      up = r > half || (r == half && (q & 1));
    }
    if (q < kPow10u[7])
      --k;
    else if (q >= kPow10u[8])
      ++k;
    else
      break;
    if (attempt == 2) return nullptr;
  }
  q += up;
  if (q == kPow10u[8]) {
    q = kPow10u[7];
    ++k;
  }
  // The eight digits, two at a time; d[8..15] lets fixed 8-byte copies
  // run past the digits that count.
  char d[16] = {};
  const std::size_t high = static_cast<std::size_t>(q / 10000),
                    low = static_cast<std::size_t>(q % 10000);
  std::memcpy(d, kDigitPairs + 2 * (high / 100), 2);
  std::memcpy(d + 2, kDigitPairs + 2 * (high % 100), 2);
  std::memcpy(d + 4, kDigitPairs + 2 * (low / 100), 2);
  std::memcpy(d + 6, kDigitPairs + 2 * (low % 100), 2);
  int n = 8;  // trailing zeros go, as "%g" drops them
  while (n > 1 && d[n - 1] == '0') --n;
  char* p = out;
  if (bits >> 31) *p++ = '-';
  if (k < -4 || k >= 8) {
    *p++ = d[0];
    if (n > 1) {
      *p = '.';
      std::memcpy(p + 1, d + 1, 8);
      p += n;
    }
    *p++ = 'e';
    *p++ = k < 0 ? '-' : '+';
    const int a = k < 0 ? -k : k;
    if (a < 10) *p++ = '0';
    p = put_digits(p, static_cast<uint64_t>(a));
  } else if (k >= 0) {
    std::memcpy(p, d, 8);
    p += k + 1;
    if (n > k + 1) {
      *p = '.';
      std::memcpy(p + 1, d + k + 1, 8);
      p += n - k;
    }
  } else {
    std::memcpy(p, "0.000", 5);
    p += 1 - k;
    std::memcpy(p, d, 8);
    p += n;
  }
  return p;
}

// "%.*f" of a finite double whose rounded text has at most 19 digits
// before and 19 after the point, from its exact value; null otherwise.
char* fast_fixed(char* out, double value, int precision) {
  if (precision > 19) return nullptr;
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const int biased = static_cast<int>((bits >> 52) & 0x7ff);
  if (biased == 0x7ff) return nullptr;
  char* p = out;
  uint64_t q = 0;
  if ((bits << 1) != 0) {
    if (biased == 0) return nullptr;
    const uint64_t m = (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52);
    const int e = biased - 1075;  // value = m * 2^e
    const uint128 x = static_cast<uint128>(m) * kPow10u[precision];
    uint128 scaled;
    if (e >= 0) {
      if (e > 10) return nullptr;
      scaled = x << e;
    } else {
      const int shift = -e;
      if (shift > 120) return nullptr;
      scaled = x >> shift;
      const uint128 r = x & ((static_cast<uint128>(1) << shift) - 1);
      const uint128 half = static_cast<uint128>(1) << (shift - 1);
      if (r > half || (r == half && (scaled & 1))) ++scaled;
    }
    if (scaled >> 64) return nullptr;
    q = static_cast<uint64_t>(scaled);
  }
  if (bits >> 63) *p++ = '-';
  if (precision == 10) {  // KML's coordinates: the divisions by constants
    constexpr uint64_t kUnit = 10000000000;
    p = put_digits(p, q / kUnit);
    *p++ = '.';
    const uint64_t frac = q % kUnit;
    put_five_digits(p, static_cast<uint32_t>(frac / 100000));
    put_five_digits(p + 5, static_cast<uint32_t>(frac % 100000));
    return p + 10;
  }
  const uint64_t unit = kPow10u[precision];
  p = put_digits(p, q / unit);
  if (precision > 0) {
    *p++ = '.';
    uint64_t frac = q % unit;
    int i = precision;
    for (; i >= 2; i -= 2, frac /= 100) std::memcpy(p + i - 2, kDigitPairs + 2 * (frac % 100), 2);
    if (i == 1) p[0] = static_cast<char>('0' + frac);
    p += precision;
  }
  return p;
}

// Moves the text [out, end) right so that it fills `width` characters.
char* pad_left(char* out, char* end, int width) {
  const int n = static_cast<int>(end - out);
  if (n >= width) return end;
  std::memmove(out + (width - n), out, static_cast<std::size_t>(n));
  std::memset(out, ' ', static_cast<std::size_t>(width - n));
  return out + width;
}
}  // namespace

const char* scan_float(const char* s, float* out) { return scan_real(s, out); }

const char* scan_double(const char* s, double* out) { return scan_real(s, out); }

const char* scan_int(const char* s, int32_t* out) {
  s = skip_space(s);
  const char* p = s;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (!is_digit(*p)) return nullptr;
  // Saturate instead of overflowing on absurd values.
  while (*p == '0') ++p;
  const char* digits = p;
  int64_t v = 0;
  const int64_t cap = static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1;
  for (; is_digit(*p) && p - digits < 11; ++p) v = v * 10 + (*p - '0');
  if (is_digit(*p)) {
    v = cap;
    while (is_digit(*p)) ++p;
  }
  if (v > cap) v = cap;
  if (negative) v = -v;
  if (v > std::numeric_limits<int32_t>::max()) v = std::numeric_limits<int32_t>::max();
  *out = static_cast<int32_t>(v);
  return p;
}

const char* scan_word(const char* s, const char** word_begin) {
  s = skip_space(s);
  if (!*s) return nullptr;
  *word_begin = s;
  while (*s && !is_space(*s)) ++s;
  return s;
}

int scan_floats(const char* s, float* out, int n) {
  for (int i = 0; i < n; ++i) {
    s = scan_float(s, &out[i]);
    if (!s) return i;
  }
  return n;
}

int scan_ints(const char* s, int32_t* out, int n) {
  for (int i = 0; i < n; ++i) {
    s = scan_int(s, &out[i]);
    if (!s) return i;
  }
  return n;
}

int format_g8(char* buf, float value) {
  if (char* end = fast_g8(buf, value)) return static_cast<int>(end - buf);
  auto r = std::to_chars(buf, buf + 32, value, std::chars_format::general, 8);
  return static_cast<int>(r.ptr - buf);
}

int format_int(char* buf, int32_t value) {
  auto r = std::to_chars(buf, buf + 12, value);
  return static_cast<int>(r.ptr - buf);
}

char* format_fixed(char* out, double value, int precision) {
  if (char* end = fast_fixed(out, value, precision)) return end;
  return std::to_chars(out, out + fixed_room(0, precision), value, std::chars_format::fixed,
                       precision)
      .ptr;
}

char* format_fixed(char* out, double value, int width, int precision) {
  return pad_left(out, format_fixed(out, value, precision), width);
}

char* format_general(char* out, double value, int precision) {
  // A whole number with at most `precision` digits (contour levels mostly
  // are) prints as that integer, as printf prints it.
  const int digits = precision == 0 ? 1 : precision;
  const double limit = digits <= 9 ? static_cast<double>(kPow10u[digits]) : 0;
  if (value == std::trunc(value) && std::fabs(value) < limit &&
      !(value == 0 && std::signbit(value)))
    return std::to_chars(out, out + 12, static_cast<int32_t>(value)).ptr;
  return std::to_chars(out, out + general_room(precision), value, std::chars_format::general,
                       precision)
      .ptr;
}

char* format_exp(char* out, double value, int width, int precision) {
  char* end = std::to_chars(out, out + exp_room(0, precision), value, std::chars_format::scientific,
                            precision)
                  .ptr;
  return pad_left(out, end, width);
}
