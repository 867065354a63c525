/*
 * Feeds literal command lines to parse_options and compares the Options that come back. Two tables
 * of cases drive the parameterized tests, one for names, formats and thresholds and one for the
 * options known from ogr2ogr; in both, text() turns an unset value into "(none)" so that it can be
 * told from an empty one. Bad command lines end the process, so they are checked in death tests,
 * by exit status and message. The last tests go further than parsing: one reads the help of the
 * built program, the other calls run() on a small file.
 */
#include "cli/options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/run.h"
#include "formats/tqreader_factory.h"
#include "formats/tqwriter_factory.h"
#include "tests/test_util.h"

namespace {

// Builds argv from the arguments, with the program name first. The strings live only until this
// returns, so the Options must hold its own copies of what it keeps.
Options parse(std::vector<std::string> args) {
  // Has to come before the pointers are taken: inserting moves the strings and would leave
  // pointers to them invalid.
  args.insert(args.begin(), "dorvex");
  std::vector<char*> argv;
  argv.reserve(args.size());
  // &a[0] gives the writable, null-terminated buffer that char** asks for, which c_str() would
  // not.
  for (std::string& a : args) argv.push_back(&a[0]);
  return parse_options(static_cast<int>(argv.size()), argv.data());
}

std::string text(const std::optional<std::string>& s) { return s ? *s : "(none)"; }

// A command line and the settings it must give. The four names and formats hold "(none)" where the
// option must stay unset.
struct ParseCase {
  std::vector<std::string> args;
  std::string in_name, in_format, out_name, out_format;
  int32_t min_segments;
  double min_length;
  bool compact;
};

void PrintTo(const ParseCase& c, std::ostream* os) {
  for (const auto& a : c.args) *os << a << ' ';
}

class ParseOptions : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseOptions, FillsTheSettings) {
  const ParseCase& c = GetParam();
  const Options o = parse(c.args);
  EXPECT_EQ(text(o.input.name), c.in_name);
  EXPECT_EQ(text(o.input.format), c.in_format);
  EXPECT_EQ(text(o.output.name), c.out_name);
  EXPECT_EQ(text(o.output.format), c.out_format);
  EXPECT_EQ(o.min_segments, c.min_segments);
  // Compared exactly, which works because the table's lengths, 0 and 1.5, have exact binary
  // values.
  EXPECT_EQ(o.min_length, c.min_length);
  EXPECT_EQ(o.compact, c.compact);
}

// In the row with -length and -len, both spellings set one value: -3 is accepted, although it
// starts with a dash, and 1.5 then replaces it. In the row before, "-i" takes "-o" as its name, so
// the output is left with only the format from -otqa.
INSTANTIATE_TEST_SUITE_P(
    Driver, ParseOptions,
    ::testing::Values(
        // No threshold stays 0 here: run() applies the default cut.
        ParseCase{
            {"-i", "a.tqa", "-o", "b.kml"}, "a.tqa", "(none)", "b.kml", "(none)", 0, 0, false},
        ParseCase{{"-itqb", "-okml", "-compact"}, "(none)", "tqb", "(none)", "kml", 0, 0, true},
        // Repeats replace; a value that looks like an option is a value.
        ParseCase{{"-i", "a", "-i", "-o", "-otqa", "-seg", "3", "-segments", "4"},
                  "-o",
                  "(none)",
                  "(none)",
                  "tqa",
                  4,
                  0,
                  false},
        ParseCase{{"-length", "-3", "-itqa", "-segment", "2", "-otqa", "-len", "1.5"},
                  "(none)",
                  "tqa",
                  "(none)",
                  "tqa",
                  2,
                  1.5,
                  false},
        // The prefix rows take any longer argument that starts with them.
        ParseCase{{"-index", "-output"}, "(none)", "ndex", "(none)", "utput", 0, 0, false},
        // "-" is the standard stream: no name; "-h" as a value is a name.
        ParseCase{{"-i", "-", "-o", "-", "-itqa", "-okml"},
                  "(none)",
                  "tqa",
                  "(none)",
                  "kml",
                  0,
                  0,
                  false},
        ParseCase{{"-i", "-", "-i", "a.tqa", "-o", "-h"},
                  "a.tqa",
                  "(none)",
                  "-h",
                  "(none)",
                  0,
                  0,
                  false}),
    PrintedName());

// The options ogr2ogr users reach for, as they give them.
struct GdalHabitCase {
  std::vector<std::string> args;  // after "-i in.gpkg -o out"
  std::string out_format;
  std::string layer_options, dataset_options;  // joined with '|'
  std::string where, spat;                     // spat: the box's four values, ' ' between
  bool multi_lines;
};

void PrintTo(const GdalHabitCase& c, std::ostream* os) {
  for (const auto& a : c.args) *os << a << ' ';
}

// An empty list gives "", and {"FID=fid", "A=1"} gives "FID=fid|A=1", so order and repeats show in
// the comparison.
std::string joined(const std::vector<std::string>& list) {
  std::string s;
  for (const std::string& item : list) s += (s.empty() ? "" : "|") + item;
  return s;
}

class ParseGdalHabits : public ::testing::TestWithParam<GdalHabitCase> {};

TEST_P(ParseGdalHabits, FillsTheSettings) {
  const GdalHabitCase& c = GetParam();
  // Both an input and an output are given because a command line lacking one ends in the usage
  // error before anything can be compared.
  std::vector<std::string> args = {"-i", "in.gpkg", "-o", "out"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const Options o = parse(args);
  EXPECT_EQ(text(o.output.format), c.out_format);
  EXPECT_EQ(joined(o.layer_options), c.layer_options);
  EXPECT_EQ(joined(o.dataset_options), c.dataset_options);
  EXPECT_EQ(text(o.where), c.where);
  std::string spat = "(none)";
  if (o.spat) {
    // A stream prints six significant digits by default, so 4e3 is expected as "4000" and the
    // values in the table must be short.
    std::ostringstream box;
    box << (*o.spat)[0] << ' ' << (*o.spat)[1] << ' ' << (*o.spat)[2] << ' ' << (*o.spat)[3];
    spat = box.str();
  }
  EXPECT_EQ(spat, c.spat);
  EXPECT_EQ(o.multi_lines, c.multi_lines);
}

// For -nlt the case of the letters does not matter, a suffix such as Z or 25D is accepted, and the
// last one counts: MULTILINESTRING followed by LINESTRINGZ leaves multi_lines false. A driver
// without a writer of its own gets the prefix "ogr:", which is not added twice.
INSTANTIATE_TEST_SUITE_P(
    Driver, ParseGdalHabits,
    ::testing::Values(
        GdalHabitCase{{}, "(none)", "", "", "(none)", "(none)", false},
        // GDAL's driver names, in any case: dorvex's own writer where it has one.
        GdalHabitCase{{"-f", "GPKG"}, "gpkg", "", "", "(none)", "(none)", false},
        GdalHabitCase{{"-f", "ESRI Shapefile"}, "shp", "", "", "(none)", "(none)", false},
        GdalHabitCase{{"-f", "kml"}, "kml", "", "", "(none)", "(none)", false},
        GdalHabitCase{{"-f", "FlatGeobuf"}, "fgb", "", "", "(none)", "(none)", false},
        GdalHabitCase{{"-f", "GeoJSONSeq"}, "geojsons", "", "", "(none)", "(none)", false},
        GdalHabitCase{{"-f", "CSV"}, "ogr:CSV", "", "", "(none)", "(none)", false},
        GdalHabitCase{{"-f", "ogr:CSV"}, "ogr:CSV", "", "", "(none)", "(none)", false},
        // The later of -f and -oFORMAT wins, as a repeat does.
        GdalHabitCase{{"-f", "GPKG", "-ofgb"}, "fgb", "", "", "(none)", "(none)", false},
        // Creation options accumulate in order, equal names and all.
        GdalHabitCase{{"-lco", "FID=fid", "-dsco", "VERSION=1.2", "-lco", "A=1", "-lco", "FID=x"},
                      "(none)",
                      "FID=fid|A=1|FID=x",
                      "VERSION=1.2",
                      "(none)",
                      "(none)",
                      false},
        GdalHabitCase{{"-where", "elev > 100 AND name = 'a b'", "-spat", "-1.5", "2", "3", "4e3",
                       "-nlt", "multilinestring"},
                      "(none)",
                      "",
                      "",
                      "elev > 100 AND name = 'a b'",
                      "-1.5 2 3 4000",
                      true},
        GdalHabitCase{{"-nlt", "MultiLineString25D"}, "(none)", "", "", "(none)", "(none)", true},
        GdalHabitCase{{"-nlt", "MULTILINESTRING", "-nlt", "LINESTRINGZ"},
                      "(none)",
                      "",
                      "",
                      "(none)",
                      "(none)",
                      false}),
    PrintedName());

// EXPECT_EXIT runs parse() in a child process, so its exit does not end the test program.
TEST(ParseOptionsDeathTest, BadGdalHabitsEndInTheUsageError) {
  const struct {
    // says is a regular expression searched for in the child's standard error, so a new entry with
    // characters such as ( or [ needs them escaped. The -spat rows cover a missing fourth value, a
    // value that is no number, and an xmin of 2 above an xmax of 1.
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"-lco", "FID"}, "ERROR: option '-lco' needs NAME=VALUE, not 'FID'"},
      {{"-dsco", "=1"}, "ERROR: option '-dsco' needs NAME=VALUE, not '=1'"},
      {{"-spat", "0", "0", "1"}, "ERROR: option '-spat' needs a value"},
      {{"-spat", "0", "0", "1", "x"}, "ERROR: option '-spat' needs a number"},
      {{"-spat", "2", "0", "1", "1"}, "ERROR: option '-spat' needs xmin ymin xmax ymax"},
      {{"-nlt", "POINT"}, "ERROR: option '-nlt' takes LINESTRING or MULTILINESTRING, not 'POINT'"},
      {{"-nlt", "Z"}, "ERROR: option '-nlt' takes LINESTRING or MULTILINESTRING, not 'Z'"},
      {{"-f"}, "ERROR: option '-f' needs a value"},
  };
  for (const auto& c : cases) {
    // Complete by itself, so the error can come only from the arguments added after it.
    std::vector<std::string> args = {"-itqa", "-otqa"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EXIT(parse(args), ::testing::ExitedWithCode(1), c.says) << c.says;
  }
}

// The standard stream has no name, so given() must be true without one; otherwise "-" would be
// refused as a missing input or output.
TEST(ParseOptions, DashIsTheStandardStreamAndCountsAsGiven) {
  const Options o = parse({"-i", "-", "-o", "-"});
  EXPECT_TRUE(o.input.standard && o.output.standard);
  EXPECT_TRUE(o.input.given() && o.output.given());
  // A later file name must also clear the flag, not just fill in the name.
  EXPECT_FALSE(parse({"-i", "-", "-i", "a.tqa", "-o", "b"}).input.standard) << "replaced";
}

TEST(ParseOptionsDeathTest, BadCommandLinesEndInTheUsageError) {
  const char kLast[] = "dorvex usage error. contact '";
  // In order: nothing at all, an input without an output, an unknown option, a missing value, a
  // value that is no number, and -o with nothing after it. "-quiet" shows that -q, unlike -i and
  // -o, does not accept longer arguments.
  for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                               {"-itqa"},
                                               {"-itqa", "-otqa", "-quiet"},
                                               {"-itqa", "-otqa", "-len"},
                                               {"-itqa", "-otqa", "-len", "x"},
                                               {"-o"}})
    EXPECT_EXIT(parse(args), ::testing::ExitedWithCode(1), kLast) << args.size();
}

TEST(Usage, ListsEveryFormatOfBothTablesWithItsHelp) {
  RunResult r = run_dorvex({"-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // The checks below read r.err, both for searching and for their failure messages.
  r.err = r.out;  // asked for: on standard output
  // Rebuilds the help's list of guesses from the reader table, in table order, skipping null
  // entries.
  std::string guessed = "  -i NAME     input file; format guessed from";
  for (const auto& row : TQreaderFactory::formats())
    for (const char* guess : row.guesses)
      if (guess) guessed += std::string(" ") + guess;
  std::string unwrapped = r.err;  // long lists of guesses go on under the option texts
  // Removes the newline and all but one of the spaces before a continued guess, leaving the single
  // space that guessed has there. Each pass takes out one line break, so the loop ends.
  for (std::size_t at; (at = unwrapped.find("\n              .")) != std::string::npos;)
    unwrapped.replace(at, 14, "");
  EXPECT_NE(unwrapped.find(guessed + " in the name,\n"), std::string::npos) << r.err;
  // Rebuilds a format's line: 16 spaces, the name, then padding to column 23 but at least one
  // space. "tqa" ends at 19 and is padded to 23; a name of 7 letters ends at 23, so its help
  // starts at 24.
  auto listed = [&](const char* name, const char* help) {
    std::string line(16, ' ');
    line += name;
    line.resize(std::max<std::size_t>(line.size() + 1, 23), ' ');  // longer names push the help
    return r.err.find(line + help + "\n") != std::string::npos;
  };
  for (const auto& row : TQreaderFactory::formats())
    EXPECT_TRUE(listed(row.name, row.help)) << row.name;
  for (const auto& row : TQwriterFactory::formats())
    EXPECT_TRUE(listed(row.name, row.help)) << row.name;
  // p is the start of a line and n its newline, so n - p is the length without the newline.
  for (std::size_t p = 0, n; (n = r.err.find('\n', p)) != std::string::npos; p = n + 1)
    EXPECT_LE(n - p, 80u) << r.err.substr(p, n - p);
}

// Calls run() with Options filled by hand and both thresholds left unset, which is what brings in
// the default.
TEST(RunDeathTest, DefaultCutIsFiveUnits) {
  TempDir tmp;
  // Two polylines of one segment each, 4 and 5 units long; the negative indices count back from
  // the newest vertex. The one of exactly 5 must stay, since only shorter ones are cut.
  write_file(tmp.path("in.tqa"), "v 0 0 0\nv 4 0 0\nl -2 -1\nv 0 1 0\nv 5 1 0\nl -2 -1\n");
  Options o;
  o.input.name = tmp.path("in.tqa");
  o.output.name = tmp.path("out.tqa");
  // run() happens in the child process, and its result becomes the exit status. std::exit does not
  // destroy local objects, so the child leaves the temporary directory in place and the parent can
  // read the output afterwards.
  EXPECT_EXIT(std::exit(run(o)), ::testing::ExitedWithCode(0),
              "removing lines shorter than 5 units ...");
  EXPECT_EQ(read_file(tmp.path("out.tqa")), "v 0 1 0\nv 5 1 0\nl -2 -1\n");
}

}  // namespace
