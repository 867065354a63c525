#pragma once
#include <signal.h>

#include <string>

// A hidden file or private directory that is not yet an output: SIGINT,
// SIGTERM, SIGHUP and exit remove it until it is kept, and so does its
// destructor. Its path sits in a fixed table that the signal handler only
// reads; a forked child leaves it alone.
class Temporary {
 public:
  Temporary() = default;
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;
  ~Temporary() { remove(); }

  // Creates a file (0600, close-on-exec) from the mkstemp template `tmpl`
  // and registers it at once: its descriptor, or -1 with errno set and
  // nothing left (EMFILE when the table is full).
  int make_file(std::string tmpl);
  // Creates a directory (0700) from the mkdtemp template `tmpl`, as
  // make_file() does a file.
  bool make_dir(std::string tmpl);

  bool held() const { return slot_ >= 0; }
  const std::string& path() const { return path_; }  // empty unless held
  // It is an output now: no longer removed.
  void keep();
  // Removes it, a directory with what it holds (never following a link).
  void remove();

 private:
  bool hold(std::string path, bool is_dir);  // false: table full, nothing held

  std::string path_;
  bool is_dir_ = false;
  int slot_ = -1;
};

// Blocks SIGINT, SIGTERM and SIGHUP for its lifetime, so that a temporary
// is created and registered at once, and a set is renamed into place
// whole.
class SignalBlock {
 public:
  SignalBlock();
  ~SignalBlock();
  SignalBlock(const SignalBlock&) = delete;
  SignalBlock& operator=(const SignalBlock&) = delete;

 private:
  sigset_t old_;
};
