/*
 * Checks what stream readers and writers share, working through concrete classes. The writer tests
 * feed a RecordingWriter and compare its text log and the warnings on stderr. The reader tests
 * open temporary streams from stream_of, look at the bounding box, then at what closing does to
 * the stream. The parameterized suite runs one drain-and-close routine over four formats, with a
 * StreamCase supplying the bytes and the function that opens them.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "formats/tqreader_poly.h"
#include "formats/tqreader_shp.h"
#include "formats/tqreader_tqa.h"
#include "formats/tqreader_tqb.h"
#include "tests/formats/shp_bytes.h"
#include "tests/recording_writer.h"
#include "tests/test_util.h"

namespace {

const char kReaderNotClosed[] =
    "WARNING: classes derived from TQreader should implement their own close() function\n";

// One entry stays reserved for the end marker: nine comments and the marker fill 10, so the tenth
// add grows the list to 2 * 9 = 18. In the same way the eighteenth add finds 17 comments and grows
// it to 34.
TEST(CommentList, GrowsToTwiceTheCommentsWhenTheMarkerIsReached) {
  CommentList c;
  EXPECT_EQ(c.entries(), 0);
  int expected[] = {10, 10, 10, 10, 10, 10, 10, 10, 10, 18};
  for (int i = 0; i < 10; ++i) {
    c.add("c");
    EXPECT_EQ(c.entries(), expected[i]) << i + 1 << " comments";
  }
  for (int i = 10; i < 18; ++i) c.add("c");
  EXPECT_EQ(c.entries(), 34);
  EXPECT_EQ(c.size(), 18);
}

// The first vertex becomes the offset and is logged as 0 0 0. The second is logged relative to it,
// 500001.5 - 500000.5 = 1 in x, and gives no second warning.
TEST(TQwriterBase, DoublePositionsMakeTheFirstVertexTheOffsetOnce) {
  RecordingWriter w;
  const double a[3] = {500000.5, 4000000.25, 10}, b[3] = {500001.5, 4000002.25, 12};
  StderrCapture capture;
  w.write_vertex(a);
  w.write_vertex(b);
  EXPECT_EQ(capture.text(), "WARNING: offset_d set implicitely\n");
  EXPECT_EQ(w.log, "v 0 0 0\nv 1 2 2\n");
  w.close(true);
}

// The offset is the middle of the box, (2000, 4000, 20), so x runs from 1000 - 2000 = -1000 and z
// ends at 30 - 20 = 10.
TEST(TQwriterBase, DoubleBoxWithoutOffsetIsCentred) {
  RecordingWriter w;
  const double lo[3] = {1000, 2000, 10}, hi[3] = {3000, 6000, 30};
  StderrCapture capture;
  w.set_bounding_box(lo, hi);
  EXPECT_EQ(capture.text(), "WARNING: offset_d set implicitely\n");
  ASSERT_TRUE(w.offset_d && w.bb_min_f && w.bb_max_f);
  EXPECT_DOUBLE_EQ(w.offset_d[1], 4000);
  EXPECT_FLOAT_EQ(w.bb_min_f[0], -1000);
  EXPECT_FLOAT_EQ(w.bb_max_f[2], 10);
  w.close(true);
}

TEST(TQwriterBase, ConvenienceLineFormsReachTheWritersOwn) {
  RecordingWriter w;
  const int idx[2] = {5, 6};
  w.write_line(3, 7);
  w.write_line(idx);
  w.write_line(1, 2, true, false);
  EXPECT_EQ(w.log, "l 3 7\nl 5 6\nl 1* 2\n");
  StderrCapture capture;
  w.set_nverts(4);
  w.close(true);
  EXPECT_EQ(capture.text(), "WARNING: set nverts 4 but v_count 0\n");
  EXPECT_EQ(w.nlines, 3);
  EXPECT_EQ(w.v_count, -1);
}

TEST(TQreaderBase, BoundingBoxPositionsAndTheOpenWarning) {
  auto r = std::make_unique<TQreader_tqa>();
  std::FILE* f = stream_of("v 1 5 -1\nv 3 2 0\nl -2 -1\nv -2 4 7\n");
  ASSERT_TRUE(r->open(f));
  EXPECT_TRUE(r->compute_bounding_box());
  EXPECT_FLOAT_EQ(r->bb_min_f[0], -2);
  EXPECT_FLOAT_EQ(r->bb_min_f[1], 2);
  EXPECT_FLOAT_EQ(r->bb_max_f[1], 5);
  EXPECT_FLOAT_EQ(r->bb_max_f[2], 7);
  double out[3];
  const double in[3] = {1.5, 2, 3};
  // The return value is false, yet the position is still copied through unchanged.
  EXPECT_FALSE(r->get_pos_d(out, in));
  EXPECT_DOUBLE_EQ(out[0], 1.5);
  StderrCapture capture;
  r.reset();  // still open
  EXPECT_EQ(capture.text(), kReaderNotClosed);
  // The destroyed reader left the stream open, so closing it falls to the test.
  std::fclose(f);

  TQreader_tqa empty;
  ASSERT_TRUE(empty.open(stream_of("")));
  EXPECT_TRUE(empty.compute_bounding_box());
  EXPECT_TRUE(empty.bb_min_f && empty.bb_max_f);
  // The earlier text() call ended the capture, so it has to be started again.
  capture.start();
  empty.close(true);
  EXPECT_EQ(capture.text(), "");
}

// Returns the base pointer so that instances for different readers fit the one function pointer
// type in StreamCase. A failed open gives null.
template <class R>
std::unique_ptr<TQreader> opened(std::FILE* f) {
  auto r = std::make_unique<R>();
  if (!r->open(f)) return nullptr;
  return r;
}

struct StreamCase {
  const char* name;
  std::unique_ptr<TQreader> (*open)(std::FILE*);
  std::string bytes;  // a stream the reader opens
};

// Found by gtest through argument-dependent lookup; without it the parameter would be printed as
// raw bytes.
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class ReaderStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(ReaderStream, IsClosedOnlyWhenAsked) {
  const StreamCase& c = GetParam();
  std::FILE* f = stream_of(c.bytes);
  // Counted while f is open, so close(true) must bring the count to fds - 1.
  const int fds = count_open_fds();
  // The order matters: close(false) must leave f usable, because the second pass rewinds and reads
  // the same stream.
  for (bool close_file : {false, true}) {
    std::rewind(f);
    auto r = c.open(f);
    ASSERT_TRUE(r);
    while (r->next_event() != TQ_END) {
    }
    r->close(close_file);
    EXPECT_EQ(r->v_count, -1);
    EXPECT_EQ(count_open_fds(), close_file ? fds - 1 : fds) << "close(" << close_file << ")";
  }
}

const double kBox[6] = {0, 0, 1, 1, 0, 0};

// The explicit length in the tqb case keeps the zero bytes, at which a plain literal would be cut
// short. The lambda names each test after its format instead of its index.
INSTANTIATE_TEST_SUITE_P(
    Readers, ReaderStream,
    ::testing::Values(StreamCase{"tqa", opened<TQreader_tqa>, "v 1 2 3\nl 1 -1\n"},
                      StreamCase{"tqb", opened<TQreader_tqb>,
                                 std::string("\x0a\0\0\0", 4) + shp_bytes::le32(0) +
                                     shp_bytes::le32(-1) + shp_bytes::le32(-1) +
                                     std::string(1, '\0') + shp_bytes::le32(0)},
                      StreamCase{"poly", opened<TQreader_poly>, "1 3 0 0\n0 1 2 3\n0 0\n"},
                      StreamCase{"shp", opened<TQreader_shp>, shp_bytes::header(3, kBox)}),
    [](const ::testing::TestParamInfo<StreamCase>& p) { return std::string(p.param.name); });

}  // namespace
