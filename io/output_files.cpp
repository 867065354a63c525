#include "io/output_files.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "io/messages.h"
#include "io/path_parts.h"
#include "io/side_files.h"
#include "io/temporaries.h"

namespace {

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

std::size_t OutputSet::declare(Declared d) {
  declared_.push_back(std::move(d));
  return declared_.size() - 1;
}

std::size_t OutputSet::add(const std::string& name) {
  Declared d;
  d.name = name;
  return declare(std::move(d));
}

std::size_t OutputSet::add_by_name(const std::string& name, const FileRules& rules,
                                   const char* kind) {
  Declared d;
  d.name = name;
  d.kind = kind ? kind : "GDAL output";
  d.writes = Writes::kByName;
  d.regular_only = rules.regular_file;
  for (const char* suffix : rules.scratch)
    if (suffix) d.scratch.push_back(suffix);
  return declare(std::move(d));
}

std::size_t OutputSet::add_layer_in(const std::string& dir, const std::string& layer,
                                    const FileRules& rules) {
  FileRules in_dir = rules;
  in_dir.regular_file = true;
  const std::size_t i = add_by_name(dir + "/" + layer, in_dir, "GDAL output");
  declared_[i].writes = Writes::kLayer;
  return i;
}

const std::string& OutputSet::temp_path(std::size_t i) const {
  return way(i) ? way(i)->path() : declared_[i].name;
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
    Declared d;
    d.name = n;
    d.kind = kind ? kind : "";
    d.regular_only = rules.regular_file;
    declare(std::move(d));
  }
  if (names.size() == 1) return;
  grouped_ = true;
  stem_ = side_file_name(name, rules.extension, "");
  add_stale(rules);
}

// Every side file an earlier set of this base name may have left that
// this one does not write, in either case: readers look for both.
void OutputSet::add_stale(const FileRules& rules) {
  std::vector<const char*> sides(std::begin(rules.companions), std::end(rules.companions));
  sides.push_back(rules.projection);
  sides.push_back(rules.code_page);
  sides.insert(sides.end(), std::begin(rules.stale), std::end(rules.stale));
  std::vector<std::string> seen;
  for (const char* ext : sides) {
    if (!ext || std::find(seen.begin(), seen.end(), ext) != seen.end()) continue;
    seen.push_back(ext);
    for (const std::string& e : {std::string(ext), upper(ext)}) {
      const std::string stale = stem_ + e;
      const auto member = [&stale](const Declared& d) { return d.name == stale; };
      if (std::none_of(declared_.begin(), declared_.end(), member)) stale_.push_back(stale);
    }
  }
}

std::vector<std::string> OutputSet::names_touched() const {
  std::vector<std::string> names;
  for (const Declared& d : declared_) names.push_back(d.name);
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

void OutputSet::refuse_not_regular(const Declared& d) const {
  message("ERROR: a %s must be written to a regular file, not '%s'\n", d.kind.c_str(),
          d.name.c_str());
}

std::unique_ptr<OutputFile> OutputSet::temporary(const Declared& d, std::string target,
                                                 int mode) const {
  if (d.writes == Writes::kByName)
    return std::make_unique<PrivateDirectory>(d.name, std::move(target), d.scratch, mode);
  return std::make_unique<TemporaryFile>(d.name, std::move(target), mode);
}

std::unique_ptr<OutputFile> OutputSet::choose(const Declared& d) const {
  const int fd = own_descriptor(d.name);
  if (fd >= 0) {
    if (d.regular_only) {
      refuse_not_regular(d);
      return nullptr;
    }
    // The caller's open file, as it was opened; a writer by name gets it
    // as /dev/fd/N, which it writes without opening anew.
    if (d.writes == Writes::kByName)
      return std::make_unique<OpenedInPlace>(d.name, "/dev/fd/" + std::to_string(fd));
    return std::make_unique<OwnDescriptor>(d.name, fd);
  }
  std::string target = follow_links(d.name);
  // Its files are named by its writer.
  if (d.writes == Writes::kLayer)
    return std::make_unique<LayerInDirectory>(d.name, std::move(target), d.scratch);
  struct stat st;
  if (::stat(d.name.c_str(), &st) != 0) {
    if (errno == ENOENT) return temporary(d, std::move(target), -1);
    report_cannot_create(d.name);
    return nullptr;
  }
  const bool regular = S_ISREG(st.st_mode);
  if (regular && !is_descriptor_link(target)) {
    // A rename would get past a read-only file; writing over it did not.
    if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
      report_cannot_create(d.name);
      return nullptr;
    }
    return temporary(d, std::move(target), static_cast<int>(st.st_mode & 07777));
  }
  if (!regular && (d.regular_only || (d.writes == Writes::kByName && S_ISDIR(st.st_mode)))) {
    refuse_not_regular(d);
    return nullptr;
  }
  // Written directly: a device or pipe, or the caller's own open file
  // (/dev/stdout and the like).
  if (d.writes == Writes::kByName) return std::make_unique<OpenedInPlace>(d.name, d.name);
  return std::make_unique<DirectStream>(d.name);
}

bool OutputSet::create() {
  if (created_) return false;
  // Decide for every file before creating any.
  std::vector<std::unique_ptr<OutputFile>> ways;
  for (const Declared& d : declared_) {
    ways.push_back(choose(d));
    if (!ways.back()) return false;
  }
  ways_ = std::move(ways);
  created_ = true;
  for (const std::unique_ptr<OutputFile>& f : ways_) {
    if (f->create()) continue;
    report_cannot_create(f->name());
    abandon();
    return false;
  }
  return true;
}

bool OutputSet::replaces_existing() const {
  return std::any_of(ways_.begin(), ways_.end(),
                     [](const std::unique_ptr<OutputFile>& f) { return f->replaces_existing(); });
}

void OutputSet::abandon() {
  for (const std::unique_ptr<OutputFile>& f : ways_) f->abandon();
  created_ = false;
}

bool OutputSet::close_streams() {
  for (const std::unique_ptr<OutputFile>& f : ways_) {
    if (f->close_stream()) continue;
    message("ERROR: cannot write output '%s'\n", f->name().c_str());
    return false;
  }
  return true;
}

bool OutputSet::sync_temporaries() {
  for (const std::unique_ptr<OutputFile>& f : ways_) {
    if (!f->pending() || f->sync()) continue;
    message("ERROR: cannot write output '%s'\n  %s\n", f->name().c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

// The renames themselves reach the disk: the directories they were made in.
void OutputSet::sync_directories() const {
  std::vector<std::string> dirs;
  for (const std::unique_ptr<OutputFile>& f : ways_) {
    const std::string d = f->renamed_in();
    if (d.empty() || std::find(dirs.begin(), dirs.end(), d) != dirs.end()) continue;
    dirs.push_back(d);
    if (!sync_path(d, false))
      message("WARNING: cannot sync the directory '%s': %s\n", d.c_str(), std::strerror(errno));
  }
}

bool OutputSet::needs_lock() const {
  std::size_t renamed = 0;
  bool wanted = grouped_;
  for (const std::unique_ptr<OutputFile>& f : ways_) {
    renamed += f->pending() ? 1 : 0;
    wanted = wanted || f->wants_lock();
  }
  return wanted || renamed > 1;
}

bool OutputSet::put_in_place() {
  // Taken with the signals still open: waiting for another run's commit
  // can be interrupted.
  std::unique_ptr<CommitLock> lock;
  if (needs_lock()) lock = std::make_unique<CommitLock>(lock_path());
  const SignalBlock block;
  bool ok = !before_rename_ || before_rename_();
  // The main file last: until it moves, the old set is what readers see.
  for (std::size_t k = 1; k <= ways_.size() && ok; ++k) {
    OutputFile& f = *ways_[k % ways_.size()];
    ok = !f.pending() || f.put_in_place();
  }
  // Still blocked: the new set never stands beside an old .prj or index.
  if (ok && grouped_) remove_stale();
  lock.reset();  // before a signal held back can end the run
  return ok;
}

bool OutputSet::commit() {
  if (!created_) return false;
  if (!close_streams() || !sync_temporaries() || !put_in_place()) {
    abandon();
    return false;
  }
  sync_directories();
  created_ = false;
  return true;
}

// Beside the main file, named after the base name a shapefile's
// companions share, so that "out.shp" and "out.SHP" take the same lock.
std::string OutputSet::lock_path() const {
  const std::string& main = declared_.front().name;
  return hidden_name(dir_part(main), base_part(grouped_ ? stem_ : main), ".dorvex-lock");
}

void OutputSet::remove_stale() {
  for (const std::string& name : stale_) {
    struct stat st;
    if (::lstat(name.c_str(), &st) != 0) continue;
    // On a case-blind file system "out.PRJ" may be the new "out.prj".
    const auto member = [&name](const Declared& d) { return same_file_or_path(name, d.name); };
    if (std::any_of(declared_.begin(), declared_.end(), member)) continue;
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
