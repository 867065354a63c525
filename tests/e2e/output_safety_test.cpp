// End-to-end: a run never damages a file it was not asked to write, and
// replaces its outputs whole or not at all.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tests/test_util.h"

namespace {

// Name -> contents of every regular file in `dir`.
std::map<std::string, std::string> listing(const std::string& dir) {
  std::map<std::string, std::string> files;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name, path = dir + "/" + n;
      struct stat st;
      if (n != "." && n != ".." && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        files[n] = read_file(path);
    }
    ::closedir(d);
  }
  return files;
}

int hidden_temporaries(const std::string& dir) {
  int n = 0;
  for (const auto& [name, text] : listing(dir))
    if (name[0] == '.' && name.find(".dorvex-") != std::string::npos) ++n;
  return n;
}

std::string real(const char* ext) {
  return data_path(std::string("topobathy/topobathy_contours") + ext);
}

void copy_real_set(const TempDir& dir, const std::string& base) {
  for (const char* ext : {".shp", ".shx", ".dbf", ".prj"})
    write_file(dir.path(base + ext), read_file(real(ext)));
}

// The record count in a .dbf header; where installed, ogrinfo must open
// the set and agree.
void expect_features(const std::string& shp, const std::string& dbf, int count) {
  const std::string d = read_file(dbf);
  ASSERT_GE(d.size(), 8u) << dbf;
  const auto* b = reinterpret_cast<const unsigned char*>(d.data());
  EXPECT_EQ(b[4] | (b[5] << 8) | (b[6] << 16) | (b[7] << 24), count) << dbf;
  if (!have_tool("ogrinfo")) return;
  ShellResult info = run_shell("ogrinfo -ro -al -so " + shell_quoted(shp));
  EXPECT_EQ(info.status, 0) << info.out;
  EXPECT_NE(info.out.find("Feature Count: " + std::to_string(count) + "\n"), std::string::npos)
      << info.out;
}

int dbf_count(const std::string& dbf) {
  const std::string d = read_file(dbf);
  if (d.size() < 8) return -1;
  const auto* b = reinterpret_cast<const unsigned char*>(d.data());
  return b[4] | (b[5] << 8) | (b[6] << 16) | (b[7] << 24);
}

struct OwnedCase {
  const char* name;               // of the test
  const char* input;              // made in the directory from the real shapefile
  std::vector<std::string> args;  // the -o value relative to the directory
};

void PrintTo(const OwnedCase& c, std::ostream* os) {
  *os << "-i " << c.input;
  for (const std::string& a : c.args) *os << ' ' << a;
}

std::string case_name(const ::testing::TestParamInfo<OwnedCase>& info) { return info.param.name; }

class InputFiles : public ::testing::TestWithParam<OwnedCase> {};

TEST_P(InputFiles, AreNeverWritten) {
  const OwnedCase& c = GetParam();
  TempDir dir;
  copy_real_set(dir, "c");
  if (std::string(c.input) == "c.shp.gz") {
    ASSERT_EQ(run_shell("gzip " + shell_quoted(dir.path("c.shp"))).status, 0);
  }
  const auto before = listing(dir.dir());
  std::vector<std::string> args = {"-i", dir.path(c.input)};
  for (const std::string& a : c.args)  // the value of -o names a file in the directory
    args.push_back(!args.empty() && args.back() == "-o" ? dir.path(a) : a);
  RunResult r = run_dorvex(args);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("' would overwrite the input's file '" + dir.dir() + "/c."),
            std::string::npos)
      << r.err;
  EXPECT_EQ(listing(dir.dir()), before);  // nothing written, nothing created
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InputFiles,
    ::testing::Values(
        OwnedCase{"ExtensionlessShapefileName", "c.shp", {"-o", "c", "-oshp", "-len", "100"}},
        OwnedCase{"CompressedInputsCompanions", "c.shp.gz", {"-o", "c.shp"}}),
    case_name);

// The earlier set: the real contours with a high threshold.
int earlier_set(const TempDir& dir) {
  RunResult r = run_dorvex({"-i", real(".shp"), "-o", dir.path("out.shp"), "-len", "3000"});
  EXPECT_EQ(r.status, 0) << r.err;
  return dbf_count(dir.path("out.dbf"));
}

// An earlier output a failed run must leave as it was: a line of text, or
// a shapefile set that ogrinfo reads with its feature count.
struct Earlier {
  const char* out;  // in the test directory
  int temporaries;  // the run has while it writes (no .prj from tqa)
};

int make_earlier(const TempDir& dir, const Earlier& e) {
  if (std::string(e.out) == "out.shp") return earlier_set(dir);
  write_file(dir.path(e.out), "old output\n");
  return 0;
}

void expect_earlier(const TempDir& dir, const Earlier& e, int count,
                    const std::map<std::string, std::string>& before) {
  EXPECT_EQ(listing(dir.dir()), before) << e.out;
  if (std::string(e.out) == "out.shp")
    expect_features(dir.path("out.shp"), dir.path("out.dbf"), count);
}

constexpr Earlier kEarlier[] = {{"out.tqa", 1}, {"out.shp", 3}};

// A run stopped by a signal while it writes leaves the earlier output.
TEST(OutputSafety, StoppedRunKeepsTheEarlierOutput) {
  for (const Earlier& e : kEarlier) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      TempDir dir;
      const int count = make_earlier(dir, e);
      const auto before = listing(dir.dir());
      int feed = -1;
      const pid_t pid = start_dorvex({"-itqa", "-o", dir.path(e.out), "-seg", "1"}, &feed);
      ASSERT_GE(pid, 0);
      const std::string start = "v 0 0 0\nv 1 0 0\nl 1 2\n";
      ASSERT_EQ(::write(feed, start.data(), start.size()), static_cast<ssize_t>(start.size()));
      // The run is under way once its temporaries exist.
      for (int i = 0; i < 2000 && hidden_temporaries(dir.dir()) < e.temporaries; ++i)
        ::usleep(5000);
      EXPECT_EQ(hidden_temporaries(dir.dir()), e.temporaries) << e.out;
      ::kill(pid, sig);
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ::close(feed);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << e.out << " signal " << sig;
      expect_earlier(dir, e, count, before);
      EXPECT_EQ(hidden_temporaries(dir.dir()), 0) << e.out << " signal " << sig;
    }
  }
}

// A write that fails (here: over the file size limit) keeps the old file,
// whether or not the caller ignores the limit's signal.
TEST(OutputSafety, FailedWriteKeepsTheEarlierOutput) {
  for (const char* trap : {"trap '' XFSZ; ", ""}) {
    for (const Earlier& e : kEarlier) {
      TempDir dir;
      const int count = make_earlier(dir, e);
      const auto before = listing(dir.dir());
      ShellResult r = run_shell(std::string(trap) + "ulimit -f 1; exec " +
                                shell_quoted(DORVEX_BINARY) + " -i " + shell_quoted(real(".shp")) +
                                " -o " + shell_quoted(dir.path(e.out)) + " -seg 1");
      EXPECT_EQ(r.status, 2) << trap << r.out;
      EXPECT_NE(r.out.find("ERROR: cannot write output '" + dir.path(e.out) + "'"),
                std::string::npos)
          << r.out;
      expect_earlier(dir, e, count, before);
      EXPECT_EQ(hidden_temporaries(dir.dir()), 0) << e.out;
    }
    // Standard output too: a failed write, not a run killed half-way.
    TempDir dir;
    ShellResult r = run_shell("(" + std::string(trap) + "ulimit -f 1; exec " +
                              shell_quoted(DORVEX_BINARY) + " -i " + shell_quoted(real(".shp")) +
                              " -otqa -seg 1 > " + shell_quoted(dir.path("big.tqa")) + ")");
    EXPECT_EQ(r.status, 2) << trap << r.out;
    EXPECT_NE(r.out.find("ERROR: cannot write output 'stdout'\n"), std::string::npos) << r.out;
  }
}

// A full disk (here: the file size limit) is said once per output set,
// with the system's reason, by the native writers as by GDAL's; the
// summary says the output was not replaced.
struct FullCase {
  const char* out;
  const char* failing;  // the file of the set that fails first; null: the output
};

void PrintTo(const FullCase& c, std::ostream* os) { *os << c.out; }

class FullDisk : public ::testing::TestWithParam<FullCase> {};

TEST_P(FullDisk, IsSaidOnceWithItsReason) {
  const FullCase& c = GetParam();
  TempDir dir;
  const std::string out = dir.path(c.out);
  const ShellResult r =
      run_shell("trap '' XFSZ; ulimit -f 1; exec " + shell_quoted(DORVEX_BINARY) + " -i " +
                shell_quoted(real(".shp")) + " -o " + shell_quoted(out) + " -seg 1 2>&1");
  EXPECT_EQ(r.status, 2) << r.out;
  const std::string reason =
      c.failing ? dir.path(c.failing) + ": File too large" : "File too large";
  EXPECT_EQ(r.out,
            "removing lines with fewer than 1 segments ...\n"
            "ERROR: cannot write output '" +
                out + "'\n  " + reason +
                "\n"
                "kept 566 of 566 polylines (93861 of 93861 segments, 3.79367e+07 of 3.79367e+07 "
                "units of length); '" +
                out + "' was not replaced\n");
  EXPECT_FALSE(file_exists(out));
  EXPECT_EQ(hidden_temporaries(dir.dir()), 0);
}

INSTANTIATE_TEST_SUITE_P(
    OutputSafety, FullDisk,
    ::testing::Values(FullCase{"full.shp", "full.dbf"}, FullCase{"full.tqa", nullptr},
                      FullCase{"full.tqb", nullptr}, FullCase{"full.poly", nullptr},
                      FullCase{"full.kml", nullptr}, FullCase{"full.svg", nullptr},
                      FullCase{"full.geojson", nullptr}));

// Input that yields not one polyline (random bytes named .tqa) is damage
// that replaces nothing: both outputs stay as they were.
TEST(OutputSafety, InputWithNoPolylineKeepsTheEarlierOutputs) {
  std::string junk(20000, '\0');
  unsigned state = 12345;
  for (char& c : junk) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 16);
  for (const Earlier& e : kEarlier) {
    TempDir dir;
    const int count = make_earlier(dir, e);
    write_file(dir.path("junk.tqa"), junk);
    write_file(dir.path("removed.tqa"), "old removed\n");
    const auto before = listing(dir.dir());
    RunResult r = run_dorvex(
        {"-i", dir.path("junk.tqa"), "-o", dir.path(e.out), "-removed", dir.path("removed.tqa")});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("FATAL ERROR: input file seems to be binary"), std::string::npos) << r.err;
    expect_earlier(dir, e, count, before);
    EXPECT_EQ(hidden_temporaries(dir.dir()), 0) << e.out;
  }
}

// Status 2 for a damaged input commits nothing over what existed: an
// earlier shapefile stays whole, said in a warning; a new output still
// gets what could be read, and standard output what it got.
TEST(OutputSafety, DamagedInputKeepsAnExistingOutputAndFillsANewOne) {
  TempDir dir;
  const int old_count = earlier_set(dir);
  const auto before = listing(dir.dir());
  const std::string shp = read_file(real(".shp"));
  TempDir in;
  write_file(in.path("cut.shp"), shp.substr(0, shp.size() - 10));  // inside the last record
  RunResult r = run_dorvex({"-i", in.path("cut.shp"), "-o", dir.path("out.shp"), "-seg", "1"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("ERROR: shapefile ends inside record"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("WARNING: the input is damaged: '" + dir.path("out.shp") +
                       "' is left as it was\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(listing(dir.dir()), before);
  expect_features(dir.path("out.shp"), dir.path("out.dbf"), old_count);
  // A new output: what was read.
  r = run_dorvex({"-i", in.path("cut.shp"), "-o", dir.path("new.shp"), "-seg", "1"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.err.find("left as it was"), std::string::npos) << r.err;
  const int count = dbf_count(dir.path("new.dbf"));
  EXPECT_GT(count, old_count);
  expect_features(dir.path("new.shp"), dir.path("new.dbf"), count);
  EXPECT_EQ(hidden_temporaries(dir.dir()), 0);
  // Standard output: what it got, the same polylines.
  const ShellResult stream = run_shell(shell_quoted(DORVEX_BINARY) + " -i " +
                                       shell_quoted(in.path("cut.shp")) + " -otqa -seg 1 -q");
  EXPECT_EQ(stream.status, 2);
  std::size_t lines = 0;
  for (std::size_t at = stream.out.find("\nl "); at != std::string::npos;
       at = stream.out.find("\nl ", at + 1))
    ++lines;
  EXPECT_GT(lines, 0u) << stream.out.substr(0, 200);
}

// "-o -" is standard output, never a file named "-".
TEST(OutputSafety, DashIsStandardOutput) {
  TempDir dir;
  const std::string in = shell_quoted(data_path("tqa/two_lines.tqa"));
  const std::string run = "cd " + shell_quoted(dir.dir()) + " && " + shell_quoted(DORVEX_BINARY);
  ShellResult dash = run_shell(run + " -i " + in + " -o - -otqa -seg 1 2>/dev/null");
  ShellResult plain = run_shell(run + " -i " + in + " -otqa -seg 1 2>/dev/null");
  EXPECT_EQ(dash.status, 0);
  EXPECT_EQ(dash.out, plain.out);
  EXPECT_NE(dash.out, "");
  EXPECT_TRUE(listing(dir.dir()).empty());
}

// A name of the run's own standard output (or of another of its open
// descriptors) is that descriptor: what the shell appends to keeps what
// it held.
TEST(OutputSafety, OwnDescriptorsAreWrittenWhereTheyPoint) {
  const std::string in = shell_quoted(data_path("tqa/two_lines.tqa"));
  const std::string run = shell_quoted(DORVEX_BINARY) + " -i " + in + " -otqa -seg 1 -q";
  const std::string plain = run_shell_stdout(run).out;
  ASSERT_NE(plain, "");
  struct {
    const char* name;
    const char* redirect;  // onto the log
  } cases[] = {
      {"/dev/stdout", ">>"}, {"/dev/fd/1", ">>"}, {"/proc/self/fd/1", ">>"}, {"/dev/fd/3", "3>>"}};
  for (const auto& c : cases) {
    TempDir dir;
    const std::string log = dir.path("log.tqa");
    write_file(log, "# what the log held\n");
    ShellResult r =
        run_shell("(" + run + " -o " + c.name + " " + c.redirect + " " + shell_quoted(log) + ")");
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.out;
    EXPECT_EQ(read_file(log), "# what the log held\n" + plain) << c.name;
    EXPECT_EQ(listing(dir.dir()).size(), 1u) << c.name;
  }
}

TEST(OutputSafety, DevicesAreWrittenDirectly) {
  RunResult r = run_dorvex({"-i", real(".shp"), "-o", "/dev/null", "-otqa", "-seg", "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST(OutputSafety, AShapefileNeedsRegularFiles) {
  RunResult r = run_dorvex({"-i", real(".shp"), "-o", "/dev/full", "-oshp", "-seg", "1"});
  for (const char* side : {"/dev/full.shx", "/dev/full.dbf", "/dev/full.prj"}) {
    EXPECT_FALSE(file_exists(side)) << side;
    ::unlink(side);  // what an unwired build leaves
  }
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "ERROR: a shapefile must be written to a regular file, not '/dev/full'\n");
}

// What another user runs: the program, its GDAL module and the input,
// copied into a directory anyone can read, since the checkout and the
// build may sit in a home directory only its owner can enter.
class SharedCopy {
 public:
  SharedCopy() {
    ::chmod(dir_.dir().c_str(), 0755);
    const std::string bin = DORVEX_BINARY;
    copy(bin, "dorvex", 0755);
    copy(bin.substr(0, bin.rfind('/') + 1) + "dorvex-gdal.so", "dorvex-gdal.so", 0755);
    for (const char* ext : {".shp", ".shx", ".dbf", ".prj"})
      copy(real(ext), std::string("in") + ext, 0644);
  }
  std::string binary() const { return dir_.path("dorvex"); }
  std::string input() const { return dir_.path("in.shp"); }
  const std::string& dir() const { return dir_.dir(); }

 private:
  void copy(const std::string& from, const std::string& name, mode_t mode) {
    write_file(dir_.path(name), read_file(from));
    ::chmod(dir_.path(name).c_str(), mode);
  }
  TempDir dir_;
};

TEST(OutputSafety, ASideFileThatCannotBeCreatedKeepsTheEarlierSet) {
  if (::geteuid() == 0 && !have_tool("setpriv")) GTEST_SKIP() << "root needs setpriv to be refused";
  const SharedCopy shared;
  TempDir dir;
  const int old_count = earlier_set(dir);
  ASSERT_GT(old_count, 0);
  ASSERT_EQ(::chmod(dir.dir().c_str(), 0777), 0);
  for (const char* n : {"out.shp", "out.shx", "out.prj"}) ::chmod(dir.path(n).c_str(), 0666);
  ASSERT_EQ(::chmod(dir.path("out.dbf").c_str(), 0444), 0);
  const auto before = listing(dir.dir());
  // From a directory that user can enter, too.
  const std::string as_user =
      "cd " + shell_quoted(shared.dir()) + " && " +
      (::geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "");
  ShellResult r =
      run_shell(as_user + shell_quoted(shared.binary()) + " -i " + shell_quoted(shared.input()) +
                " -o " + shell_quoted(dir.path("out.shp")) + " -seg 1");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("ERROR: cannot create '" + dir.path("out.dbf") + "': Permission denied\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(listing(dir.dir()), before);
  expect_features(dir.path("out.shp"), dir.path("out.dbf"), old_count);
}

TEST(OutputSafety, StaleSideFilesGoWhenTheNewSetIsInPlace) {
  TempDir dir;
  ASSERT_GT(earlier_set(dir), 0);
  if (have_tool("ogrinfo")) {  // an index of the old records
    const std::string shp = dir.path("out.shp");
    run_shell("ogrinfo " + shell_quoted(shp) + " -sql 'CREATE SPATIAL INDEX ON out'");
  }
  for (const char* n : {"out.cpg", "out.qix", "out.sbn", "out.sbx", "out.shp.xml"})
    if (!file_exists(dir.path(n))) write_file(dir.path(n), "old");
  // A failed run first: the old set stays whole, companions included.
  const auto before = listing(dir.dir());
  RunResult failed = run_dorvex({"-i", dir.path("missing.tqa"), "-o", dir.path("out.shp")});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(listing(dir.dir()), before);

  // Data without a projection: exactly the three files remain.
  RunResult r =
      run_dorvex({"-i", data_path("tqa/two_lines.tqa"), "-o", dir.path("out.shp"), "-seg", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> names;
  for (const auto& [name, text] : listing(dir.dir())) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"out.dbf", "out.shp", "out.shx"}));
  const int count = dbf_count(dir.path("out.dbf"));
  expect_features(dir.path("out.shp"), dir.path("out.dbf"), count);
  if (have_tool("ogrinfo")) {  // a box query sees the new records
    ShellResult box = run_shell("ogrinfo -ro -al -so -spat -1000 -1000 1000 1000 " +
                                shell_quoted(dir.path("out.shp")));
    EXPECT_NE(box.out.find("Feature Count: " + std::to_string(count) + "\n"), std::string::npos)
        << box.out;
  }

  // Data with one: its .prj joins the set.
  r = run_dorvex({"-i", real(".shp"), "-o", dir.path("out.shp"), "-seg", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir.path("out.prj")), read_file(real(".prj")));
  EXPECT_EQ(listing(dir.dir()).size(), 4u);
}

// Only regular files go as stale companions: a FIFO, a link (and what it
// points to) or a directory under such a name stays, named in a warning.
TEST(OutputSafety, StaleNamesThatAreNotRegularFilesStay) {
  TempDir dir;
  ASSERT_GT(earlier_set(dir), 0);
  write_file(dir.path("elsewhere"), "not the output's");
  ASSERT_EQ(::mkfifo(dir.path("out.qix").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("elsewhere", dir.path("out.sbn").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.path("out.shp.xml").c_str(), 0700), 0);
  write_file(dir.path("out.cpg"), "old");
  const RunResult r = run_dorvex(
      {"-i", data_path("tqa/two_lines.tqa"), "-o", dir.path("out.shp"), "-seg", "1", "-q"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string warnings;
  for (const char* n : {"out.qix", "out.sbn", "out.shp.xml"})
    warnings +=
        "WARNING: '" + dir.path(n) + "' is not a regular file: left beside the new output\n";
  EXPECT_EQ(r.err, warnings);
  struct stat st;
  ASSERT_EQ(::lstat(dir.path("out.qix").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(::lstat(dir.path("out.sbn").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(read_file(dir.path("elsewhere")), "not the output's");
  ASSERT_EQ(::lstat(dir.path("out.shp.xml").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_FALSE(file_exists(dir.path("out.cpg")));
}

// The output and the removed output under names that share a file.
struct SharedCase {
  const char* name;                 // of the test
  std::vector<std::string> output;  // -o value (in the test directory) and its options
  const char* removed;              // -removed value
  const char* shared;               // the removed output's file named in the refusal
};

void PrintTo(const SharedCase& c, std::ostream* os) {
  *os << "-o";
  for (const std::string& a : c.output) *os << ' ' << a;
  *os << " -removed " << c.removed;
}

std::string shared_case_name(const ::testing::TestParamInfo<SharedCase>& info) {
  return info.param.name;
}

class RemovedOutput : public ::testing::TestWithParam<SharedCase> {};

// Refused before anything is created: first onto new names (compared by
// path), then over the output an earlier run made (by device and inode).
TEST_P(RemovedOutput, NeverSharesAFileWithTheOutput) {
  const SharedCase& c = GetParam();
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.path("sub").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.path("d").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("sub", dir.path("alias").c_str()), 0);
  std::vector<std::string> output = {"-i",   real(".shp"), "-len",
                                     "3000", "-o",         dir.path(c.output[0])};
  output.insert(output.end(), c.output.begin() + 1, c.output.end());
  std::vector<std::string> both = output;
  both.insert(both.end(), {"-removed", dir.path(c.removed)});
  for (const bool earlier : {false, true}) {
    if (earlier) {
      RunResult made = run_dorvex(output);
      ASSERT_EQ(made.status, 0) << made.err;
    }
    const auto before = listing(dir.dir()), before_sub = listing(dir.path("sub"));
    RunResult r = run_dorvex(both);
    EXPECT_EQ(r.status, 1) << "earlier " << earlier;
    EXPECT_EQ(r.err,
              "ERROR: output and removed output are the same file '" + dir.path(c.shared) + "'\n")
        << "earlier " << earlier;
    EXPECT_EQ(listing(dir.dir()), before) << "earlier " << earlier;
    EXPECT_EQ(listing(dir.path("sub")), before_sub) << "earlier " << earlier;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RemovedOutput,
    ::testing::Values(
        SharedCase{"DotSpelling", {"out.tqa"}, "./out.tqa", "./out.tqa"},
        SharedCase{"SymlinkedDirectory", {"sub/o.tqa"}, "alias/o.tqa", "alias/o.tqa"},
        SharedCase{"DotDotSpelling", {"d/../o.tqa"}, "o.tqa", "o.tqa"},
        // Companions are named in lower case whatever the case of ".shp".
        SharedCase{"ShapefileInOtherCase", {"out.shp"}, "out.SHP", "out.shx"},
        SharedCase{"TableOfTheRemovedSet", {"r.dbf", "-otqa"}, "r.shp", "r.dbf"},
        // The removed set's commit would delete the output as a stale companion.
        SharedCase{"StaleCompanionOfTheRemovedSet", {"out.SHX", "-otqa"}, "out.shp", "out.SHX"}),
    shared_case_name);

// Runs that put the same shapefile in place at once: each commits its
// whole set in turn, so what is left is one run's set, never a mix. The
// runs read from pipes closed back to back, so they finish together.
TEST(OutputSafety, ConcurrentCommitsLeaveOneWholeSet) {
  TempDir dir;
  const std::string out = dir.path("out.shp");
  const std::string data[2] = {"v 0 0 0\nv 1 0 0\nl -2 -1\n",
                               read_file(data_path("tqa/two_lines.tqa"))};
  auto set_now = [&] {
    return read_file(out) + "|" + read_file(dir.path("out.shx")) + "|" +
           read_file(dir.path("out.dbf"));
  };
  std::string whole[2];
  for (int k = 0; k < 2; ++k) {
    RunResult r = run_dorvex({"-itqa", "-o", out, "-seg", "1"}, data[k]);
    ASSERT_EQ(r.status, 0) << r.err;
    whole[k] = set_now();
  }
  ASSERT_NE(whole[0], whole[1]);
  constexpr int kRuns = 4;
  int mixed = 0;
  for (int round = 0; round < 80; ++round) {
    std::vector<pid_t> pids;
    std::vector<int> feeds;
    std::fflush(nullptr);
    for (int k = 0; k < kRuns; ++k) {
      int feed = -1;
      const pid_t pid = start_dorvex({"-itqa", "-o", out, "-seg", "1", "-q"}, &feed);
      if (pid < 0) {
        ADD_FAILURE() << "pipe or fork";
        break;
      }
      pids.push_back(pid);
      feeds.push_back(feed);
      const std::string& d = data[k % 2];
      EXPECT_EQ(::write(feed, d.data(), d.size()), static_cast<ssize_t>(d.size()));
    }
    // Every run sees the end of its input at once.
    for (int fd : feeds) ::close(fd);
    for (pid_t pid : pids) {
      int status = 0;
      EXPECT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
    }
    const std::string now = set_now();
    if (now != whole[0] && now != whole[1]) ++mixed;
  }
  EXPECT_EQ(mixed, 0);
  // Nothing beside the set: no temporary, no lock.
  std::vector<std::string> names;
  for (const auto& [name, text] : listing(dir.dir())) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"out.dbf", "out.shp", "out.shx"}));
  expect_features(out, dir.path("out.dbf"), dbf_count(dir.path("out.dbf")));
}

}  // namespace
