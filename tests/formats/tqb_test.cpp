/*
 * Checks the binary tqb format at the level of its bytes and as events. Small helpers build
 * headers, masks and elements by hand, and drain() turns a reader's events into one text that can
 * be compared as a whole. The body is a row of blocks, a 32-bit mask followed by up to 32 elements
 * of twelve bytes, and a block that is not full ends the stream. Later tests cut or damage such
 * streams and look at the messages and the process-wide exit status, which they reset themselves.
 * The last part compares batch reading with reading one event at a time.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "formats/tqreader_tqb.h"
#include "formats/tqwriter_tqb.h"
#include "io/messages.h"
#include "tests/test_util.h"

namespace {

// Shifts out the low byte first, so the result does not depend on the byte order of the machine:
// 0x1f gives 1f 00 00 00.
std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// Negative values go through uint32_t, so -1 becomes four ff bytes.
std::string words(std::initializer_list<int32_t> values) {
  std::string s;
  for (int32_t v : values) s += le32(static_cast<uint32_t>(v));
  return s;
}

// Format code and a minimal little-endian header: no offset, comments or box.
std::string plain_header() {
  // The format code and three zero bytes, a comment count of 0, -1 for both undeclared counts and
  // one zero byte for no box make 17 bytes. The explicit lengths keep the NULs.
  return std::string("\x0a\x00\x00\x00", 4) + le32(0) + words({-1, -1}) + std::string(1, '\0');
}

// One line per event, with every field the event sets.
std::string describe(TQreader& r, int32_t event) {
  char buf[160];
  switch (event) {
    case TQ_VERTEX: {
      const float pos[3] = {static_cast<float>(r.v_pos[0]), static_cast<float>(r.v_pos[1]),
                            static_cast<float>(r.v_pos[2])};
      uint32_t bits[3];
      // Printing the bits tells -0 from 0 and shows a change in the last place that rounded
      // decimals would hide.
      std::memcpy(bits, pos, sizeof bits);  // bit for bit
      std::snprintf(buf, sizeof buf, "v %d %08x %08x %08x", r.v_idx, bits[0], bits[1], bits[2]);
      break;
    }
    case TQ_LINE:
      // A star marks a final end, so "l 3* 2" is a segment whose first end is used for the last
      // time.
      std::snprintf(buf, sizeof buf, "l %d%s %d%s", r.l_idx[0], r.l_final[0] ? "*" : "", r.l_idx[1],
                    r.l_final[1] ? "*" : "");
      break;
    case TQ_FINALIZED:
      std::snprintf(buf, sizeof buf, "x %d", r.final_idx);
      break;
    case TQ_CELL:
      std::snprintf(buf, sizeof buf, "c %d", r.cell_idx);
      break;
    // An unexpected event lands in the log and makes the comparison fail instead of vanishing.
    default:
      std::snprintf(buf, sizeof buf, "event %d", event);
  }
  return std::string(buf) + "\n";
}

// With explicit_finals set, the log also has an x line for each final end of a segment, and for
// each vertex of a post-order stream.
std::string drain(TQreader& r, bool explicit_finals = false) {
  std::string log;
  for (int32_t e; (e = explicit_finals ? r.next_event_explicit() : r.next_event()) != TQ_END;)
    log += describe(r, e);
  return log;
}

// The masks of the blocks that follow a header of `header_size` bytes.
std::vector<uint32_t> block_masks(const std::string& file, std::size_t header_size) {
  // A block takes 4 + 32 * 12 = 388 bytes unless the file ends sooner. For 33 vertices the masks
  // lie at 0 and 388 behind the header, and the second step is clamped to the 12 bytes that are
  // left.
  std::vector<uint32_t> masks;
  std::size_t p = header_size;
  while (p + 4 <= file.size()) {
    uint32_t m = 0;
    for (int i = 0; i < 4; ++i)
      m |= static_cast<uint32_t>(static_cast<unsigned char>(file[p + i])) << (8 * i);
    masks.push_back(m);
    const std::size_t left = file.size() - p - 4;
    p += 4 + (left < 384 ? left : 384);
  }
  return masks;
}

// `masks` has one entry per block, and `last_block_bytes` counts the elements of the last block
// without its mask.
struct BlockCase {
  int vertices;
  std::vector<uint32_t> masks;
  std::size_t last_block_bytes;
};

void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.vertices << " vertices"; }

class TqbBlocks : public ::testing::TestWithParam<BlockCase> {};

TEST_P(TqbBlocks, WriterFillsBlocksOfThirtyTwoAndAlwaysEndsWithAShortOne) {
  const BlockCase& c = GetParam();
  std::FILE* f = std::tmpfile();
  TQwriter_tqb w;
  ASSERT_TRUE(w.open(f));
  const float p[3] = {1, 2, 3};
  for (int i = 0; i < c.vertices; ++i) w.write_vertex(p);
  w.close(false);
  const std::string file = contents_of(f);
  std::fclose(f);
  const std::size_t header = plain_header().size();
  ASSERT_EQ(file.substr(0, header), plain_header());
  EXPECT_EQ(block_masks(file, header), c.masks);
  // All blocks but the last are full. With 33 vertices that is 17 + 388 + 4 + 12 = 421 bytes.
  EXPECT_EQ(file.size(), header + 388 * (c.masks.size() - 1) + 4 + c.last_block_bytes);
}

// A vertex sets its bit from the lowest up, so 31 vertices give 0x7fffffff and 31 * 12 = 372
// bytes. Exactly 32 fill a block, and an empty one with mask 0 must follow, because only a short
// block ends a stream.
INSTANTIATE_TEST_SUITE_P(
    Tqb, TqbBlocks,
    ::testing::Values(BlockCase{0, {0}, 0},  // empty stream: header and empty block
                      BlockCase{1, {1}, 12}, BlockCase{31, {0x7fffffff}, 372},
                      BlockCase{32, {0xffffffff, 0}, 0}, BlockCase{33, {0xffffffff, 1}, 12}),
    [](const ::testing::TestParamInfo<BlockCase>& i) {
      // gtest allows only letters, digits and underscores in these names.
      return std::to_string(i.param.vertices) + "_vertices";
    });

TEST(TqbWriter, EncodesElementsAsTheirTwelveByteForms) {
  std::FILE* f = std::tmpfile();
  TQwriter_tqb w;
  ASSERT_TRUE(w.open(f));
  const float p[3] = {0, 0, 0};
  for (int i = 0; i < 5; ++i) w.write_vertex(p);
  w.write_line(4, 0, true, false);  // relative and final, absolute
  w.write_line(1, 2);
  w.write_finalized(3);
  w.finalize_cell(9);
  w.close(false);
  const std::string file = contents_of(f);
  std::fclose(f);
  // Mask 0x1f marks the first five elements as vertices and leaves the other four bits clear.
  // Those carry their kind in the third word: -1 a segment, -2 a finalization, -3 a cell. The
  // final end 4 is stored as 4 - 5 = -1 and the plain 0 as 1, while the finalization keeps its
  // zero-based 3 and the cell its 9.
  const std::string expected = plain_header() + le32(0x1f) + std::string(60, '\0') +
                               words({-1, 1, -1, 2, 3, -1, 3, -1, -2, 9, -1, -3});
  EXPECT_EQ(file, expected);
}

// An empty comment still counts as one, so two come back. The third is added after the first
// vertex, when the header is already written, and must not show up.
TEST(TqbWriter, HeaderCarriesWhatWasSetBeforeTheFirstElement) {
  std::FILE* f = std::tmpfile();
  TQwriter_tqb w;
  ASSERT_TRUE(w.open(f));
  w.add_comment("hello");
  w.add_comment("");
  w.set_nverts(1);
  const double offset[3] = {1e6, -2e6, 0.5};
  w.set_offset(offset);
  const float lo[3] = {-1, -2, -3}, hi[3] = {4, 5, 6};
  w.set_bounding_box(lo, hi);
  // A negative zero and the smallest subnormal float would be lost if the writer went through
  // rounding or arithmetic.
  const float p[3] = {0.1f, -0.0f, std::numeric_limits<float>::denorm_min()};
  w.write_vertex(p);
  w.add_comment("too late");
  w.close(false);

  std::rewind(f);
  TQreader_tqb r;
  ASSERT_TRUE(r.open(f));
  ASSERT_EQ(r.ncomments, 2);
  EXPECT_EQ(r.comments.at(0), "hello");
  EXPECT_EQ(r.comments.at(1), "");
  EXPECT_EQ(r.nverts, 1);
  EXPECT_EQ(r.nlines, -1);
  ASSERT_TRUE(r.offset_d && r.bb_min_f && r.bb_max_f);
  EXPECT_EQ(r.offset_d[0], 1e6);
  EXPECT_EQ(r.offset_d[2], 0.5);
  EXPECT_EQ(r.bb_min_f[2], -3);
  EXPECT_EQ(r.bb_max_f[0], 4);
  EXPECT_FALSE(r.post_order);
  ASSERT_EQ(r.next_event(), TQ_VERTEX);
  // Bit for bit, so that -0 keeps its sign.
  auto bits = [](float value) {
    uint32_t u;
    std::memcpy(&u, &value, sizeof u);
    return u;
  };
  for (int k = 0; k < 3; ++k) EXPECT_EQ(bits(r.v_pos[k]), bits(p[k])) << k;
  EXPECT_EQ(r.next_event(), TQ_END);
  r.close(true);
}

// Four vertices are read, so -1 in a segment is index 3 and final, and a positive 3 is index 2. In
// a finalization 3 means vertex 3 itself. The log has "x 3" twice, once for the segment's final
// end and once for the element of its own; the reader does not merge them.
TEST(TqbReader, ResolvesReferencesLikeTqaButFinalizationsArePlain) {
  std::string file = plain_header() + le32(0x0f) + std::string(48, '\0') +
                     words({-1, 3, -1, 3, -1, -2, -1, -2, -1});
  std::FILE* f = stream_of(file);
  TQreader_tqb r;
  ASSERT_TRUE(r.open(f));
  EXPECT_EQ(drain(r, true),
            "v 0 00000000 00000000 00000000\nv 1 00000000 00000000 00000000\n"
            "v 2 00000000 00000000 00000000\nv 3 00000000 00000000 00000000\n"
            "l 3* 2\nx 3\nx 3\nl 3* 2*\nx 3\nx 2\n");
  r.close(true);
}

// Mask 0x2 has its lowest bit clear, so a segment comes first and a vertex second. An empty stream
// has no vertex in first place either and counts as post-order as well.
TEST(TqbReader, OrderComesFromTheFirstElement) {
  const std::string segment_first =
      plain_header() + le32(0x2) + words({1, 2, -1}) + std::string(12, '\0');
  const std::string empty = plain_header() + le32(0);
  for (const std::string& file : {segment_first, empty}) {
    TQreader_tqb r;
    ASSERT_TRUE(r.open(stream_of(file)));
    EXPECT_TRUE(r.post_order);
    r.close(true);
  }
  // In post-order each vertex is final on arrival.
  TQreader_tqb r;
  ASSERT_TRUE(r.open(stream_of(segment_first)));
  EXPECT_EQ(drain(r, true), "l 0 1\nv 0 00000000 00000000 00000000\nx 0\n");
  r.close(true);
}

TEST(TqbReader, BigEndianFixtureMatchesItsLittleEndianTwin) {
  std::string logs[2];
  const char* names[2] = {"tqb/twin_le.tqb", "tqb/twin_be.tqb"};
  for (int i = 0; i < 2; ++i) {
    std::FILE* f = std::fopen(data_path(names[i]).c_str(), "rb");
    ASSERT_NE(f, nullptr);
    TQreader_tqb r;
    ASSERT_TRUE(r.open(f));
    char head[256];
    ASSERT_TRUE(r.offset_d && r.bb_min_f && r.bb_max_f);
    // Hexadecimal floats and 17 significant digits show the header values exactly, so the
    // comparison of the twins misses no bit.
    std::snprintf(head, sizeof head, "%.17g %.17g %.17g | %a %a %a %a %a %a | %d %d | %s|%s|\n",
                  r.offset_d[0], r.offset_d[1], r.offset_d[2], r.bb_min_f[0], r.bb_min_f[1],
                  r.bb_min_f[2], r.bb_max_f[0], r.bb_max_f[1], r.bb_max_f[2], r.nverts, r.nlines,
                  r.comments[0], r.comments[1]);
    logs[i] = head + drain(r, true);
    r.close(true);
  }
  // Equal logs alone would also come from two readings that are wrong in the same way, so fixed
  // pieces of the text are checked as well.
  EXPECT_EQ(logs[0], logs[1]);
  EXPECT_NE(logs[0].find("1000.5 -2000.25 3 |"), std::string::npos) << logs[0];
  EXPECT_NE(logs[0].find("| 34 3 | made by hand||"), std::string::npos) << logs[0];
  // The bits stand for 16, -32 and about 0.032. "x 2" comes from the starred end; "x 1" has no
  // starred end before it and is an element of its own.
  EXPECT_NE(logs[0].find("v 32 41800000 c2000000 3d03126f\nl 0 1\nl 1 2*\nx 2\nx 1\nc 7\n"),
            std::string::npos)
      << logs[0];
  EXPECT_NE(logs[0].find("l 33* 0*\nx 33\nx 0\n"), std::string::npos) << logs[0];
}

// The input is the big-endian twin and the expected bytes are the little-endian one, so the writer
// has to give the same layout whatever order the data came in.
TEST(TqbWriter, RewritesTheFixtureByteForByte) {
  std::FILE* in = std::fopen(data_path("tqb/twin_be.tqb").c_str(), "rb");
  ASSERT_NE(in, nullptr);
  TQreader_tqb r;
  ASSERT_TRUE(r.open(in));
  std::FILE* out = std::tmpfile();
  TQwriter_tqb w;
  ASSERT_TRUE(w.open(out));
  // The header values have to be handed over before the loop, since the first element fixes the
  // header.
  for (int32_t i = 0; i < r.ncomments; ++i) w.add_comment(r.comments[i]);
  w.set_nverts(r.nverts);
  w.set_nlines(r.nlines);
  w.set_offset(r.offset_d);
  w.set_bounding_box(r.bb_min_f, r.bb_max_f);
  // Plain next_event() is used here: final ends travel in l_final, and explicit finalizations
  // would add elements that the source does not have.
  for (int32_t e; (e = r.next_event()) != TQ_END;) {
    if (e == TQ_VERTEX) {
      const float pos[3] = {static_cast<float>(r.v_pos[0]), static_cast<float>(r.v_pos[1]),
                            static_cast<float>(r.v_pos[2])};
      w.write_vertex(pos);
    }
    if (e == TQ_LINE) w.write_line(r.l_idx, r.l_final);
    if (e == TQ_FINALIZED) w.write_finalized(r.final_idx);
    if (e == TQ_CELL) w.finalize_cell(r.cell_idx);
  }
  r.close(true);
  w.close(false);
  EXPECT_EQ(contents_of(out), read_file(data_path("tqb/twin_le.tqb")));
  std::fclose(out);
}

// The code followed by four zero bytes is accepted as a whole file, without counts, mask or
// message. The corrupt cases below hold its near miss, four bytes of which one is not zero.
TEST(TqbReader, HeaderlessEmptyFormReadsAsAnEmptyStream) {
  TQreader_tqb r;
  StderrCapture capture;
  ASSERT_TRUE(r.open(stream_of(std::string("\x0a\0\0\0\0", 5))));
  EXPECT_EQ(r.next_event(), TQ_END);
  r.close(true);
  EXPECT_EQ(capture.text(), "");
}

struct CorruptCase {
  const char* what;
  std::string bytes;  // after the format code
};

void PrintTo(const CorruptCase& c, std::ostream* os) { *os << c.what; }

class TqbCorruptHeader : public ::testing::TestWithParam<CorruptCase> {};

// A header that fails leaves the stream with the caller, so the test closes it itself.
TEST_P(TqbCorruptHeader, IsReportedAndNotOpened) {
  std::FILE* f = stream_of("\x0a" + GetParam().bytes);
  TQreader_tqb r;
  StderrCapture capture;
  EXPECT_FALSE(r.open(f));
  EXPECT_EQ(capture.text(), "ERROR: corrupt tqb header\n");
  std::fclose(f);
}

// The second byte announces an offset. The explicit length is needed because the literal starts
// with a NUL.
const std::string kOffsetStart("\x00\x01", 2);
const std::string kNoOffset("\x00\x00\x00", 3);

// The header breaks off in one field after another or holds a count that cannot be true. The box,
// for instance, is announced by its flag byte and needs six floats, 24 bytes, of which 20 are
// there.
INSTANTIATE_TEST_SUITE_P(
    Tqb, TqbCorruptHeader,
    ::testing::Values(
        CorruptCase{"nothing after the code", ""},
        CorruptCase{"inside the offset", kOffsetStart + std::string(10, '\0')},
        CorruptCase{"inside the comment count", kNoOffset + std::string(2, '\0')},
        CorruptCase{"negative comment count",
                    kNoOffset + le32(0xffffffff) + words({-1, -1}) + std::string(5, '\0')},
        CorruptCase{"negative comment length", kNoOffset + words({1, -5}) + "abcde"},
        CorruptCase{"comment longer than the file", kNoOffset + words({1, 100}) + "abc"},
        CorruptCase{"more comments than the file", kNoOffset + words({3, 1}) + "a"},
        CorruptCase{"inside nlines", kNoOffset + words({0, -1}) + std::string(2, '\0')},
        CorruptCase{"inside the box",
                    kNoOffset + words({0, -1, -1}) + "\x01" + std::string(20, '\0')},
        CorruptCase{"four bytes that are not all zero", std::string("\x00\x00\x01\x00", 4)}),
    [](const ::testing::TestParamInfo<CorruptCase>& param_info) {
      std::string name;
      // The texts contain spaces, which test names may not, so everything but letters and digits
      // becomes an underscore. The cast is needed because isalnum() is undefined for negative
      // values.
      for (const char* p = param_info.param.what; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

// Linux gives this peak in kilobytes, and it does not go down again when memory is freed. A
// difference of two calls is therefore growth of the peak and not current use.
long max_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

TEST(TqbReader, HugeCommentLengthAllocatesOnlyWhatArrived) {
  // A 2 GB length field in a file of a few bytes.
  const std::string file = "\x0a" + kNoOffset + words({1, 0x7fffffff}) + "short";
  const long before = max_rss_kb();
  TQreader_tqb r;
  StderrCapture capture;
  std::FILE* f = stream_of(file);
  EXPECT_FALSE(r.open(f));
  EXPECT_EQ(capture.text(), "ERROR: corrupt tqb header\n");
  std::fclose(f);
  // The bound is 64 MB, far below the 2 GB announced, so a reader that reserves the stated length
  // and touches it would fail here.
  EXPECT_LT(max_rss_kb() - before, 64 * 1024) << "kB of peak memory grew";
}

// Three bytes follow the only whole element where twelve would be needed. The vertex is still
// delivered, and then the stream ends with a message and the data status instead of a half-filled
// event.
TEST(TqbReader, PartialElementEndsTheStreamAndMarksTheRunDamaged) {
  reset_exit_status();
  const std::string file = plain_header() + le32(0x1) + std::string(12, '\0') + "\x01\x02\x03";
  TQreader_tqb r;
  StderrCapture capture;
  ASSERT_TRUE(r.open(stream_of(file)));
  EXPECT_EQ(r.next_event(), TQ_VERTEX);
  EXPECT_EQ(r.next_event(), TQ_END);
  r.close(true);
  EXPECT_EQ(capture.text(), "ERROR: tqb file ends inside an element\n");
  EXPECT_EQ(exit_status(), kExitData);
  reset_exit_status();
}

TEST(TqbReader, CutMaskMarksTheRunDamaged) {
  reset_exit_status();
  // A full block promises another one, so two bytes of its mask are a cut and not an end.
  const std::string file =
      plain_header() + le32(0xffffffff) + std::string(384, '\0') + std::string(2, '\0');
  TQreader_tqb r;
  StderrCapture capture;
  ASSERT_TRUE(r.open(stream_of(file)));
  int vertices = 0;
  while (r.next_event() == TQ_VERTEX) ++vertices;
  r.close(true);
  EXPECT_EQ(vertices, 32);
  EXPECT_EQ(capture.text(), "ERROR: tqb file ends inside a block mask\n");
  EXPECT_EQ(exit_status(), kExitData);
  reset_exit_status();
}

TEST(TqbReader, UnknownElementTypeEndsTheStream) {
  // The status is left over from earlier tests otherwise, and it is what this test checks at the
  // end.
  reset_exit_status();
  // Counts are declared so that the end checks speak too.
  const std::string file = std::string("\x0a\x00\x00\x00", 4) + le32(0) + words({1, 1}) +
                           std::string(1, '\0') + le32(0x1) + std::string(12, '\0') +
                           words({1, 1, -7, 1, 1, -1});
  TQreader_tqb r;
  StderrCapture capture;
  ASSERT_TRUE(r.open(stream_of(file)));
  EXPECT_EQ(r.next_event(), TQ_VERTEX);
  // The -7 in the third word names no known kind. The reader cannot go on behind it, so the
  // segment that follows stays uncounted and l_count is 0 against the declared 1. The vertex count
  // is right and raises no warning.
  EXPECT_EQ(r.next_event(), TQ_END);
  EXPECT_EQ(r.next_event(), TQ_END);  // the segment behind it is not read
  r.close(true);
  EXPECT_EQ(capture.text(),
            "ERROR: corrupt l_idx[2] field contains -7\n"
            "WARNING: wrong line count: l_count (0) != nlines (1)\n"
            "WARNING: wrong line count: l_count (0) != nlines (1)\n");
  EXPECT_EQ(exit_status(), kExitData);
  reset_exit_status();
}

// The first byte decides: '#' is 35 where tqb needs 10, and an empty stream gives -1, the
// end-of-file value. Both stop the process, so they run in a child.
TEST(TqbReaderDeathTest, WrongFormatCodeStopsTheRunWithStatusTwo) {
  EXPECT_EXIT(
      {
        TQreader_tqb r;
        r.open(stream_of("# a tqa file\n"));
      },
      ::testing::ExitedWithCode(2), "ERROR: wrong TQreader .need 35 but this is TQreader_tqb 10");
  EXPECT_EXIT(
      {
        TQreader_tqb r;
        r.open(stream_of(""));
      },
      ::testing::ExitedWithCode(2), "need -1 but this is TQreader_tqb 10");
}

// Streams longer than the reader's input block, cut at every kind of
// place: the events up to the cut and the damage message are those of
// the element and block layout alone.
TEST(TqbReader, LongStreamsCutAnywhereEndWhereTheirElementsEnd) {
  TempDir dir;
  const std::string path = dir.path("long.tqb");
  {
    TQwriter_tqb w;
    ASSERT_TRUE(w.open(std::fopen(path.c_str(), "wb")));
    for (int i = 0; i < 20000; ++i) {
      const float p[3] = {static_cast<float>(i), 0.5f, -1};
      w.write_vertex(p);
      if (i > 0) w.write_line(i - 1, i, true, false);
    }
    w.close(true);
  }
  const std::string file = read_file(path);
  // The same 17 bytes that plain_header() builds; this writer sets no header value either.
  const std::size_t header = 1 + 3 + 4 + 8 + 1;
  const std::size_t block = tqb::kMaskBytes + 32 * tqb::kElementBytes;
  // The cuts fall at the full length, right after the header, on a block edge, two bytes into a
  // mask, after five whole elements, seven bytes into the sixth, and around multiples of 65536.
  for (std::size_t cut : {file.size(), header, header + 300 * block, header + 300 * block + 2,
                          header + 300 * block + 4 + 5 * tqb::kElementBytes,
                          header + 300 * block + 4 + 5 * tqb::kElementBytes + 7, std::size_t{65536},
                          std::size_t{65537}, std::size_t{131072 + 11}}) {
    reset_exit_status();
    TQreader_tqb r;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(r.open(stream_of(file.substr(0, cut))));
    std::size_t elements = 0;
    int32_t event;
    while ((event = r.next_event()) != TQ_END) {
      if (event == TQ_VERTEX) {
        ASSERT_EQ(r.v_pos[0], static_cast<float>(r.v_idx));
      } else if (event == TQ_LINE) {
        // Segment number i joins i - 1 and i, so its second index equals the number of segments
        // read, itself included.
        ASSERT_EQ(r.l_idx[1], r.l_count);
      }
      ++elements;
    }
    r.close(true);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::size_t body = cut - header;
    const std::size_t in_block = body % block;
    // The expectation follows from the layout alone. At cut 65536 the body is 65519 bytes: 168
    // blocks and 335 bytes more. Less the mask that is 331 bytes, 27 elements and 7 bytes of
    // another, so 168 * 32 + 27 = 5403 elements and the message about an element.
    std::size_t expected = body / block * 32;
    std::string message;
    // On a block edge the blocks seen so far are full and the short one that should end the stream
    // is absent.
    if (in_block == 0 && cut < file.size()) {
      message = "ERROR: tqb file ends before its last block\n";
    } else if (in_block > 0 && in_block < tqb::kMaskBytes) {
      message = "ERROR: tqb file ends inside a block mask\n";
    } else if (in_block > 0) {
      expected += (in_block - tqb::kMaskBytes) / tqb::kElementBytes;
      // A cut between two elements of a block looks like a regular short last block, so no message
      // and a status of kExitOk are expected.
      if ((in_block - tqb::kMaskBytes) % tqb::kElementBytes)
        message = "ERROR: tqb file ends inside an element\n";
    }
    EXPECT_EQ(elements, expected) << "cut at " << cut;
    if (message.empty()) {
      EXPECT_EQ(exit_status(), kExitOk) << "cut at " << cut << ": " << err;
    } else {
      // The message has to come first; other warnings may follow it.
      EXPECT_EQ(err.find(message), 0u) << "cut at " << cut << ": " << err;
      EXPECT_EQ(exit_status(), kExitData) << "cut at " << cut;
    }
  }
  reset_exit_status();
}

TEST(TqbWriterDeathTest, ARunThatStopsEarlyStillLeavesEveryBlockWritten) {
  TempDir dir;
  const std::string path = dir.path("stopped.tqb");
  auto write_and_stop = [&path] {
    TQwriter_tqb w;
    w.open(std::fopen(path.c_str(), "wb"));
    const float p[3] = {1, 2, 3};
    for (int i = 0; i < 32 * 300; ++i) w.write_vertex(p);
    std::exit(2);  // as fatal() ends a run: nothing is closed
  };
  EXPECT_EXIT(write_and_stop(), ::testing::ExitedWithCode(2), "");
  // The 9600 vertices fill exactly 300 blocks, and those have to be in the file. The empty block
  // that a proper close would add is not part of the expected size.
  EXPECT_EQ(read_file(path).size(), 1 + 3 + 4 + 8 + 1 + 300 * (4 + 32 * 12u));
}

}  // namespace

namespace {

// Every field an event names, as a reader holds it.
std::string fields_of(const TQreader& r) {
  char buf[200];
  std::snprintf(buf, sizeof buf, "v %d %.9g %.9g %.9g l %d %d %d %d %d x %d c %d n %d %d", r.v_idx,
                r.v_pos[0], r.v_pos[1], r.v_pos[2], r.l_idx[0], r.l_idx[1], r.l_idx[2],
                r.l_final[0], r.l_final[1], r.final_idx, r.cell_idx, r.v_count, r.l_count);
  return buf;
}

// A batch event as describe() shows the same event read alone.
std::string describe(const TQevent& e) {
  // Only the fields the event's type names are set.
  TQreader_tqb scratch;
  // The scratch reader is never opened and only carries fields, so both ways of reading share one
  // text form. idx[0] goes into three fields because describe() prints just the one that fits the
  // type.
  scratch.v_idx = scratch.final_idx = scratch.cell_idx = e.idx[0];
  if (e.type == TQ_VERTEX)
    for (int k = 0; k < 3; ++k) scratch.v_pos[k] = e.pos[k];
  if (e.type == TQ_LINE) {
    scratch.l_idx[0] = e.idx[0];
    scratch.l_idx[1] = e.idx[1];
    scratch.l_final[0] = e.final[0];
    scratch.l_final[1] = e.final[1];
  }
  return describe(scratch, e.type);
}

// Read event by event, and in batches of at most `max` with the events
// that go alone in between: the same events, the same fields after each
// batch, the same messages at the same points.
TEST(TqbReader, BatchesGiveTheEventsOneByOneWouldGive) {
  // Blocks of vertices, chained segments, finalizations and a cell, then
  // an element of no known kind that ends the stream with an error.
  std::string body;
  TQwriter_tqb w;
  std::FILE* out = std::tmpfile();
  ASSERT_TRUE(w.open(out));
  for (int i = 0; i < 70; ++i) {
    const float p[3] = {static_cast<float>(i) * 0.1f, -static_cast<float>(i), 2.5f};
    w.write_vertex(p);
    // Every third segment finalizes vertex i - 1 through its own end; from i = 2 on the others
    // leave that to the separate element below.
    if (i > 0) w.write_line(i - 1, i, i % 3 == 0, false);
    if (i % 3 != 0 && i > 1) w.write_finalized(i - 1);
    if (i == 40) w.finalize_cell(7);
  }
  w.close(false);
  // There are 70 vertices, 69 segments, 45 finalizations and a cell, 185 elements: five full
  // blocks and 25 in the last. That leaves room for two more, whose mask bits are zero, so they
  // are not read as vertices.
  std::string file = contents_of(out);
  std::fclose(out);
  // The last (short) block gets two more elements: one of an unknown kind
  // inside the batch, a finalization after it that is never read.
  file += words({1, 2, -7}) + words({3, -1, -2});
  // A limit of 32 can take a whole block at once, while 5 forces splits inside one. The batch
  // array below holds 32, so a larger limit would need a larger array.
  for (const int32_t max : {32, 5}) {
    // The fields are saved after each single event, so that the state after a batch can be
    // compared with the state after the same event read alone.
    std::vector<std::string> alone_log, alone_fields;
    std::string alone_errors;
    {
      TQreader_tqb r;
      ASSERT_TRUE(r.open(stream_of(file)));
      // This capture ends with its block, before the batch run starts its own.
      StderrCapture capture;
      for (int32_t e; (e = r.next_event()) != TQ_END;) {
        alone_log.push_back(describe(r, e));
        alone_fields.push_back(fields_of(r));
      }
      alone_errors = capture.text();
      r.close(true);
    }
    TQreader_tqb r;
    ASSERT_TRUE(r.open(stream_of(file)));
    StderrCapture capture;
    std::vector<std::string> log;
    int batches = 0;
    TQevent batch[32];
    int alone = 0;  // batches of one event, read through next_event()
    for (int32_t n; (n = r.next_events(batch, max)) > 0;) {
      ASSERT_LE(n, max);
      ++batches;
      if (n == 1) ++alone;
      for (int32_t i = 0; i < n; ++i) log.push_back(describe(batch[i]));
      // Guards the index in the next check, should the batches deliver more events than the single
      // reads did.
      ASSERT_LE(log.size(), alone_fields.size());
      // After a first batch of five the log has five entries, and the reader must look as it did
      // after the fifth single event, alone_fields[4].
      EXPECT_EQ(fields_of(r), alone_fields[log.size() - 1]) << "after event " << log.size();
    }
    EXPECT_EQ(capture.text(), alone_errors);
    EXPECT_NE(alone_errors, "");
    // Without real batches of two or more events the comparison would only repeat the single
    // reads.
    EXPECT_GT(batches - alone, 2);
    EXPECT_GT(alone, 2) << "the last element of each block goes alone";
    EXPECT_EQ(log, alone_log) << max;
    r.close(true);
  }
}

}  // namespace
