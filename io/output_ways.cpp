#include "io/output_ways.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "io/messages.h"
#include "io/path_parts.h"

namespace {

constexpr const char* kTemplate = ".dorvex-XXXXXX";

mode_t creation_mode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// `mode` when it is one (a replaced file's), else a new file's.
mode_t mode_or_new(int mode) { return mode >= 0 ? static_cast<mode_t>(mode) : creation_mode(); }

// A stream on `fd`, which it then owns; null with errno set, `fd` closed.
std::FILE* stream_on(int fd) {
  std::FILE* f = ::fdopen(fd, "w");
  if (f) return f;
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return nullptr;
}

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

// The entries of a directory but "." and "..".
std::vector<std::string> entries_of(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  return names;
}

std::string directory_of(const std::string& target) {
  const std::string d = dir_part(target);
  return d.empty() ? "." : d;
}

}  // namespace

OutputFile::~OutputFile() {
  if (stream_ && !released_ && stream_ != stdout) std::fclose(stream_);
}

bool OutputFile::close_stream() {
  if (!stream_ || released_) return true;
  const bool ok = std::fflush(stream_) == 0 && !std::ferror(stream_);
  const bool closed = stream_ == stdout || std::fclose(stream_) == 0;
  stream_ = nullptr;
  return ok && closed;
}

void OutputFile::abandon() {
  if (stream_ && !released_ && stream_ != stdout) std::fclose(stream_);
  stream_ = nullptr;
}

bool TemporaryFile::create() {
  const int fd = temp_.make_file(hidden_name(dir_part(target_), base_part(target_), kTemplate));
  if (fd < 0) return false;
  // mkstemp's 0600 would hide the output from everyone else.
  ::fchmod(fd, mode_or_new(mode_));
  stream_ = stream_on(fd);
  return stream_ != nullptr;
}

// Each temporary's data reaches the disk before it replaces a name, so
// that a power cut after the rename never leaves an empty or partial file
// there.
bool TemporaryFile::sync() { return sync_path(temp_.path(), true); }

bool TemporaryFile::put_in_place() {
  if (::rename(temp_.path().c_str(), target_.c_str()) != 0) {
    message("ERROR: cannot replace '%s': %s\n", name().c_str(), std::strerror(errno));
    return false;
  }
  temp_.keep();
  return true;
}

std::string TemporaryFile::renamed_in() const { return directory_of(target_); }

void TemporaryFile::abandon() {
  OutputFile::abandon();
  temp_.remove();
}

bool DirectStream::create() { return (stream_ = std::fopen(name().c_str(), "w")) != nullptr; }

bool OwnDescriptor::create() {
  if (fd_ == 1) {  // shared with nothing else: -o - is refused beside it
    stream_ = stdout;
    return true;
  }
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return false;
  stream_ = stream_on(fd);
  return stream_ != nullptr;
}

// A writer that opens by name creates its file, and whatever it puts
// beside it, in a directory no one else can enter; nothing is created
// under a name someone else may hold.
bool InPrivateDirectory::create() {
  return dir_.make_dir(hidden_name(dir_part(target_), base_part(target_), kTemplate));
}

bool InPrivateDirectory::sync() { return sync_path(dir_.path(), true); }

std::string InPrivateDirectory::renamed_in() const { return directory_of(target_); }

void InPrivateDirectory::abandon() {
  OutputFile::abandon();
  dir_.remove();
}

bool InPrivateDirectory::is_scratch(const std::string& file) const {
  for (const std::string& suffix : scratch_) {
    const std::size_t n = suffix.size();
    if (file.size() > n && file.compare(file.size() - n, n, suffix) == 0) return true;
  }
  return false;
}

bool InPrivateDirectory::move_beside(const std::string& main, mode_t mode) const {
  const std::string to_dir = dir_part(target_);
  for (const std::string& n : entries_of(dir_.path())) {
    if (n == main || is_scratch(n)) continue;  // scratch: the writer's own, removed with the dir
    const std::string from = dir_.path() + "/" + n;
    set_mode(from, mode);
    if (::rename(from.c_str(), (to_dir + n).c_str()) != 0) {
      message("ERROR: cannot replace '%s': %s\n", (to_dir + n).c_str(), std::strerror(errno));
      return false;
    }
  }
  return true;
}

bool PrivateDirectory::create() {
  if (!InPrivateDirectory::create()) return false;
  file_ = dir_.path() + "/" + base_part(target_);
  return true;
}

// A journal an earlier writer left (SQLite) would be rolled into the new file.
bool PrivateDirectory::remove_old_scratch() const {
  for (const std::string& suffix : scratch_) {
    const std::string old = target_ + suffix;
    struct stat st;
    if (::lstat(old.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(old.c_str()) != 0) {
      message("ERROR: cannot replace '%s': cannot remove '%s': %s\n", name().c_str(), old.c_str(),
              std::strerror(errno));
      return false;
    }
  }
  return true;
}

bool PrivateDirectory::put_in_place() {
  const mode_t mode = mode_or_new(mode_);
  if (::access(file_.c_str(), F_OK) != 0) {
    message("ERROR: cannot write output '%s'\n  %s was not created\n", name().c_str(),
            name().c_str());
    return false;
  }
  if (!move_beside(base_part(target_), mode)) return false;
  set_mode(file_, mode);
  if (!remove_old_scratch()) return false;
  if (::rename(file_.c_str(), target_.c_str()) != 0) {
    message("ERROR: cannot replace '%s': %s\n", name().c_str(), std::strerror(errno));
    return false;
  }
  dir_.remove();
  return true;
}

bool LayerInDirectory::put_in_place() {
  if (!move_beside(std::string(), creation_mode())) return false;
  dir_.remove();
  return true;
}

// A file system that cannot sync (EINVAL) has nothing to wait for.
bool sync_path(const std::string& path, bool tree) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0;
  if (ok && tree && S_ISDIR(st.st_mode)) {
    for (const std::string& n : entries_of(path)) {
      ok = sync_path(path + "/" + n, true);
      if (!ok) break;
    }
  }
  ok = ok && (::fsync(fd) == 0 || errno == EINVAL);
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}
