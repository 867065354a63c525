/*
 * Checks the two factories that turn a file name or a format name into a reader or a writer.
 * set_file_name() and set_file_format() settle the format, file_format() tells it, and open()
 * returns the object, or null after printing an error. Writers of named files also work with an
 * OutputSet, which declares the files, creates them and puts them in place on commit(). The tests
 * cover guessing by extension, the wording of errors, what is released when an open is broken off,
 * and the exact files that the rows of the writer table leave behind.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "formats/tqreader_factory.h"
#include "formats/tqwriter_factory.h"
#include "io/messages.h"
#include "io/output_files.h"
#include "io/side_files.h"
#include "stream/coordinate_system.h"
#include "tests/test_util.h"

namespace {

// The paths of the entries of a directory, sorted.
std::vector<std::string> files_in(const TempDir& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.dir().c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(dir.path(n));
    }
    ::closedir(d);
  }
  // readdir() returns entries in no particular order; sorting lets the result be compared with a
  // sorted list of expected paths.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ReaderFactory, GuessesTqaFirstAndStoresTheGuess) {
  TempDir tmp;
  // The name holds two known extensions and no format is set, so 'tqa' can only come from the
  // rightmost one.
  const std::string name = tmp.path("roads.shp.tqa");
  write_file(name, "v 1 2 3\n");
  TQreaderFactory f;
  f.set_file_name(name.c_str());
  std::unique_ptr<TQreader> r = f.open();
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(f.file_format(), "tqa");
  EXPECT_EQ(r->next_event(), TQ_VERTEX);
  r->close(true);
}

TEST(ReaderFactory, NeitherNameNorFormat) {
  TQreaderFactory f;
  StderrCapture capture;
  EXPECT_EQ(f.open(), nullptr);
  EXPECT_EQ(capture.text(), "ERROR: neither a file name nor a file format were specified\n");
  TQwriterFactory w;
  // The capture is started again so that the next text() is compared with the writer's message
  // alone.
  capture.start();
  EXPECT_EQ(w.open(), nullptr);
  EXPECT_EQ(capture.text(), "ERROR: neither a file name nor a file format were specified\n");
}

TEST(WriterFactory, GuessesFromTheNameOnlyWithoutAFormat) {
  TQwriterFactory a;
  a.set_file_name("roads.shp.tqa");
  EXPECT_STREQ(a.file_format(), "tqa");
  TQwriterFactory b;
  b.set_file_format("kml");
  b.set_file_name("out.tqa");
  EXPECT_STREQ(b.file_format(), "kml");
  TQwriterFactory c;
  c.set_file_name("notes.txt");
  EXPECT_EQ(c.file_format(), nullptr);
}

// Thrown by the fatal hook in place of ending the process, so that a fatal stop unwinds through
// open() and the destructors on the way run.
struct Stopped {};

TEST(ReaderFactory, StreamIsClosedWhenAFatalStopUnwindsTheOpen) {
  TempDir tmp;
  const std::string name = tmp.path("wrong.tqb");
  write_file(name, "not a tqb file");
  set_fatal_hook([](int) { throw Stopped{}; });
  // Counted before the capture begins and again after capture.text(), so the two figures match
  // only if whatever was opened in between is closed, the stream of the unfinished reader
  // included.
  const int fds_before = count_open_fds();
  TQreaderFactory f;
  f.set_file_name(name.c_str());
  StderrCapture capture;
  EXPECT_THROW(f.open(), Stopped);
  capture.text();
  // The hook and the exit status belong to the whole process: left as they are, they would carry
  // over into the tests that run later.
  set_fatal_hook(nullptr);
  reset_exit_status();
  EXPECT_EQ(count_open_fds(), fds_before);
}

}  // namespace

namespace {

// What each factory should guess from a name. The two differ for 'x.kml', a format that can be
// written but not read.
struct GuessCase {
  const char* name;
  const char* reader;  // nullptr: no guess
  const char* writer;
};

void PrintTo(const GuessCase& c, std::ostream* os) { *os << c.name; }

class Guessing : public ::testing::TestWithParam<GuessCase> {};

// Both factories: the rightmost extension of the file's own name that a
// row knows wins, in any case, after a final ".gz".
TEST_P(Guessing, RightmostKnownExtensionOfTheOwnName) {
  const GuessCase& c = GetParam();
  TQreaderFactory r;
  r.set_file_name(c.name);
  TQwriterFactory w;
  w.set_file_name(c.name);
  // EXPECT_STREQ accepts null pointers and matches null only with null, so rows without a guess
  // need no branch of their own.
  EXPECT_STREQ(r.file_format(), c.reader);
  EXPECT_STREQ(w.file_format(), c.writer);
}

// The search moves left past extensions that no row knows: 'run.tqa.part1' skips 'part1' and gives
// tqa, and 'x.tqa.gz.txt' gets past both 'txt' and 'gz'. Extensions of directories do not count,
// so 'a.tqb/notes' gives nothing, and neither does a bare 'tqa', which has no dot.
INSTANTIATE_TEST_SUITE_P(
    Factories, Guessing,
    ::testing::Values(
        GuessCase{"roads.shp.tqa", "tqa", "tqa"}, GuessCase{"a.poly.tqb", "tqb", "tqb"},
        GuessCase{"lines.tqa.gz", "tqa", "tqa"}, GuessCase{"x.kml.shp", "shp", "shp"},
        GuessCase{"x.kml", nullptr, "kml"}, GuessCase{"x.TQA", "tqa", "tqa"},
        GuessCase{"notes.txt", nullptr, nullptr}, GuessCase{"contours.tqa.shp", "shp", "shp"},
        GuessCase{"out.kml.shp", "shp", "shp"}, GuessCase{"my.tqa.files/x.shp", "shp", "shp"},
        GuessCase{"gz.d/x.tqa", "tqa", "tqa"}, GuessCase{"contours.shp.gz", "shp", "shp"},
        GuessCase{"run.tqa.part1", "tqa", "tqa"}, GuessCase{"C.SHP", "shp", "shp"},
        GuessCase{"x.Poly.GZ", "poly", "poly"}, GuessCase{"a.tqb/notes", nullptr, nullptr},
        GuessCase{"tqa", nullptr, nullptr}, GuessCase{"x.gz", nullptr, nullptr},
        GuessCase{"x.tqa.gz.txt", "tqa", "tqa"}),
    [](const ::testing::TestParamInfo<GuessCase>& i) {
      // gtest allows only letters, digits and underscores in these names, so 'roads.shp.tqa'
      // becomes roads_shp_tqa_0. The index keeps apart names that differ only in punctuation. The
      // cast is needed because isalnum() is undefined for negative char values.
      std::string name;
      for (const char* p = i.param.name; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name + "_" + std::to_string(i.index);
    });

struct CompressedCase {
  const char* name;
  bool compressed;
};

// Only a name ending in ".gz" goes through gzip; a directory never counts.
TEST(Factories, OnlyANameEndingInGzIsCompressed) {
  // Case does not matter, but something has to stand before the suffix: '.gz' alone is not
  // compressed.
  const CompressedCase cases[] = {{"a.tqa.gz", true},  {"A.TQA.GZ", true},    {"gz.d/x.tqa", false},
                                  {"x.gz.tqa", false}, {"d.gz/x.tqa", false}, {".gz", false}};
  for (const CompressedCase& c : cases)
    EXPECT_EQ(format_names::compressed(c.name), c.compressed) << c.name;
  // A plain file with ".gz" in a directory name is read as it is.
  TempDir tmp;
  ASSERT_EQ(::mkdir(tmp.path("gz.d").c_str(), 0755), 0);
  write_file(tmp.path("gz.d/x.tqa"), "v 1 2 3\n");
  TQreaderFactory f;
  f.set_file_name(tmp.path("gz.d/x.tqa").c_str());
  StderrCapture capture;
  std::unique_ptr<TQreader> r = f.open();
  EXPECT_EQ(capture.text(), "");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->next_event(), TQ_VERTEX);
  r->close(true);
}

struct OpenErrorCase {
  const char* what;
  std::string name;  // under the test's directory
  const char* reason;
};

// Open errors name the file and then the system's reason.
TEST(Factories, OpenErrorsSayWhy) {
  TempDir tmp;
  ASSERT_EQ(::mkdir(tmp.path("dir.tqa").c_str(), 0755), 0);
  write_file(tmp.path("locked.tqa"), "v 1 2 3\n");
  ::chmod(tmp.path("locked.tqa").c_str(), 0);
  const bool root = ::geteuid() == 0;  // root reads it all the same
  const OpenErrorCase cases[] = {
      {"missing", "missing.tqa", "No such file or directory"},
      {"directory", "dir.tqa", "Is a directory"},
      {"unreadable", "locked.tqa", root ? nullptr : "Permission denied"}};
  for (const OpenErrorCase& c : cases) {
    // A null reason marks a case that cannot fail for this user: root is not held back by the mode
    // bits of the file.
    if (!c.reason) continue;
    const std::string name = tmp.path(c.name);
    TQreaderFactory f;
    f.set_file_name(name.c_str());
    StderrCapture capture;
    EXPECT_EQ(f.open(), nullptr) << c.what;
    EXPECT_EQ(capture.text(), "ERROR: cannot open file '" + name + "'\n  " + c.reason + "\n")
        << c.what;
  }
  TQwriterFactory w;
  w.set_file_name(tmp.path("dir.tqa").c_str());
  StderrCapture capture;
  EXPECT_EQ(w.open(), nullptr);
  // The writer words its error differently from the reader: no 'file' and no quotes around the
  // path.
  EXPECT_EQ(capture.text(), "ERROR: cannot open " + tmp.path("dir.tqa") + "\n  Is a directory\n");
}

// While no format is set, a new name replaces the earlier guess: 'a.tqb' and then 'b.poly' gives
// poly. Once set_file_format() has been called, names no longer change the format.
TEST(Factories, TheLastNameIsGuessedAndAFormatWinsInEitherOrder) {
  TQwriterFactory w;
  w.set_file_name("a.tqb");
  w.set_file_name("b.poly");
  EXPECT_STREQ(w.file_format(), "poly");
  w.set_file_format("kml");
  w.set_file_name("c.tqa");
  EXPECT_STREQ(w.file_format(), "kml");
  TQreaderFactory r;
  r.set_file_format("shp");
  r.set_file_name("c.tqa");
  EXPECT_STREQ(r.file_format(), "shp");
}

TEST(Factories, AnUnknownFormatIsRefusedBeforeAnyFileIsTouched) {
  TempDir tmp;
  TQreaderFactory r;
  // This file does not exist either, so the message also shows the order of the checks: the format
  // comes before the file.
  r.set_file_name(tmp.path("missing.tqa").c_str());
  r.set_file_format("kml");
  StderrCapture capture;
  EXPECT_EQ(r.open(), nullptr);
  EXPECT_EQ(capture.text(), "ERROR: cannot determine the reader for format 'kml'\n");
  TQwriterFactory w;
  w.set_file_name(tmp.path("kept.tqa").c_str());
  // Format names are matched with their case, unlike extensions: 'TQA' is refused here, while the
  // name 'x.TQA' is guessed as tqa.
  w.set_file_format("TQA");
  capture.start();
  EXPECT_EQ(w.open(), nullptr);
  EXPECT_EQ(capture.text(), "ERROR: cannot determine the writer for format 'TQA'\n");
  EXPECT_FALSE(file_exists(tmp.path("kept.tqa")));
}

// Each writer row's output is declared from its row, as a run declares it
// (a projection known), and the files the writer leaves are exactly those
// the row names, each written: its own, its companions, its projection file.
TEST(Factories, EveryRowIsNamedHelpedAndBuildsItsFormat) {
  for (const auto& row : TQreaderFactory::formats()) EXPECT_NE(row.make, nullptr) << row.name;
  for (const auto& row : TQwriterFactory::formats()) EXPECT_NE(row.make, nullptr) << row.name;
  // The row has to be taken by reference: its address is compared below with the row that
  // resolve() returns, and a copy would have another address.
  for (const auto& row : TQwriterFactory::formats()) {
    TempDir tmp;
    EXPECT_NE(std::string(row.help), "") << row.name;
    TQwriterFactory w;
    const std::string name = tmp.path(std::string("out.") + row.name);
    w.set_file_name(name.c_str());
    if (row.guesses[0])
      EXPECT_STREQ(w.file_format(), row.name) << "guessed from its own extension";
    else  // a prefix row: one of the formats it stands for
      w.set_file_format((std::string(row.name) + "GPKG").c_str());
    const Format<TQwriter> format = TQwriterFactory::resolve(w.file_format());
    ASSERT_EQ(format.row, &row);
    OutputSet set;
    // Stream rows are declared with true for a known projection; the others are added by name,
    // without that argument.
    if (row.opens != RowOpens::kStream)
      set.add_by_name(name, format.files, format.label.c_str());
    else
      set.add(name, format.files, true, format.label.c_str());
    // The order matters from here on: create() before the writer opens, close() before commit(),
    // and the directory is listed after commit(), when the files have their final names.
    ASSERT_TRUE(set.create());
    w.set_outputs(&set);
    w.set_projection("GEOGCS[\"x\"]");
    StderrCapture capture;
    std::unique_ptr<TQwriter> writer = w.open();
    ASSERT_NE(writer, nullptr) << row.name;
    EXPECT_EQ(writer->output_name(), name);
    writer->close(true);
    // GDAL's own line: that driver warns of a layer without coordinate system.
    const char* said = std::string(row.name) == "geojsons"
                           ? "WARNING: GDAL: No SRS set on layer. Assuming it is long/lat on WGS84 "
                             "ellipsoid\n"
                           : "";
    EXPECT_EQ(capture.text(), said) << row.name;
    EXPECT_FALSE(writer->write_failed());
    EXPECT_TRUE(set.commit());
    // Builds the full list expected on disk. Since files_in() has to equal it, a leftover
    // temporary or an undeclared side file fails the test just as a missing file does.
    std::vector<std::string> declared = {name};
    for (const char* side : format.files.companions)
      if (side) declared.push_back(side_file_name(name, format.files.extension, side));
    if (format.files.projection)
      declared.push_back(side_file_name(name, format.files.extension, format.files.projection));
    std::sort(declared.begin(), declared.end());
    EXPECT_EQ(files_in(tmp), declared) << row.name;
    for (const std::string& file : declared) {  // a companion made but never written is not one
      if (file == name) continue;
      EXPECT_NE(read_file(file), "") << file;
    }
  }
  for (const auto& row : TQreaderFactory::formats()) {
    EXPECT_NE(std::string(row.help), "") << row.name;
    if (!row.guesses[0]) continue;  // any data source name, never guessed
    TQreaderFactory r;
    r.set_file_name((std::string("in.") + row.name).c_str());
    EXPECT_STREQ(r.file_format(), row.name) << "guessed from its own extension";
  }
}

// The shapefile row writes the projection text it is given into the .prj
// of its set, and only there.
TEST(WriterFactory, ShapefileRowWritesTheProjectionTextToItsSet) {
  TempDir tmp;
  // The 13 bytes end in CR LF, so converted line ends or a trimmed newline would show when the
  // .prj is compared.
  const std::string text("PROJCS[\"x\"]\r\n", 13);
  for (const bool known : {true, false}) {
    const std::string out = tmp.path(known ? "known.shp" : "unknown.shp");
    const std::string prj = out.substr(0, out.size() - 4) + ".prj";
    OutputSet set;
    const Format<TQwriter> shp = TQwriterFactory::resolve("shp");
    // With known false the .prj is neither declared in the set nor given a text, and the check
    // after commit() expects no such file.
    set.add(out, shp.files, known, shp.label.c_str());
    ASSERT_TRUE(set.create());
    TQwriterFactory w;
    w.set_file_name(out.c_str());
    w.set_outputs(&set);
    w.set_projection(known ? text : "");
    std::unique_ptr<TQwriter> writer = w.open();
    ASSERT_NE(writer, nullptr);
    EXPECT_FALSE(file_exists(prj)) << "written under a temporary until commit";
    writer->close(true);
    ASSERT_TRUE(set.commit());
    EXPECT_EQ(file_exists(prj), known);
    if (known) {
      EXPECT_EQ(read_file(prj), text);
    }
  }
  // Without its set a named shapefile has nowhere to put its side files.
  TQwriterFactory w;
  w.set_file_name(tmp.path("alone.shp").c_str());
  StderrCapture capture;
  EXPECT_EQ(w.open(), nullptr);
  EXPECT_EQ(capture.text(),
            "ERROR: shapefile '" + tmp.path("alone.shp") + "' opened without its output set\n");
}

}  // namespace
