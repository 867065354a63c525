/*
 * Checks that text handed to Utf8Text::convert() comes back as valid UTF-8, whatever encoding it
 * is said to be in. One parameterized test runs a table of texts, comparing the resulting bytes
 * and passing them to valid_utf8() as well. Two plain tests cover what the table leaves out:
 * sequences that valid_utf8() must refuse, and the warning for an encoding name that GDAL does not
 * know.
 */
#include "gdal/utf8_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "io/messages.h"
#include "tests/test_util.h"

namespace {

struct RecodeCase {
  const char* encoding;  // of the text; "": not known
  const char* text;
  const char* utf8;
};

void PrintTo(const RecodeCase& c, std::ostream* os) {
  *os << "'" << c.encoding << "': " << test_name(c.text);
}

class Utf8TextCases : public ::testing::TestWithParam<RecodeCase> {};

// Recoded as GDAL recodes; what is not UTF-8 after that is ISO-8859-1,
// byte by byte, so nothing is lost.
TEST_P(Utf8TextCases, GivesUtf8) {
  const RecodeCase& c = GetParam();
  Utf8Text text(c.encoding);
  // The length comes from strlen(), so a text in the table cannot contain a NUL byte.
  const char* out = text.convert(c.text, std::strlen(c.text));
  EXPECT_EQ(std::string(out), c.utf8);
  EXPECT_TRUE(valid_utf8(out, std::strlen(out)));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Utf8TextCases,
    ::testing::Values(RecodeCase{"UTF-8", "Caf\xc3\xa9", "Caf\xc3\xa9"},
                      RecodeCase{"UTF-8", "Caf\xe9", "Caf\xc3\xa9"},  // said wrong
                      RecodeCase{"",
                                 "\xc5\x81\xc3\xb3"
                                 "d\xc5\xba",
                                 "\xc5\x81\xc3\xb3"
                                 "d\xc5\xba"},
                      RecodeCase{"", "Caf\xe9", "Caf\xc3\xa9"},
                      RecodeCase{"ISO-8859-1", "\xc6r\xf8", "\xc3\x86r\xc3\xb8"},
                      RecodeCase{"CP1252", "5 \x80", "5 \xe2\x82\xac"},
                      RecodeCase{"CP437", "\x82t\x82", "\xc3\xa9t\xc3\xa9"},
                      RecodeCase{"ISO-8859-1", "plain", "plain"}));

TEST(Utf8Text, ValidUtf8RefusesOverlongSurrogatesAndCutSequences) {
  // A lead byte fixes the length of its sequence: \xc3 needs one more byte and \xe2 two, so "\xc3"
  // and "\xe2\x82" each end one byte short.
  const char* bad[] = {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc3", "\xe2\x82", "\xff"};
  for (const char* b : bad) EXPECT_FALSE(valid_utf8(b, std::strlen(b))) << test_name(b);
  EXPECT_TRUE(valid_utf8("\xf0\x9f\x97\xba", 4));
}

TEST(Utf8Text, AnEncodingGdalCannotRecodeIsSaidOnce) {
  StderrCapture capture;
  Utf8Text text("NO-SUCH-CODE-PAGE", "out.gpkg");
  // The constructor prints the warning, before any text is converted, so the capture has to exist
  // first.
  EXPECT_EQ(capture.text(),
            "WARNING: GDAL cannot recode the text encoding 'NO-SUCH-CODE-PAGE' for out.gpkg: text "
            "that is not UTF-8 is read as ISO-8859-1\n");
  EXPECT_EQ(std::string(text.convert("Caf\xe9", 4)), "Caf\xc3\xa9");
}

}  // namespace
