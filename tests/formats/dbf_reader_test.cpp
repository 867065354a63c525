/*
 * Checks the dBase reading code against a sample table from the test data and against tables built
 * in memory. dbf_bytes() assembles a table as a string, a test may cut or patch it, write_file()
 * puts it into a TempDir, and a DbfReader or DbfRows opens it there. A DbfReader is used in a
 * fixed order: open(), then next_record() until it returns false, with number() reading the
 * current record in between. The rules for elevation names and text encodings are called directly,
 * with tables of cases.
 */
#include "formats/dbf_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tests/test_util.h"

namespace {

struct FieldSpec {
  const char* name;
  char type;
  int length, decimals;
};

// A dBase III table: header, descriptors, 0x0D, records, 0x1A. `count`
// overrides the record count in the header when not negative.
std::string dbf_bytes(const std::vector<FieldSpec>& field_list,
                      const std::vector<std::string>& records, long count = -1) {
  // Starts at 1 for the flag byte before the fields: columns of 6, 8 and 5 bytes give records of
  // 20.
  int record_length = 1;
  for (const FieldSpec& f : field_list) record_length += f.length;
  // The trailing 1 is the 0x0D: three columns give 32 + 96 + 1 = 129, the offset of the first
  // record.
  const int header_length = 32 + 32 * static_cast<int>(field_list.size()) + 1;
  if (count < 0) count = static_cast<long>(records.size());
  std::string b(32, '\0');
  b[0] = 3;
  // Low byte first: a count of 5000 is 0x1388, so bytes 4 to 7 become 88 13 00 00.
  for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<char>((count >> (8 * i)) & 0xFF);
  b[8] = static_cast<char>(header_length & 0xFF);
  b[9] = static_cast<char>(header_length >> 8);
  b[10] = static_cast<char>(record_length & 0xFF);
  b[11] = static_cast<char>(record_length >> 8);
  for (const FieldSpec& f : field_list) {
    std::string d(32, '\0');
    d.replace(0, std::string(f.name).size(), f.name);
    d[11] = f.type;
    d[16] = static_cast<char>(f.length);
    d[17] = static_cast<char>(f.decimals);
    b += d;
  }
  b += '\x0D';
  // Nothing pads or checks the strings here: one that is not exactly record_length bytes long
  // would shift the records after it.
  for (const std::string& r : records) b += r;  // each with its flag byte
  b += '\x1A';
  return b;
}

TEST(DbfReader, ReadsTheSampleTable) {
  DbfReader dbf;
  ASSERT_TRUE(dbf.open(data_path("topobathy/topobathy_contours.dbf").c_str()));
  EXPECT_EQ(dbf.record_count, 566);
  ASSERT_EQ(dbf.fields.size(), 2u);
  EXPECT_EQ(dbf.fields[0].name, "ID");
  EXPECT_EQ(dbf.fields[1].name, "elev");
  EXPECT_EQ(dbf.find_numeric_field("ELEV"), 1);
  EXPECT_EQ(dbf.find_numeric_field("id"), 0);
  EXPECT_EQ(dbf.find_numeric_field("depth"), -1);
  EXPECT_EQ(dbf.elevation_field().index, 1);
  const double first[] = {900, 800, 1100};  // as ogrinfo shows them
  int n = 0;
  // NAN equals nothing, itself included, so the check after the loop also fails if no record was
  // read.
  double last = NAN;
  while (dbf.next_record()) {
    if (n < 3) {
      EXPECT_EQ(dbf.number(1), first[n]);
    }
    EXPECT_EQ(dbf.number(0), n);
    last = dbf.number(1);
    ++n;
  }
  EXPECT_EQ(n, 566);
  EXPECT_EQ(last, 300);
}

TEST(DbfReader, ParsesNumbersAndFindsFields) {
  TempDir dir;
  const std::string path = dir.path("t.dbf");
  // Each record is 20 bytes: the flag, 6 of NAME, 8 of Height and 5 of z. In the first, ' 1234.50'
  // and '   -7' fill the two numeric columns.
  write_file(path, dbf_bytes({{"NAME", 'C', 6, 0}, {"Height", 'F', 8, 2}, {"z", 'N', 5, 0}},
                             {" peak   1234.50   -7",
                              "*gone     -0.25   12",  // deleted: still in step
                              " blank           ***"}));
  DbfReader dbf;
  ASSERT_TRUE(dbf.open(path.c_str()));
  EXPECT_EQ(dbf.find_numeric_field("name"), -1);  // character field
  EXPECT_EQ(dbf.find_numeric_field("HEIGHT"), 1);
  EXPECT_EQ(dbf.elevation_field().index, -1);  // Height and z: ambiguous
  // -99 is the fallback passed to number(): the third record has blanks in Height and asterisks in
  // z, and both count as no value. The second row expects next_record() to return the deleted
  // record like the others.
  const double want[3][2] = {{1234.5, -7}, {-0.25, 12}, {-99, -99}};
  for (const auto& w : want) {
    ASSERT_TRUE(dbf.next_record());
    EXPECT_EQ(dbf.number(1, -99), w[0]);
    EXPECT_EQ(dbf.number(2, -99), w[1]);
  }
  EXPECT_FALSE(dbf.next_record());
  EXPECT_EQ(dbf.number(1, -1), -1);  // no current record
}

TEST(DbfReader, ReadsManyRecordsAcrossBlocksAndStopsAtAShortFile) {
  TempDir dir;
  std::vector<std::string> records;
  for (int i = 0; i < 5000; ++i) {  // 5000 x 21 bytes: several blocks
    char r[32];
    // The flag and two columns of 10 make 21 characters, which fit r with the NUL. Halves print
    // exactly with one decimal, so the values read back can be compared for equality.
    std::snprintf(r, sizeof r, " %10d%10.1f", i, i * 0.5);
    records.push_back(r);
  }
  const std::string full = dbf_bytes({{"ID", 'N', 10, 0}, {"ELEV", 'N', 10, 1}}, records);
  write_file(dir.path("a.dbf"), full);
  DbfReader dbf;
  ASSERT_TRUE(dbf.open(dir.path("a.dbf").c_str()));
  EXPECT_EQ(dbf.elevation_field().index, 1);
  int n = 0;
  for (; dbf.next_record(); ++n) ASSERT_EQ(dbf.number(1), n * 0.5) << n;
  EXPECT_EQ(n, 5000);
  // Cut inside record 3999: the reader stops after 3998, the caller
  // compares counts with the .shp.
  write_file(dir.path("b.dbf"), full.substr(0, full.size() - std::size_t{1001} * 21 - 5));
  // The full file has 97 + 5000 x 21 + 1 = 105098 bytes. Cutting 21026 leaves 83975 for records:
  // 3998 whole ones and 17 bytes of the next. The same reader is opened again, so nothing of the
  // first file may linger in it.
  ASSERT_TRUE(dbf.open(dir.path("b.dbf").c_str()));
  for (n = 0; dbf.next_record(); ++n) {
  }
  EXPECT_EQ(n, 3998);
  EXPECT_EQ(dbf.record_count, 5000);
}

TEST(DbfReader, RefusesWhatIsNotATable) {
  TempDir dir;
  write_file(dir.path("short.dbf"), "\x03\x7e");
  struct Case {
    std::string path, err;
  } cases[] = {
      {dir.path("none.dbf"),
       "ERROR: cannot open file '" + dir.path("none.dbf") + "'\n  No such file or directory\n"},
      {dir.path("short.dbf"), "ERROR: '" + dir.path("short.dbf") + "' is not a dBase table\n"},
  };
  for (const Case& c : cases) {
    DbfReader dbf;
    StderrCapture capture;
    EXPECT_FALSE(dbf.open(c.path.c_str()));
    EXPECT_EQ(capture.text(), c.err);
    EXPECT_FALSE(dbf.next_record());
  }
}

TEST(DbfReader, ElevationFieldNames) {
  // The whole name has to match, in either case: 'ELEV_M' and 'zz' begin with an accepted name and
  // are still refused.
  for (const char* yes : {"ELEV", "elevation", "Contour", "HEIGHT", "z"})
    EXPECT_TRUE(is_elevation_field_name(yes)) << yes;
  for (const char* no : {"ELEV_M", "depth", "", "zz"})
    EXPECT_FALSE(is_elevation_field_name(no)) << no;
}

// The rule both the dBase and the GDAL reader follow.
TEST(ElevationField, OnlyOneNumericElevationNameIsChosen) {
  struct Field {
    const char* name;
    bool numeric;
  };
  // An index of -1 has two causes, which the candidates tell apart: the text is empty when no
  // numeric column has an elevation name, and lists the quoted names when several do.
  struct Case {
    std::vector<Field> fields;
    int index;
    const char* candidates;
  };
  const Case cases[] = {
      {{}, -1, ""},
      {{{"ID", true}, {"Elev", true}}, 1, "'Elev'"},
      {{{"ELEV", false}, {"depth", true}}, -1, ""},  // text is no height
      {{{"ELEV", false}, {"z", true}}, 1, "'z'"},
      {{{"height", true}, {"NAME", false}, {"Z", true}}, -1, "'height', 'Z'"},
  };
  for (const Case& c : cases) {
    const ElevationField got = choose_elevation_field(
        static_cast<int>(c.fields.size()),
        [&](int i) { return c.fields[static_cast<std::size_t>(i)].name; },
        [&](int i) { return c.fields[static_cast<std::size_t>(i)].numeric; });
    EXPECT_EQ(got.index, c.index) << c.candidates;
    EXPECT_EQ(got.candidates, c.candidates);
  }
}

}  // namespace

namespace {

struct EncodingName {
  const char* cpg;  // the .cpg's text; "": none
  int ldid;
  const char* encoding;
};

// gtest calls this to print the parameter; without it a failure would show the raw bytes of the
// struct, which are mostly pointers.
void PrintTo(const EncodingName& c, std::ostream* os) {
  *os << "cpg '" << c.cpg << "', LDID " << c.ldid << ": " << c.encoding;
}

class DbfEncoding : public ::testing::TestWithParam<EncodingName> {};

// The .cpg wins over the LDID, both named as GDAL's shapefile driver
// names them; a table that says nothing has no encoding.
TEST_P(DbfEncoding, CpgElseLdidNamesIt) {
  const EncodingName& c = GetParam();
  EXPECT_EQ(dbf_encoding(c.cpg, static_cast<uint8_t>(c.ldid)), c.encoding);
}

// In a .cpg neither case nor a trailing line end matters, and bare numbers become names: '1252'
// gives CP1252 and '88591' gives ISO-8859-1. With an empty .cpg the LDID decides, and both 0 and
// 0x99 give an empty name.
INSTANTIATE_TEST_SUITE_P(
    Table, DbfEncoding,
    ::testing::Values(EncodingName{"UTF-8", 0x57, "UTF-8"}, EncodingName{"utf-8\r\n", 0, "UTF-8"},
                      EncodingName{"65001", 0, "UTF-8"}, EncodingName{"1252", 0x57, "CP1252"},
                      EncodingName{"437", 0, "CP437"}, EncodingName{"88591", 0, "ISO-8859-1"},
                      EncodingName{"8859-15", 0, "ISO-8859-15"}, EncodingName{"Big5", 0, "Big5"},
                      EncodingName{"", 0x57, "ISO-8859-1"}, EncodingName{"", 3, "CP1252"},
                      EncodingName{"", 0xC8, "CP1250"}, EncodingName{"", 0, ""},
                      EncodingName{"", 0x99, ""}));

// The table's marks are read beside it: LDID from the header, the .cpg as
// it is, and the encoding they name.
TEST(DbfRows, ReadsTheLdidAndTheCpg) {
  TempDir dir;
  std::string table = dbf_bytes({{"NAME", 'C', 4, 0}}, {" Caf\xe9"});
  table[29] = 0x57;
  write_file(dir.path("t.dbf"), table);
  DbfRows latin1;
  ASSERT_TRUE(latin1.open(dir.path("t.dbf"), dir.path("t.cpg")));  // no .cpg there
  EXPECT_EQ(latin1.language_id(), 0x57);
  EXPECT_EQ(latin1.code_page(), "");
  EXPECT_EQ(latin1.encoding(), "ISO-8859-1");
  // The same table, now with a .cpg beside it: code_page() keeps the newline of the file, while
  // encoding() no longer follows the 0x57 still in the header.
  write_file(dir.path("t.cpg"), "UTF-8\n");
  DbfRows utf8;
  ASSERT_TRUE(utf8.open(dir.path("t.dbf"), dir.path("t.cpg")));
  EXPECT_EQ(utf8.code_page(), "UTF-8\n");
  EXPECT_EQ(utf8.encoding(), "UTF-8");
}

}  // namespace
