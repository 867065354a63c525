#include "io/output_files.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "formats/tqreader_factory.h"
#include "formats/tqwriter_factory.h"
#include "tests/test_util.h"

namespace {

// A shapefile's files as its table rows give them.
const FileRules& shp_in() {
  static const FileRules rules = TQreaderFactory::resolve("shp").files;
  return rules;
}
void add_shapefile(OutputSet& set, const std::string& name, bool with_projection) {
  static const Format<TQwriter> shp = TQwriterFactory::resolve("shp");
  set.add(name, shp.files, with_projection, shp.label.c_str());
}
// A writer by name whose library keeps journals beside its file.
const FileRules& sqlite_rules() {
  static const FileRules rules = TQwriterFactory::resolve("gpkg").files;
  return rules;
}

// Name -> contents of every entry in `dir` (a fifo is not opened).
std::map<std::string, std::string> listing(const TempDir& dir) {
  std::map<std::string, std::string> files;
  if (DIR* d = ::opendir(dir.dir().c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      struct stat st;
      if (n == "." || n == ".." || ::lstat(dir.path(n).c_str(), &st) != 0) continue;
      files[n] = S_ISREG(st.st_mode) ? read_file(dir.path(n)) : "(not a regular file)";
    }
    ::closedir(d);
  }
  return files;
}

void put(std::FILE* f, const char* text) { ASSERT_GE(std::fputs(text, f), 0); }

// An earlier shapefile set "out" with every companion a GIS leaves.
void old_set(const TempDir& dir) {
  for (const char* n : {"out.shp", "out.shx", "out.dbf", "out.prj", "out.cpg", "out.qix", "out.sbn",
                        "out.sbx", "out.shp.xml", "out.SBN", "other.cpg"})
    write_file(dir.path(n), std::string("old ") + n);
}

int mode_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

TEST(OutputSet, NothingChangesUntilCommitThenTheWholeSetMoves) {
  TempDir dir;
  old_set(dir);
  const auto before = listing(dir);
  OutputSet set;
  add_shapefile(set, dir.path("out.shp"), true);
  ASSERT_TRUE(set.create());
  ASSERT_EQ(set.size(), 4u);
  const char* ext[] = {"shp", "shx", "dbf", "prj"};
  for (std::size_t i = 0; i < set.size(); ++i) {
    EXPECT_FALSE(set.is_direct(i));
    put(set.stream(i), (std::string("new ") + ext[i]).c_str());
  }
  std::fflush(nullptr);
  // Written, not yet in place: the old files are intact, four hidden files beside them.
  auto during = listing(dir);
  int hidden = 0;
  for (const auto& [name, text] : during) {
    if (before.count(name)) {
      EXPECT_EQ(text, before.at(name)) << name;
    } else {
      EXPECT_EQ(name.rfind(".out.", 0), 0u) << name;
      EXPECT_NE(name.find(".dorvex-"), std::string::npos) << name;
      ++hidden;
    }
  }
  EXPECT_EQ(hidden, 4);

  ASSERT_TRUE(set.commit());
  const std::map<std::string, std::string> after = {{"out.shp", "new shp"},
                                                    {"out.shx", "new shx"},
                                                    {"out.dbf", "new dbf"},
                                                    {"out.prj", "new prj"},
                                                    {"other.cpg", "old other.cpg"}};
  EXPECT_EQ(listing(dir), after);
}

TEST(OutputSet, WithoutProjectionTheOldPrjGoesToo) {
  TempDir dir;
  old_set(dir);
  write_file(dir.path("c"), "old c");  // extensionless main file
  write_file(dir.path("c.prj"), "old c.prj");
  write_file(dir.path("c.shp"), "not of this set");
  OutputSet set;
  add_shapefile(set, dir.path("c"), false);
  ASSERT_TRUE(set.create());
  EXPECT_EQ(set.size(), 3u);
  EXPECT_EQ(set.name(1), dir.path("c.shx"));
  ASSERT_TRUE(set.commit());
  const auto files = listing(dir);
  EXPECT_EQ(files.count("c.prj"), 0u);
  EXPECT_EQ(files.at("c"), "");
  EXPECT_EQ(files.at("c.shx"), "");
  EXPECT_EQ(files.at("c.shp"), "not of this set");
  EXPECT_EQ(files.at("out.prj"), "old out.prj");  // another base name
}

// A table whose encoding is named gets its .cpg after the .prj (or in its
// place); the old one is replaced, an old upper-case one removed.
TEST(OutputSet, CodePageFollowsTheProjection) {
  for (const bool with_projection : {true, false}) {
    TempDir dir;
    old_set(dir);
    write_file(dir.path("out.CPG"), "old out.CPG");
    OutputSet set;
    static const Format<TQwriter> shp = TQwriterFactory::resolve("shp");
    set.add(dir.path("out.shp"), shp.files, with_projection, shp.label.c_str(), true);
    ASSERT_TRUE(set.create());
    const std::size_t cpg = with_projection ? 4 : 3;
    ASSERT_EQ(set.size(), cpg + 1);
    EXPECT_EQ(set.name(cpg), dir.path("out.cpg"));
    put(set.stream(cpg), "UTF-8");
    ASSERT_TRUE(set.commit());
    const auto files = listing(dir);
    EXPECT_EQ(files.at("out.cpg"), "UTF-8");
    EXPECT_EQ(files.count("out.CPG"), 0u);
    EXPECT_EQ(files.count("out.prj"), with_projection ? 1u : 0u);
  }
}

TEST(OutputSet, AbandonKeepsTheOldSetWhole) {
  TempDir dir;
  old_set(dir);
  const auto before = listing(dir);
  {
    OutputSet set;
    add_shapefile(set, dir.path("out.shp"), false);
    ASSERT_TRUE(set.create());
    put(set.stream(0), "half written");
    set.abandon();
  }
  {
    OutputSet set;  // the destructor abandons too
    set.add(dir.path("out.shp"));
    ASSERT_TRUE(set.create());
    put(set.stream(0), "half written");
  }
  EXPECT_EQ(listing(dir), before);
}

TEST(OutputSet, ReleasedStreamsAreClosedByTheirOwner) {
  TempDir dir;
  OutputSet set;
  set.add(dir.path("a.tqa"));
  ASSERT_TRUE(set.create());
  std::FILE* f = set.release(0);
  put(f, "v 0 0 0\n");
  ASSERT_EQ(std::fclose(f), 0);
  ASSERT_TRUE(set.commit());
  EXPECT_EQ(read_file(dir.path("a.tqa")), "v 0 0 0\n");
}

// A writer that creates its file by name (GDAL) writes it, and what it
// puts beside it, in a private directory; commit() moves them into place
// with the replaced file's permissions and removes the journals of the
// replaced file, abandon() removes the directory with what it holds.
TEST(OutputSet, AByNameFileIsWrittenInAPrivateDirectory) {
  for (const bool keep : {true, false}) {
    TempDir dir;
    write_file(dir.path("out.gml"), "old");
    write_file(dir.path("out.gml-journal"), "the old file's");
    ASSERT_EQ(::chmod(dir.path("out.gml").c_str(), 0640), 0);
    OutputSet set;
    const std::size_t i = set.add_by_name(dir.path("out.gml"), sqlite_rules());
    ASSERT_TRUE(set.create());
    EXPECT_EQ(set.stream(i), nullptr);
    const std::string path = set.temp_path(i);
    const std::string private_dir = path.substr(0, path.rfind('/'));
    EXPECT_EQ(private_dir.rfind(dir.dir() + "/.out.gml.dorvex-", 0), 0u) << path;
    EXPECT_EQ(path.substr(private_dir.size()), "/out.gml");  // drivers judge the extension
    EXPECT_EQ(mode_of(private_dir), 0700);
    EXPECT_FALSE(file_exists(path));  // free for the writer to create
    write_file(path, "new");
    write_file(private_dir + "/out.xsd", "schema");
    EXPECT_EQ(read_file(dir.path("out.gml")), "old");
    if (keep) {
      ASSERT_TRUE(set.commit());
      EXPECT_EQ(read_file(dir.path("out.gml")), "new");
      EXPECT_EQ(read_file(dir.path("out.xsd")), "schema");
      EXPECT_EQ(mode_of(dir.path("out.gml")), 0640);
      EXPECT_EQ(listing(dir).size(), 2u);
    } else {
      set.abandon();
      EXPECT_EQ(read_file(dir.path("out.gml")), "old");
      EXPECT_EQ(read_file(dir.path("out.gml-journal")), "the old file's");
      EXPECT_EQ(listing(dir).size(), 2u);
    }
    EXPECT_FALSE(file_exists(private_dir)) << "keep " << keep;
  }
  // Written directly: the name itself, nothing opened for it.
  OutputSet direct;
  direct.add_by_name("/dev/null");
  ASSERT_TRUE(direct.create());
  EXPECT_EQ(direct.temp_path(0), "/dev/null");
  EXPECT_EQ(direct.stream(0), nullptr);
  EXPECT_TRUE(direct.commit());
}

// A layer in a directory moves in under the lock of the set DIR/LAYER,
// after the step that deletes the layer it replaces; a step that fails
// abandons it, the directory left as it was.
TEST(OutputSet, ALayerInADirectoryMovesInUnderItsLockAfterTheStep) {
  for (const bool step_ok : {true, false}) {
    TempDir dir;
    write_file(dir.path("k.shp"), "old k");
    write_file(dir.path("other.shp"), "another layer");
    OutputSet set;
    const std::size_t i = set.add_layer_in(dir.dir(), "k");
    ASSERT_TRUE(set.create());
    const std::string inside = set.temp_path(i);
    EXPECT_EQ(inside.rfind(dir.path(".k.dorvex-"), 0), 0u) << inside;
    write_file(inside + "/k.shp", "new k");
    bool locked = false, old_there = false;
    set.set_before_rename([&] {
      locked = file_exists(dir.path(".k.dorvex-lock"));
      old_there = read_file(dir.path("k.shp")) == "old k";
      return step_ok;
    });
    EXPECT_EQ(set.commit(), step_ok);
    EXPECT_TRUE(locked);
    EXPECT_TRUE(old_there);
    EXPECT_EQ(read_file(dir.path("k.shp")), step_ok ? "new k" : "old k");
    EXPECT_EQ(listing(dir).size(), 2u) << "no lock, no private directory left";
  }
}

TEST(OutputSet, DevicesAreWrittenDirectly) {
  OutputSet set;
  set.add("/dev/null");
  set.add("/dev/stdout");  // whatever it is, the caller's descriptor
  ASSERT_TRUE(set.create());
  EXPECT_TRUE(set.is_direct(0));
  EXPECT_TRUE(set.is_direct(1));
  put(set.stream(0), "gone");
  ASSERT_TRUE(set.commit());
  struct stat st;
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST(OutputSet, AShapefileNeedsRegularFiles) {
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.path("out.dbf").c_str(), 0644), 0);
  struct Case {
    std::string shp, refused;
  } cases[] = {{"/dev/full", "/dev/full"}, {dir.path("out.shp"), dir.path("out.dbf")}};
  for (const Case& c : cases) {
    OutputSet set;
    add_shapefile(set, c.shp, true);
    StderrCapture capture;
    EXPECT_FALSE(set.create());
    EXPECT_EQ(capture.text(),
              "ERROR: a shapefile must be written to a regular file, not '" + c.refused + "'\n");
  }
  EXPECT_FALSE(file_exists("/dev/full.shx"));
  EXPECT_FALSE(file_exists("/dev/full.dbf"));
  EXPECT_EQ(listing(dir).size(), 1u);  // only the fifo
}

TEST(OutputSet, PermissionsAreThoseOfAFileWrittenInPlace) {
  TempDir dir;
  write_file(dir.path("kept.tqa"), "old");
  ASSERT_EQ(::chmod(dir.path("kept.tqa").c_str(), 0640), 0);
  const mode_t old_mask = ::umask(027);
  OutputSet set;
  set.add(dir.path("new.tqa"));
  set.add(dir.path("kept.tqa"));
  const bool created = set.create();
  ::umask(old_mask);
  ASSERT_TRUE(created);
  ASSERT_TRUE(set.commit());
  EXPECT_EQ(mode_of(dir.path("new.tqa")), 0640);   // 0666 under umask 027, not 0600
  EXPECT_EQ(mode_of(dir.path("kept.tqa")), 0640);  // as the file replaced
}

TEST(OutputSet, WritingOverASymlinkReplacesItsTarget) {
  TempDir dir;
  write_file(dir.path("real.tqa"), "old");
  ASSERT_EQ(::symlink("real.tqa", dir.path("link.tqa").c_str()), 0);
  OutputSet set;
  set.add(dir.path("link.tqa"));
  ASSERT_TRUE(set.create());
  put(set.stream(0), "new");
  ASSERT_TRUE(set.commit());
  struct stat st;
  ASSERT_EQ(::lstat(dir.path("link.tqa").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(read_file(dir.path("real.tqa")), "new");
}

TEST(OutputSet, AFileThatCannotBeCreatedUndoesTheOthers) {
  TempDir dir;
  old_set(dir);
  const auto before = listing(dir);
  OutputSet set;
  add_shapefile(set, dir.path("out.shp"), false);
  StderrCapture capture;
  // Room for two more descriptors: the .dbf is the third.
  const int a = ::dup(0), b = ::dup(0);
  ::close(a);
  ::close(b);
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old_limit), 0);
  struct rlimit low = old_limit;
  low.rlim_cur = static_cast<rlim_t>(b) + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const bool created = set.create();
  ::setrlimit(RLIMIT_NOFILE, &old_limit);
  EXPECT_EQ(capture.text(),
            "ERROR: cannot create '" + dir.path("out.dbf") + "': Too many open files\n");
  EXPECT_FALSE(created);
  EXPECT_EQ(listing(dir), before);
}

TEST(OutputSet, AnOutputThatCannotBeOpenedSaysWhy) {
  TempDir dir;
  OutputSet set;
  set.add(dir.path("missing/x.tqa"));
  StderrCapture capture;
  EXPECT_FALSE(set.create());
  EXPECT_EQ(capture.text(),
            "ERROR: cannot open " + dir.path("missing/x.tqa") + "\n  No such file or directory\n");
  EXPECT_TRUE(listing(dir).empty());
}

// Runs in a death-test child: root would get past any permission bit.
void drop_privileges() {
  if (::geteuid() != 0) return;
  if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(99);
}

void create_in_child(const std::string& shp) {
  drop_privileges();
  OutputSet set;
  add_shapefile(set, shp, false);
  std::_Exit(set.create() ? 0 : 1);
}

TEST(OutputSetDeathTest, ReadOnlyFilesAndDirectoriesAreOpenErrors) {
  TempDir dir;
  old_set(dir);
  ASSERT_EQ(::chmod(dir.dir().c_str(), 0777), 0);
  for (const char* n : {"out.shp", "out.shx"}) ASSERT_EQ(::chmod(dir.path(n).c_str(), 0666), 0);
  ASSERT_EQ(::chmod(dir.path("out.dbf").c_str(), 0444), 0);
  const auto before = listing(dir);
  EXPECT_EXIT(create_in_child(dir.path("out.shp")), ::testing::ExitedWithCode(1),
              "ERROR: cannot create '.*/out.dbf': Permission denied\n");
  EXPECT_EQ(listing(dir), before);

  ASSERT_EQ(::chmod(dir.path("out.dbf").c_str(), 0666), 0);
  ASSERT_EQ(::chmod(dir.dir().c_str(), 0555), 0);
  EXPECT_EXIT(create_in_child(dir.path("out.shp")), ::testing::ExitedWithCode(1),
              "ERROR: cannot create '.*/out.shp': Permission denied\n");
  ASSERT_EQ(::chmod(dir.dir().c_str(), 0700), 0);
  EXPECT_EQ(listing(dir), before);
}

// A child that writes into its temporaries and is then stopped: by one
// of the signals, or (0) by exit without commit, as fatal() does.
TEST(OutputSet, StoppedRunsLeaveNoTemporary) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP, 0}) {
    TempDir dir;
    old_set(dir);
    const auto before = listing(dir);
    std::fflush(nullptr);  // the child's exit must not repeat our output
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      OutputSet set;
      add_shapefile(set, dir.path("out.shp"), true);
      if (!set.create()) std::_Exit(90);
      std::fputs("half written", set.stream(0));
      std::fflush(nullptr);
      if (sig == 0) std::exit(2);
      ::raise(sig);
      std::_Exit(91);  // not reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (sig) {
      ASSERT_TRUE(WIFSIGNALED(status)) << sig << " status " << status;
      EXPECT_EQ(WTERMSIG(status), sig);
    } else {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 2);
    }
    EXPECT_EQ(listing(dir), before) << "signal " << sig;
  }
}

struct OwnedCase {
  const char* input;    // in the test directory; "" for stdin
  bool shapefile;       // the input is read as one
  const char* output;   // a shapefile output's main file, in the test directory
  const char* hit_out;  // "" when the run may go ahead
  const char* hit_in;
};

class InputOwned : public ::testing::TestWithParam<OwnedCase> {};

void PrintTo(const OwnedCase& c, std::ostream* os) {
  *os << (*c.input ? c.input : "stdin") << (c.shapefile ? " as shp" : "") << " -> " << c.output;
}

// "c_shp_as_shp_to_link": letters and digits only, as test names need.
std::string owned_case_name(const ::testing::TestParamInfo<OwnedCase>& info) {
  const OwnedCase& c = info.param;
  std::string name = std::string(*c.input ? c.input : "stdin") + (c.shapefile ? "_as_shp" : "") +
                     "_to_" + c.output;
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
}

TEST_P(InputOwned, OutputsNeverLandOnTheInputsFiles) {
  const OwnedCase& c = GetParam();
  TempDir dir;
  for (const char* n : {"c.shp", "c.shx", "c.dbf", "z.shp.gz", "z.dbf", "notes.cpg"})
    write_file(dir.path(n), n);
  ASSERT_EQ(::symlink("c.shx", dir.path("link.shx").c_str()), 0);
  const std::string input = *c.input ? dir.path(c.input) : "";
  const auto owned =
      input_owned_files(*c.input ? input.c_str() : nullptr, c.shapefile ? shp_in() : FileRules{});
  OutputSet set;
  add_shapefile(set, dir.path(c.output), false);
  StderrCapture capture;
  const bool ok = input_untouched(owned, set.names_touched());
  const std::string err = capture.text();
  if (!*c.hit_out) {
    EXPECT_TRUE(ok);
    EXPECT_EQ(err, "");
  } else {
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, "ERROR: output '" + dir.path(c.hit_out) +
                       "' would overwrite the input's file '" + dir.path(c.hit_in) + "'\n");
  }
  EXPECT_EQ(listing(dir).size(), 7u);  // nothing created
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InputOwned,
    ::testing::Values(
        OwnedCase{"c.shp", true, "c", "c.shx", "c.shx"},          // extensionless output
        OwnedCase{"c.shp", true, "./c.shp", "./c.shp", "c.shp"},  // same file, other spelling
        OwnedCase{"z.shp.gz", true, "z.shp", "z.shp", "z.shp"},   // not there yet: by path
        OwnedCase{"z.shp.gz", true, "y.shp", "", ""},
        OwnedCase{"c.shp", true, "link", "link.shx", "c.shx"},  // through a symlink
        OwnedCase{"c.shp", true, "d.shp", "", ""},
        OwnedCase{"c.shp", false, "c", "", ""},  // a tqa named c.shp owns itself only
        OwnedCase{"notes.cpg", false, "notes.shp", "notes.cpg", "notes.cpg"},  // stale removal
        OwnedCase{"", false, "c.shp", "", ""}),
    owned_case_name);

TEST(InputOwned, ShapefileCompanionsIncludeTheCodePage) {
  const std::vector<std::string> expected = {"d/x.shp.gz", "d/x.shp", "d/x.shx",
                                             "d/x.dbf",    "d/x.prj", "d/x.cpg"};
  EXPECT_EQ(input_owned_files("d/x.shp.gz", shp_in()), expected);
  EXPECT_EQ(input_owned_files("d/x.shp", FileRules{}), std::vector<std::string>{"d/x.shp"});
  EXPECT_TRUE(input_owned_files(nullptr, shp_in()).empty());
}

// A commit takes its lock on an empty file beside the set and removes it;
// one a killed run left is taken and removed the same way; a symbolic link
// in its place is never followed, and a file with data is left as it was.
TEST(OutputSet, ACommitLeavesNoLockBehind) {
  TempDir dir;
  write_file(dir.path(".out.dorvex-lock"), "");
  ASSERT_EQ(::symlink("elsewhere", dir.path(".c.dorvex-lock").c_str()), 0);
  write_file(dir.path(".d.dorvex-lock"), "not a lock file");
  for (const char* shp : {"out.shp", "c.shp", "d.shp"}) {
    OutputSet set;
    add_shapefile(set, dir.path(shp), false);
    ASSERT_TRUE(set.create());
    ASSERT_TRUE(set.commit()) << shp;
  }
  std::vector<std::string> names;
  for (const auto& [name, text] : listing(dir)) names.push_back(name);
  EXPECT_EQ(names,
            (std::vector<std::string>{".c.dorvex-lock", ".d.dorvex-lock", "c.dbf", "c.shp", "c.shx",
                                      "d.dbf", "d.shp", "d.shx", "out.dbf", "out.shp", "out.shx"}));
  EXPECT_FALSE(file_exists(dir.path("elsewhere")));
  EXPECT_EQ(read_file(dir.path(".d.dorvex-lock")), "not a lock file");
}

TEST(OwnDescriptor, IsFoundThroughEveryNameOfIt) {
  TempDir dir;
  write_file(dir.path("1"), "a file named 1");
  ASSERT_EQ(::symlink("/dev/stdout", dir.path("out").c_str()), 0);
  const struct {
    std::string name;
    int fd;
  } cases[] = {{"/dev/stdout", 1},
               {"/dev/fd/1", 1},
               {"/proc/self/fd/1", 1},
               {"/dev/fd/2", 2},
               {"/proc/thread-self/fd/1", 1},
               {dir.path("out"), 1},
               {"/dev/fd/9999", -1},
               {dir.path("1"), -1},
               {"/dev/null", -1},
               {"/proc/" + std::to_string(::getppid()) + "/fd/1", -1}};  // another process's
  for (const auto& c : cases) EXPECT_EQ(own_descriptor(c.name), c.fd) << c.name;
}

struct ApartCase {
  std::vector<std::string> output, removed;  // relative names are in the test directory
  const char* refused;                       // the name in the message; "" for none
};

// Standard output is one stream under any name; a character device is
// the one file both outputs may write.
TEST(OutputsApart, RefuseEveryFileTheyShare) {
  TempDir dir;
  write_file(dir.path("f"), "f");
  ASSERT_EQ(::link(dir.path("f").c_str(), dir.path("hard").c_str()), 0);
  ASSERT_EQ(::symlink("new", dir.path("link").c_str()), 0);
  const ApartCase cases[] = {
      {{"f"}, {"hard"}, "hard"},   // one file by inode
      {{"link"}, {"new"}, "new"},  // neither there yet: by resolved path
      {{"a.shp", "a.shx"}, {"b.tqa", "a.shx"}, "a.shx"},
      {{"-"}, {"/dev/stdout"}, "/dev/stdout"},
      {{"-"}, {"-"}, "stdout"},
      {{"/dev/null"}, {"/dev/null"}, ""},
      {{"-"}, {"f"}, ""},
      {{"f"}, {"F"}, ""},
  };
  auto in_dir = [&](std::vector<std::string> names) {
    for (std::string& n : names)
      if (n != "-" && n[0] != '/') n = dir.path(n);
    return names;
  };
  for (const ApartCase& c : cases) {
    StderrCapture capture;
    const bool apart = outputs_apart(in_dir(c.output), in_dir(c.removed));
    const std::string err = capture.text();
    std::string refused = c.refused;
    if (!refused.empty() && refused != "stdout") refused = in_dir({refused})[0];
    EXPECT_EQ(apart, refused.empty()) << c.removed[0];
    const std::string expected =
        refused.empty() ? ""
                        : "ERROR: output and removed output are the same file '" + refused + "'\n";
    EXPECT_EQ(err, expected) << c.removed[0];
  }
}

}  // namespace
