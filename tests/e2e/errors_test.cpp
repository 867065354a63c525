// End-to-end: damaged or misnamed inputs through the built dorvex. Each
// case corrupts a copy of the sample shapefile (or writes a small file),
// runs one conversion and checks the status, the messages and, where a
// shapefile is written, what a real client reads from it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/test_util.h"

namespace {

// Exit status 0 means the module imports. check_output runs its script with this same absolute
// interpreter path, so the answer holds for that run too.
bool have_pyshp() { return run_shell("/usr/bin/python3 -c 'import shapefile'").status == 0; }

std::string sample(const char* extension) {
  return data_path("topobathy/topobathy_contours" + std::string(extension));
}

// Builds the value from the most significant byte down: 00 00 27 0A gives 9994. The unsigned char
// cast matters, because a plain char of 0x80 or more could sign-extend and fill the upper bits.
// The string must hold four bytes from `at`.
int32_t be32_at(const std::string& s, std::size_t at) {
  uint32_t u = 0;
  for (int i = 0; i < 4; ++i) u = (u << 8) | static_cast<unsigned char>(s[at + i]);
  return static_cast<int32_t>(u);
}

// Overwrites four bytes in place with shifts of 24, 16, 8 and 0, so the string keeps its length
// and must already reach at + 4.
void put_be32(std::string& s, std::size_t at, int32_t v) {
  for (int i = 0; i < 4; ++i)
    s[at + i] = static_cast<char>(static_cast<uint32_t>(v) >> (24 - 8 * i));
}

void put_le(std::string& s, std::size_t at, const void* value, std::size_t n) {
  std::memcpy(&s[at], value, n);  // the host is little-endian, as the files
}

// Byte offset of record `ordinal` (from 1) of a main file.
std::size_t record_at(const std::string& shp, int ordinal) {
  // The main file header takes 100 bytes. Each record then has an 8-byte header, whose second
  // integer counts the content in 16-bit words. A content length of 10 therefore moves on by 8 +
  // 20 = 28 bytes, from 100 to 128. Only the lengths of records before `ordinal` are read, and
  // those must be intact.
  std::size_t at = 100;
  for (int i = 1; i < ordinal; ++i) at += 8 + 2 * static_cast<std::size_t>(be32_at(shp, at + 4));
  return at;
}

// Where a case's files live and what it runs.
struct CaseFiles {
  // A reference, so the directory must outlive this struct; the tests declare it first.
  const TempDir& dir;
  std::string shp;  // the sample's main file, to corrupt
  // Still empty after `prepare` means that the setup did not finish, and the test stops there.
  std::vector<std::string> args;
  std::string stdin_text;
};

struct ErrorCase {
  const char* name;
  // Writes the input files into the directory and sets the arguments
  // (the output, when there is one, is out.shp there).
  std::function<void(CaseFiles&)> prepare;
  int status;
  // Split into fragments so that the temporary directory's path, which lies between them, need not
  // be known.
  std::vector<std::string> messages;  // each found in stderr, in order
  int features;                       // in out.shp; -1: no output checked
  // Has an effect only when `features` is not negative and pyshp is installed.
  bool same_geometry;                 // out.shp equals the sample's cleaned
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ErrorCase. Without it a failure would show the parameter as raw bytes.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

// The sample's side files beside `base` (.shx only when asked).
void write_sample(CaseFiles& s, const std::string& base, bool with_shx) {
  // Writes the main file from memory, so any damage to `s.shp` has to be done before this call.
  // Damage to a side file comes after it, or the intact copy would overwrite it.
  write_file(s.dir.path(base + ".shp"), s.shp);
  write_file(s.dir.path(base + ".dbf"), read_file(sample(".dbf")));
  if (with_shx) write_file(s.dir.path(base + ".shx"), read_file(sample(".shx")));
}

void convert(CaseFiles& s, const std::string& input) {
  s.args = {"-i", s.dir.path(input), "-o", s.dir.path("out.shp"), "-seg", "1"};
}

void set_header_double(CaseFiles& s, int at, double v) {
  put_le(s.shp, static_cast<std::size_t>(at), &v, 8);
}

// A 2-word content length on record 100 (of 566).
void impossible_record(CaseFiles& s) { put_be32(s.shp, record_at(s.shp, 100) + 4, 2); }

// The 100 and the 2 are those impossible_record uses; change them together. Two words are 4 bytes,
// room for the shape type and nothing more.
const char kImpossible[] =
    "ERROR: record 100 has an impossible content length 2; the rest of the file cannot be read\n";

// The wrong shape type case must stay first: a test below takes it as cases()[0].
std::vector<ErrorCase> cases() {
  return {
      {"WrongShapeTypeIsAnErrorSaidFiveTimes",
       [](CaseFiles& s) {
         // The type is a little-endian integer at bytes 32 to 35, so changing its low byte turns
         // 13 into 3. All 566 records then disagree with the header: five are reported one by one
         // and 566 - 5 = 561 are summed up in the warning.
         s.shp[32] = 3;  // header: PolyLine; the records stay PolyLineZ
         write_sample(s, "in", true);
         convert(s, "in.shp");
       },
       2,
       {"ERROR: wrong shape type 13 != 3\n", "WARNING: 561 more records of the wrong shape type\n"},
       566,
       false},
      {"BinaryTqaIsAFatalErrorWithStatusTwo",
       [](CaseFiles& s) {
         // The space after \x03 ends the escape; a "b" directly behind it would be read as another
         // hex digit.
         write_file(s.dir.path("bin.tqa"),
                    std::string("\x7f\x01\x02\x03 binary\n", 12) + "v 0 0 0\n");
         s.args = {"-i", s.dir.path("bin.tqa"), "-otqa"};
       },
       2,
       {"FATAL ERROR: input file seems to be binary\n"},
       -1,
       false},
      {"BinaryTqaBodyLineIsAFatalErrorWithStatusTwo",
       [](CaseFiles& s) {
         write_file(s.dir.path("bin.tqa"), "v 0 0 0\nv 9 0 0\nl -2 -1\n\x01\x02\x03\xff\n");
         s.args = {"-i", s.dir.path("bin.tqa"), "-otqa", "-seg", "1"};
       },
       2,
       {"FATAL ERROR: input file seems to be binary\n"},
       -1,
       false},
      {"NulTqaLineIsBinary",
       [](CaseFiles& s) {
         // The explicit length of 28 (8 + 8 + 4 + 8) keeps the NUL bytes. Without it the string
         // would end at the first NUL, after 16 bytes, and the bad line would never reach the
         // file.
         write_file(s.dir.path("nul.tqa"), std::string("v 0 0 0\nv 9 0 0\n\0\0\0\nl -2 -1\n", 28));
         s.args = {"-i", s.dir.path("nul.tqa"), "-otqa", "-seg", "1"};
       },
       2,
       {"FATAL ERROR: input file seems to be binary\n"},
       -1,
       false},
      {"DbfCutShortIsDamageFromItsLastRecordOn",
       [](CaseFiles& s) {
         write_sample(s, "in", true);
         // Replaces the intact copy just written. Only the attributes suffer: all 566 geometries
         // are still expected unchanged.
         write_file(s.dir.path("in.dbf"), read_file(sample(".dbf")).substr(0, 200));
         convert(s, "in.shp");
       },
       2,
       {"ERROR: '",
        "in.dbf' has 3 records and the shapefile at least 4: no attributes from record 4 on\n"},
       566,
       true},
      {"DbfHeaderOfNoRecordsIsDamage",
       [](CaseFiles& s) {
         write_sample(s, "in", true);
         std::string dbf = read_file(sample(".dbf"));
         // The record count at byte 4 of a .dbf is little-endian, but zero has the same bytes in
         // either order, so the big-endian helper serves.
         put_be32(dbf, 4, 0);
         write_file(s.dir.path("in.dbf"), dbf);
         convert(s, "in.shp");
       },
       2,
       {"ERROR: '",
        "in.dbf' has 0 records and the shapefile at least 1: no attributes from record 1 on\n"},
       566,
       true},
      {"GeoPackageOfEndlessEmptyBatchesIsDamage",
       [](CaseFiles& s) {
         s.args = {"-i", data_path("gpkg/empty_batches.gpkg"), "-o", s.dir.path("out.shp"), "-seg",
                   "1"};
       },
       2,
       {"ERROR: cannot read '", "empty_batches.gpkg': ", "database disk image is malformed\n"},
       1,
       false},
      {"DirectoryInputIsAnOpenError",
       [](CaseFiles& s) {
         ::mkdir(s.dir.path("in.shp").c_str(), 0755);
         convert(s, "in.shp");
       },
       1,
       {"ERROR: cannot open file '", "in.shp'\n  Is a directory\n"},
       -1,
       false},
      {"EmptyPolyFileHasNoVerticesHeader",
       [](CaseFiles& s) {
         write_file(s.dir.path("e.poly"), "# only a comment\n");
         s.args = {"-i", s.dir.path("e.poly"), "-otqa"};
       },
       1,
       {"ERROR: poly file '", "e.poly' has no vertices header\n"},
       -1,
       false},
      {"PolyFileCutBeforeItsCountsIsDamaged",
       [](CaseFiles& s) {
         // The header promises 4 vertices and 2 follow, hence "2 of 4" in the warning.
         write_file(s.dir.path("cut.poly"), "4 3 0 0\n0 0 0 0\n1 9 0 0\n");
         s.args = {"-i", s.dir.path("cut.poly"), "-otqa"};
       },
       2,
       {"WARNING: early end of poly file after 2 of 4 vertices\n"},
       -1,
       false},
      {"NanHeaderBoxTakesTheFirstRecordsBox",
       [](CaseFiles& s) {
         // Byte 36 starts the header's bounding box with its smallest x. Status 0 is expected, as
         // the records themselves are whole.
         set_header_double(s, 36, std::nan(""));
         write_sample(s, "in", true);
         convert(s, "in.shp");
       },
       0,
       {"WARNING: shapefile header box does not hold the data; using record 1\n"},
       566,
       true},
      {"HugeHeaderBoxTakesTheFirstRecordsBox",
       [](CaseFiles& s) {
         // A finite number, so a check for NaN alone would not notice this one.
         set_header_double(s, 36, -1e30);
         write_sample(s, "in", true);
         convert(s, "in.shp");
       },
       0,
       {"WARNING: shapefile header box does not hold the data; using record 1\n"},
       566,
       true},
      {"FileCutBetweenRecordsIsShorterThanItsHeader",
       [](CaseFiles& s) {
         // The offset of record 101 is also the end of record 100, so exactly 100 whole records
         // remain while the header keeps the old file length.
         s.shp.resize(record_at(s.shp, 101));
         write_sample(s, "in", true);
         convert(s, "in.shp");
       },
       2,
       {"ERROR: shapefile is ", " bytes shorter than its header says, after record 100\n"},
       100,
       false},
      {"ImpossibleLengthIsSteppedOverWithTheShx",
       [](CaseFiles& s) {
         // The .shx gives the offset of record 101 independently of the broken length, so one
         // record is lost: 566 - 1 = 565.
         impossible_record(s);
         write_sample(s, "in", true);
         convert(s, "in.shp");
       },
       2,
       {"WARNING: skipping corrupt record 100\n"},
       565,
       false},
      {"ImpossibleLengthWithoutShxLosesTheRest",
       [](CaseFiles& s) {
         // With no .shx the next record can be found only through the broken length, so just the
         // 99 before it are left.
         impossible_record(s);
         write_sample(s, "in", false);
         convert(s, "in.shp");
       },
       2,
       {kImpossible},
       99,
       false},
      {"ImpossibleLengthInCompressedInputLosesTheRest",
       [](CaseFiles& s) {
         impossible_record(s);
         write_sample(s, "in", true);
         // gzip replaces in.shp with in.shp.gz and leaves the .shx beside it, yet 99 features are
         // expected here too. A failed assertion returns from this lambda alone; `args` then stays
         // empty, which stops the test.
         ASSERT_EQ(run_shell("gzip -f " + shell_quoted(s.dir.path("in.shp"))).status, 0);
         convert(s, "in.shp.gz");
       },
       2,
       {kImpossible},
       99,
       false},
      {"FormatIsTheLastExtensionOfTheOwnName",
       [](CaseFiles& s) {
         ::mkdir(s.dir.path("my.tqa.files").c_str(), 0755);
         // The directory's name contains ".tqa." and the main file's extension becomes upper case,
         // while the side files keep lower case.
         write_sample(s, "my.tqa.files/C", true);
         ::rename(s.dir.path("my.tqa.files/C.shp").c_str(),
                  s.dir.path("my.tqa.files/C.SHP").c_str());
         convert(s, "my.tqa.files/C.SHP");
       },
       0,
       {},
       566,
       true},
  };
}

class Errors : public ::testing::TestWithParam<ErrorCase> {};

// Counts as ogrinfo reads them; with pyshp, every point of the output
// equals the sample's (so no coordinate was moved by a lying header).
void check_output(const ErrorCase& c, const TempDir& dir) {
  const std::string out = dir.path("out.shp");
  ASSERT_TRUE(file_exists(out));
  if (have_tool("ogrinfo")) {
    const ShellResult info = run_shell("ogrinfo -ro -al -so " + shell_quoted(out));
    // The newline in the searched text keeps a count from matching as a prefix: 1 would otherwise
    // be found in 100.
    EXPECT_NE(info.out.find("Feature Count: " + std::to_string(c.features) + "\n"),
              std::string::npos)
        << info.out;
  }
  if (c.same_geometry && have_pyshp()) {
    // Shape counts are compared first, then x and y of paired points, with 0.05 allowed on each.
    const std::string script =
        "import shapefile, sys\n"
        "a = shapefile.Reader(sys.argv[1]).shapes(); b = shapefile.Reader(sys.argv[2]).shapes()\n"
        "bad = len(a) != len(b) or any(abs(p[0]-q[0]) > 0.05 or abs(p[1]-q[1]) > 0.05\n"
        "    for s, t in zip(a, b) for p, q in zip(s.points, t.points))\n"
        "print('BAD' if bad else 'OK')\n";
    write_file(dir.path("same.py"), script);
    const ShellResult same =
        run_shell("/usr/bin/python3 " + shell_quoted(dir.path("same.py")) + " " +
                  shell_quoted(sample(".shp")) + " " + shell_quoted(out));
    // A script that fails before its print gives no "OK" and so fails here as well.
    EXPECT_EQ(same.out, "OK\n");
  }
}

TEST_P(Errors, StatusMessagesAndOutput) {
  const ErrorCase& c = GetParam();
  TempDir dir;
  CaseFiles setup{dir, read_file(sample(".shp")), {}, ""};
  c.prepare(setup);
  ASSERT_FALSE(setup.args.empty());
  const RunResult r = run_dorvex(setup.args, setup.stdin_text);
  EXPECT_EQ(r.status, c.status) << r.err;
  // Each search resumes behind the previous match, which enforces the order. A missing fragment
  // leaves `at` where it was, so the later ones are still looked for and reported.
  std::size_t at = 0;
  for (const std::string& m : c.messages) {
    const std::size_t found = r.err.find(m, at);
    EXPECT_NE(found, std::string::npos) << "'" << m << "' in\n" << r.err;
    if (found != std::string::npos) at = found + m.size();
  }
  if (c.features >= 0) check_output(c, dir);
}

// The case names become test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(E2e, Errors, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<ErrorCase>& i) { return i.param.name; });

// Repeated messages stop at five: one line per wrong record helps nobody.
TEST(Errors, WrongShapeTypeIsPrintedFiveTimes) {
  TempDir dir;
  CaseFiles setup{dir, read_file(sample(".shp")), {}, ""};
  cases()[0].prepare(setup);
  const RunResult r = run_dorvex(setup.args);
  std::size_t n = 0;
  // Stepping one past each match start keeps the same line from being counted twice. The closing
  // summary begins with WARNING and is not counted.
  for (std::size_t p = 0; (p = r.err.find("ERROR: wrong shape type", p)) != std::string::npos; ++p)
    ++n;
  EXPECT_EQ(n, 5u) << r.err;
}

// "-o contours.tqa.shp" writes a shapefile, "-o x.kml.tqa" tqa text.
TEST(Errors, OutputFormatIsTheLastExtension) {
  TempDir dir;
  RunResult r = run_dorvex({"-i", sample(".shp"), "-o", dir.path("contours.tqa.shp"), "-seg", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  // These bytes are 9994 in big-endian order, the file code of a shapefile. The length 4 is needed
  // because the literal begins with NULs.
  EXPECT_EQ(read_file(dir.path("contours.tqa.shp")).substr(0, 4), std::string("\0\0\x27\x0a", 4));
  if (have_tool("ogrinfo")) {
    const ShellResult info =
        run_shell("ogrinfo -ro -al -so " + shell_quoted(dir.path("contours.tqa.shp")));
    EXPECT_NE(info.out.find("Feature Count: 566\n"), std::string::npos) << info.out;
  }
  r = run_dorvex({"-i", sample(".shp"), "-o", dir.path("x.kml.tqa"), "-seg", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir.path("x.kml.tqa")).substr(0, 2), "# ");
}

}  // namespace
