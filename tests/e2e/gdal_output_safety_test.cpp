// End-to-end: outputs written through GDAL keep the promises of the native
// ones (replaced whole or not at all, failures reported, nothing removed
// that the run did not make), and a container (a GeoPackage with other
// layers, a directory, a database) gets only its own layer written.
#include <dirent.h>
#include <gdal.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tests/pg_server.h"
#include "tests/test_util.h"

namespace {

const bool kGdalChildren = skip_leak_check_in_children();

std::string sample() { return data_path("topobathy/topobathy_contours.shp"); }

// Every entry of `dir`: regular files with their bytes, anything else
// (a directory, a FIFO, a link) with its kind, so that a left private
// directory or a replaced node shows.
std::map<std::string, std::string> entries(const std::string& dir) {
  std::map<std::string, std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name, path = dir + "/" + n;
      struct stat st;
      if (n == "." || n == ".." || ::lstat(path.c_str(), &st) != 0) continue;
      out[n] = S_ISREG(st.st_mode)    ? read_file(path)
               : S_ISDIR(st.st_mode)  ? std::string("<dir>")
               : S_ISFIFO(st.st_mode) ? std::string("<fifo>")
               : S_ISLNK(st.st_mode)  ? std::string("<link>")
                                      : std::string("<other>");
    }
    ::closedir(d);
  }
  return out;
}

// Layer name -> feature count, as ogrinfo reports them; empty when
// ogrinfo cannot open the source.
std::map<std::string, long> layers(const std::string& source) {
  std::map<std::string, long> out;
  const ShellResult info = run_shell_stdout("ogrinfo -ro -so -al " + shell_quoted(source));
  if (info.status != 0) return out;
  std::string layer;
  std::size_t at = 0;
  while (at < info.out.size()) {
    std::size_t end = info.out.find('\n', at);
    if (end == std::string::npos) end = info.out.size();
    const std::string line = info.out.substr(at, end - at);
    at = end + 1;
    if (line.rfind("Layer name: ", 0) == 0) layer = line.substr(12);
    if (line.rfind("Feature Count: ", 0) == 0) out[layer] = std::stol(line.substr(15));
  }
  return out;
}

// Features in the sample with each threshold (read once).
long sample_count(const char* len) {
  static std::map<std::string, long> counts;
  auto it = counts.find(len);
  if (it != counts.end()) return it->second;
  TempDir dir;
  const RunResult r = run_dorvex({"-i", sample(), "-o", dir.path("c.gpkg"), "-len", len, "-q"});
  EXPECT_EQ(r.status, 0) << r.err;
  const long n = layers(dir.path("c.gpkg"))["c"];
  EXPECT_GT(n, 0);
  return counts[len] = n;
}

std::string dorvex_command(const std::string& args) {
  return shell_quoted(DORVEX_BINARY) + " -i " + shell_quoted(sample()) + " " + args;
}

mode_t mode_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

struct GdalFormat {
  const char* name;              // of the case
  std::vector<std::string> fmt;  // format options, if the name does not say
  const char* file;              // the output's name in the test directory
};

void PrintTo(const GdalFormat& f, std::ostream* os) { *os << f.name; }

std::string format_name(const ::testing::TestParamInfo<GdalFormat>& info) {
  return info.param.name;
}

const GdalFormat kFormats[] = {
    {"GeoPackage", {}, "out.gpkg"},     {"GeoJSON", {}, "out.geojson"},
    {"GeoJSONSeq", {}, "out.geojsons"}, {"FlatGeobuf", {}, "out.fgb"},
    {"Gml", {"-oogr:GML"}, "out.gml"},
};

class GdalOutput : public ::testing::TestWithParam<GdalFormat> {
 protected:
  std::vector<std::string> args(const TempDir& dir, const char* len) const {
    std::vector<std::string> a = {"-i",   sample(), "-o", dir.path(GetParam().file),
                                  "-len", len,      "-q"};
    a.insert(a.end(), GetParam().fmt.begin(), GetParam().fmt.end());
    return a;
  }
  std::string shell_args(const TempDir& dir, const char* len) const {
    std::string s;
    for (const std::string& a : args(dir, len)) s += shell_quoted(a) + " ";
    return s;
  }
  // An earlier output made by a clean run, 0600.
  void make_earlier(const TempDir& dir) const {
    const RunResult r = run_dorvex(args(dir, "3000"));
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(::chmod(dir.path(GetParam().file).c_str(), 0600), 0);
  }
  void expect_earlier(const TempDir& dir, const std::map<std::string, std::string>& before) const {
    EXPECT_EQ(entries(dir.dir()), before);  // nothing left beside it either
    if (have_tool("ogrinfo")) {
      const auto found = layers(dir.path(GetParam().file));
      ASSERT_EQ(found.size(), 1u);
      EXPECT_EQ(found.begin()->second, sample_count("3000"));
    }
  }
};

// Past the file size limit every format fails the run with the reason,
// keeps the earlier output whole and leaves no temporary.
TEST_P(GdalOutput, AFailedWriteKeepsTheEarlierOutput) {
  TempDir dir;
  make_earlier(dir);
  const auto before = entries(dir.dir());
  const ShellResult r = run_shell("trap '' XFSZ; ulimit -f 400; exec " +
                                  shell_quoted(DORVEX_BINARY) + " " + shell_args(dir, "0"));
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("ERROR: cannot write output '" + dir.path(GetParam().file) + "'\n  "),
            std::string::npos)
      << r.out;
  expect_earlier(dir, before);
  EXPECT_EQ(mode_of(dir.path(GetParam().file)), 0600u);
}

// Stopped while it writes: the earlier output stays and the private
// directory the run wrote in (0700 while it lives) goes with what it held.
TEST_P(GdalOutput, AStoppedRunKeepsTheEarlierOutput) {
  for (const int sig : {SIGINT, SIGTERM}) {
    TempDir dir;
    make_earlier(dir);
    const auto before = entries(dir.dir());
    std::vector<std::string> args = {"-itqa", "-o", dir.path(GetParam().file), "-seg", "1"};
    args.insert(args.end(), GetParam().fmt.begin(), GetParam().fmt.end());
    int feed = -1;
    const pid_t pid = start_dorvex(args, &feed);
    ASSERT_GE(pid, 0);
    const std::string start = "v 0 0 0\nv 1 0 0\nl 1 2\n";
    ASSERT_EQ(::write(feed, start.data(), start.size()), static_cast<ssize_t>(start.size()));
    // Under way once its private directory holds the output's file.
    std::string private_dir;
    for (int i = 0; i < 2000 && private_dir.empty(); ++i) {
      for (const auto& [name, kind] : entries(dir.dir()))
        if (kind == "<dir>" && entries(dir.path(name)).count(GetParam().file)) private_dir = name;
      if (private_dir.empty()) ::usleep(5000);
    }
    ASSERT_FALSE(private_dir.empty());
    EXPECT_EQ(private_dir.rfind(std::string(".") + GetParam().file + ".dorvex-", 0), 0u)
        << private_dir;
    EXPECT_EQ(mode_of(dir.path(private_dir)), 0700u);
    ::kill(pid, sig);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(feed);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "signal " << sig;
    expect_earlier(dir, before);
  }
}

// Put in place with the replaced file's permissions; a new file gets the
// umask's. Running the same command again replaces the output whole.
TEST_P(GdalOutput, ReplacedWithThePermissionsOfTheFileReplaced) {
  TempDir dir;
  const std::string out = dir.path(GetParam().file);
  const ShellResult fresh =
      run_shell("umask 027; exec " + shell_quoted(DORVEX_BINARY) + " " + shell_args(dir, "3000"));
  ASSERT_EQ(fresh.status, 0) << fresh.out;
  EXPECT_EQ(mode_of(out), 0640u);
  ASSERT_EQ(::chmod(out.c_str(), 0604), 0);
  const RunResult again = run_dorvex(args(dir, "1000"));
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(mode_of(out), 0604u);
  if (have_tool("ogrinfo")) {
    const auto found = layers(out);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.begin()->second, sample_count("1000"));
  }
  for (const auto& [name, kind] : entries(dir.dir()))
    EXPECT_EQ(name.find(".dorvex-"), std::string::npos) << name;
}

INSTANTIATE_TEST_SUITE_P(Formats, GdalOutput, ::testing::ValuesIn(kFormats), format_name);

// A directory a driver makes as the output gets the mode a new directory
// gets (0777 less the umask), its files that of a new file: another user
// (as root: nobody) reads it with ogrinfo.
TEST(GdalOutputs, ADirectoryMadeAsTheOutputGetsADirectorysMode) {
  ASSERT_TRUE(have_tool("ogrinfo"));
  if (::geteuid() == 0) {
    ASSERT_TRUE(have_tool("setpriv"));
  }
  const std::string as_other =
      ::geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
  const long n = sample_count("1000");
  const struct {
    const char* driver;
    const char* out;
  } cases[] = {
      {"OpenFileGDB", "kept.gdb"},
      {"ESRI Shapefile", "newdir"},
      {"FlatGeobuf", "fgbdir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.driver);
    TempDir dir;
    ASSERT_EQ(::chmod(dir.dir().c_str(), 0755), 0);
    const std::string out = dir.path(c.out);
    const ShellResult r = run_shell("umask 022; exec " +
                                    dorvex_command("-len 1000 -q -oogr:" + shell_quoted(c.driver) +
                                                   " -o " + shell_quoted(out)));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(mode_of(out), 0755u);
    for (const auto& [name, kind] : entries(out)) {
      if (kind != "<dir>") {
        EXPECT_EQ(mode_of(out + "/" + name), 0644u) << name;
      }
    }
    const ShellResult info =
        run_shell_stdout(as_other + "ogrinfo -ro -so -al " + shell_quoted(out));
    EXPECT_EQ(info.status, 0) << info.out;
    EXPECT_NE(info.out.find("Feature Count: " + std::to_string(n) + "\n"), std::string::npos)
        << info.out;
  }
}

// Standard output and the removed output fail like any other.
TEST(GdalOutputs, FailedWritesToStandardOutputAndTheRemovedOutput) {
  ShellResult full =
      run_shell("{ " + dorvex_command("-o - -ogeojsons -seg 1 -q") + " > /dev/full; }");
  EXPECT_EQ(full.status, 2) << full.out;
  EXPECT_EQ(full.out, "ERROR: cannot write output 'stdout'\n  No space left on device\n");
  full = run_shell(dorvex_command("-o /dev/full -ogeojsons -seg 1 -q"));
  EXPECT_EQ(full.status, 2) << full.out;
  EXPECT_EQ(full.out, "ERROR: cannot write output '/dev/full'\n  No space left on device\n");

  TempDir dir;
  const std::string removed = dir.path("removed.geojson");
  write_file(removed, "earlier\n");
  const ShellResult r = run_shell(
      "trap '' XFSZ; ulimit -f 100; exec " +
      dorvex_command("-o /dev/null -otqa -len 100000 -q -removed " + shell_quoted(removed)));
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_EQ(r.out, "ERROR: cannot write output '" + removed + "'\n  File too large\n");
  EXPECT_EQ(entries(dir.dir()),
            (std::map<std::string, std::string>{{"removed.geojson", "earlier\n"}}));
}

// The paths in one line of `strace -y`: "rename(\"a\", \"b\")" gives a and
// b, "fsync(5</dir/f>)" gives /dir/f.
std::vector<std::string> traced_paths(const std::string& line, char open, char close) {
  std::vector<std::string> out;
  for (std::size_t at = line.find(open); at != std::string::npos; at = line.find(open, at)) {
    const std::size_t end = line.find(close, at + 1);
    if (end == std::string::npos) break;
    out.push_back(line.substr(at + 1, end - at - 1));
    at = end + 1;
  }
  return out;
}

// Durable: every file's data is synced before it is renamed onto its name,
// and its directory after the last rename, as strace sees it.
TEST(GdalOutputs, EachFileIsSyncedBeforeItReplacesItsNameAndTheDirectoryAfter) {
  ASSERT_TRUE(have_tool("strace"));
  const struct {
    const char* name;
    std::vector<std::string> args;  // the output's, "@" the test directory
  } cases[] = {
      {"shapefile", {"-o", "@/out.shp"}},
      {"tqa", {"-o", "@/out.tqa"}},
      {"GeoPackage", {"-o", "@/out.gpkg"}},
      {"layer in a directory", {"-o", "@/sd", "-oogr:ESRI Shapefile", "-nln", "k"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.path("sd").c_str(), 0755), 0);
    std::string cmd = "strace -f -y -e trace=fsync,fdatasync,rename,renameat,renameat2 -o " +
                      shell_quoted(dir.path("trace")) + " " + dorvex_command("-len 1000 -q");
    for (std::string a : c.args) {
      if (a[0] == '@') a = dir.dir() + a.substr(1);
      cmd += " " + shell_quoted(a);
    }
    const ShellResult r = run_shell(cmd);
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<std::string> synced;
    std::size_t renames = 0;
    bool dir_synced_after = false;
    std::string target_dir;
    const std::string trace = read_file(dir.path("trace"));
    std::size_t at = 0;
    while (at < trace.size()) {
      std::size_t end = trace.find('\n', at);
      if (end == std::string::npos) end = trace.size();
      const std::string line = trace.substr(at, end - at);
      at = end + 1;
      if (line.find(" fsync(") != std::string::npos ||
          line.find(" fdatasync(") != std::string::npos) {
        const auto paths = traced_paths(line, '<', '>');
        if (paths.empty()) continue;
        synced.push_back(paths.front());
        dir_synced_after = renames > 0 && paths.front() == target_dir;
      } else if (line.find(" rename") != std::string::npos) {
        const auto paths = traced_paths(line, '"', '"');
        ASSERT_GE(paths.size(), 2u) << line;
        const std::string& from = paths[paths.size() - 2];
        bool was_synced = false;
        for (const std::string& s : synced)
          was_synced = was_synced || s == from || from.rfind(s + "/", 0) == 0;
        EXPECT_TRUE(was_synced) << line;
        target_dir = paths.back().substr(0, paths.back().rfind('/'));
        dir_synced_after = false;
        ++renames;
      }
    }
    EXPECT_GT(renames, 0u) << trace;
    EXPECT_TRUE(dir_synced_after) << trace;
  }
}

// Devices, FIFOs and directories are never replaced: a format that needs
// a regular file refuses them, a sequence of features is written to them.
TEST(GdalOutputs, NodesThatAreNotRegularFiles) {
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir.path("sub").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("sub", dir.path("link").c_str()), 0);
  write_file(dir.path("x.gpkg.gz"), "earlier");
  // As root a fault here would unlink the machine's own /dev/null: a
  // device node of our own stands in for it then.
  std::string null_device = "/dev/null";
  if (::geteuid() == 0 && ::mknod(dir.path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0)
    null_device = dir.path("null");
  const auto before = entries(dir.dir());
  struct Refused {
    std::string out, format, message;
  } refused[] = {
      {null_device, "-ogpkg",
       "ERROR: a GeoPackage output must be written to a regular file, not '" + null_device + "'\n"},
      {null_device, "-ofgb",
       "ERROR: a FlatGeobuf output must be written to a regular file, not '" + null_device + "'\n"},
      {dir.path("fifo"), "-ogeojson",
       "ERROR: a GeoJSON output must be written to a regular file, not '" + dir.path("fifo") +
           "'\n"},
      {dir.path("link"), "-ogpkg",
       "ERROR: a GeoPackage output must be written to a regular file, not '" + dir.path("link") +
           "'\n"},
      {dir.path("sub"), "-ogeojsons",
       "ERROR: a GeoJSONSeq output must be written to a regular file, not '" + dir.path("sub") +
           "'\n"},
      {dir.path("fifo"), "-oogr:GML",
       "ERROR: a GML output must be written to a regular file, not '" + dir.path("fifo") + "'\n"},
      {dir.path("x.gpkg.gz"), "-ogpkg",
       "ERROR: cannot open " + dir.path("x.gpkg.gz") + "\n  compressed output is not provided\n"},
      {dir.path("x.gpkg.gz"), "",
       "ERROR: cannot open " + dir.path("x.gpkg.gz") + "\n  compressed output is not provided\n"},
  };
  for (const Refused& c : refused) {
    std::vector<std::string> a = {"-i", sample(), "-o", c.out, "-q"};
    if (!c.format.empty()) a.push_back(c.format);
    const RunResult r = run_dorvex(a);
    EXPECT_EQ(r.status, 1) << c.out << " " << c.format;
    EXPECT_EQ(r.err, c.message);
  }
  struct stat st;
  ASSERT_EQ(::stat(null_device.c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(entries(dir.dir()), before);
  EXPECT_TRUE(entries(dir.path("sub")).empty());

  // A FIFO with a reader gets the whole sequence; the FIFO stays one.
  const ShellResult fifo = run_shell(
      "cat " + shell_quoted(dir.path("fifo")) + " > " + shell_quoted(dir.path("sub/got")) + " & " +
      dorvex_command("-o " + shell_quoted(dir.path("fifo")) + " -ogeojsons -len 1000 -q") +
      "; s=$?; wait; exit $s");
  EXPECT_EQ(fifo.status, 0) << fifo.out;
  EXPECT_EQ(entries(dir.dir()), before);
  const std::string got = read_file(dir.path("sub/got"));
  long lines = 0;
  for (char c : got) lines += c == '\n';
  EXPECT_EQ(lines, sample_count("1000"));
  // The process's own standard output is written as it was opened: an
  // append stays an append.
  write_file(dir.path("sub/log"), "earlier\n");
  const ShellResult appended = run_shell(dorvex_command("-o /dev/stdout -ogeojsons -len 1000 -q") +
                                         " >> " + shell_quoted(dir.path("sub/log")));
  EXPECT_EQ(appended.status, 0) << appended.out;
  EXPECT_EQ(read_file(dir.path("sub/log")), "earlier\n" + got);
  write_file(dir.path("sub/got.geojsons"), got);
  if (have_tool("ogrinfo")) {
    EXPECT_EQ(layers(dir.path("sub/got.geojsons")).begin()->second, lines);
  }
}

// An output GDAL cannot make says why on the next line, in the output's
// own name (never the private path it is made at), and nothing is left.
TEST(GdalOutputs, EveryOpenErrorSaysWhy) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.path("d.csv").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.path("d.fgb").c_str(), 0755), 0);
  const auto before = entries(dir.dir());
  const std::string long_name = dir.path(std::string(245, 'a') + ".gpkg");
  struct Refused {
    std::string out, format, reason;
  } refused[] = {
      {long_name, "-ogpkg",
       "sqlite3_open(" + long_name +
           ") failed: unable to open database file (the name is too long for SQLite's journal, "
           "NAME-journal, beside it)"},
      {dir.path("d.csv"), "-oogr:CSV",
       "It seems a file system object called '" + dir.path("d.csv") + "' already exists."},
      {dir.path("d.fgb"), "-oogr:FlatGeobuf",
       "It seems a file system object called '" + dir.path("d.fgb") + "' already exists."},
      {dir.path("mi.x"), "-oogr:MapInfo File", "GDAL's MapInfo File driver cannot create it"},
  };
  for (const Refused& c : refused) {
    const RunResult r = run_dorvex({"-i", sample(), "-o", c.out, "-q", c.format});
    EXPECT_EQ(r.status, 1) << c.out << " " << c.format;
    EXPECT_EQ(r.err, "ERROR: cannot open " + c.out + "\n  " + c.reason + "\n") << c.format;
    EXPECT_EQ(entries(dir.dir()), before) << c.format;
    EXPECT_TRUE(entries(dir.path("d.csv")).empty());
    EXPECT_TRUE(entries(dir.path("d.fgb")).empty());
  }
}

// -oogr:DRIVER goes through the same checks as the named formats.
TEST(GdalOutputs, AnyDriverIsCheckedLikeTheNamedFormats) {
  TempDir dir;
  for (const char* ext : {".shp", ".shx", ".dbf", ".prj"})
    write_file(dir.path(std::string("c") + ext),
               read_file(data_path(std::string("topobathy/topobathy_contours") + ext)));
  const auto before = entries(dir.dir());
  const RunResult r =
      run_dorvex({"-i", dir.path("c.shp"), "-oogr:GPKG", "-o", dir.path("c.dbf"), "-q"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ERROR: output '" + dir.path("c.dbf") + "' would overwrite the input's file '" +
                       dir.path("c.dbf") + "'\n");
  EXPECT_EQ(entries(dir.dir()), before);
}

// A writer of the GeoPackage `path` that dies in the middle of a
// transaction running `sql`: its changes are in the file, the pages they
// replaced in the hot journal beside it.
void crash_in_transaction(const std::string& path, const char* sql) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    GDALAllRegister();
    GDALDatasetH ds =
        GDALOpenEx(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_UPDATE, nullptr, nullptr, nullptr);
    if (!ds) ::_exit(1);
    // A one-page cache spills the changes to the file at once.
    for (const char* statement : {"PRAGMA cache_size = 1", "BEGIN", sql})
      GDALDatasetReleaseResultSet(ds, GDALDatasetExecuteSQL(ds, statement, nullptr, nullptr));
    ::raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the crashing writer could not start";
  ASSERT_TRUE(file_exists(path + "-journal"));
}

// A hot journal left beside a GeoPackage by a crashed writer goes when the
// new file is put in place, before anything could roll it into it.
TEST(GdalOutputs, AJournalOfTheReplacedFileGoesWithIt) {
  TempDir dir;
  const std::string out = dir.path("out.gpkg");
  ASSERT_EQ(run_dorvex({"-i", sample(), "-o", out, "-len", "3000", "-q"}).status, 0);
  crash_in_transaction(out, "DELETE FROM \"out\"");
  // And what a writer in WAL mode leaves.
  write_file(out + "-wal", "not the new file's");
  write_file(out + "-shm", "not the new file's");
  ASSERT_TRUE(file_exists(out + "-journal"));
  const RunResult r = run_dorvex({"-i", sample(), "-o", out, "-len", "1000", "-q"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(entries(dir.dir()).size(), 1u);
  if (have_tool("ogrinfo")) {
    EXPECT_EQ(layers(out), (std::map<std::string, long>{{"out", sample_count("1000")}}));
  }
}

// -overwrite and -append are options of their own, not "-o" with a format.
TEST(GdalOutputs, OverwriteAndAppendAreOptions) {
  TempDir dir;
  const std::string out = dir.path("o.gpkg");
  EXPECT_EQ(run_dorvex({"-i", sample(), "-o", out, "-overwrite", "-len", "3000", "-q"}).status, 0);
  EXPECT_EQ(run_dorvex({"-i", sample(), "-o", out, "-append", "-len", "3000", "-q"}).status, 0);
  if (have_tool("ogrinfo")) {
    EXPECT_EQ(layers(out)["o"], 2 * sample_count("3000"));
  }
  const RunResult both = run_dorvex({"-i", sample(), "-o", out, "-append", "-overwrite"});
  EXPECT_EQ(both.status, 1);
  EXPECT_EQ(both.err.substr(0, both.err.find('\n') + 1),
            "ERROR: -overwrite and -append exclude each other\n");
}

std::string exists_message(const std::string& layer, const std::string& in) {
  return "ERROR: layer '" + layer + "' already exists in '" + in +
         "' (use -overwrite to replace it or -append to add to it)\n";
}

// A GeoPackage with other layers is a container: the run's layer is added,
// refused when it exists, replaced with -overwrite, added to with -append;
// the other layers keep every feature, also when a run fails.
TEST(GdalContainers, AGeoPackageWithOtherLayers) {
  if (!have_tool("ogrinfo")) GTEST_SKIP() << "ogrinfo is not installed";
  TempDir dir;
  const std::string gpkg = dir.path("multi.gpkg");
  const long n3000 = sample_count("3000"), n1000 = sample_count("1000");
  for (const char* name : {"a", "b"})
    ASSERT_EQ(run_dorvex({"-i", sample(), "-o", gpkg, "-nln", name, "-len", "3000", "-q"}).status,
              0);
  EXPECT_EQ(layers(gpkg), (std::map<std::string, long>{{"a", n3000}, {"b", n3000}}));
  // The default layer: the file's base name, added beside the others.
  ASSERT_EQ(run_dorvex({"-i", sample(), "-o", gpkg, "-len", "1000", "-q"}).status, 0);
  EXPECT_EQ(layers(gpkg),
            (std::map<std::string, long>{{"a", n3000}, {"b", n3000}, {"multi", n1000}}));
  const std::string before = read_file(gpkg);
  RunResult r = run_dorvex({"-i", sample(), "-o", gpkg, "-nln", "a", "-q"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, exists_message("a", gpkg));
  EXPECT_EQ(read_file(gpkg), before);
  // A run that fails in the container rolls back: no trace of its layer.
  const ShellResult failed =
      run_shell("trap '' XFSZ; ulimit -f " + std::to_string(before.size() / 512 + 4) + "; exec " +
                dorvex_command("-o " + shell_quoted(gpkg) + " -nln c -seg 1 -q"));
  EXPECT_EQ(failed.status, 2) << failed.out;
  EXPECT_NE(failed.out.find("ERROR: cannot write output '" + gpkg + "'\n  "), std::string::npos)
      << failed.out;
  EXPECT_EQ(layers(gpkg),
            (std::map<std::string, long>{{"a", n3000}, {"b", n3000}, {"multi", n1000}}));
  EXPECT_EQ(entries(dir.dir()).size(), 1u);  // no journal, no temporary
  r = run_dorvex({"-i", sample(), "-o", gpkg, "-nln", "a", "-overwrite", "-len", "1000", "-q"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = run_dorvex({"-i", sample(), "-o", gpkg, "-nln", "b", "-append", "-len", "1000", "-q"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(layers(gpkg),
            (std::map<std::string, long>{{"a", n1000}, {"b", n3000 + n1000}, {"multi", n1000}}));
  // A writer that crashed left a hot journal: the container is still one,
  // rolled back, never replaced whole.
  crash_in_transaction(gpkg, "DELETE FROM \"a\"");
  r = run_dorvex({"-i", sample(), "-o", gpkg, "-nln", "d", "-len", "3000", "-q"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(layers(gpkg), (std::map<std::string, long>{
                              {"a", n1000}, {"b", n3000 + n1000}, {"multi", n1000}, {"d", n3000}}));
}

// A directory is a container: the run writes its layer's files and
// touches no other; the input's own files are never its layer. A new or
// replacing layer is made aside and moved in whole.
TEST(GdalContainers, ADirectoryOfShapefiles) {
  if (!have_tool("ogrinfo")) GTEST_SKIP() << "ogrinfo is not installed";
  TempDir dir;
  const std::string sets = dir.path("sets");
  ASSERT_EQ(::mkdir(sets.c_str(), 0755), 0);
  for (const char* ext : {".shp", ".shx", ".dbf", ".prj"})
    write_file(sets + "/in" + ext,
               read_file(data_path(std::string("topobathy/topobathy_contours") + ext)));
  write_file(sets + "/notes.txt", "mine\n");
  const std::string in = sets + "/in.shp";
  const long all = layers(in)["in"], n3000 = sample_count("3000"), n1000 = sample_count("1000");
  const auto before = entries(sets);
  const std::vector<std::string> to_dir = {"-oogr:ESRI Shapefile", "-o", sets, "-q"};
  auto run = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = {"-i", in};
    a.insert(a.end(), to_dir.begin(), to_dir.end());
    a.insert(a.end(), extra.begin(), extra.end());
    return run_dorvex(a);
  };
  // The default layer is the input's: it exists, and even -overwrite
  // cannot make it the output.
  RunResult r = run({"-len", "1000"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, exists_message("in", sets));
  r = run({"-overwrite"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("would overwrite the input's file '" + sets + "/in."), std::string::npos)
      << r.err;
  EXPECT_EQ(entries(sets), before);
  r = run({"-nln", "kept", "-len", "3000"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = run({"-nln", "kept", "-len", "1000"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, exists_message("kept", sets));
  r = run({"-nln", "kept", "-append", "-len", "1000"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(layers(sets), (std::map<std::string, long>{{"in", all}, {"kept", n3000 + n1000}}));
  r = run({"-nln", "kept", "-overwrite", "-len", "1000"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(layers(sets), (std::map<std::string, long>{{"in", all}, {"kept", n1000}}));
  // A replacement that fails leaves the layer it was to replace.
  const auto complete = entries(sets);
  std::string cmd = "trap '' XFSZ; ulimit -f 200; exec " + shell_quoted(DORVEX_BINARY) + " -i " +
                    shell_quoted(in);
  for (const std::string& a : to_dir) cmd += " " + shell_quoted(a);
  const ShellResult failed = run_shell(cmd + " -nln kept -overwrite -seg 1");
  EXPECT_EQ(failed.status, 2) << failed.out;
  EXPECT_NE(failed.out.find("ERROR: cannot write output '" + sets + "'\n  File too large\n"),
            std::string::npos)
      << failed.out;
  EXPECT_EQ(entries(sets), complete);
  auto after = entries(sets);
  for (const auto& [name, bytes] : before) EXPECT_EQ(after[name], bytes) << name;
}

// The removed output named as a file of the layer a directory gets, also
// through a link to the directory: refused before anything is created.
TEST(GdalContainers, TheRemovedOutputAsAFileOfTheLayerInADirectory) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.path("sd").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("sd", dir.path("link").c_str()), 0);
  for (const char* removed : {"sd/k.shp", "link/k.shp", "link/../sd/k.shp"}) {
    SCOPED_TRACE(removed);
    const RunResult r = run_dorvex({"-i", sample(), "-oogr:ESRI Shapefile", "-o", dir.path("sd"),
                                    "-nln", "k", "-removed", dir.path(removed), "-q"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "ERROR: output and removed output are the same file '" + dir.path(removed) + "'\n");
    EXPECT_TRUE(entries(dir.path("sd")).empty());
  }
  // Written over an earlier layer, the same.
  ASSERT_EQ(run_dorvex({"-i", sample(), "-oogr:ESRI Shapefile", "-o", dir.path("sd"), "-nln", "k",
                        "-len", "3000", "-q"})
                .status,
            0);
  const auto before = entries(dir.path("sd"));
  const RunResult r =
      run_dorvex({"-i", sample(), "-oogr:ESRI Shapefile", "-o", dir.path("sd"), "-nln", "k",
                  "-overwrite", "-removed", dir.path("link/k.shp"), "-q"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ERROR: output and removed output are the same file '" + dir.path("link/k.shp") +
                       "'\n");
  EXPECT_EQ(entries(dir.path("sd")), before);
}

// A shapefile cut inside its last record: damage (status 2) after all but
// one of the sample's features.
std::string cut_sample(const TempDir& dir) {
  const std::string shp = read_file(sample());
  write_file(dir.path("cut.shp"), shp.substr(0, shp.size() - 10));
  return dir.path("cut.shp");
}

// A damaged input commits nothing over a layer that was there: a
// GeoPackage's with -overwrite or -append, a directory's replaced, each
// said in a warning; a new layer beside them still gets what was read. A
// directory has no transactions: what -append added there stays, and the
// warning says so.
TEST(GdalContainers, ADamagedInputCommitsNothingOverALayerThatWasThere) {
  ASSERT_TRUE(have_tool("ogrinfo"));
  TempDir in, dir;
  const std::string cut = cut_sample(in);
  const std::string gpkg = dir.path("multi.gpkg"), sd = dir.path("sd");
  ASSERT_EQ(::mkdir(sd.c_str(), 0755), 0);
  const long n3000 = sample_count("3000");
  for (const char* name : {"a", "b"})
    ASSERT_EQ(run_dorvex({"-i", sample(), "-o", gpkg, "-nln", name, "-len", "3000", "-q"}).status,
              0);
  ASSERT_EQ(run_dorvex({"-i", sample(), "-oogr:ESRI Shapefile", "-o", sd, "-nln", "k", "-len",
                        "3000", "-q"})
                .status,
            0);
  const auto sd_before = entries(sd);
  // A GeoJSON Sequence cut inside a feature, too (lon/lat: written back in
  // the layers' system).
  const std::string full = in.path("full.geojsons"), cut_seq = in.path("cut.geojsons");
  ASSERT_EQ(run_dorvex({"-i", sample(), "-o", full, "-seg", "1", "-q"}).status, 0);
  const std::string seq = read_file(full);
  write_file(cut_seq, seq.substr(0, seq.size() * 2 / 3));
  const struct {
    std::vector<std::string> args;
    std::string warning;
  } kept[] = {
      {{"-o", gpkg, "-nln", "a", "-overwrite"},
       "WARNING: the input is damaged: layer 'a' in " + gpkg + " is left as it was\n"},
      {{"-o", gpkg, "-nln", "b", "-append"},
       "WARNING: the input is damaged: layer 'b' in " + gpkg + " is left as it was\n"},
      {{"-oogr:ESRI Shapefile", "-o", sd, "-nln", "k", "-overwrite"},
       "WARNING: the input is damaged: layer 'k' in " + sd + " is left as it was\n"},
  };
  const std::vector<std::vector<std::string>> damaged_inputs = {
      {"-i", cut}, {"-i", cut_seq, "-t_srs", "EPSG:32610"}};
  for (const auto& damaged : damaged_inputs) {
    for (const auto& c : kept) {
      SCOPED_TRACE(damaged[1] + ": " + c.warning);
      std::vector<std::string> a = damaged;
      a.insert(a.end(), {"-len", "1000", "-q"});
      a.insert(a.end(), c.args.begin(), c.args.end());
      const RunResult r = run_dorvex(a);
      EXPECT_EQ(r.status, 2) << r.err;
      EXPECT_NE(r.err.find("ERROR: "), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
    }
  }
  EXPECT_EQ(layers(gpkg), (std::map<std::string, long>{{"a", n3000}, {"b", n3000}}));
  EXPECT_EQ(entries(sd), sd_before);
  // A new layer in the container gets what was read.
  RunResult r = run_dorvex({"-i", cut, "-o", gpkg, "-nln", "c", "-seg", "1", "-q"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.err.find("left as it was"), std::string::npos) << r.err;
  const long all = layers(sample())["topobathy_contours"];
  EXPECT_EQ(layers(gpkg),
            (std::map<std::string, long>{{"a", n3000}, {"b", n3000}, {"c", all - 1}}));
  // -append in a directory cannot be undone: said as it is.
  r = run_dorvex(
      {"-i", cut, "-oogr:ESRI Shapefile", "-o", sd, "-nln", "k", "-append", "-len", "3000", "-q"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("WARNING: the input is damaged: what was read is appended to layer 'k' in " +
                       sd + " all the same (it has no transactions)\n"),
            std::string::npos)
      << r.err;
}

// A layer replaced in a directory is committed as a named set is: under
// the lock beside it (the one `-o sd/k.shp` takes) the old layer goes, .prj
// included, and the new one's files move in; strace shows the order, so
// runs at once replace whole sets one after the other.
TEST(GdalContainers, ALayerInADirectoryIsCommittedUnderTheSetsLock) {
  ASSERT_TRUE(have_tool("strace"));
  TempDir dir;
  const std::string sd = dir.path("sd");
  ASSERT_EQ(::mkdir(sd.c_str(), 0755), 0);
  ASSERT_EQ(
      run_dorvex({"-i", sample(), "-oogr:ESRI Shapefile", "-o", sd, "-nln", "k", "-q"}).status, 0);
  ASSERT_TRUE(file_exists(sd + "/k.prj"));
  const ShellResult r =
      run_shell("strace -f -e trace=flock,unlink,unlinkat,rename,renameat,renameat2 -o " +
                shell_quoted(dir.path("trace")) + " " + shell_quoted(DORVEX_BINARY) + " -i " +
                shell_quoted(data_path("tqa/two_lines.tqa")) + " -oogr:'ESRI Shapefile' -o " +
                shell_quoted(sd) + " -nln k -overwrite -seg 1 -q");
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string trace = read_file(dir.path("trace"));
  const std::size_t locked = trace.find("LOCK_EX"),
                    removed = trace.find("unlink(\"" + sd + "/k.prj\")"),
                    moved = trace.find(", \"" + sd + "/k.shp\")"),
                    released = trace.find("unlink(\"" + sd + "/.k.dorvex-lock\")");
  ASSERT_NE(locked, std::string::npos) << trace;
  ASSERT_NE(removed, std::string::npos) << trace;
  ASSERT_NE(moved, std::string::npos) << trace;
  ASSERT_NE(released, std::string::npos) << trace;
  EXPECT_LT(locked, removed) << trace;
  EXPECT_LT(removed, moved) << trace;
  EXPECT_LT(trace.rfind("rename"), released) << trace;
  // The new set whole: the old layer's .prj went with it.
  const auto after = entries(sd);
  EXPECT_EQ(after.count("k.prj"), 0u);
  for (const char* ext : {".shp", ".shx", ".dbf"})
    EXPECT_EQ(after.count(std::string("k") + ext), 1u) << ext;
}

// A layer name never leaves its output: a name that holds a path is
// refused before anything is created, in a directory and in a new output.
TEST(GdalContainers, ALayerNameThatHoldsAPathIsRefused) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.path("box").c_str(), 0755), 0);
  write_file(dir.path("victim.tab"), "mine\n");
  write_file(dir.path("victim.shp"), "mine\n");
  const auto before = entries(dir.dir());
  const struct {
    const char* driver;
    const char* out;
    const char* nln;
  } cases[] = {
      {"MapInfo File", "box", "../victim"},   {"ESRI Shapefile", "box", "../victim"},
      {"ESRI Shapefile", "new", "../victim"}, {"GPKG", "new.gpkg", "a/b"},
      {"ESRI Shapefile", "box", ".."},        {"MapInfo File", "box", "..\\victim"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.driver) + " " + c.out + " " + c.nln);
    const RunResult r = run_dorvex({"-i", sample(), "-oogr:" + std::string(c.driver), "-o",
                                    dir.path(c.out), "-nln", c.nln, "-q"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: the layer name '" + std::string(c.nln) +
                         "' holds a path: a layer stays inside its output\n");
    EXPECT_EQ(entries(dir.dir()), before);
    EXPECT_TRUE(entries(dir.path("box")).empty());
  }
}

// A database is a container: the table is named after the input (never
// the connection string), refused when it exists, replaced or added to on
// request, all in one transaction: a run killed while it writes leaves
// the table it was replacing as it was.
TEST(GdalContainers, APostgisDatabase) {
  PgServer pg;
  if (!pg.available()) GTEST_SKIP() << pg.why();
  ASSERT_TRUE(pg.running());
  const std::string conn = pg.connection();
  const long n3000 = sample_count("3000"), n1000 = sample_count("1000");
  ASSERT_EQ(
      pg.psql("CREATE TABLE other (v integer); INSERT INTO other VALUES (1), (2), (3)").status, 0);
  auto run = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = {"-i", sample(), "-oogr:PostgreSQL", "-o", conn, "-q"};
    a.insert(a.end(), extra.begin(), extra.end());
    return run_dorvex(a);
  };
  auto count = [&](const std::string& table) {
    const ShellResult c = pg.psql("SELECT count(*) FROM " + table);
    return c.status == 0 ? std::stol(c.out) : -1;
  };
  RunResult r = run({"-len", "3000"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count("topobathy_contours"), n3000);
  const ShellResult tables = pg.psql(
      "SELECT string_agg(table_name, ',' ORDER BY table_name) FROM information_schema.tables "
      "WHERE table_schema = 'public' AND table_type = 'BASE TABLE' AND table_name <> "
      "'spatial_ref_sys'");
  EXPECT_EQ(tables.out, "other,topobathy_contours\n");
  r = run({"-len", "1000"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, exists_message("topobathy_contours", conn));
  r = run({"-append", "-len", "1000"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count("topobathy_contours"), n3000 + n1000);
  r = run({"-overwrite", "-len", "1000", "-nln", "other"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count("other"), n1000);
  EXPECT_EQ(count("topobathy_contours"), n3000 + n1000);
  if (have_tool("ogrinfo")) {
    const auto found = layers(conn);
    EXPECT_EQ(found.at("other"), n1000);
    EXPECT_EQ(found.at("topobathy_contours"), n3000 + n1000);
  }

  // A replacement whose commit the server refuses: the table replaced is
  // as it was, not dropped after the rollback. A trigger on the new table,
  // deferred to the commit, is the refusal.
  ASSERT_EQ(pg.psql("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
                    "$$ BEGIN RAISE EXCEPTION 'refused at commit'; END $$; "
                    "CREATE FUNCTION defer_refusal() RETURNS event_trigger LANGUAGE plpgsql AS "
                    "$$ DECLARE c record; BEGIN FOR c IN SELECT * FROM "
                    "pg_event_trigger_ddl_commands() WHERE command_tag = 'CREATE TABLE' LOOP "
                    "EXECUTE format('CREATE CONSTRAINT TRIGGER refused AFTER INSERT ON %s "
                    "DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION refuse()', "
                    "c.object_identity); END LOOP; END $$; "
                    "CREATE EVENT TRIGGER refusal ON ddl_command_end EXECUTE FUNCTION "
                    "defer_refusal()")
                .status,
            0);
  r = run({"-overwrite", "-len", "3000", "-nln", "other"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("ERROR: cannot write output '" + conn + "'\n  "), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("refused at commit"), std::string::npos) << r.err;
  EXPECT_EQ(count("other"), n1000);
  ASSERT_EQ(pg.psql("DROP EVENT TRIGGER refusal").status, 0);

  // Killed in the middle of replacing a table: the table is as it was.
  int feed = -1;
  const pid_t pid = start_dorvex(
      {"-itqa", "-oogr:PostgreSQL", "-o", conn, "-nln", "other", "-overwrite", "-seg", "1"}, &feed);
  ASSERT_GE(pid, 0);
  const std::string start = "v 0 0 0\nv 1 0 0\nl 1 2\n";
  ASSERT_EQ(::write(feed, start.data(), start.size()), static_cast<ssize_t>(start.size()));
  // Under way once its transaction has dropped the table (and holds it).
  bool dropped = false;
  for (int i = 0; i < 1000 && !dropped; ++i) {
    dropped = pg.psql(
                    "SELECT count(*) FROM pg_locks WHERE relation = 'other'::regclass "
                    "AND mode = 'AccessExclusiveLock' AND granted")
                  .out == "1\n";
    if (!dropped) ::usleep(10000);
  }
  EXPECT_TRUE(dropped);
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(feed);
  EXPECT_EQ(count("other"), n1000);
}

// A table read and written in one run is refused before anything is
// written, however the connection string is spelled (it would wait for
// ever on its own reader); a damaged input commits nothing over a table
// that was there, with -overwrite or -append.
TEST(GdalContainers, APostgisTableIsNeverReadAndWrittenAtOnce) {
  PgServer pg;
  if (!pg.available()) GTEST_SKIP() << pg.why();
  ASSERT_TRUE(pg.running());
  const std::string conn = pg.connection();
  // The same database, its keys in the other order.
  std::vector<std::string> keys;
  for (std::size_t at = 3; at < conn.size();) {
    std::size_t end = conn.find(' ', at);
    if (end == std::string::npos) end = conn.size();
    keys.insert(keys.begin(), conn.substr(at, end - at));
    at = end + 1;
  }
  std::string reordered = "PG:";
  for (const std::string& k : keys) reordered += k + " ";
  const long n3000 = sample_count("3000");
  ASSERT_EQ(run_dorvex(
                {"-i", sample(), "-oogr:PostgreSQL", "-o", conn, "-nln", "t", "-len", "3000", "-q"})
                .status,
            0);
  auto count = [&](const std::string& table) {
    const ShellResult c = pg.psql("SELECT count(*) FROM " + table);
    return c.status == 0 ? std::stol(c.out) : -1;
  };
  const struct {
    std::string out;
    std::vector<std::string> args;
  } same[] = {
      {conn, {"-layer", "t", "-overwrite"}},
      {reordered, {"-layer", "t", "-nln", "T", "-append"}},
      {conn, {"-nln", "public.t", "-overwrite"}},
  };
  for (const auto& c : same) {
    std::string cmd = "timeout 120 " + shell_quoted(DORVEX_BINARY) + " -iogr -i " +
                      shell_quoted(conn) + " -oogr:PostgreSQL -o " + shell_quoted(c.out) + " -q";
    for (const std::string& a : c.args) cmd += " " + shell_quoted(a);
    SCOPED_TRACE(cmd);
    const ShellResult r = run_shell(cmd);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("ERROR: input and output are the same layer '"), std::string::npos)
        << r.out;
    EXPECT_EQ(count("t"), n3000);
  }
  // Another table of the same database is written.
  const RunResult other = run_dorvex({"-iogr", "-i", conn, "-layer", "t", "-oogr:PostgreSQL", "-o",
                                      conn, "-nln", "copy", "-seg", "1", "-q"});
  EXPECT_EQ(other.status, 0) << other.err;
  EXPECT_EQ(count("copy"), n3000);

  TempDir in;
  const std::string cut = cut_sample(in);
  for (const char* mode : {"-overwrite", "-append"}) {
    const RunResult r = run_dorvex(
        {"-i", cut, "-oogr:PostgreSQL", "-o", conn, "-nln", "t", mode, "-seg", "1", "-q"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(
        r.err.find("WARNING: the input is damaged: layer 't' in " + conn + " is left as it was\n"),
        std::string::npos)
        << r.err;
    EXPECT_EQ(count("t"), n3000) << mode;
  }
}

// A container read through GDAL is protected like a named input: a
// directory's layer read (without -layer, any of its layers) is never
// written, nor a GeoPackage read, under any name.
TEST(GdalContainers, AContainerReadThroughGdalKeepsItsLayers) {
  TempDir dir;
  const std::string sd = dir.path("sd");
  ASSERT_EQ(::mkdir(sd.c_str(), 0755), 0);
  for (const char* ext : {".shp", ".shx", ".dbf", ".prj"})
    write_file(sd + "/a" + ext,
               read_file(data_path(std::string("topobathy/topobathy_contours") + ext)));
  const auto before = entries(sd);
  const std::vector<std::vector<std::string>> cases = {
      {"-layer", "a", "-overwrite"},
      {"-layer", "a", "-nln", "a", "-append"},
      {"-nln", "a", "-overwrite"},
  };
  for (const auto& extra : cases) {
    std::vector<std::string> a = {"-iogr", "-i", sd, "-oogr:ESRI Shapefile", "-o", sd, "-q"};
    a.insert(a.end(), extra.begin(), extra.end());
    SCOPED_TRACE(extra.back());
    const RunResult r = run_dorvex(a);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("would overwrite the input's file '" + sd + "/a"), std::string::npos)
        << r.err;
    EXPECT_TRUE(entries(sd) == before);
  }
  // A layer of another name is written beside it.
  const RunResult r = run_dorvex(
      {"-iogr", "-i", sd, "-layer", "a", "-oogr:ESRI Shapefile", "-o", sd, "-nln", "k", "-q"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(entries(sd).at("a.shp") == before.at("a.shp"));
  EXPECT_TRUE(entries(sd).count("k.shp"));

  const std::string gpkg = dir.path("m.gpkg");
  for (const char* name : {"a", "b"})
    ASSERT_EQ(run_dorvex({"-i", sample(), "-o", gpkg, "-nln", name, "-len", "3000", "-q"}).status,
              0);
  ASSERT_EQ(::symlink("m.gpkg", dir.path("link.gpkg").c_str()), 0);
  const std::string held = read_file(gpkg);
  for (const char* in : {"m.gpkg", "link.gpkg"}) {
    for (const char* nln : {"a", "c"}) {
      const RunResult same = run_dorvex({"-iogr", "-i", dir.path(in), "-layer", "a", "-o", gpkg,
                                         "-nln", nln, "-overwrite", "-q"});
      EXPECT_EQ(same.status, 1) << in << " " << nln;
      EXPECT_EQ(same.err, "ERROR: input and output are the same file '" + gpkg + "'\n");
      EXPECT_TRUE(read_file(gpkg) == held) << in << " " << nln;
    }
  }
}

}  // namespace
