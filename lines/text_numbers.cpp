/*
 * Converts numbers to and from text, mainly through from_chars and to_chars. Each scanner takes up
 * where the last one returned, so a row of values is a chain that ends at the first null. Input
 * must end in a zero byte, since that is what stops a scan at the end of the text. The formatters
 * with a width write the text first and then shift it right in place.
 */
#include "lines/text_numbers.h"

#include <cctype>
#include <charconv>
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

// Forms from_chars does not take ("+1", hex floats, out of range) go to
// the C library, which defines what "%f" accepts.
template <class T>
const char* scan_real(const char* s, T* out) {
  // from_chars does not skip white space itself, so this has to come first.
  s = skip_space(s);
  if (*s != '+') {
    T v;
    const char* end = s + std::strlen(s);
    auto r = std::from_chars(s, end, v, std::chars_format::general);
    // For "0x1p3" from_chars takes just the "0" and stops at the x; strtod then reads the whole
    // text as 8. Reading *r.ptr is valid even at the end, where it is the terminator.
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

// Moves the text [out, end) right so that it fills `width` characters.
char* pad_left(char* out, char* end, int width) {
  const int n = static_cast<int>(end - out);
  if (n >= width) return end;
  // The two ranges can overlap, hence memmove. "12.5" at width 7 moves right by 3 and gets 3
  // blanks in front.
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
  if (!std::isdigit(static_cast<unsigned char>(*p))) return nullptr;
  // Saturate instead of overflowing on absurd values.
  int64_t v = 0;
  // The cap is 2^31, one above the largest int32_t, so that "-2147483648" keeps its value; a
  // positive 2^31 is lowered to 2147483647 below.
  const int64_t cap = static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1;
  // v stops growing once past the cap, at most 21474836489, but the remaining digits are still
  // consumed so the next scan starts after them.
  for (; std::isdigit(static_cast<unsigned char>(*p)); ++p)
    if (v <= cap) v = v * 10 + (*p - '0');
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
  // The longest finite results, such as "-1.1754944e-38", take 14 characters.
  auto r = std::to_chars(buf, buf + 32, value, std::chars_format::general, 8);
  return static_cast<int>(r.ptr - buf);
}

int format_int(char* buf, int32_t value) {
  auto r = std::to_chars(buf, buf + 12, value);
  return static_cast<int>(r.ptr - buf);
}

char* format_fixed(char* out, double value, int precision) {
  return std::to_chars(out, out + fixed_room(0, precision), value, std::chars_format::fixed,
                       precision)
      .ptr;
}

char* format_fixed(char* out, double value, int width, int precision) {
  return pad_left(out, format_fixed(out, value, precision), width);
}

char* format_general(char* out, double value, int precision) {
  return std::to_chars(out, out + general_room(precision), value, std::chars_format::general,
                       precision)
      .ptr;
}

char* format_exp(char* out, double value, int width, int precision) {
  char* end = std::to_chars(out, out + exp_room(0, precision), value,
                            std::chars_format::scientific, precision)
                  .ptr;
  return pad_left(out, end, width);
}
