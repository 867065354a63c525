// End-to-end: the built dorvex, its command line, messages and statuses.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "tests/test_util.h"

namespace {

// The quote is left open on purpose: whatever address follows it is not pinned, so only this
// opening text has to match the program.
const char kUsageLast[] = "dorvex usage error. contact '";

// Takes the last occurrence and requires the first newline after it to be the final character, so
// nothing may follow the usage text. Empty output fails at npos, before size() - 1 could wrap
// around.
bool ends_with_usage(const std::string& err) {
  const std::size_t p = err.rfind(kUsageLast);
  return p != std::string::npos && err.find('\n', p) == err.size() - 1;
}

struct UsageCase {
  std::vector<std::string> args;
  std::string first_line;  // "" when the usage text comes first
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of UsageCase.
void PrintTo(const UsageCase& c, std::ostream* os) {
  for (const auto& a : c.args) *os << a << ' ';
}

class UsageErrors : public ::testing::TestWithParam<UsageCase> {};

// Runs once per row below. Reason and usage both belong on stderr, and stdout stays empty so that
// a pipe never receives the message as data.
TEST_P(UsageErrors, PrintOneReasonThenUsageAndExitOne) {
  const UsageCase& c = GetParam();
  RunResult r = run_dorvex(c.args);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(ends_with_usage(r.err)) << r.err;
  if (!c.first_line.empty()) {
    // Only the start is compared, since the usage text follows. substr clamps to the length of
    // err, so a shorter message fails the comparison instead of throwing.
    EXPECT_EQ(r.err.substr(0, c.first_line.size()), c.first_line);
  }
  EXPECT_NE(r.err.find("usage: dorvex -i"), std::string::npos) << "synopsis";
  EXPECT_EQ(r.out, "");
}

// The rows also fix which complaint comes first: with no arguments both ends are missing, yet only
// the input is named. A number must be used up whole, so "10x" is refused like "abc". System
// errors add an indented second line with the reason.
INSTANTIATE_TEST_SUITE_P(
    Cli, UsageErrors,
    ::testing::Values(
        UsageCase{{}, "ERROR: there is no input\n"},
        UsageCase{{"-i", "a.tqa"}, "ERROR: there is no output\n"},
        UsageCase{{"-otqa"}, "ERROR: there is no input\n"},
        UsageCase{{"-itqa", "-otqa", "-bogus"}, "ERROR: unknown option '-bogus'\n"},
        UsageCase{{"-itqa", "-otqa", "--len", "3"}, "ERROR: unknown option '--len'\n"},
        UsageCase{{"-i", "-", "-otqa"},
                  "ERROR: neither a file name nor a file format were specified\n"},
        UsageCase{{"-otqa", "-i"}, "ERROR: option '-i' needs a value\n"},
        UsageCase{{"-itqa", "-otqa", "-seg"}, "ERROR: option '-seg' needs a value\n"},
        UsageCase{{"-itqa", "-otqa", "-seg", "abc"}, "ERROR: option '-seg' needs a number\n"},
        UsageCase{{"-itqa", "-otqa", "-length", "10x"}, "ERROR: option '-length' needs a number\n"},
        UsageCase{{"-i", "notes.txt", "-otqa"},
                  "ERROR: could not guess file format from file name 'notes.txt'\n"},
        UsageCase{{"-i", "x.kml", "-otqa"},
                  "ERROR: could not guess file format from file name 'x.kml'\n"},
        UsageCase{{"-ikml", "-otqa"}, "ERROR: cannot determine the reader for format 'kml'\n"},
        UsageCase{{"-iTQB", "-otqa"}, "ERROR: cannot determine the reader for format 'TQB'\n"},
        UsageCase{{"-i", "/nonexistent/in.tqa", "-otqa"},
                  "ERROR: cannot open file '/nonexistent/in.tqa'\n  No such file or directory\n"},
        UsageCase{{"-i", "/", "-itqa", "-otqa"}, "ERROR: cannot open file '/'\n  Is a directory\n"},
        // Names without -i / -o, said before "there is no input"; a
        // number that is an option's value is not one of them.
        UsageCase{{"in.shp", "out.shp"},
                  "ERROR: unexpected argument 'in.shp' (the input is given with -i NAME)\n"},
        UsageCase{{"-seg", "3", "-i", "a.tqa", "out.tqa"},
                  "ERROR: unexpected argument 'out.tqa' (the input is given with -i NAME)\n"},
        UsageCase{{"-itqa", "-otqa", "-"},
                  "ERROR: unexpected argument '-' (the input is given with -i NAME)\n"}),
    PrintedName());

// Asked for, the usage is the output: on stdout, status 0, wherever the
// option stands (but not as the value of another).
TEST(Cli, HelpPrintsTheUsageOnStandardOutput) {
  // Help wins over mistakes on either side of it: "-bogus" after --help and the bad number in
  // "-seg x" before -h still end with status 0. Only the first element spells out its type; the
  // element type of the list is deduced from it.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-h"},
                                               {"--help"},
                                               {"-itqa", "-otqa", "-h"},
                                               {"-i", "a.tqa", "--help", "-bogus"},
                                               {"-seg", "x", "-h"}}) {
    RunResult r = run_dorvex(args);
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_EQ(r.err, "") << args[0];
    EXPECT_EQ(r.out.rfind("usage: dorvex -i", 0), 0u) << r.out;
    EXPECT_EQ(r.out.find(kUsageLast), std::string::npos);
  }
  // "-o -h" names an output file "-h": no help then.
  RunResult r = run_dorvex({"-itqa", "-o", "-h", "-bogus"});
  // The "-bogus" makes this run a usage error, so status 1 tells that "-h" was consumed as the
  // value of -o; had it counted as help, the status would be 0.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
}

// "-" is standard input for -i and standard output for -o.
TEST(Cli, DashIsTheStandardStream) {
  TempDir tmp;
  const std::string input = read_file(data_path("tqa/two_lines.tqa"));
  RunResult r = run_dorvex({"-i", "-", "-itqa", "-o", "-", "-otqa", "-seg", "2"}, input);
  EXPECT_EQ(r.status, 0) << r.err;
  // The same run without the dashes, where the standard streams are the default, gives the
  // expected text.
  RunResult plain = run_dorvex({"-itqa", "-otqa", "-seg", "2"}, input);
  EXPECT_EQ(r.out, plain.out);
  // Keeps the comparison above from passing on two empty outputs.
  EXPECT_NE(r.out, "");
  EXPECT_FALSE(file_exists("-"));
}

// The options are added to a fixed "-itqa -otqa"; announcements is the whole of stderr, not a part
// of it.
struct AnnounceCase {
  std::vector<std::string> options;
  std::string announcements;
};

void PrintTo(const AnnounceCase& c, std::ostream* os) {
  for (const auto& a : c.options) *os << a << ' ';
}

class Announcements : public ::testing::TestWithParam<AnnounceCase> {};

// The input is empty, so no line can be kept or removed and stderr holds nothing but the
// announcements. That allows an exact comparison.
TEST_P(Announcements, NameTheThresholdsInForce) {
  std::vector<std::string> args = {"-itqa", "-otqa"};
  for (const auto& o : GetParam().options) args.push_back(o);
  RunResult r = run_dorvex(args, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, GetParam().announcements);
}

// A threshold of 0 counts as not given, and the default of 5 units applies only when neither kind
// is given: "-segments 10" announces no length. The sign of a length is dropped (-3 becomes 3),
// the last of repeated options wins (5, then 7, gives 7), and segments are announced before
// length.
INSTANTIATE_TEST_SUITE_P(
    Cli, Announcements,
    ::testing::Values(
        AnnounceCase{{}, "removing lines shorter than 5 units ...\n"},
        AnnounceCase{{"-seg", "0"}, "removing lines shorter than 5 units ...\n"},
        AnnounceCase{{"-len", "0"}, "removing lines shorter than 5 units ...\n"},
        AnnounceCase{{"-segments", "10"}, "removing lines with fewer than 10 segments ...\n"},
        AnnounceCase{{"-len", "-3"}, "removing lines shorter than 3 units ...\n"},
        AnnounceCase{{"-len", "1e-25"}, "removing lines shorter than 1e-25 units ...\n"},
        AnnounceCase{{"-len", "1e20"}, "removing lines shorter than 1e+20 units ...\n"},
        AnnounceCase{{"-seg", "5", "-seg", "7"}, "removing lines with fewer than 7 segments ...\n"},
        AnnounceCase{{"-segment", "4", "-length", "2.5"},
                     "removing lines with fewer than 4 segments ...\n"
                     "removing lines shorter than 2.5 units ...\n"}),
    PrintedName());

// Guards against comparing squares in single precision: 1e-25 squared would become 0, while 3e19
// and 1e20 squared would both become infinity and look equal, so the shorter line would be kept.
TEST(Cli, ThresholdsFarFromOneAreAppliedAsAnnounced) {
  struct Case {
    const char* len;
    const char* line_end;  // x of the second vertex; the line starts at 0
    bool kept;
  };
  for (const Case& c : {Case{"1e-25", "1e-20", true}, Case{"1e-19", "1e-20", false},
                        Case{"1e20", "3e19", false}, Case{"2e19", "3e19", true}}) {
    // One segment along x, so its length is line_end itself. Negative indices count back from the
    // newest vertex: -2 is the first here, -1 the second.
    const std::string line = std::string("v 0 0 0\nv ") + c.line_end + " 0 0\nl -2 -1\n";
    RunResult r = run_dorvex({"-itqa", "-otqa", "-q", "-len", c.len}, line);
    EXPECT_EQ(r.status, 0) << c.len;
    EXPECT_EQ(r.out.empty(), !c.kept) << c.len << " " << r.out;
  }
}

TEST(Cli, CleansFileToFileRenumberingInOrderOfFirstUse) {
  TempDir tmp;
  RunResult r = run_dorvex({"-i", data_path("tqa/two_lines.tqa"), "-o", tmp.path("kept.tqa")});
  EXPECT_EQ(r.status, 0) << r.err;
  // The short hook is dropped; the long one keeps its finalizations.
  EXPECT_EQ(read_file(tmp.path("kept.tqa")),
            "v 10 10 200\nv 13 14 200\nl -2 2\nv 13 20 200\nl 2 -1\nx 2\n");
}

// A picture of the removed lines is drawn pale, the kept lines' dark.
TEST(Cli, ThePictureOfTheRemovedLinesIsPale) {
  TempDir tmp;
  RunResult r = run_dorvex({"-i", data_path("tqa/two_lines.tqa"), "-o", tmp.path("kept.svg"),
                            "-removed", tmp.path("gone.svg")});
  EXPECT_EQ(r.status, 0) << r.err;
  // The attribute is matched as text, so a change of quoting or letter case in the SVG output
  // breaks this as surely as a new colour.
  EXPECT_NE(read_file(tmp.path("kept.svg")).find("stroke=\"#1f4e79\""), std::string::npos);
  EXPECT_NE(read_file(tmp.path("gone.svg")).find("stroke=\"#e8a0a0\""), std::string::npos);
}

// Both lines have exactly two segments and the test is "fewer than", so both survive. The hook,
// only 2 units long, also shows that -seg alone switches the default length off.
TEST(Cli, StandardInputToStandardOutput) {
  RunResult r =
      run_dorvex({"-itqa", "-otqa", "-seg", "2"}, read_file(data_path("tqa/two_lines.tqa")));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "removing lines with fewer than 2 segments ...\n");
  EXPECT_EQ(r.out,
            "v 0 0 100\nv 1 0 100\nl -2 2\nv 1 1 100\nl -2 -1\n"
            "v 10 10 200\nv 13 14 200\nl -2 5\nv 13 20 200\nl 5 -1\nx 5\n");
}

// A cut of 1000 is far above the longest line, 11 units, so nothing is left to write.
TEST(Cli, EmptyResultIsAnEmptyFileThatReadsBack) {
  TempDir tmp;
  RunResult r = run_dorvex(
      {"-i", data_path("tqa/two_lines.tqa"), "-o", tmp.path("none.tqa"), "-len", "1000"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(tmp.path("none.tqa")), "");
  // Also proves that the first run created the file: an input that cannot be opened would end with
  // status 1.
  r = run_dorvex({"-i", tmp.path("none.tqa"), "-o", tmp.path("again.tqa")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(tmp.path("again.tqa")), "");
}

// In these tests status 1 means the run could not start (bad options, files that do not open) and
// 2 that it failed while handling data. Here "l -2 2" finalizes vertex 1 through its negative
// index, so the later "l 1 2" refers to a vertex already released.
TEST(Cli, CorruptStreamStopsWithStatusTwo) {
  RunResult r = run_dorvex({"-itqa", "-otqa"}, "v 0 0 0\nv 9 0 0\nl -2 2\nl 1 2\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("FATAL ERROR: vertex not in hash\n"), std::string::npos);
  // Indices in the text start at 1 but the message counts from 0, hence "x 5" is reported as
  // vertex 4.
  r = run_dorvex({"-itqa", "-otqa"}, "v 0 0 0\nx 5\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("FATAL ERROR: vertex 4 not in hash\n"), std::string::npos);
}

TEST(Cli, OutputIsNeverDestroyedByAWrongFormatOrByTheInput) {
  TempDir tmp;
  const std::string in = tmp.path("a.tqa"), keep = tmp.path("keep.tqa");
  write_file(in, read_file(data_path("tqa/two_lines.tqa")));
  write_file(keep, "precious\n");
  // The format has to be settled before the output is opened, because opening for writing would
  // already empty the file.
  RunResult r = run_dorvex({"-i", in, "-o", keep, "-oxyz"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ERROR: cannot determine the writer for format 'xyz'\n");
  EXPECT_EQ(read_file(keep), "precious\n");

  // The second spelling differs as a string but leads to the same file, so comparing names is not
  // enough. The message repeats the name as it was typed.
  for (const std::string& out : {in, tmp.dir() + "/./a.tqa"}) {
    r = run_dorvex({"-i", in, "-o", out});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: input and output are the same file '" + out + "'\n");
    EXPECT_EQ(read_file(in), read_file(data_path("tqa/two_lines.tqa")));
  }
  // Two hard links stay different even after their paths are resolved; only the identity of the
  // file itself, not its name, shows that they are one.
  ASSERT_EQ(::link(in.c_str(), tmp.path("hard.tqa").c_str()), 0);
  r = run_dorvex({"-i", tmp.path("hard.tqa"), "-o", in});
  EXPECT_EQ(r.status, 1);
}

// The messages are compared whole: unlike the errors in UsageErrors, these are not followed by the
// usage text, and no threshold is announced before them.
TEST(Cli, UnopenableOutputs) {
  RunResult r = run_dorvex({"-itqa", "-o", "out.tqa.gz"}, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ERROR: cannot open out.tqa.gz\n  compressed output is not provided\n");
  r = run_dorvex({"-itqa", "-o", "notes.txt"}, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ERROR: could not guess file format from file name 'notes.txt'\n");
  r = run_dorvex({"-itqa", "-o", "/nonexistent/dir/x.tqa"}, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ERROR: cannot open /nonexistent/dir/x.tqa\n  No such file or directory\n");
}

// On Linux /dev/full opens normally and then fails every write with "no space left". Output this
// small may sit in a buffer until the final flush or close, so an error there has to count too.
// The device name has no extension, hence -otqa.
TEST(Cli, FullDiskIsAWriteErrorWithStatusTwo) {
  RunResult r = run_dorvex({"-i", data_path("tqa/two_lines.tqa"), "-o", "/dev/full", "-otqa"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("ERROR: cannot write output '/dev/full'\n"), std::string::npos) << r.err;
}

TEST(Cli, FormatNameWinsOverTheFileNameInEitherOrder) {
  TempDir tmp;
  // -o names a .tqb file but -otqa says tqa: tqa text is written there.
  for (auto order : {std::vector<std::string>{"-otqa", "-o", tmp.path("x.tqb")},
                     std::vector<std::string>{"-o", tmp.path("x.tqb"), "-otqa"}}) {
    std::vector<std::string> args = {"-itqa", "-seg", "2"};
    args.insert(args.end(), order.begin(), order.end());
    // All three vertices come before the lines here, but the expected output holds the third back
    // until the segment that first uses it.
    RunResult r = run_dorvex(args, "v 0 0 0\nv 1 0 0\nv 2 0 0\nl -3 2\nl -2 -1\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(tmp.path("x.tqb")), "v 0 0 0\nv 1 0 0\nl -2 2\nv 2 0 0\nl -2 -1\n");
  }
}

// The format is guessed from the name beneath ".gz". Messages are compared as well as data, so
// unpacking must not add any of its own.
TEST(Gzip, CompressedInputReadsLikeThePlainFile) {
  TempDir tmp;
  const std::string gz = tmp.path("lines.tqa.gz");
  ASSERT_EQ(std::system(("gzip -c " + data_path("tqa/two_lines.tqa") + " > " + gz).c_str()), 0);
  RunResult plain = run_dorvex({"-i", data_path("tqa/two_lines.tqa"), "-otqa", "-seg", "1"});
  RunResult packed = run_dorvex({"-i", gz, "-otqa", "-seg", "1"});
  EXPECT_EQ(packed.status, 0) << packed.err;
  EXPECT_EQ(packed.out, plain.out);
  EXPECT_EQ(packed.err, plain.err);
}

TEST(Gzip, CorruptArchiveIsReportedWithStatusTwo) {
  TempDir tmp;
  const std::string gz = tmp.path("cut.tqa.gz");
  std::string bytes;
  {
    ASSERT_EQ(std::system(("gzip -c " + data_path("tqa/two_lines.tqa") + " > " + gz).c_str()), 0);
    bytes = read_file(gz);
  }
  // Half the archive keeps a valid start, so the input opens and the fault shows only while
  // unpacking: status 2, not 1. The bytes were read beforehand because this overwrites the same
  // file.
  write_file(gz, bytes.substr(0, bytes.size() / 2));
  RunResult r = run_dorvex({"-i", gz, "-otqa"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("ERROR: gzip -d failed on '" + gz + "'\n"), std::string::npos) << r.err;
}

}  // namespace

namespace {

// The points (0,0), (3,4) and (6,8) make two segments of 5 units, 10 in all, which passes the
// default cut. The input marks no last uses; in the output each vertex is released by a negative
// index at its last use and written just before its first. The missing z becomes 0.
TEST(Cli, CompactWrapsPreOrderInputOnly) {
  const std::string poly = "3 2 0 0\n1 0 0\n2 3 4\n3 6 8\n2 0\n1 1 2\n2 2 3\n";
  RunResult r = run_dorvex({"-ipoly", "-otqa", "-compact"}, poly);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(
      r.err,
      "WARNING: applying filter PreAsCompactPre...\nremoving lines shorter than 5 units ...\n");
  EXPECT_EQ(r.out, "v 0 0 0\nv 3 4 0\nl -2 2\nv 6 8 0\nl -2 -1\n");
  // A post-order stream goes to the cleaner as it is (and fails there).
  r = run_dorvex({"-itqa", "-otqa", "-compact"}, "l 1 2\nv 0 0 0\nv 3 4 0\n");
  EXPECT_EQ(r.err.find("PreAsCompactPre"), std::string::npos);
  // The line names vertices that have not arrived yet, which the cleaner cannot look up.
  EXPECT_EQ(r.status, 2);
}

}  // namespace

namespace {

// An early exit must not leave the gzip child behind: with this process as
// subreaper, an orphaned child would become ours.
TEST(Gzip, ChildIsReapedWhenTheRunStopsEarly) {
  // On Linux an orphan is handed to its nearest subreaper ancestor instead of init, which makes a
  // forgotten grandchild visible to waitpid here.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  TempDir tmp;
  std::string big;
  // 200000 lines of 8 bytes unpack to 1.6 MB, far more than a pipe normally holds, so gzip cannot
  // finish on its own while nobody reads.
  for (int i = 0; i < 200000; ++i) big += "v 1 2 3\n";
  write_file(tmp.path("big.tqa"), big);
  const std::string gz = tmp.path("big.tqa.gz");
  ASSERT_EQ(std::system(("gzip -c " + tmp.path("big.tqa") + " > " + gz).c_str()), 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-i", gz, "-o", "/nonexistent/x.tqa"},  // writer fails: 1
        std::vector<std::string>{"-i", gz, "-otqa", "-seg", "1"}}) {     // completes: 0
    RunResult r = run_dorvex(args);
    EXPECT_NE(r.status, 2) << r.err;
    int status;
    // -1 is the result when there are no children at all. A child still running would give 0 and a
    // dead, unreaped one its pid, so both kinds of leftover fail. This relies on the test process
    // having no other children at this point.
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a gzip child was left behind";
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
