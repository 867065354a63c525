#pragma once
#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

// A temporary stream holding `bytes`, positioned at its start.
std::FILE* stream_of(const std::string& bytes);

// Everything a stream holds, read from its start.
std::string contents_of(std::FILE* stream);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);

// A fresh directory under TMPDIR (else /tmp), removed with all it holds by
// the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// TMPDIR set to `dir` for one scope, and put back as it was after.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& dir);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

 private:
  bool had_;
  std::string old_;
};

// Captures this process's stderr from construction until text(), which
// stops the capture and returns what was written. The one place that uses
// gtest's capture, so a change there is one edit.
class StderrCapture {
 public:
  StderrCapture() { start(); }
  ~StderrCapture();  // stops a capture still running
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  void start();        // begins again after text()
  std::string text();  // stops; "" when not capturing

 private:
  bool active_ = false;
};

struct RunResult {
  int status;  // exit status, or 128 + signal
  std::string out, err;
  // The run's closing "kept ... of ... polylines" line (and the warning
  // that may follow it), taken out of `err` so that tests of the other
  // messages compare them alone.
  std::string summary;
};

// Runs the built dorvex with `args`, feeding `input` on stdin.
RunResult run_dorvex(const std::vector<std::string>& args, const std::string& input = "");

// What `sh -c command` printed (stderr merged into stdout) and its status.
struct ShellResult {
  int status;  // exit status, or -1 when it did not exit normally
  std::string out;
};
ShellResult run_shell(const std::string& command);
// The same with stderr dropped, for parsing what a tool prints.
ShellResult run_shell_stdout(const std::string& command);
// Whether DORVEX_NO_SKIP is set, as the set-up runs the suite with every
// client installed: then a skipped test fails, and so does the test whose
// have_tool() finds nothing.
bool no_skip();
// Whether `tool` is on the PATH.
bool have_tool(const char* tool);

// Starts the built dorvex with `args` for a test that feeds it and may stop
// it with a signal: its standard input a pipe whose write end goes to *feed
// (close-on-exec, so other children do not hold it), its standard error
// /dev/null, SIGINT, SIGTERM and SIGHUP at their defaults (a shell's
// background job starts with SIGINT ignored, and the program keeps an
// ignored signal ignored, as under nohup). The pid, or -1 with nothing
// left open.
pid_t start_dorvex(const std::vector<std::string>& args, int* feed);
// `text` quoted for sh.
std::string shell_quoted(const std::string& text);

// Under the sanitizers, the leak checker's own tracer was seen to crash at
// the exit of a child run through GDAL on a loaded machine, failing a run
// that had done everything right. Tests of GDAL runs call this (once, at
// start-up) so that their children skip the exit check; the GDAL-side code
// is leak-checked by its unit tests in this binary instead. Returns true.
bool skip_leak_check_in_children();

// A fixture file in tests/data.
std::string data_path(const std::string& name);

// Open descriptors of this process (for leak checks).
int count_open_fds();

// `text` as a test name: letters and digits kept, a sign before a digit
// spelled out ("minus", "plus"), every other run of characters one '_';
// "none" when nothing is left.
std::string test_name(const std::string& text);

// Names a parameterized test by its printed value (its PrintTo), so that
// a name says the case and stays the same from build to build.
struct PrintedName {
  template <class T>
  std::string operator()(const ::testing::TestParamInfo<T>& info) const {
    return test_name(::testing::PrintToString(info.param));
  }
};
