/*
 * Tests what reaches stderr and what is held back: fatal() with its exit status, the
 * RepeatedMessage counter, and the masking of secrets. A table checks redact_secrets() alone; two
 * further tests go through message(), where a secret can arrive in an argument or in the format
 * itself.
 */
#include "io/messages.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tests/test_util.h"

TEST(Fatal, PrintsThenExitsWithStatus) {
  EXPECT_EXIT(fatal(kExitData, "FATAL ERROR: vertex %d not in hash\n", 7),
              ::testing::ExitedWithCode(2), "FATAL ERROR: vertex 7 not in hash");
}

TEST(RepeatedMessage, ShowsFiveThenCountsTheRest) {
  RepeatedMessage m;
  int shown = 0;
  // count() returns true while the message should still be shown and goes on counting after that:
  // of 12 calls 5 are shown, which leaves 12 - 5 = 7 hidden.
  for (int i = 0; i < 12; ++i) shown += m.count() ? 1 : 0;
  EXPECT_EQ(shown, RepeatedMessage::kShown);
  EXPECT_EQ(m.seen(), 12);
  EXPECT_EQ(m.hidden(), 7);
  m.reset();
  EXPECT_TRUE(m.count());
  EXPECT_EQ(m.hidden(), 0);
}

namespace {

struct RedactCase {
  const char* name;
  const char* text;
  const char* shown;
};

void PrintTo(const RedactCase& c, std::ostream* os) { *os << c.name; }

class Redaction : public ::testing::TestWithParam<RedactCase> {};

TEST_P(Redaction, ShowsNoSecret) { EXPECT_EQ(redact_secrets(GetParam().text), GetParam().shown); }

// A masked value runs to the next blank or closing quote, and blanks within quotes belong to it. A
// comma does not end it, so "password=pw,port=3306" loses the port as well. An empty value stays
// as it is. In a URL the password lies between the user's colon and the @; in
// "example.org:8080/a@b" a slash comes before the @, so the colon only introduces a port.
const RedactCase kRedactCases[] = {
    {"pg password", "ERROR: cannot open file 'PG:dbname=gis password=hunter2 host=db'\n",
     "ERROR: cannot open file 'PG:dbname=gis password=*** host=db'\n"},
    {"password last in quotes", "in 'PG:dbname=gis password=hunter2'",
     "in 'PG:dbname=gis password=***'"},
    {"quoted value with a blank", "PG:password='hunter 2' dbname=gis",
     "PG:password=*** dbname=gis"},
    {"escaped quote", "PG:password=a\\'b dbname=gis", "PG:password=*** dbname=gis"},
    {"any case", "PG:PassWord=x PWD=y", "PG:PassWord=*** PWD=***"},
    {"key secret token", "AWS_SECRET_ACCESS_KEY=abc api_key=k access_token=t sslkey=f",
     "AWS_SECRET_ACCESS_KEY=*** api_key=*** access_token=*** sslkey=***"},
    {"comma separated", "MySQL:gis,user=bob,password=pw,port=3306",
     "MySQL:gis,user=bob,password=***"},
    {"url user password", "'postgresql://bob:hunter2@db:5432/gis'",
     "'postgresql://bob:***@db:5432/gis'"},
    {"url user only", "https://bob@example.org/x", "https://bob@example.org/x"},
    {"url port is no password", "https://example.org:8080/a@b", "https://example.org:8080/a@b"},
    {"other keys kept", "PG:dbname=gis user=bob host=db", "PG:dbname=gis user=bob host=db"},
    {"empty value", "password= next", "password= next"},
    {"plain message", "kept 3 of 4 polylines (5 of 6 segments, 7 of 8 units of length)\n",
     "kept 3 of 4 polylines (5 of 6 segments, 7 of 8 units of length)\n"},
};

INSTANTIATE_TEST_SUITE_P(Messages, Redaction, ::testing::ValuesIn(kRedactCases), PrintedName());

// Every message goes through the redaction, the module's too (its
// message() reaches this vmessage through CoreLink).
TEST(Message, IsPrintedRedacted) {
  StderrCapture capture;
  message("ERROR: cannot open %s\n  %s\n", "PG:dbname=x password=hunter2", "no server");
  EXPECT_EQ(capture.text(), "ERROR: cannot open PG:dbname=x password=***\n  no server\n");
}

TEST(Message, LongerThanTheStackBufferIsWhole) {
  const std::string name(10000, 'n');
  StderrCapture capture;
  // The secret sits between two names of 10000 characters, so the test fails if the text is cut at
  // the buffer's size or if masking covers only its beginning.
  message("ERROR: %s token=abc %s\n", name.c_str(), name.c_str());
  EXPECT_EQ(capture.text(), "ERROR: " + name + " token=*** " + name + "\n");
}

}  // namespace
