/*
 * Takes the ways an output can reach its name through their common sequence: create, write through
 * stream() or to path(), close_stream, sync, then put_in_place or abandon. Ways that write beside
 * the target are pending from create until the rename or the abandonment, and their tests compare
 * the target's directory afterwards, so a stray temporary shows as an extra entry. Ways that write
 * straight to a device or descriptor are not pending even after create. Tests that make files do
 * so in a TempDir of their own.
 */
#include "io/output_ways.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/test_util.h"

namespace {

// Name -> contents of every entry in `dir`; a directory shows as "(dir)".
std::map<std::string, std::string> listing(const std::string& dir) {
  std::map<std::string, std::string> files;
  // A directory that cannot be opened gives an empty map, the same as an empty one.
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      struct stat st;
      if (n == "." || n == ".." || ::lstat((dir + "/" + n).c_str(), &st) != 0) continue;
      files[n] = S_ISDIR(st.st_mode) ? "(dir)" : read_file(dir + "/" + n);
    }
    ::closedir(d);
  }
  return files;
}

int mode_of(const std::string& path) {
  struct stat st;
  // The mask drops the file type and keeps the permission, set-id and sticky bits. No real mode
  // equals -1, so a missing file fails the comparison.
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// A failed ASSERT returns from this helper only; the calling test goes on.
void put(std::FILE* f, const char* text) { ASSERT_GE(std::fputs(text, f), 0); }

TEST(TemporaryFile, IsRenamedOntoItsTargetWithTheReplacedMode) {
  TempDir dir;
  write_file(dir.path("out.tqa"), "old");
  // The last argument is the mode of the file being replaced, or -1 when there is none. 0604 is an
  // unlikely default, so finding it later shows that it was passed on.
  TemporaryFile f(dir.path("out.tqa"), dir.path("out.tqa"), 0604);
  ASSERT_TRUE(f.create());
  EXPECT_TRUE(f.pending());
  EXPECT_TRUE(f.replaces_existing());
  EXPECT_NE(f.path(), f.name());
  // rfind with position 0 matches at the start only, so this is a prefix test. The temporary lies
  // in the target's own directory because rename() cannot cross file systems.
  EXPECT_EQ(f.path().rfind(dir.path(".out.tqa.dorvex-"), 0), 0u) << f.path();
  EXPECT_EQ(mode_of(f.path()), 0604);
  put(f.stream(), "new");
  ASSERT_TRUE(f.close_stream());
  EXPECT_EQ(f.stream(), nullptr);
  // The target keeps its old contents until put_in_place, even though the new file is already
  // complete.
  EXPECT_EQ(read_file(dir.path("out.tqa")), "old");
  ASSERT_TRUE(f.sync());
  ASSERT_TRUE(f.put_in_place());
  EXPECT_FALSE(f.pending());
  EXPECT_EQ(f.path(), f.name());
  EXPECT_EQ(f.renamed_in(), dir.dir() + "/");
  EXPECT_EQ(listing(dir.dir()), (std::map<std::string, std::string>{{"out.tqa", "new"}}));
  EXPECT_EQ(mode_of(dir.path("out.tqa")), 0604);
}

TEST(TemporaryFile, AbandonLeavesOnlyWhatWasThere) {
  TempDir dir;
  write_file(dir.path("out.tqa"), "old");
  {
    // The destructor still runs after abandon(), so it must find nothing left to do.
    TemporaryFile f(dir.path("out.tqa"), dir.path("out.tqa"), 0644);
    ASSERT_TRUE(f.create());
    put(f.stream(), "half");
    f.abandon();
    EXPECT_FALSE(f.pending());
    EXPECT_EQ(f.stream(), nullptr);
  }
  {
    TemporaryFile f(dir.path("new.tqa"), dir.path("new.tqa"), -1);
    ASSERT_TRUE(f.create());
    EXPECT_FALSE(f.replaces_existing());
    put(f.stream(), "half");
  }  // destroyed without commit: the same
  EXPECT_EQ(listing(dir.dir()), (std::map<std::string, std::string>{{"out.tqa", "old"}}));
}

// The hidden name is ".NAME.dorvex-XXXXXX": a name near NAME_MAX is cut,
// not refused.
TEST(TemporaryFile, ALongNameStillGetsATemporaryBesideIt) {
  TempDir dir;
  // This name is exactly NAME_MAX bytes long. The hidden form adds 15: a dot, ".dorvex-" and six
  // characters. With a NAME_MAX of 255, at most 240 bytes of the name can stay.
  const std::string longest = dir.path(std::string(NAME_MAX - 4, 'n') + ".tqa");
  TemporaryFile f(longest, longest, -1);
  ASSERT_TRUE(f.create()) << std::strerror(errno);
  put(f.stream(), "v 0 0 0\n");
  ASSERT_TRUE(f.close_stream());
  ASSERT_TRUE(f.put_in_place());
  EXPECT_EQ(read_file(longest), "v 0 0 0\n");
}

TEST(TemporaryFile, AFailedRenameSaysWhy) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.path("taken").c_str(), 0755), 0);
  // rename() refuses to put a file over a directory whoever runs the test, so the failure does not
  // depend on permissions.
  write_file(dir.path("taken/x"), "a directory that is not empty");
  // The first argument is the name used in messages, the second the path worked on; they differ
  // here so that the message shows which one it took.
  TemporaryFile f("taken", dir.path("taken"), -1);
  ASSERT_TRUE(f.create());
  ASSERT_TRUE(f.close_stream());
  StderrCapture capture;
  EXPECT_FALSE(f.put_in_place());
  EXPECT_EQ(capture.text().rfind("ERROR: cannot replace 'taken': ", 0), 0u) << capture.text();
  EXPECT_TRUE(f.pending());  // still there for abandon() to remove
  f.abandon();
  EXPECT_EQ(listing(dir.dir()).size(), 1u);
}

TEST(DirectStream, WritesTheNameItself) {
  DirectStream f("/dev/null");
  ASSERT_TRUE(f.create());
  EXPECT_FALSE(f.pending());
  EXPECT_EQ(f.path(), "/dev/null");
  EXPECT_EQ(f.renamed_in(), "");
  put(f.stream(), "gone");
  EXPECT_TRUE(f.close_stream());
}

// A full device is a failed write when the stream is closed.
TEST(DirectStream, AWriteThatFailsShowsAtClose) {
  DirectStream f("/dev/full");
  ASSERT_TRUE(f.create());
  // The seven bytes fit in the stream's buffer, so fputs succeeds and the device's refusal appears
  // only when closing flushes them.
  put(f.stream(), "no room");
  EXPECT_FALSE(f.close_stream());
}

// A copy of the caller's descriptor is closed; the descriptor stays open
// for the caller, and standard output itself is never closed.
TEST(OwnDescriptor, WritesACopyOfTheDescriptor) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  {
    OwnDescriptor f("/dev/fd/" + std::to_string(p[1]), p[1]);
    ASSERT_TRUE(f.create());
    ASSERT_NE(f.stream(), nullptr);
    // A different number shows that the stream owns a duplicate, which it can close without
    // touching p[1].
    EXPECT_NE(::fileno(f.stream()), p[1]);
    put(f.stream(), "through the pipe");
    EXPECT_TRUE(f.close_stream());
  }
  // F_GETFD fails on a closed descriptor, so any other result means it is still open.
  EXPECT_NE(::fcntl(p[1], F_GETFD), -1);
  ::close(p[1]);
  char buf[64] = {};
  // Asking for 63 bytes leaves the last zero of buf as the terminator that the string comparison
  // needs.
  EXPECT_EQ(::read(p[0], buf, sizeof buf - 1), 16);
  EXPECT_STREQ(buf, "through the pipe");
  ::close(p[0]);

  OwnDescriptor out("/dev/stdout", 1);
  ASSERT_TRUE(out.create());
  EXPECT_EQ(out.stream(), stdout);
  EXPECT_TRUE(out.close_stream());
  out.abandon();
  EXPECT_NE(::fcntl(1, F_GETFD), -1);
  EXPECT_EQ(std::fflush(stdout), 0);
}

TEST(OpenedInPlace, MakesNothingAndHandsOutItsPath) {
  // Whoever writes opens path() itself, so there is no stream, and close_stream succeeds with
  // nothing to close.
  OpenedInPlace f("/dev/stdout", "/dev/fd/1");
  ASSERT_TRUE(f.create());
  EXPECT_EQ(f.path(), "/dev/fd/1");
  EXPECT_EQ(f.stream(), nullptr);
  EXPECT_FALSE(f.pending());
  EXPECT_TRUE(f.close_stream());
}

// The writer's journal stays in the private directory and goes with it;
// a journal an earlier writer left beside the target goes before the
// rename, and what the writer put beside its file moves in first.
TEST(PrivateDirectory, MovesTheWritersFilesInAndLeavesItsScratch) {
  TempDir dir;
  write_file(dir.path("out.gpkg"), "old");
  // SQLite could play a leftover rollback journal back into a new database of the same name, so
  // this one must be gone before the rename.
  write_file(dir.path("out.gpkg-journal"), "the old file's");
  PrivateDirectory f(dir.path("out.gpkg"), dir.path("out.gpkg"), {"-journal", "-wal"}, 0640);
  ASSERT_TRUE(f.create());
  EXPECT_TRUE(f.pending());
  EXPECT_TRUE(f.replaces_existing());
  const std::string inside = f.path().substr(0, f.path().rfind('/'));
  EXPECT_EQ(f.path(), inside + "/out.gpkg");
  // create() makes the directory only; the file is left for the writer to make.
  EXPECT_FALSE(file_exists(f.path()));
  write_file(f.path(), "new");
  write_file(f.path() + "-journal", "the new file's");
  write_file(inside + "/out.xsd", "schema");
  ASSERT_TRUE(f.sync());
  ASSERT_TRUE(f.put_in_place());
  EXPECT_FALSE(f.pending());
  EXPECT_EQ(f.path(), f.name());
  // An exact match proves that both journals and the private directory are gone too.
  EXPECT_EQ(listing(dir.dir()),
            (std::map<std::string, std::string>{{"out.gpkg", "new"}, {"out.xsd", "schema"}}));
  EXPECT_EQ(mode_of(dir.path("out.gpkg")), 0640);
  EXPECT_EQ(mode_of(dir.path("out.xsd")), 0640);
}

TEST(PrivateDirectory, AFileTheWriterNeverMadeIsAFailedWrite) {
  TempDir dir;
  write_file(dir.path("out.gml"), "old");
  PrivateDirectory f("out.gml", dir.path("out.gml"), {}, 0644);
  ASSERT_TRUE(f.create());
  const std::string inside = f.path().substr(0, f.path().rfind('/'));
  // The main file must be checked for before anything moves, or this schema would end up beside
  // the old out.gml.
  write_file(inside + "/out.xsd", "schema without its file");
  StderrCapture capture;
  EXPECT_FALSE(f.put_in_place());
  EXPECT_EQ(capture.text(), "ERROR: cannot write output 'out.gml'\n  out.gml was not created\n");
  f.abandon();
  EXPECT_EQ(listing(dir.dir()), (std::map<std::string, std::string>{{"out.gml", "old"}}));
}

// Every file of the layer moves into the directory, replacing those of
// its names and leaving the other layers; a folder the driver made gets
// a new directory's mode.
TEST(LayerInDirectory, MovesEveryFileOfTheLayerIn) {
  TempDir dir;
  write_file(dir.path("k.shp"), "old k");
  write_file(dir.path("other.shp"), "another layer");
  LayerInDirectory f(dir.path("k"), dir.path("k"), {});
  EXPECT_FALSE(f.wants_lock());
  ASSERT_TRUE(f.create());
  EXPECT_TRUE(f.wants_lock());
  EXPECT_FALSE(f.replaces_existing());
  // Here path() is the private directory itself, not a file inside it.
  const std::string inside = f.path();
  EXPECT_EQ(inside.rfind(dir.path(".k.dorvex-"), 0), 0u) << inside;
  EXPECT_EQ(mode_of(inside), 0700);
  write_file(inside + "/k.shp", "new k");
  write_file(inside + "/k.dbf", "new table");
  ASSERT_EQ(::mkdir((inside + "/k.gdb").c_str(), 0700), 0);
  // The mask is fixed so the modes below are known: 0666 less 022 is 0644, and 0777 less 022 is
  // 0755. It is restored before the next ASSERT, whose early return would otherwise leave it set
  // for later tests.
  const mode_t old_mask = ::umask(022);
  const bool moved = f.sync() && f.put_in_place();
  ::umask(old_mask);
  ASSERT_TRUE(moved);
  EXPECT_FALSE(f.pending());
  EXPECT_FALSE(f.wants_lock());
  EXPECT_EQ(listing(dir.dir()),
            (std::map<std::string, std::string>{{"k.dbf", "new table"},
                                                {"k.gdb", "(dir)"},
                                                {"k.shp", "new k"},
                                                {"other.shp", "another layer"}}));
  EXPECT_EQ(mode_of(dir.path("k.shp")), 0644);
  EXPECT_EQ(mode_of(dir.path("k.gdb")), 0755);
}

TEST(SyncPath, SyncsATreeAndSaysWhenItCannot) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.path("d").c_str(), 0700), 0);
  write_file(dir.path("d/a"), "a");
  EXPECT_TRUE(sync_path(dir.path("d"), true));
  EXPECT_TRUE(sync_path(dir.path("d/a"), false));
  EXPECT_FALSE(sync_path(dir.path("missing"), true));
  // sync_path must leave errno as the failing call set it, whatever it does before returning.
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
