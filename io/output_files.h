#pragma once
#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "io/output_ways.h"

// What a format asks of the files of an output, or owns beside an input;
// each format's table row holds one. Files beside one are named by
// side_file_name(name, extension, ...) (io/side_files.h).
struct FileRules {
  const char* extension = nullptr;   // its own, which its companions' replace (".shp")
  const char* companions[4] = {};    // made beside it by its writer, or an input's own (".shx")
  const char* projection = nullptr;  // made beside it when a projection is known (".prj")
  const char* code_page = nullptr;   // made beside it when its text's encoding is named (".cpg")
  const char* stale[6] = {};         // an earlier output's, removed at commit in either case
  const char* scratch[3] = {};       // what its library keeps beside it while it works ("-journal")
  const char* layer_files[5] = {};   // a layer of a directory data source: its files' extensions
  bool regular_file = false;         // never written to a pipe or a device
};

// Every file one output writes, created together before the first byte of
// data and put in place together. A named regular file (or a new name) is
// written under a hidden temporary beside it and renamed over its name by
// commit(), so a failed or interrupted run leaves the earlier file as it
// was; other existing names (a device, a pipe) are written directly, and
// so is a name of one of the process's own descriptors (/dev/stdout,
// /dev/fd/N, /proc/self/fd/N): to that descriptor, as "-o -" is.
// Temporaries are removed on SIGINT, SIGTERM, SIGHUP and at exit unless
// committed. Each file is written one way (io/output_ways.h), chosen by
// create(); the set keeps what is between its files: the checks, the
// order of the renames, the lock and the stale companions.
class OutputSet {
 public:
  OutputSet() = default;
  OutputSet(const OutputSet&) = delete;
  OutputSet& operator=(const OutputSet&) = delete;
  ~OutputSet();  // abandons what was created and not committed

  // Adds one file to the set; returns its index.
  std::size_t add(const std::string& name);
  // Adds `name` and the files `rules` has its writer make beside it: its
  // companions, then (with `with_projection`) its projection file and
  // (with `with_code_page`) its code page file, in that order of indices. Its files must be regular
  // files when `rules` says so ("ERROR: a %s must be written to a regular file, not '%s'\n", `kind`
  // naming the output), and with companions commit() removes the stale ones an earlier output left
  // with the same base name.
  void add(const std::string& name, const FileRules& rules, bool with_projection, const char* kind,
           bool with_code_page = false);
  // Adds a file that its writer creates itself by name (a GDAL data
  // source): create() opens no stream for it but makes a private
  // directory beside it (mode 0700) where the writer creates the file
  // under the name's own base name (drivers judge it by its extension),
  // with whatever files the writer puts beside it. temp_path() hands out
  // that path; commit() moves every file the writer left there beside the
  // name, the file itself last, and leaves the scratch files of `rules`
  // (removing those an earlier writer left beside the name). An existing
  // name that is not a regular file is written directly unless `rules`
  // wants a regular file, which is then refused with the message of add().
  std::size_t add_by_name(const std::string& name, const FileRules& rules = {},
                          const char* kind = "GDAL output");
  // Adds the files of the layer `layer` a writer makes in the directory
  // `dir` (a directory of shapefiles): temp_path() is a private directory
  // beside them where the writer makes the layer, and commit() moves
  // every file it made there into `dir`, replacing files of those names,
  // under the lock a set named `dir/layer.EXT` takes.
  std::size_t add_layer_in(const std::string& dir, const std::string& layer,
                           const FileRules& rules = {});

  // Every name the run writes or removes, for input_untouched().
  std::vector<std::string> names_touched() const;

  // Creates every file of the set. On failure prints the reason (for a
  // set with companions "ERROR: cannot create '%s': %s\n" or its
  // regular-file error;
  // for one file "ERROR: cannot open %s\n" and the reason on the next
  // line), leaves nothing behind and returns false: an open error.
  bool create();

  std::size_t size() const { return declared_.size(); }
  const std::string& name(std::size_t i) const { return declared_[i].name; }
  // Written directly, not under a temporary that commit() renames.
  bool is_direct(std::size_t i) const { return !way(i) || !way(i)->pending(); }
  // After create(): a file of the set replaces a regular file there.
  bool replaces_existing() const;
  // Borrowed: the set closes it in commit() or abandon().
  std::FILE* stream(std::size_t i) const { return way(i) ? way(i)->stream() : nullptr; }
  // Hands the stream over; the caller closes it before commit().
  std::FILE* release(std::size_t i) { return i < ways_.size() ? ways_[i]->release() : nullptr; }
  // Where a writer that opens by name writes file i (one added with
  // add_by_name): a free path in the set's private directory, the name
  // itself when it is written directly, or "/dev/fd/N" for a descriptor of
  // the process's own (as /dev/stdout), to be written as it was opened.
  const std::string& temp_path(std::size_t i) const;

  // Closes the streams still held, syncs every temporary's data to the
  // disk, renames every temporary onto its name, the first file last, then
  // removes the stale companions (regular files only; anything else of
  // such a name is named in a warning) and syncs the directories renamed
  // in. A set of more than one file, or a layer in a directory, does this
  // holding a lock beside its main file, so that runs committing the same
  // set at once are put in place one whole set after the other. A file
  // made by name takes the replaced file's permissions (a new one: the
  // umask's; a directory: a new directory's), and the scratch files its
  // library may have left beside the replaced file go just before it is
  // replaced, so that none of them is ever read as belonging to the new
  // file. False after a message when the output could not be put in place
  // whole.
  bool commit();
  // Closes the streams still held and removes the temporaries.
  void abandon();
  // A step commit() takes under its lock just before the first rename (a
  // directory's layer that the new one replaces is deleted then); false
  // (after its message) abandons the set.
  void set_before_rename(std::function<bool()> step) { before_rename_ = std::move(step); }

 private:
  // What a writer does with a file: writes the stream the set opens, opens
  // it by name, or makes a layer's files in a directory.
  enum class Writes { kStream, kByName, kLayer };
  // A file as declared; create() chooses the way it is written.
  struct Declared {
    std::string name;  // as given; used in messages
    std::string kind;  // the output, for messages
    Writes writes = Writes::kStream;
    bool regular_only = false;         // never written to a pipe or a device
    std::vector<std::string> scratch;  // by name: its library's files beside it
  };
  std::size_t declare(Declared d);
  void add_stale(const FileRules& rules);
  // The way `d` is written, from what its name holds now; null after a
  // message when it cannot be written.
  std::unique_ptr<OutputFile> choose(const Declared& d) const;
  std::unique_ptr<OutputFile> temporary(const Declared& d, std::string target, int mode) const;
  const OutputFile* way(std::size_t i) const { return i < ways_.size() ? ways_[i].get() : nullptr; }
  bool close_streams();     // false after a message
  bool sync_temporaries();  // false after a message
  bool put_in_place();      // false after a message
  bool needs_lock() const;
  void sync_directories() const;
  void report_cannot_create(const std::string& name) const;  // reads errno
  void refuse_not_regular(const Declared& d) const;
  void remove_stale();
  std::string lock_path() const;

  std::function<bool()> before_rename_;
  std::vector<Declared> declared_;
  std::vector<std::unique_ptr<OutputFile>> ways_;  // after create(): one per declared file
  std::vector<std::string> stale_;
  bool grouped_ = false;  // a main file with companions
  std::string stem_;      // grouped: the base name the companions share
  bool created_ = false;
};

// The files a named input owns: the name itself and the companions of
// `rules` (its own extension first) by name and as readers find them. None
// for standard input (null).
std::vector<std::string> input_owned_files(const char* input_name, const FileRules& rules);

// Whether two names are one file: by device and inode when both exist,
// else by resolved path (real directory + base name).
bool same_file_or_path(const std::string& a, const std::string& b);

// False after "ERROR: output '%s' would overwrite the input's file '%s'\n"
// when a name in `outputs` is one of `input_files`.
bool input_untouched(const std::vector<std::string>& input_files,
                     const std::vector<std::string>& outputs);

// Whether two outputs share a file, each given by names_touched() or, for
// one opened in place, by its name; "-" stands for standard output. False
// after "ERROR: output and removed output are the same file '%s'\n",
// naming the removed output's file, when a file of one is a file of the
// other: standard output under any of its names; by device and inode
// where both exist, except a character device (a terminal, /dev/null),
// which both may write; by resolved path otherwise.
bool outputs_apart(const std::vector<std::string>& output, const std::vector<std::string>& removed);

// The open descriptor of this process that `name` stands for through
// /proc/PID/fd (/dev/stdout, /dev/fd/1, /proc/self/fd/1...), or -1.
int own_descriptor(const std::string& name);

// A file-size limit (RLIMIT_FSIZE) is then a failed write (EFBIG) that the
// writers report, not a signal that ends the run with its temporaries.
void ignore_file_size_signal();
