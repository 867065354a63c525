#include "io/output_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "io/messages.h"
#include "io/side_files.h"

namespace {

// Temporaries not yet committed, in a fixed table so that a signal handler
// can remove them: it only reads these paths and calls unlink.
constexpr int kMaxTemporaries = 16;
struct TempSlot {
  volatile sig_atomic_t used;
  bool is_dir;  // a private directory a writer fills by name
  char path[PATH_MAX];
};
TempSlot g_slots[kMaxTemporaries];
// The process that made them; a forked child must leave them alone.
volatile pid_t g_owner = 0;

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Empties and removes a private directory: only its own entries, never
// following a link. Async-signal-safe (getdents64 instead of readdir,
// which may allocate).
void remove_private_dir(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    alignas(8) char buf[4096];
    // Entries removed while the directory is read may hide others: read
    // it again from the start until a pass removes nothing.
    for (int pass = 0; pass < 8; ++pass) {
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
          if (!(entry[0] == '.' && (entry[1] == '\0' || (entry[1] == '.' && entry[2] == '\0'))))
            removed = ::unlinkat(fd, entry, 0) == 0 || removed;
          off += reclen;
        }
      }
      if (!removed) break;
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
  if (::getpid() != g_owner) return;
  for (TempSlot& s : g_slots) {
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
  static bool installed = false;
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
  for (int i = 0; i < kMaxTemporaries; ++i) {
    if (g_slots[i].used) continue;
    std::memcpy(g_slots[i].path, path.c_str(), path.size() + 1);
    g_slots[i].is_dir = is_dir;
    g_owner = ::getpid();
    std::atomic_signal_fence(std::memory_order_seq_cst);  // path before flag
    g_slots[i].used = 1;
    return i;
  }
  return -1;
}

void forget_temporary(int slot) {
  if (slot >= 0) g_slots[slot].used = 0;
}

// Blocks the cleanup signals while the set is renamed into place, so that
// an interrupt never leaves a half-replaced shapefile.
class SignalBlock {
 public:
  SignalBlock() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kCleanupSignals) sigaddset(&set, sig);
    ::sigprocmask(SIG_BLOCK, &set, &old_);
  }
  ~SignalBlock() { ::sigprocmask(SIG_SETMASK, &old_, nullptr); }
  SignalBlock(const SignalBlock&) = delete;
  SignalBlock& operator=(const SignalBlock&) = delete;

 private:
  sigset_t old_;
};

// "dir/" of a path ("" for none) and the part after it.
std::string dir_part(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}
std::string base_part(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows the symbolic links of the last component, dangling ones too, so
// that writing over a link replaces the file it points to, as before.
std::string follow_links(const std::string& name) {
  std::string path = name;
  for (int depth = 0; depth < 40; ++depth) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    char link[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
    if (n <= 0) break;
    const std::string to(link, static_cast<std::size_t>(n));
    path = to[0] == '/' ? to : dir_part(path) + to;
  }
  return path;
}

// The path a name stands for, whether or not the file exists yet.
std::string resolved_path(const std::string& name) {
  std::string path = follow_links(name);
  std::string dir = dir_part(path);
  if (dir.empty()) dir = ".";
  char real[PATH_MAX];
  if (!::realpath(dir.c_str(), real)) return path;
  std::string out = real;
  if (out.empty() || out.back() != '/') out += '/';
  return out + base_part(path);
}

// "/proc/PID/fd" or "/proc/PID/task/TID/fd" of this process.
bool is_own_descriptor_dir(const std::string& dir) {
  const std::string own = "/proc/" + std::to_string(::getpid()) + "/";
  if (dir.rfind(own, 0) != 0) return false;
  const std::string rest = dir.substr(own.size());
  if (rest == "fd") return true;
  if (rest.rfind("task/", 0) != 0 || rest.size() < 9 ||
      rest.compare(rest.size() - 3, 3, "/fd") != 0)
    return false;
  for (std::size_t i = 5; i + 3 < rest.size(); ++i)
    if (rest[i] < '0' || rest[i] > '9') return false;
  return true;
}

bool all_digits(const std::string& s) {
  if (s.empty() || s.size() > 9) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Identity of what an output name writes to: the descriptor it stands
// for, else the file it names. False when there is none yet.
bool output_identity(const std::string& name, struct stat* st) {
  const int fd = name == "-" ? 1 : own_descriptor(name);
  return fd >= 0 ? ::fstat(fd, st) == 0 : ::stat(name.c_str(), st) == 0;
}

bool stands_for_stdout(const std::string& name) { return name == "-" || own_descriptor(name) == 1; }

// Two outputs' names that would write one file. Standard output is one
// stream however it is named; a character device (a terminal, /dev/null)
// loses nothing when both write to it.
bool same_output_file(const std::string& a, const std::string& b) {
  if (stands_for_stdout(a) && stands_for_stdout(b)) return true;
  struct stat sa, sb;
  const bool has_a = output_identity(a, &sa), has_b = output_identity(b, &sb);
  if (has_a && has_b)
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino && !S_ISCHR(sa.st_mode);
  if (has_a != has_b || a == "-" || b == "-") return false;
  return resolved_path(a) == resolved_path(b);
}

// Held while a set is renamed into place: an advisory lock on an empty
// file beside it, which the holder removes before letting go. A waiter
// that then finds another file (or none) under the name starts again, so
// only the holder of the lock on the file the name shows goes ahead
// (removing it is tidiness: a file that stays is locked the same way).
// Where the lock cannot be had the commit goes ahead unlocked: the lock
// only orders runs that commit at once.
class CommitLock {
 public:
  explicit CommitLock(const std::string& path) : path_(path) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
      // Never through a symbolic link; never blocking on a FIFO.
      const int fd =
          ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
      if (fd < 0) return;
      int rc;
      while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
      }
      struct stat held, named;
      const bool ok = rc == 0 && ::fstat(fd, &held) == 0 && S_ISREG(held.st_mode);
      if (ok && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
          held.st_ino == named.st_ino) {
        fd_ = fd;
        return;
      }
      ::close(fd);
      if (!ok) return;
    }
  }
  ~CommitLock() {
    if (fd_ < 0) return;
    // Only a lock file is removed: a file of that name that holds data was
    // not made here, and locking it did not change it.
    struct stat st;
    if (::fstat(fd_, &st) == 0 && st.st_size == 0) ::unlink(path_.c_str());
    ::close(fd_);
  }
  CommitLock(const CommitLock&) = delete;
  CommitLock& operator=(const CommitLock&) = delete;

 private:
  std::string path_;
  int fd_ = -1;
};

// A name the kernel resolves to an open descriptor, not to a path.
bool is_descriptor_link(const std::string& path) {
  return path.rfind("/proc/", 0) == 0 || path.rfind("/dev/fd/", 0) == 0;
}

mode_t creation_mode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

std::string upper(const char* s) {
  std::string u = s;
  for (char& c : u)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return u;
}

}  // namespace

OutputSet::~OutputSet() {
  if (created_) abandon();
}

std::size_t OutputSet::add(const std::string& name) {
  File f;
  f.name = name;
  files_.push_back(f);
  return files_.size() - 1;
}

std::size_t OutputSet::add_by_name(const std::string& name, const FileRules& rules,
                                   const char* kind) {
  const std::size_t i = add(name);
  File& f = files_[i];
  f.by_name = true;
  f.kind = kind ? kind : "GDAL output";
  f.regular_only = rules.regular_file;
  for (const char* suffix : rules.scratch)
    if (suffix) f.scratch.push_back(suffix);
  return i;
}

std::size_t OutputSet::add_layer_in(const std::string& dir, const std::string& layer,
                                    const FileRules& rules) {
  FileRules in_dir = rules;
  in_dir.regular_file = true;
  const std::size_t i = add_by_name(dir + "/" + layer, in_dir, "GDAL output");
  files_[i].layer_in_dir = true;
  return i;
}

const std::string& OutputSet::temp_path(std::size_t i) const {
  if (!files_[i].fd_path.empty()) return files_[i].fd_path;
  return files_[i].temp.empty() ? files_[i].name : files_[i].temp;
}

void OutputSet::add(const std::string& name, const FileRules& rules, bool with_projection,
                    const char* kind, bool with_code_page) {
  std::vector<std::string> names = {name};
  for (const char* ext : rules.companions)
    if (ext) names.push_back(side_file_name(name, rules.extension, ext));
  if (rules.projection && with_projection)
    names.push_back(side_file_name(name, rules.extension, rules.projection));
  if (rules.code_page && with_code_page)
    names.push_back(side_file_name(name, rules.extension, rules.code_page));
  for (const std::string& n : names) {
    File& f = files_[add(n)];
    f.regular_only = rules.regular_file;
    f.kind = kind ? kind : "";
  }
  if (names.size() == 1) return;
  grouped_ = true;
  stem_ = side_file_name(name, rules.extension, "");
  // Readers look for either case; both are the old set's.
  std::vector<const char*> sides(std::begin(rules.companions), std::end(rules.companions));
  sides.push_back(rules.projection);
  sides.push_back(rules.code_page);
  sides.insert(sides.end(), std::begin(rules.stale), std::end(rules.stale));
  std::vector<std::string> seen;
  for (const char* ext : sides) {
    if (!ext) continue;
    bool again = false;
    for (const std::string& s : seen) again = again || s == ext;
    if (again) continue;
    seen.push_back(ext);
    for (const std::string& e : {std::string(ext), upper(ext)}) {
      const std::string stale = stem_ + e;
      bool member = false;
      for (const File& f : files_) member = member || f.name == stale;
      if (!member) stale_.push_back(stale);
    }
  }
}

std::vector<std::string> OutputSet::names_touched() const {
  std::vector<std::string> names;
  for (const File& f : files_) names.push_back(f.name);
  names.insert(names.end(), stale_.begin(), stale_.end());
  return names;
}

// A set with companions names the file of its set; a single output keeps
// the message every unopenable output has, with the reason below it.
void OutputSet::report_cannot_create(const std::string& name) const {
  const char* reason = std::strerror(errno);
  if (grouped_)
    message("ERROR: cannot create '%s': %s\n", name.c_str(), reason);
  else
    message("ERROR: cannot open %s\n  %s\n", name.c_str(), reason);
}

void OutputSet::refuse_not_regular(const File& f) const {
  message("ERROR: a %s must be written to a regular file, not '%s'\n", f.kind.c_str(),
          f.name.c_str());
}

bool OutputSet::make_temporary(File& f) {
  if (f.by_name) return make_temporary_dir(f);
  const std::string base = base_part(f.target);
  // The longest base that keeps the hidden name within NAME_MAX.
  const std::size_t room = NAME_MAX - std::strlen("..dorvex-XXXXXX");
  std::string tmpl = dir_part(f.target) + "." + base.substr(0, room) + ".dorvex-XXXXXX";
  int fd;
  {
    // A signal between creating and registering would leave the file.
    const SignalBlock block;
    fd = ::mkostemp(&tmpl[0], O_CLOEXEC);
    if (fd < 0) return false;
    f.slot = register_temporary(tmpl, false);
  }
  if (f.slot < 0) {
    ::unlink(tmpl.c_str());
    ::close(fd);
    errno = EMFILE;
    return false;
  }
  f.temp = tmpl;
  // mkstemp's 0600 would hide the output from everyone else.
  ::fchmod(fd, f.mode >= 0 ? static_cast<mode_t>(f.mode) : creation_mode());
  f.stream = ::fdopen(fd, "w");
  if (!f.stream) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return false;
  }
  return true;
}

// A writer that opens by name creates its file, and whatever it puts
// beside it, in a directory no one else can enter, under the name's own
// base name; nothing is created under a name someone else may hold.
bool OutputSet::make_temporary_dir(File& f) {
  const std::string base = base_part(f.target);
  const std::size_t room = NAME_MAX - std::strlen("..dorvex-XXXXXX");
  std::string tmpl = dir_part(f.target) + "." + base.substr(0, room) + ".dorvex-XXXXXX";
  {
    const SignalBlock block;  // as for a file: created and registered at once
    if (!::mkdtemp(&tmpl[0])) return false;
    f.slot = register_temporary(tmpl, true);
  }
  if (f.slot < 0) {
    ::rmdir(tmpl.c_str());
    errno = EMFILE;
    return false;
  }
  f.dir = tmpl;
  f.temp = f.layer_in_dir ? tmpl : tmpl + "/" + base;
  return true;
}

bool OutputSet::create() {
  if (created_) return false;
  // Decide for every file before creating any.
  for (File& f : files_) {
    f.descriptor = own_descriptor(f.name);
    if (f.descriptor >= 0) {
      if (f.regular_only) {
        refuse_not_regular(f);
        return false;
      }
      // The caller's open file, as it was opened; a writer by name gets
      // it as /dev/fd/N, which it writes without opening anew.
      if (f.by_name) f.fd_path = "/dev/fd/" + std::to_string(f.descriptor);
      f.target.clear();
      continue;
    }
    f.target = follow_links(f.name);
    struct stat st;
    if (f.layer_in_dir) continue;  // its files are named by its writer
    if (::stat(f.name.c_str(), &st) == 0) {
      const bool regular = S_ISREG(st.st_mode);
      if (regular && !is_descriptor_link(f.target)) {
        // A rename would get past a read-only file; writing over it did not.
        if (::faccessat(AT_FDCWD, f.target.c_str(), W_OK, AT_EACCESS) != 0) {
          report_cannot_create(f.name);
          return false;
        }
        f.mode = static_cast<int>(st.st_mode & 07777);
      } else if (!regular && (f.regular_only || (f.by_name && S_ISDIR(st.st_mode)))) {
        refuse_not_regular(f);
        return false;
      } else {
        // Written directly: a device or pipe, or the caller's own open file
        // (/dev/stdout and the like).
        f.target.clear();
      }
    } else if (errno != ENOENT) {
      report_cannot_create(f.name);
      return false;
    }
  }
  created_ = true;
  for (File& f : files_) {
    bool ok;
    if (!f.target.empty())
      ok = make_temporary(f);
    else if (f.by_name)
      ok = true;  // its writer opens it
    else if (f.descriptor == 1)
      ok = (f.stream = stdout) != nullptr;  // shared with nothing else: -o - is refused beside it
    else if (f.descriptor >= 0)
      ok = open_descriptor(f);
    else
      ok = f.by_name || (f.stream = std::fopen(f.name.c_str(), "w")) != nullptr;
    if (!ok) {
      report_cannot_create(f.name);
      abandon();
      return false;
    }
  }
  return true;
}

bool OutputSet::replaces_existing() const {
  for (const File& f : files_)
    if (f.mode >= 0) return true;
  return false;
}

std::FILE* OutputSet::release(std::size_t i) {
  files_[i].released = true;
  return files_[i].stream;
}

bool OutputSet::open_descriptor(File& f) {
  const int fd = ::fcntl(f.descriptor, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return false;
  f.stream = ::fdopen(fd, "w");
  if (f.stream) return true;
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return false;
}

void OutputSet::forget(File& f) {
  forget_temporary(f.slot);
  f.temp.clear();
  f.dir.clear();
  f.slot = -1;
}

void OutputSet::abandon() {
  for (File& f : files_) {
    if (f.stream && !f.released && f.stream != stdout) std::fclose(f.stream);
    f.stream = nullptr;
    if (!f.temp.empty()) {
      unlink_temporary(f.dir.empty() ? f.temp.c_str() : f.dir.c_str(), !f.dir.empty());
      forget(f);
    }
  }
  created_ = false;
}

namespace {
// Waits until what `path` holds is on the disk: a file's data, or a
// directory's entries (with `tree`, the files under it first). A file
// system that cannot sync (EINVAL) has nothing to wait for.
bool sync_path(const std::string& path, bool tree) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0;
  if (ok && tree && S_ISDIR(st.st_mode)) {
    if (DIR* d = ::opendir(path.c_str())) {
      while (const dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (ok && n != "." && n != "..") ok = sync_path(path + "/" + n, true);
      }
      ::closedir(d);
    }
  }
  ok = ok && (::fsync(fd) == 0 || errno == EINVAL);
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}
}  // namespace

// Each temporary's data reaches the disk before it replaces a name, so
// that a power cut after the rename never leaves an empty or partial file
// there.
bool OutputSet::sync_temporaries() {
  for (const File& f : files_) {
    if (f.temp.empty()) continue;
    if (!sync_path(f.dir.empty() ? f.temp : f.dir, true)) {
      message("ERROR: cannot write output '%s'\n  %s\n", f.name.c_str(), std::strerror(errno));
      return false;
    }
  }
  return true;
}

// The renames themselves reach the disk: the directories they were made in.
void OutputSet::sync_directories() const {
  std::vector<std::string> dirs;
  for (const File& f : files_) {
    if (f.target.empty()) continue;
    std::string d = dir_part(f.target);
    if (d.empty()) d = ".";
    bool seen = false;
    for (const std::string& other : dirs) seen = seen || other == d;
    if (seen) continue;
    dirs.push_back(d);
    if (!sync_path(d, false))
      message("WARNING: cannot sync the directory '%s': %s\n", d.c_str(), std::strerror(errno));
  }
}

bool OutputSet::commit() {
  if (!created_) return false;
  for (File& f : files_) {
    if (!f.stream || f.released) continue;
    const bool ok = std::fflush(f.stream) == 0 && !std::ferror(f.stream);
    const bool closed = f.stream == stdout || std::fclose(f.stream) == 0;
    f.stream = nullptr;
    if (!ok || !closed) {
      message("ERROR: cannot write output '%s'\n", f.name.c_str());
      abandon();
      return false;
    }
  }
  if (!sync_temporaries()) {
    abandon();
    return false;
  }
  bool ok = true;
  std::size_t renamed = 0;
  bool layer_in_dir = false;
  for (const File& f : files_) {
    renamed += f.temp.empty() ? 0 : 1;
    layer_in_dir = layer_in_dir || (f.layer_in_dir && !f.temp.empty());
  }
  {
    // Taken with the signals still open: waiting for another run's commit
    // can be interrupted.
    std::unique_ptr<CommitLock> lock;
    if (grouped_ || renamed > 1 || layer_in_dir) lock = std::make_unique<CommitLock>(lock_path());
    SignalBlock block;
    if (before_rename_) ok = before_rename_();
    // The main file last: until it moves, the old set is what readers see.
    for (std::size_t k = 1; k <= files_.size() && ok; ++k) {
      File& f = files_[k % files_.size()];
      if (f.temp.empty()) continue;
      if (!f.dir.empty()) {
        if (!move_into_place(f)) {
          ok = false;
          break;
        }
        continue;
      }
      if (::rename(f.temp.c_str(), f.target.c_str()) != 0) {
        message("ERROR: cannot replace '%s': %s\n", f.name.c_str(), std::strerror(errno));
        ok = false;
        break;
      }
      forget(f);
    }
    // Still blocked: the new set never stands beside an old .prj or index.
    if (ok && grouped_) remove_stale();
    lock.reset();  // before a signal held back can end the run
  }
  if (!ok) {
    abandon();
    return false;
  }
  sync_directories();
  created_ = false;
  return true;
}

namespace {
// What a file the writer made gets once in place: `mode` (the replaced
// file's, or a new file's); a directory (a .gdb, a folder of shapefiles)
// the mode a new directory gets.
void set_mode(const std::string& path, mode_t mode) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
  if (S_ISDIR(st.st_mode)) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0777 & ~mask;
  }
  ::chmod(path.c_str(), mode);
}

bool is_scratch(const std::string& name, const std::vector<std::string>& scratch) {
  for (const std::string& suffix : scratch) {
    const std::size_t n = suffix.size();
    if (name.size() > n && name.compare(name.size() - n, n, suffix) == 0) return true;
  }
  return false;
}
}  // namespace

// Called with the cleanup signals blocked.
bool OutputSet::move_into_place(File& f) {
  const mode_t mode = f.mode >= 0 ? static_cast<mode_t>(f.mode) : creation_mode();
  const std::string main = f.layer_in_dir ? std::string() : base_part(f.target),
                    to_dir = dir_part(f.target);
  std::vector<std::string> beside;  // what the writer made next to its file
  if (DIR* d = ::opendir(f.dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != ".." && n != main) beside.push_back(n);
    }
    ::closedir(d);
  }
  if (!f.layer_in_dir && ::access(f.temp.c_str(), F_OK) != 0) {
    message("ERROR: cannot write output '%s'\n  %s was not created\n", f.name.c_str(),
            f.name.c_str());
    return false;
  }
  for (const std::string& n : beside) {
    const std::string from = f.dir + "/" + n;
    if (is_scratch(n, f.scratch)) continue;  // the writer's own, removed with the directory
    set_mode(from, mode);
    if (::rename(from.c_str(), (to_dir + n).c_str()) != 0) {
      message("ERROR: cannot replace '%s': %s\n", (to_dir + n).c_str(), std::strerror(errno));
      return false;
    }
  }
  if (f.layer_in_dir) {
    remove_private_dir(f.dir.c_str());
    forget(f);
    return true;
  }
  set_mode(f.temp, mode);
  // A journal an earlier writer left (SQLite) would be rolled into the new file.
  for (const std::string& suffix : f.scratch) {
    const std::string old = f.target + suffix;
    struct stat st;
    if (::lstat(old.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(old.c_str()) != 0) {
      message("ERROR: cannot replace '%s': cannot remove '%s': %s\n", f.name.c_str(), old.c_str(),
              std::strerror(errno));
      return false;
    }
  }
  if (::rename(f.temp.c_str(), f.target.c_str()) != 0) {
    message("ERROR: cannot replace '%s': %s\n", f.name.c_str(), std::strerror(errno));
    return false;
  }
  remove_private_dir(f.dir.c_str());
  forget(f);
  return true;
}

// Beside the main file, named after the base name a shapefile's
// companions share, so that "out.shp" and "out.SHP" take the same lock.
std::string OutputSet::lock_path() const {
  const std::string& main = files_.front().name;
  const std::string stem = base_part(grouped_ ? stem_ : main);
  const std::size_t room = NAME_MAX - std::strlen("..dorvex-lock");
  return dir_part(main) + "." + stem.substr(0, room) + ".dorvex-lock";
}

void OutputSet::remove_stale() {
  for (const std::string& name : stale_) {
    struct stat st;
    if (::lstat(name.c_str(), &st) != 0) continue;
    // On a case-blind file system "out.PRJ" may be the new "out.prj".
    bool member = false;
    for (const File& f : files_) member = member || same_file_or_path(name, f.name);
    if (member) continue;
    // A FIFO, a link or a directory of that name is no earlier output's.
    if (!S_ISREG(st.st_mode)) {
      message("WARNING: '%s' is not a regular file: left beside the new output\n", name.c_str());
      continue;
    }
    if (::unlink(name.c_str()) != 0 && errno != ENOENT)
      message("WARNING: cannot remove '%s': %s\n", name.c_str(), std::strerror(errno));
  }
}

std::vector<std::string> input_owned_files(const char* input_name, const FileRules& rules) {
  std::vector<std::string> files;
  if (!input_name) return files;
  files.push_back(input_name);
  std::vector<const char*> sides = {rules.extension};
  sides.insert(sides.end(), std::begin(rules.companions), std::end(rules.companions));
  for (const char* ext : sides) {
    if (!ext) continue;
    // The lower-case name, and the companion read in its place ("X.DBF").
    const std::string side = side_file_name(input_name, rules.extension, ext);
    if (side != files.front()) files.push_back(side);
    const std::string found = side_file_found(input_name, rules.extension, ext);
    if (found != side && found != files.front()) files.push_back(found);
  }
  return files;
}

bool same_file_or_path(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  const bool has_a = ::stat(a.c_str(), &sa) == 0, has_b = ::stat(b.c_str(), &sb) == 0;
  if (has_a && has_b) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  if (has_a != has_b) return false;
  return resolved_path(a) == resolved_path(b);
}

bool input_untouched(const std::vector<std::string>& input_files,
                     const std::vector<std::string>& outputs) {
  for (const std::string& out : outputs) {
    for (const std::string& in : input_files) {
      if (!same_file_or_path(out, in)) continue;
      message("ERROR: output '%s' would overwrite the input's file '%s'\n", out.c_str(),
              in.c_str());
      return false;
    }
  }
  return true;
}

bool outputs_apart(const std::vector<std::string>& output,
                   const std::vector<std::string>& removed) {
  for (const std::string& r : removed) {
    for (const std::string& o : output) {
      if (!same_output_file(o, r)) continue;
      message("ERROR: output and removed output are the same file '%s'\n",
              r == "-" ? "stdout" : r.c_str());
      return false;
    }
  }
  return true;
}

int own_descriptor(const std::string& name) {
  std::string path = name;
  for (int depth = 0; depth < 40; ++depth) {
    const std::string base = base_part(path);
    if (all_digits(base)) {
      std::string dir = dir_part(path);
      if (dir.empty()) dir = ".";
      char real[PATH_MAX];
      if (::realpath(dir.c_str(), real) && is_own_descriptor_dir(real)) {
        const int fd = std::atoi(base.c_str());
        return ::fcntl(fd, F_GETFD) == -1 ? -1 : fd;
      }
    }
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return -1;
    char link[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
    if (n <= 0) return -1;
    const std::string to(link, static_cast<std::size_t>(n));
    path = to[0] == '/' ? to : dir_part(path) + to;
  }
  return -1;
}

void ignore_file_size_signal() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGXFSZ, &sa, nullptr);
}
