#include "io/temporaries.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "io/run_context.h"

namespace {

// The temporaries not yet kept are the run context's fixed table, so that
// a signal handler can remove them: it only reads their paths and calls
// unlink.
RunContext::Temporaries& table() { return run_context().temporaries; }

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

bool is_dot_or_dot_dot(const char* entry) {
  return entry[0] == '.' && (entry[1] == '\0' || (entry[1] == '.' && entry[2] == '\0'));
}

// One pass over the open directory `fd`: whether it removed an entry.
// Async-signal-safe (getdents64 instead of readdir, which may allocate).
bool remove_entries(int fd) {
  alignas(8) char buf[4096];
  bool removed = false;
  ::lseek(fd, 0, SEEK_SET);
  for (;;) {
    const long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name
      unsigned short reclen;
      std::memcpy(&reclen, buf + off + 16, sizeof reclen);
      const char* entry = buf + off + 19;
      if (!is_dot_or_dot_dot(entry)) removed = ::unlinkat(fd, entry, 0) == 0 || removed;
      off += reclen;
    }
  }
  return removed;
}

// Empties and removes a private directory: only its own entries, never
// following a link. Async-signal-safe.
void remove_private_dir(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    // Entries removed while the directory is read may hide others: read
    // it again from the start until a pass removes nothing.
    for (int pass = 0; pass < 8 && remove_entries(fd); ++pass) {
    }
    ::close(fd);
  }
  ::rmdir(path);
}

// Async-signal-safe.
void unlink_temporary(const char* path, bool is_dir) {
  if (is_dir)
    remove_private_dir(path);
  else
    ::unlink(path);
}

void unlink_registered() {  // async-signal-safe
  RunContext::Temporaries& t = table();
  if (::getpid() != t.owner) return;
  for (RunContext::TempSlot& s : t.slots) {
    if (!s.used) continue;
    unlink_temporary(s.path, s.is_dir);
    s.used = 0;
  }
}

extern "C" void unlink_on_signal(int sig) {
  const int saved = errno;
  unlink_registered();
  errno = saved;
  // SA_RESETHAND restored the default action; it runs once we return.
  ::raise(sig);
}

extern "C" void unlink_at_exit() { unlink_registered(); }

void install_cleanup() {
  bool& installed = table().cleanup_installed;
  if (installed) return;
  installed = true;
  for (int sig : kCleanupSignals) {
    struct sigaction old;
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;  // nohup
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = unlink_on_signal;
    sigemptyset(&sa.sa_mask);
    for (int other : kCleanupSignals) sigaddset(&sa.sa_mask, other);
    sa.sa_flags = SA_RESETHAND;
    ::sigaction(sig, &sa, nullptr);
  }
  std::atexit(unlink_at_exit);
}

// Slot index, or -1 when the table is full or the path too long.
int register_temporary(const std::string& path, bool is_dir) {
  install_cleanup();
  if (path.size() >= PATH_MAX) return -1;
  RunContext::Temporaries& t = table();
  for (int i = 0; i < RunContext::kMaxTemporaries; ++i) {
    RunContext::TempSlot& slot = t.slots[i];
    if (slot.used) continue;
    std::memcpy(slot.path, path.c_str(), path.size() + 1);
    slot.is_dir = is_dir;
    t.owner = ::getpid();
    std::atomic_signal_fence(std::memory_order_seq_cst);  // path before flag
    slot.used = 1;
    return i;
  }
  return -1;
}

}  // namespace

SignalBlock::SignalBlock() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kCleanupSignals) sigaddset(&set, sig);
  ::sigprocmask(SIG_BLOCK, &set, &old_);
}

SignalBlock::~SignalBlock() { ::sigprocmask(SIG_SETMASK, &old_, nullptr); }

bool Temporary::hold(std::string path, bool is_dir) {
  slot_ = register_temporary(path, is_dir);
  if (slot_ < 0) return false;
  path_ = std::move(path);
  is_dir_ = is_dir;
  return true;
}

int Temporary::make_file(std::string tmpl) {
  remove();
  // A signal between creating and registering would leave the file.
  const SignalBlock block;
  const int fd = ::mkostemp(&tmpl[0], O_CLOEXEC);
  if (fd < 0) return -1;
  if (hold(tmpl, false)) return fd;
  ::unlink(tmpl.c_str());
  ::close(fd);
  errno = EMFILE;
  return -1;
}

bool Temporary::make_dir(std::string tmpl) {
  remove();
  const SignalBlock block;  // as for a file: created and registered at once
  if (!::mkdtemp(&tmpl[0])) return false;
  if (hold(tmpl, true)) return true;
  ::rmdir(tmpl.c_str());
  errno = EMFILE;
  return false;
}

void Temporary::keep() {
  if (slot_ >= 0) table().slots[slot_].used = 0;
  slot_ = -1;
  path_.clear();
}

void Temporary::remove() {
  if (slot_ < 0) return;
  unlink_temporary(path_.c_str(), is_dir_);
  keep();
}
