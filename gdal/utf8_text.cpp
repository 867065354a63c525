#include "gdal/utf8_text.h"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <strings.h>

#include "io/messages.h"

bool valid_utf8(const char* text, std::size_t n) {
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    std::size_t more;
    unsigned int code;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      more = 1, code = c & 0x1Fu;
    } else if ((c & 0xF0) == 0xE0) {
      more = 2, code = c & 0x0Fu;
    } else if ((c & 0xF8) == 0xF0) {
      more = 3, code = c & 0x07u;
    } else {
      return false;
    }
    if (n - i <= more) return false;
    for (std::size_t k = 1; k <= more; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      code = (code << 6) | (s[i + k] & 0x3Fu);
    }
    // Overlong forms, surrogates and code points past U+10FFFF.
    static const unsigned int kLeast[4] = {0, 0x80, 0x800, 0x10000};
    if (code < kLeast[more] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return false;
    i += more + 1;
  }
  return true;
}

namespace {
bool ascii(const char* text, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
  return true;
}

// Byte by byte: every byte of ISO-8859-1 is the code point of its value.
void latin1_to_utf8(const char* text, std::size_t n, std::string* out) {
  out->clear();
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out->push_back(static_cast<char>(c));
    } else {
      out->push_back(static_cast<char>(0xC0 | (c >> 6)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
}
}  // namespace

Utf8Text::Utf8Text(const std::string& encoding, const char* output) : encoding_(encoding) {
  if (encoding_.empty() || ::strcasecmp(encoding_.c_str(), CPL_ENC_UTF8) == 0) {
    encoding_.clear();  // UTF-8 where it is valid, as for text that says nothing
    return;
  }
  if (::strcasecmp(encoding_.c_str(), CPL_ENC_ISO8859_1) == 0) {
    latin1_ = true;
    return;
  }
  // GDAL warns per value when it cannot recode: try it once here, quietly.
  CPLPushErrorHandler(CPLQuietErrorHandler);
  CPLErrorReset();
  char* probe = CPLRecode("a", encoding_.c_str(), CPL_ENC_UTF8);
  const bool known = CPLGetLastErrorType() == CE_None;
  CPLFree(probe);
  CPLErrorReset();
  CPLPopErrorHandler();
  if (known) return;
  message(
      "WARNING: GDAL cannot recode the text encoding '%s' for %s: text that is not UTF-8 is "
      "read as ISO-8859-1\n",
      encoding_.c_str(), output ? output : "the output");
  encoding_.clear();
}

const char* Utf8Text::convert(const char* text, std::size_t n) {
  if (ascii(text, n)) return text;  // the same in every encoding read here
  if (latin1_) {
    latin1_to_utf8(text, n, &out_);
    return out_.c_str();
  }
  if (!encoding_.empty()) {
    // A byte GDAL cannot recode is dropped with a warning: then no byte
    // is lost the other way.
    CPLPushErrorHandler(CPLQuietErrorHandler);
    CPLErrorReset();
    char* recoded = CPLRecode(text, encoding_.c_str(), CPL_ENC_UTF8);
    const bool whole = CPLGetLastErrorType() == CE_None;
    CPLErrorReset();
    CPLPopErrorHandler();
    out_.assign(recoded ? recoded : "");
    CPLFree(recoded);
    if (whole && valid_utf8(out_.data(), out_.size())) return out_.c_str();
  } else if (valid_utf8(text, n)) {
    return text;
  }
  latin1_to_utf8(text, n, &out_);
  return out_.c_str();
}
