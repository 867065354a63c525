// Compressed input: the gzip child behind a reader, started, reaped and
// reported.
#include "io/gzip_input.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "formats/tqreader_factory.h"
#include "tests/test_util.h"

namespace {

TEST(GzipInput, ChildIsReapedAndNoDescriptorLeaks) {
  TempDir tmp;
  const std::string plain = tmp.path("a.tqa"), gz = tmp.path("a.tqa.gz");
  write_file(plain, "v 0 0 0\nv 3 4 0\nl -2 -1\n");
  ASSERT_EQ(std::system(("gzip -c " + plain + " > " + gz).c_str()), 0);
  const std::string bytes = read_file(gz);
  // Counted once, before the loop, so that both rounds are held to the same baseline.
  const int fds_before = count_open_fds();
  // The second round cuts 6 bytes from the 8-byte gzip trailer. The compressed data is still
  // whole, but gzip ends with an error, and that child must be reaped like the successful one.
  for (const std::string& content : {bytes, bytes.substr(0, bytes.size() - 6)}) {
    write_file(gz, content);
    StderrCapture capture;  // gzip, started by open(), says the cut file ends early
    TQreaderFactory f;
    f.set_file_name(gz.c_str());
    std::unique_ptr<TQreader> r = f.open();
    ASSERT_NE(r, nullptr);
    while (r->next_event() != TQ_END) {
    }
    r->close(true);
    capture.text();
    EXPECT_EQ(gzip_children_running(), 0);
    EXPECT_EQ(count_open_fds(), fds_before);
  }
  // A write mode yields no stream at all.
  EXPECT_EQ(open_gzip_file(gz.c_str(), "w"), nullptr);
}

TEST(GzipInput, MissingGzipIsSaidBeforeTheCannotOpenMessage) {
  TempDir tmp;
  const std::string gz = tmp.path("a.tqa.gz");
  write_file(gz, "not really compressed");
  // Copied into a string because setenv() may invalidate what getenv() points to.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", tmp.dir().c_str(), 1);
  // PATH now names only the test directory, which holds no gzip. The input file does exist, so the
  // "No such file or directory" expected below is about the program, not the input.
  TQreaderFactory f;
  f.set_file_name(gz.c_str());
  StderrCapture capture;
  std::unique_ptr<TQreader> r = f.open();
  const std::string err = capture.text();
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(err, "ERROR: cannot start gzip to read '" + gz + "'\nERROR: cannot open file '" + gz +
                     "'\n  No such file or directory\n");
  EXPECT_EQ(gzip_children_running(), 0);
}

}  // namespace
