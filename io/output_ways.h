#pragma once
#include <sys/types.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "io/temporaries.h"

// One file of an output set, written one way. OutputSet::create() chooses
// the way once, from how the file was declared and what its name holds
// then; after that the set only asks the way. Messages name the file by
// name(), as given.
class OutputFile {
 public:
  explicit OutputFile(std::string name) : name_(std::move(name)) {}
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  virtual ~OutputFile();  // closes the stream still held; a temporary goes with its Temporary

  const std::string& name() const { return name_; }
  // Makes what its writer writes: false with errno set, nothing left
  // that abandon() would not remove.
  virtual bool create() = 0;
  // Borrowed: closed by close_stream() or abandon() unless released.
  std::FILE* stream() const { return stream_; }
  // Hands the stream over; its new owner closes it.
  std::FILE* release() {
    released_ = true;
    return stream_;
  }
  // Where a writer that opens by name writes it.
  virtual const std::string& path() const { return name_; }
  // Flushes and closes the stream still held: false when not all of its
  // data went out.
  bool close_stream();

  // Still a temporary, which put_in_place() moves onto its name.
  virtual bool pending() const { return false; }
  // It replaces a regular file there.
  virtual bool replaces_existing() const { return false; }
  // Put in place under the set's lock, whatever else the set holds.
  virtual bool wants_lock() const { return false; }
  // Waits until the temporary's data is on the disk: false with errno set.
  virtual bool sync() { return true; }
  // Puts the temporary onto its name, with the cleanup signals blocked:
  // false after a message.
  virtual bool put_in_place() { return true; }
  // The directory its temporary is renamed in, to be synced after; ""
  // for none.
  virtual std::string renamed_in() const { return std::string(); }
  // Closes the stream still held and removes what is still temporary.
  virtual void abandon();

 protected:
  std::FILE* stream_ = nullptr;  // standard output is never closed here

 private:
  std::string name_;
  bool released_ = false;
};

// A regular file, or a new name: written under a hidden temporary beside
// `target` (the name with its links followed), with `mode` (the replaced
// file's; -1: what the umask gives a new file), and renamed onto it.
class TemporaryFile : public OutputFile {
 public:
  TemporaryFile(std::string name, std::string target, int mode)
      : OutputFile(std::move(name)), target_(std::move(target)), mode_(mode) {}
  bool create() override;
  const std::string& path() const override { return temp_.held() ? temp_.path() : name(); }
  bool pending() const override { return temp_.held(); }
  bool replaces_existing() const override { return mode_ >= 0; }
  bool sync() override;
  bool put_in_place() override;
  std::string renamed_in() const override;
  void abandon() override;

 private:
  std::string target_;
  int mode_;
  Temporary temp_;
};

// A device or a pipe, opened on its name and written as it goes.
class DirectStream : public OutputFile {
 public:
  using OutputFile::OutputFile;
  bool create() override;
};

// One of the process's own descriptors (/dev/stdout, /dev/fd/N), written
// as it was opened: standard output itself, or a stream on a copy.
class OwnDescriptor : public OutputFile {
 public:
  OwnDescriptor(std::string name, int fd) : OutputFile(std::move(name)), fd_(fd) {}
  bool create() override;

 private:
  int fd_;
};

// A file its writer opens by name where it is, at `path`: a device or
// pipe by its name, or one of the process's own descriptors as
// "/dev/fd/N". Nothing is made for it.
class OpenedInPlace : public OutputFile {
 public:
  OpenedInPlace(std::string name, std::string path)
      : OutputFile(std::move(name)), path_(std::move(path)) {}
  bool create() override { return true; }
  const std::string& path() const override { return path_; }

 private:
  std::string path_;
};

// What a writer makes by name in a private directory (0700) beside
// `target`, where no one else sees it half-written; put_in_place() moves
// what it made out of it.
class InPrivateDirectory : public OutputFile {
 public:
  InPrivateDirectory(std::string name, std::string target, std::vector<std::string> scratch)
      : OutputFile(std::move(name)), target_(std::move(target)), scratch_(std::move(scratch)) {}
  bool create() override;
  bool pending() const override { return dir_.held(); }
  bool sync() override;
  std::string renamed_in() const override;
  void abandon() override;

 protected:
  // Moves every file in the directory but `main` (and its library's
  // scratch files) into the target's directory, with `mode`.
  bool move_beside(const std::string& main, mode_t mode) const;
  bool is_scratch(const std::string& file) const;

  std::string target_;
  std::vector<std::string> scratch_;  // suffixes of its library's own files
  Temporary dir_;
};

// A file its writer creates by name (a GDAL data source): made in the
// private directory under the target's own base name (drivers judge it by
// its extension), then moved onto the target, the files the writer put
// beside it first. It gets `mode` (the replaced file's; -1: a new file's),
// and the scratch files an earlier writer left beside the target go just
// before, so that no old journal is rolled into it.
class PrivateDirectory : public InPrivateDirectory {
 public:
  PrivateDirectory(std::string name, std::string target, std::vector<std::string> scratch, int mode)
      : InPrivateDirectory(std::move(name), std::move(target), std::move(scratch)), mode_(mode) {}
  bool create() override;
  const std::string& path() const override { return dir_.held() ? file_ : name(); }
  bool replaces_existing() const override { return mode_ >= 0; }
  bool put_in_place() override;

 private:
  bool remove_old_scratch() const;  // false after a message

  int mode_;
  std::string file_;  // the file in the private directory
};

// The layer `target` (DIR/LAYER) a writer makes in a directory of layers:
// the private directory itself is its path, and every file made there
// moves into DIR, replacing files of those names, under the set's lock.
class LayerInDirectory : public InPrivateDirectory {
 public:
  using InPrivateDirectory::InPrivateDirectory;
  const std::string& path() const override { return dir_.held() ? dir_.path() : name(); }
  bool wants_lock() const override { return dir_.held(); }
  bool put_in_place() override;
};

// Waits until what `path` holds is on the disk: a file's data, or a
// directory's entries (with `tree`, the files under it first). False with
// errno set.
bool sync_path(const std::string& path, bool tree);
