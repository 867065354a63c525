/*
 * Checks that what a Temporary makes disappears when it is destroyed, removed or interrupted by a
 * signal, and survives once keep() has let go of it. Held paths sit in a fixed table shared by the
 * whole process, which the signal handler reads. Exits and signals are tried in forked children
 * while the parent waits and then looks at what is left on disk. SignalBlock is checked through
 * the process's signal mask.
 */
#include "io/temporaries.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/test_util.h"

namespace {

std::size_t count_files(const TempDir& dir) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(dir.dir().c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      // The conditional applies to the whole && expression. Hidden names and subdirectories count
      // as one entry each.
      n += name != "." && name != ".." ? 1 : 0;
    }
    ::closedir(d);
  }
  return n;
}

int mode_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

TEST(Temporary, AFileIsRemovedUnlessKept) {
  TempDir dir;
  std::string kept;
  {
    Temporary gone, stays;
    // The descriptor returned is the caller's to close; the Temporary looks after the path.
    const int a = gone.make_file(dir.path(".a.dorvex-XXXXXX"));
    const int b = stays.make_file(dir.path(".b.dorvex-XXXXXX"));
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ::close(a);
    ::close(b);
    EXPECT_TRUE(gone.held());
    EXPECT_EQ(gone.path().rfind(dir.path(".a.dorvex-"), 0), 0u) << gone.path();
    EXPECT_EQ(mode_of(gone.path()), 0600);
    // Copied first, because keep() empties path().
    kept = stays.path();
    stays.keep();
    EXPECT_FALSE(stays.held());
    EXPECT_EQ(stays.path(), "");
  }
  EXPECT_TRUE(file_exists(kept));
  EXPECT_EQ(count_files(dir), 1u);
}

TEST(Temporary, ADirectoryGoesWithWhatItHolds) {
  TempDir dir;
  Temporary temp;
  ASSERT_TRUE(temp.make_dir(dir.path(".d.dorvex-XXXXXX")));
  const std::string path = temp.path();
  EXPECT_EQ(mode_of(path), 0700);
  for (const char* n : {"x.gml", "x.xsd", ".hidden"}) write_file(path + "/" + n, n);
  // symlink() does not need its target to exist, so the file outside can be written afterwards.
  ASSERT_EQ(::symlink(dir.path("outside").c_str(), (path + "/link").c_str()), 0);
  write_file(dir.path("outside"), "not the directory's");
  temp.remove();
  EXPECT_FALSE(temp.held());
  EXPECT_FALSE(file_exists(path));
  EXPECT_EQ(read_file(dir.path("outside")), "not the directory's");  // the link, not its target
}

// The table the signal handler reads is fixed: past it nothing is made
// that a signal could not remove.
TEST(Temporary, AFullTableCreatesNothing) {
  TempDir dir;
  std::vector<std::unique_ptr<Temporary>> held;
  int fd = 0;
  // The bound ends the loop even if the table never fills; fd is then not negative and the
  // assertion after it fails.
  while (held.size() < 64) {
    held.push_back(std::make_unique<Temporary>());
    fd = held.back()->make_file(dir.path(".t.dorvex-XXXXXX"));
    // The failed object is already in the vector, so the files on disk number held.size() - 1.
    // Closing each descriptor keeps the process's own descriptor limit from causing the EMFILE.
    if (fd < 0) break;
    ::close(fd);
  }
  ASSERT_LT(fd, 0) << "the table never filled";
  EXPECT_EQ(errno, EMFILE);
  EXPECT_FALSE(held.back()->held());
  Temporary one_more;
  EXPECT_FALSE(one_more.make_dir(dir.path(".d.dorvex-XXXXXX")));
  EXPECT_EQ(count_files(dir), held.size() - 1);
  // Also frees the slots for the tests that follow.
  held.clear();
  EXPECT_EQ(count_files(dir), 0u);
}

// A forked child (a gzip helper, a death test) that exits must leave the
// parent's temporaries alone.
TEST(Temporary, OnlyTheProcessThatMadeThemRemovesThemAtExit) {
  TempDir dir;
  Temporary temp;
  ASSERT_TRUE(temp.make_dir(dir.path(".d.dorvex-XXXXXX")));
  // Otherwise the child would inherit buffered output and write it a second time on exit.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // std::exit runs the exit handlers but not the destructor of temp, so this tries the exit
  // cleanup alone.
  if (child == 0) std::exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(file_exists(temp.path()));
}

// A run stopped by a signal leaves no private directory, full or not.
TEST(Temporary, ASignalRemovesADirectoryWithWhatItHolds) {
  TempDir dir;
  std::fflush(nullptr);
  int status = 0;
  const pid_t run = ::fork();
  ASSERT_GE(run, 0);
  if (run == 0) {
    Temporary own;
    // _Exit skips the exit handlers, so they cannot tidy up and hide a failure of the signal path.
    if (!own.make_dir(dir.path(".e.dorvex-XXXXXX"))) std::_Exit(90);
    write_file(own.path() + "/half.gpkg", "half written");
    ::raise(SIGTERM);
    std::_Exit(91);  // not reached
  }
  ASSERT_EQ(::waitpid(run, &status, 0), run);
  // The handler must still let the signal end the process; a normal exit after cleaning up would
  // fail here.
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(count_files(dir), 0u);
}

// With a null set, sigprocmask only reports the current mask. The result is true only if all three
// signals are blocked.
bool term_blocked() {
  sigset_t now;
  ::sigprocmask(SIG_BLOCK, nullptr, &now);
  return sigismember(&now, SIGTERM) == 1 && sigismember(&now, SIGINT) == 1 &&
         sigismember(&now, SIGHUP) == 1;
}

TEST(SignalBlock, HoldsTheCleanupSignalsBackForItsLifetime) {
  ASSERT_FALSE(term_blocked());
  {
    const SignalBlock outer;
    EXPECT_TRUE(term_blocked());
    {
      // Its destructor must restore the mask it found; simply unblocking the signals would fail
      // the next check.
      const SignalBlock inner;  // nested: the outer block still holds after it
    }
    EXPECT_TRUE(term_blocked());
  }
  EXPECT_FALSE(term_blocked());
}

}  // namespace
