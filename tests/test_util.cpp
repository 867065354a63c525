/*
 * Gives the tests their shared tools: stderr capture, whole-file reads and writes, temporary
 * directories, and runs of the binary or a shell command with the output collected. run_dorvex
 * puts its input into a TempDir, forks, waits and reads the output files back before that
 * directory goes; start_dorvex returns a running process and a pipe to its stdin instead. The
 * environment is shared state: TMPDIR decides where a TempDir is made, ScratchDir swaps it for a
 * scope, and DORVEX_NO_SKIP turns skipped tests into failures.
 */
#include "tests/test_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

// Ends a capture that was never read, so stderr is restored; after an earlier text() this does
// nothing.
StderrCapture::~StderrCapture() { text(); }

void StderrCapture::start() {
  // gtest allows one stderr capture at a time and aborts on a second, so a repeated start is
  // ignored.
  if (active_) return;
  testing::internal::CaptureStderr();
  active_ = true;
}

std::string StderrCapture::text() {
  if (!active_) return "";
  active_ = false;
  return testing::internal::GetCapturedStderr();
}

// The caller closes the stream, and the temporary file vanishes with it.
std::FILE* stream_of(const std::string& bytes) {
  std::FILE* f = std::tmpfile();
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::rewind(f);
  return f;
}

std::string contents_of(std::FILE* stream) {
  // Pushes out buffered writes before reading from the start; the stream stays open, positioned at
  // its end.
  std::fflush(stream);
  std::rewind(stream);
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, stream)) > 0) s.append(buf, n);
  return s;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

bool file_exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/dorvex_test_XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  dir_ = ::mkdtemp(buf.data());
}

namespace {
// Removes `path` and all it holds. Tests leave directories here too, some
// made unreadable or read-only: each is opened up before it is emptied.
// Links are removed, never followed.
void remove_tree(const std::string& path) {
  struct stat st;
  // lstat looks at a link itself, so a link to a directory is unlinked below and its target is
  // left alone.
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlink(path.c_str());
    return;
  }
  ::chmod(path.c_str(), 0700);
  if (DIR* d = ::opendir(path.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") remove_tree(path + "/" + n);
    }
    ::closedir(d);
  }
  ::rmdir(path.c_str());
}
}  // namespace

TempDir::~TempDir() { remove_tree(dir_); }

namespace {
std::string slurp_fd(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}
}  // namespace

// Plain files serve as all three standard streams, so no pipe can fill up and block the child
// while the parent waits.
RunResult run_dorvex(const std::vector<std::string>& args, const std::string& input) {
  TempDir io;
  const std::string in_path = io.path("stdin"), out_path = io.path("stdout"),
                    err_path = io.path("stderr");
  write_file(in_path, input);
  pid_t pid = ::fork();
  if (pid == 0) {
    int in = ::open(in_path.c_str(), O_RDONLY);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    std::vector<char*> argv;
    std::string bin = DORVEX_BINARY;
    argv.push_back(const_cast<char*>(bin.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  RunResult r;
  // A death by signal is reported as a shell does: signal 11 gives 139. Status 127 also stands for
  // a failed execv.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  int fd = ::open(out_path.c_str(), O_RDONLY);
  r.out = slurp_fd(fd);
  ::close(fd);
  fd = ::open(err_path.c_str(), O_RDONLY);
  r.err = slurp_fd(fd);
  ::close(fd);
  // The summary is the last thing a completed run prints.
  std::size_t at = r.err.rfind("\nkept ");
  // The match begins at the newline, which stays in err: with "warn\nkept 3 polylines (" at moves
  // from 4 to 5. The other branch handles a summary with nothing before it.
  if (at != std::string::npos)
    ++at;
  else if (r.err.compare(0, 5, "kept ") == 0)
    at = 0;
  if (at != std::string::npos && r.err.find(" polylines (", at) != std::string::npos) {
    r.summary = r.err.substr(at);
    r.err.erase(at);
  }
  return r;
}

namespace {

ShellResult read_popen(const std::string& command) {
  ShellResult r{-1, ""};
  std::FILE* p = ::popen(command.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = ::pclose(p);
  // -1 means that popen failed or the shell did not exit normally.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

}  // namespace

// The redirection is appended as text, so in a pipeline or list it applies to the last command
// only.
ShellResult run_shell(const std::string& command) { return read_popen(command + " 2>&1"); }

ShellResult run_shell_stdout(const std::string& command) {
  return read_popen(command + " 2>/dev/null");
}

// Unset, empty and "0" allow skips; any other value, even "false", forbids them.
bool no_skip() {
  const char* v = std::getenv("DORVEX_NO_SKIP");
  return v && *v && std::string(v) != "0";
}

bool have_tool(const char* tool) {
  const bool found = run_shell(std::string("command -v ") + tool + " >/dev/null").status == 0;
  if (!found && no_skip()) ADD_FAILURE() << tool << " is not installed, and DORVEX_NO_SKIP is set";
  return found;
}

namespace {

// Turns a skip into a failure before the result is printed (end events go
// to the listeners last-appended first), so ctest sees a failed test.
class SkipIsFailure : public testing::EmptyTestEventListener {
  void OnTestEnd(const testing::TestInfo& test) override {
    const testing::TestResult& result = *test.result();
    if (!result.Skipped()) return;
    std::string why;
    for (int i = 0; i < result.total_part_count(); ++i)
      if (result.GetTestPartResult(i).skipped()) why = result.GetTestPartResult(i).message();
    ADD_FAILURE() << "skipped (" << why << "), and DORVEX_NO_SKIP is set";
  }
};

// Initialized before main, so the listener is in place when the tests start; the listener list
// owns it.
[[maybe_unused]] const bool skip_is_failure = [] {
  if (no_skip()) testing::UnitTest::GetInstance()->listeners().Append(new SkipIsFailure);
  return true;
}();

}  // namespace

std::string shell_quoted(const std::string& text) {
  // A single quote cannot be escaped inside single quotes, so it closes them, adds \' and reopens:
  // it's becomes 'it'\''s'.
  std::string q = "'";
  for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

bool skip_leak_check_in_children() {
#if defined(__SANITIZE_ADDRESS__)
  const char* old = std::getenv("ASAN_OPTIONS");
  // Appended last because the later setting wins in ASAN_OPTIONS; options already there are kept.
  const std::string options =
      std::string(old ? old : "") + (old && *old ? ":" : "") + "detect_leaks=0";
  ::setenv("ASAN_OPTIONS", options.c_str(), 1);
#endif
  return true;
}

std::string data_path(const std::string& name) {
  return std::string(DORVEX_TEST_DATA) + "/" + name;
}

int count_open_fds() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    --n;  // the directory stream itself
  }
  return n;
}

// Runs of other characters become one underscore between words, none at the ends: "-5 a.b+" gives
// "minus5_a_b". Different texts can give the same name, as "a b" and "a.b" do.
std::string test_name(const std::string& text) {
  std::string name;
  bool gap = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool before_digit =
        i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1]));
    const char* word = c == '-' && before_digit ? "minus" : c == '+' && before_digit ? "plus" : "";
    if (std::isalnum(c) || *word) {
      if (gap && !name.empty()) name += '_';
      gap = false;
      name += *word ? word : std::string(1, static_cast<char>(c));
    } else {
      gap = true;
    }
  }
  return name.empty() ? "none" : name;
}

// Returns without waiting: the caller closes *feed to end the child's input and reaps the pid. On
// -1, *feed is not set.
pid_t start_dorvex(const std::vector<std::string>& args, int* feed) {
  std::vector<std::string> words = {DORVEX_BINARY};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  int p[2];
  // Close-on-exec drops the child's own copy of the write end, without which its stdin would never
  // reach end of file; the dup2 copy on 0 survives exec.
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  // Empties the stdio buffers, since fork would copy pending output into the child.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(p[0], 0);
    std::freopen("/dev/null", "w", stderr);
    // Ignored signals stay ignored across exec, so the defaults are restored first.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(p[0]);
  if (pid < 0) {
    ::close(p[1]);
    return -1;
  }
  *feed = p[1];
  return pid;
}

ScratchDir::ScratchDir(const std::string& dir) {
  const char* old = std::getenv("TMPDIR");
  // Remembers unset apart from empty, so the destructor restores exactly what was there.
  had_ = old != nullptr;
  if (had_) old_ = old;
  ::setenv("TMPDIR", dir.c_str(), 1);
}

ScratchDir::~ScratchDir() {
  if (had_)
    ::setenv("TMPDIR", old_.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
}
