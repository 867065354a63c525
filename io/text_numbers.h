#pragma once
#include <cstddef>
#include <cstdint>

// scanf-compatible number scanning without scanf in the hot loop.
// Each scanner skips leading white space like "%f"/"%d", stores into
// `out` only on success, and returns the position after the number or
// null when no number was found (`out` then keeps its old contents).
const char* scan_float(const char* s, float* out);
const char* scan_double(const char* s, double* out);
const char* scan_int(const char* s, int32_t* out);
// "%s": skips white space, returns the end of the word or null if none.
const char* scan_word(const char* s, const char** word_begin);

// Scans up to n values in a row like "%f %f %f" and stops at the first
// one missing; returns how many were stored.
int scan_floats(const char* s, float* out, int n);
int scan_ints(const char* s, int32_t* out, int n);

// Writes the "%.8g" text of `value` at `buf` (no terminator); returns the
// number of characters. `buf` must have room for 32.
int format_g8(char* buf, float value);
// The "%d" text of `value`; `buf` must have room for 12.
int format_int(char* buf, int32_t value);

// printf-exact number text, appended at `out` without a terminator; each
// returns the end. Like printf they round the exact binary value, keep the
// sign of -0.0, and spell NaN and infinity "nan", "-nan", "inf", "-inf";
// a width pads on the left with blanks. `precision` must not be negative.
// Floats are widened to double by the caller, as printf's varargs do.

// "%.*f" and "%*.*f" (KML's "%4.10f" is width 4, precision 10).
char* format_fixed(char* out, double value, int precision);
char* format_fixed(char* out, double value, int width, int precision);
// "%.*g" ("%g" is precision 6).
char* format_general(char* out, double value, int precision);
// "%*.*e".
char* format_exp(char* out, double value, int width, int precision);

// Room the functions above may fill: a double has up to 309 integer digits.
constexpr int fixed_room(int width, int precision) {
  return width > 311 + precision ? width : 311 + precision;
}
constexpr int general_room(int precision) { return (precision ? precision : 1) + 8; }
constexpr int exp_room(int width, int precision) {
  return width > 8 + precision ? width : 8 + precision;
}
