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
