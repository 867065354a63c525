#pragma once
#include <cstdio>

// Switch a standard stream between binary (untranslated) and text
// (translated) mode. POSIX streams make no such distinction, so these
// succeed without doing anything; they exist for the messages' sake.
inline bool set_binary_mode(std::FILE*) { return true; }
inline bool set_text_mode(std::FILE*) { return true; }
