/*
 * Checks how the reader and writer factories choose a format and what opening leaves behind. A
 * name is matched against a table of substrings, a format set by hand beats that guess, and open()
 * then builds the reader or writer or returns null with a message on stderr. Other tests run gzip
 * as a child process and count open descriptors and leftover children, so leaks show on both
 * normal and failing paths. Stderr capture, PATH and the fatal hook are process-wide, so the tests
 * undo what they change.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "lines/coordinate_system.h"
#include "lines/gzip_input.h"
#include "lines/messages.h"
#include "lines/tqreader_factory.h"
#include "lines/tqwriter_factory.h"
#include "tests/test_util.h"

namespace {

// The name also contains .shp, so this passes only if the tqa row is tried first.
TEST(ReaderFactory, GuessesTqaFirstAndStoresTheGuess) {
  TempDir tmp;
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
  testing::internal::CaptureStderr();
  EXPECT_EQ(f.open(), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ERROR: neither a file name nor a file format were specified\n");
  TQwriterFactory w;
  testing::internal::CaptureStderr();
  EXPECT_EQ(w.open(), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ERROR: neither a file name nor a file format were specified\n");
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

TEST(GzipInput, ChildIsReapedAndNoDescriptorLeaks) {
  TempDir tmp;
  const std::string plain = tmp.path("a.tqa"), gz = tmp.path("a.tqa.gz");
  write_file(plain, "v 0 0 0\nv 3 4 0\nl -2 -1\n");
  ASSERT_EQ(std::system(("gzip -c " + plain + " > " + gz).c_str()), 0);
  const std::string bytes = read_file(gz);
  // Taken after the shell command and the file helpers have run, so that only the work in the loop
  // can change the number.
  const int fds_before = count_open_fds();
  // The second round drops 6 bytes, which cuts into the 8-byte trailer of checksum and length at
  // the end of gzip data, so closing is also tested after damaged input.
  for (const std::string& content : {bytes, bytes.substr(0, bytes.size() - 6)}) {
    write_file(gz, content);
    TQreaderFactory f;
    f.set_file_name(gz.c_str());
    std::unique_ptr<TQreader> r = f.open();
    ASSERT_NE(r, nullptr);
    testing::internal::CaptureStderr();
    while (r->next_event() != TQ_END) {
    }
    r->close(true);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(gzip_children_running(), 0);
    EXPECT_EQ(count_open_fds(), fds_before);
  }
  // A write mode yields no stream at all.
  EXPECT_EQ(open_gzip_file(gz.c_str(), "w"), nullptr);
}

}  // namespace

namespace {

TEST(GzipInput, MissingGzipIsSaidBeforeTheCannotOpenMessage) {
  TempDir tmp;
  const std::string gz = tmp.path("a.tqa.gz");
  write_file(gz, "not really compressed");
  // Copied into a string because setenv may invalidate the pointer from getenv. PATH then names
  // only the temporary directory, which holds no gzip, so the program cannot be found.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", tmp.dir().c_str(), 1);
  TQreaderFactory f;
  f.set_file_name(gz.c_str());
  testing::internal::CaptureStderr();
  std::unique_ptr<TQreader> r = f.open();
  const std::string err = testing::internal::GetCapturedStderr();
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(err, "ERROR: cannot start gzip to read '" + gz + "'\nERROR: cannot open file '" + gz +
                     "'\n");
  EXPECT_EQ(gzip_children_running(), 0);
}

}  // namespace

namespace {

// Thrown by the fatal hook in place of ending the process, so that the stack unwinds through
// open().
struct Stopped {};

TEST(ReaderFactory, StreamIsClosedWhenAFatalStopUnwindsTheOpen) {
  TempDir tmp;
  const std::string name = tmp.path("wrong.tqb");
  write_file(name, "not a tqb file");
  set_fatal_hook([](int) { throw Stopped{}; });
  const int fds_before = count_open_fds();
  TQreaderFactory f;
  f.set_file_name(name.c_str());
  testing::internal::CaptureStderr();
  EXPECT_THROW(f.open(), Stopped);
  testing::internal::GetCapturedStderr();
  // Removes the hook and resets the exit status, both of which would otherwise carry over into
  // later tests.
  set_fatal_hook(nullptr);
  reset_exit_status();
  EXPECT_EQ(count_open_fds(), fds_before);
}

}  // namespace

namespace {

struct GuessCase {
  const char* name;
  const char* reader;  // nullptr: no guess
  const char* writer;
};

class Guessing : public ::testing::TestWithParam<GuessCase> {};

// Both factories: the first table row with a substring in the name wins.
TEST_P(Guessing, FirstRowOfTheTableWhoseSubstringIsInTheName) {
  const GuessCase& c = GetParam();
  TQreaderFactory r;
  r.set_file_name(c.name);
  TQwriterFactory w;
  w.set_file_name(c.name);
  EXPECT_STREQ(r.file_format(), c.reader);
  EXPECT_STREQ(w.file_format(), c.writer);
}

INSTANTIATE_TEST_SUITE_P(
    Factories, Guessing,
    ::testing::Values(GuessCase{"roads.shp.tqa", "tqa", "tqa"}, GuessCase{"a.poly.tqb", "tqb", "tqb"},
                      GuessCase{"lines.tqa.gz", "tqa", "tqa"}, GuessCase{"x.kml.shp", "shp", "kml"},
                      GuessCase{"x.kml", nullptr, "kml"}, GuessCase{"x.TQA", nullptr, nullptr},
                      GuessCase{"notes.txt", nullptr, nullptr}));

// The format is set after the first names on w and before the name on r, which covers both orders.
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
  r.set_file_name(tmp.path("missing.tqa").c_str());
  // kml has a writer but no reader. The file is missing as well, so a message about the format
  // proves that it was checked before opening.
  r.set_file_format("kml");
  testing::internal::CaptureStderr();
  EXPECT_EQ(r.open(), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ERROR: cannot determine the reader for format 'kml'\n");
  TQwriterFactory w;
  w.set_file_name(tmp.path("kept.tqa").c_str());
  w.set_file_format("TQA");
  testing::internal::CaptureStderr();
  EXPECT_EQ(w.open(), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ERROR: cannot determine the writer for format 'TQA'\n");
  // A writer that opened its output first would have created this file.
  EXPECT_FALSE(file_exists(tmp.path("kept.tqa")));
}

TEST(Factories, EveryRowIsNamedHelpedAndBuildsItsFormat) {
  TempDir tmp;
  for (const auto& row : TQwriterFactory::formats()) {
    EXPECT_NE(std::string(row.help), "") << row.name;
    TQwriterFactory w;
    const std::string name = tmp.path(std::string("out.") + row.name);
    w.set_file_name(name.c_str());
    // A zero first entry marks a row without guesses, whose format has to be set by hand.
    if (row.guesses[0])
      EXPECT_STREQ(w.file_format(), row.name) << "guessed from its own extension";
    else  // a prefix row: one of the formats it stands for
      w.set_file_format((std::string(row.name) + "GPKG").c_str());
    std::unique_ptr<TQwriter> writer = w.open();
    ASSERT_NE(writer, nullptr) << row.name;
    EXPECT_EQ(writer->output_name(), name);
    writer->close(true);
  }
  for (const auto& row : TQreaderFactory::formats()) {
    EXPECT_NE(std::string(row.help), "") << row.name;
    if (!row.guesses[0]) continue;  // any data source name, never guessed
    TQreaderFactory r;
    r.set_file_name((std::string("in.") + row.name).c_str());
    EXPECT_STREQ(r.file_format(), row.name) << "guessed from its own extension";
  }
}

// The shapefile row carries the input's .prj over, only from a shapefile.
TEST(WriterFactory, ShapefileRowWritesTheInputsCoordinateSystemAsPrj) {
  TempDir tmp;
  CoordinateSystem from_prj = CoordinateSystem::from_prj_text("PROJCS[\"x\"]");
  CoordinateSystem unknown;
  // The dereference needs EPSG:4326 to be recognised. Its text is generated, so only the start is
  // compared below, while text taken from a .prj must come back unchanged.
  CoordinateSystem from_gdal = *CoordinateSystem::from_user_input("EPSG:4326");
  struct {
    CoordinateSystem* srs;
    const char* prj;  // its start; null: no .prj
  } cases[] = {{&from_prj, "PROJCS[\"x\"]"}, {&from_gdal, "GEOGCS[\"GCS_WGS_1984\""},
               {&unknown, nullptr}, {nullptr, nullptr}};
  // Incremented while naming the output, so in the checks k is one more than the case's index and
  // k == 1 means from_prj.
  int k = 0;
  for (const auto& c : cases) {
    const std::string out = tmp.path("o" + std::to_string(k++) + ".shp");
    TQwriterFactory w;
    w.set_file_name(out.c_str());
    w.set_source(tmp.path("in.shp").c_str(), "shp");
    w.set_coordinate_system(c.srs);
    std::unique_ptr<TQwriter> writer = w.open();
    ASSERT_NE(writer, nullptr);
    writer->close(true);
    // Swaps the 4 characters of .shp for .prj.
    const std::string prj = out.substr(0, out.size() - 4) + ".prj";
    ASSERT_EQ(file_exists(prj), c.prj != nullptr) << k;
    if (!c.prj) continue;
    if (k == 1) {
      EXPECT_EQ(read_file(prj), c.prj);  // byte for byte
    } else {
      // rfind with position 0 can match only at the start, which makes this a starts-with test.
      EXPECT_EQ(read_file(prj).rfind(c.prj, 0), 0u) << read_file(prj);
    }
  }
}

}  // namespace
