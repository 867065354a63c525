/*
 * Feeds hand-built shapefile bytes, temporary files and two real contour files to the polyline
 * reader and checks what comes out. Most cases join a header and records in a string, run it
 * through read_bytes, and compare the event text, the captured stderr, the exit status and the
 * vertex and line totals. Longer streams and the real files drive next_event directly, reading
 * v_pos or l_idx after the event that sets them. Exit status is shared by the whole process, so
 * tests that check it reset it first. The cases cover header refusal, vertex and segment
 * numbering, recovery after bad records, truncation, and the choice of coordinate offset.
 */
#include "formats/tqreader_shp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "io/messages.h"
#include "tests/event_log.h"
#include "tests/formats/shp_bytes.h"
#include "tests/test_util.h"

namespace {

using namespace shp_bytes;

// The order is x0 y0 z0 x1 y1 z1, so this box spans 0 to 100 in x and y and is flat at z 0.
const double kBox[6] = {0, 0, 0, 100, 100, 0};

// Result of one complete run. When open refuses the stream, events stays empty and both counts
// stay 0, so tests of refusal look only at opened and err.
struct Read {
  bool opened;
  std::string events, err;
  int status;
  int32_t nverts, nlines;
};

// Runs one whole cycle: open, drain the events, close, then collect. The totals, the stderr text
// and the status are taken after close, so whatever close itself reports is included. The status
// is reset on both sides, because a value left by one run would otherwise be read as the result of
// the next.
Read read_bytes(const std::string& bytes, bool with_pos = true) {
  reset_exit_status();
  TQreader_shp r;
  Read out{};
  StderrCapture capture;
  std::FILE* f = stream_of(bytes);
  out.opened = r.open(f);
  if (out.opened) {
    out.events = events_of(r, with_pos);
    r.close(true);
    out.nverts = r.nverts;
    out.nlines = r.nlines;
  } else {
    // A refused stream still belongs to the caller, so it is closed here; after a successful open,
    // r.close(true) takes that place.
    std::fclose(f);
  }
  out.err = capture.text();
  out.status = exit_status();
  reset_exit_status();
  return out;
}

// One refused header: a label for failure output, the bytes to open, and the exact stderr text
// expected.
struct HeaderCase {
  const char* what;
  std::string bytes;
  const char* err;
};

TEST(ShpReaderHeader, RefusesWhatIsNotAPolylineShapefile) {
  // In the first case 9994 is 0x270A, and its four bytes reversed make 0x0A270000, which is
  // 170328064: the number a code stored in the wrong byte order gives. The short case keeps 99
  // bytes, one less than the 100-byte header.
  const HeaderCase cases[] = {
      {"little-endian code", header(3, kBox, 0x0A270000),
       "ERROR: wrong file code 170328064 != 9994\n"},
      {"version", header(3, kBox, 9994, 1001), "ERROR: wrong version 1001 != 1000\n"},
      {"points", header(1, kBox), "ERROR: wrong shape type 1 != 13\n"},
      {"multipatch", header(31, kBox), "ERROR: wrong shape type 31 != 13\n"},
      {"short", header(3, kBox).substr(0, 99), "ERROR: file too short for a shapefile header\n"},
      {"empty", "", "ERROR: file too short for a shapefile header\n"},
  };
  for (const HeaderCase& c : cases) {
    const Read r = read_bytes(c.bytes);
    EXPECT_FALSE(r.opened) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
  }
}

TEST(ShpReaderHeader, OffsetIsTheBoxCentre) {
  // On x the centre is (1000 + 3000) / 2 = 2000, and the float box is kept relative to it: 1000 -
  // 2000 = -1000 up to 3000 - 2000 = 1000. The y and z values follow in the same way.
  const double box[6] = {1000, 2000, 10, 3000, 6000, 30};
  TQreader_shp r;
  ASSERT_TRUE(r.open(stream_of(header(13, box))));
  EXPECT_EQ(r.shape_type, 13);
  // These are pointers and may be null, so they are asserted before they are indexed.
  ASSERT_TRUE(r.offset_d && r.bb_min_f && r.bb_max_f);
  EXPECT_EQ(r.offset_d[0], 2000);
  EXPECT_EQ(r.offset_d[1], 4000);
  EXPECT_EQ(r.offset_d[2], 20);
  EXPECT_EQ(r.bb_min_f[0], -1000);
  EXPECT_EQ(r.bb_min_f[1], -2000);
  EXPECT_EQ(r.bb_min_f[2], -10);
  EXPECT_EQ(r.bb_max_f[0], 1000);
  EXPECT_EQ(r.bb_max_f[1], 2000);
  EXPECT_EQ(r.bb_max_f[2], 10);
  EXPECT_FALSE(r.post_order);
  EXPECT_EQ(r.next_event(), TQ_END);  // nothing after the header
  r.close(true);
  EXPECT_EQ(r.nverts, 0);
  EXPECT_EQ(r.nlines, 0);
}

// One shape type together with what its records carry. The two flags are separate because a Z type
// may come with or without its M block, while an M type has measures but no z.
struct TypeCase {
  int32_t type;
  bool with_m;  // M block in a Z record
  bool has_z;   // z values are delivered
};

// GoogleTest finds this overload through the parameter's type and uses it to print a failing case
// in words instead of raw bytes.
void PrintTo(const TypeCase& c, std::ostream* os) {
  *os << "type " << c.type << (c.with_m ? " with M" : "") << (c.has_z ? ", z read" : ", no z");
}

// Adds no state of its own; it only ties the TypeCase parameter to the tests below.
class ShpReaderTypes : public ::testing::TestWithParam<TypeCase> {};

// Two parts (0..2 and 3..4), then a second record whose indices go on.
TEST_P(ShpReaderTypes, EveryPartIsAChainOfNewVertices) {
  const TypeCase& c = GetParam();
  // The fourth value of each point is its M, set to 7 here so that a measure mistaken for a z
  // would show up in the event text.
  const std::vector<Pt> pts = {
      {1, 1, 10, 7}, {2, 1, 11, 7}, {3, 1, 12, 7}, {4, 4, 13, 7}, {5, 4, 14, 7}};
  const std::string file =
      header(c.type, kBox) + record(1, content(c.type, {0, 3}, pts, c.with_m)) +
      record(2, content(c.type, {0}, {{9, 9, 20, 0}, {8, 8, 21, 0}}, c.with_m));
  const Read r = read_bytes(file);
  ASSERT_TRUE(r.opened);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // Gives the z text expected for the i-th vertex of the whole file, counted across both records.
  // Types without z must deliver 0, even though the points above were given other values.
  auto zz = [&](int i) {
    static const char* zs[] = {"10", "11", "12", "13", "14", "20", "21"};
    return std::string(c.has_z ? zs[i] : "0");
  };
  // In the event text, V0@1,1,10 is vertex 0 with its position, and L0!-1 is a segment from 0 to 1
  // in which "!" marks an end that is not used again. The start of a segment is final at once,
  // because a chain moves on; its far end is final only on the last segment of a part, as in
  // L1!-2!. No segment joins 2 to 3, where the second part starts.
  const std::string expected = "V0@1,1," + zz(0) + " V1@2,1," + zz(1) + " L0!-1 V2@3,1," + zz(2) +
                               " L1!-2! V3@4,4," + zz(3) + " V4@5,4," + zz(4) + " L3!-4! V5@9,9," +
                               zz(5) + " V6@8,8," + zz(6) + " L5!-6! ";
  EXPECT_EQ(r.events, expected);
  EXPECT_EQ(r.nverts, 7);
  // Parts of 3, 2 and 2 vertices give 2 + 1 + 1 segments.
  EXPECT_EQ(r.nlines, 4);
}

// Types 13 and 15 run both with and without the M block, which is optional there. The name
// generator adds "_m" so that the two runs of one type get different names, as GoogleTest
// requires.
INSTANTIATE_TEST_SUITE_P(Shp, ShpReaderTypes,
                         ::testing::Values(TypeCase{3, false, false}, TypeCase{5, false, false},
                                           TypeCase{13, true, true}, TypeCase{13, false, true},
                                           TypeCase{15, true, true}, TypeCase{15, false, true},
                                           TypeCase{23, true, false}, TypeCase{25, true, false}),
                         [](const ::testing::TestParamInfo<TypeCase>& i) {
                           return "type" + std::to_string(i.param.type) +
                                  (i.param.with_m ? "_m" : "");
                         });

// The last point repeats the first one's coordinates but gets index 4, not 0. Vertex 0 was already
// marked final by L0!-1, so no later segment may refer to it.
TEST(ShpReader, RingClosingPointIsAVertexOfItsOwn) {
  const std::vector<Pt> ring = {
      {0, 0, 0, 0}, {4, 0, 0, 0}, {4, 4, 0, 0}, {0, 4, 0, 0}, {0, 0, 0, 0}};
  const Read r = read_bytes(header(5, kBox) + record(1, content(5, {0}, ring)));
  EXPECT_EQ(r.events, "V0@0,0,0 V1@4,0,0 L0!-1 V2@4,4,0 L1!-2 V3@0,4,0 L2!-3 V4@0,0,0 L3!-4! ");
}

// Each record is bounded by its content length: null shapes, foreign types
// and corrupt records never shift where the next record is read.
TEST(ShpReader, OddRecordsAreSkippedWithoutDrift) {
  const std::vector<Pt> two = {{1, 1, 5, 0}, {2, 2, 6, 0}};
  std::string c_bad_count = content(3, {0}, two);
  // Polyline content starts with a 4-byte type and a 32-byte box, so NumParts lies at byte 36 and
  // NumPoints at byte 40.
  c_bad_count.replace(40, 4, le32(1000));  // NumPoints past the content
  std::string c_neg_parts = content(3, {0}, two);
  c_neg_parts.replace(36, 4, le32(-1));
  // Part starts must not decrease, and 0, 2, 1 steps back at the third.
  const std::string c_decreasing =
      content(3, {0, 2, 1}, {{1, 1, 0, 0}, {2, 2, 0, 0}, {3, 3, 0, 0}});
  // The second part would start at point 5, but the record has only two points.
  const std::string c_past_end = content(3, {0, 5}, two);
  const std::string c_padded = content(3, {0}, two) + std::string(12, '\x7f');  // extra bytes
  const std::string file =
      header(3, kBox) + record(1, le32(0)) +        // null shape
      record(2, content(5, {0}, two)) +             // polygon in a polyline file
      record(3, content(13, {0}, two, false)) +     // Z record: read with its z
      record(4, le32(8) + std::string(36, '\0')) +  // multipoint
      record(5, c_bad_count) + record(6, c_neg_parts) + record(7, c_decreasing) +
      record(8, c_past_end) +
      record(9, content(3, {0, 1}, {{7, 7, 0, 0}, {8, 8, 0, 0}, {9, 9, 0, 0}})) +  // 1-point part
      record(10, content(3, {}, {})) +                                             // no parts
      record(11, c_padded) + record(12, std::string(2, '\0'));  // too short for a type
  const Read r = read_bytes(file);
  ASSERT_TRUE(r.opened);
  // Vertex numbers run on without gaps: records that are skipped, and the single point of the
  // first part in record 9, use up no index. That is why record 9 begins at V4 with the point 8,8.
  EXPECT_EQ(r.events,
            "V0@1,1,0 V1@2,2,0 L0!-1! "    // record 2
            "V2@1,1,5 V3@2,2,6 L2!-3! "    // record 3
            "V4@8,8,0 V5@9,9,0 L4!-5! "    // record 9, second part
            "V6@1,1,0 V7@2,2,0 L6!-7! ");  // record 11
  // Null record 1 and the part-less record 10 pass in silence. Records 2 and 3 are reported but
  // still delivered, while 4 to 8 are dropped. Record 12 is 2 bytes long, or 1 word, which cannot
  // hold the 4-byte type, so its length is not used to look for a following record.
  EXPECT_EQ(r.err,
            "ERROR: wrong shape type 5 != 3\n"
            "ERROR: wrong shape type 13 != 3\n"
            "WARNING: skipping corrupt record 4\n"
            "WARNING: skipping corrupt record 5\n"
            "WARNING: skipping corrupt record 6\n"
            "WARNING: skipping corrupt record 7\n"
            "WARNING: skipping corrupt record 8\n"
            "ERROR: record 12 has an impossible content length 1; the rest of the file cannot be "
            "read\n");
  EXPECT_EQ(r.status, kExitData);  // corrupt records were dropped
}

// A null shape is valid content, so a file of nothing else gives no events, no message and status
// 0.
TEST(ShpReader, NullShapesAloneAreACleanRun) {
  const Read r = read_bytes(header(13, kBox) + record(1, le32(0)) + record(2, le32(0)));
  EXPECT_EQ(r.events, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST(ShpReader, TruncatedFileDeliversTheCompleteRecordsAndExitsTwo) {
  const std::vector<Pt> two = {{1, 1, 0, 0}, {2, 2, 0, 0}};
  const std::string head =
      header(3, kBox) + record(1, content(3, {0}, two)) + record(2, content(3, {0}, two));
  const std::string third = record(3, content(3, {0}, two));
  const std::string complete = "V0 V1 L0!-1! V2 V3 L2!-3! ";
  struct Cut {
    std::size_t keep;  // bytes of the third record kept
    const char* err;
  };
  // Keeping 0 bytes leaves a file that ends exactly between two records. That draws no message
  // here, because the header built by shp_bytes states a file length of 0, which the reader does
  // not hold against the data.
  const Cut cuts[] = {
      {0, ""},
      {5, "ERROR: shapefile ends inside record 3\n"},                 // inside the record header
      {8 + 4, "ERROR: shapefile ends inside record 3\n"},             // after the shape type
      {third.size() - 1, "ERROR: shapefile ends inside record 3\n"},  // one byte short
  };
  for (const Cut& c : cuts) {
    const Read r = read_bytes(head + third.substr(0, c.keep), false);
    EXPECT_EQ(r.events, complete) << c.keep;
    EXPECT_EQ(r.err, c.err) << c.keep;
    EXPECT_EQ(r.status, *c.err ? kExitData : 0) << c.keep;
  }
}

// The stream is read in blocks of a quarter megabyte: records, their headers
// and their point arrays fall across block ends, one record is larger
// than a block, and a cut anywhere still ends after the last whole record.
TEST(ShpReader, RecordsAcrossBlockEndsAreReadWhole) {
  // The 50000- and 70000-point records each exceed a block by far: 70000 points take 1,120,000
  // bytes for x and y alone, against 262,144 in a block. The tiny records between them move later
  // headers to uneven positions.
  const int32_t counts[] = {1000, 37, 50000, 3, 70000, 2, 40000, 40000};
  std::string file = header(13, kBox);
  std::vector<std::size_t> ends;  // where each record ends in the file
  for (std::size_t r = 0; r < sizeof counts / sizeof counts[0]; ++r) {
    std::vector<Pt> pts;
    pts.reserve(static_cast<std::size_t>(counts[r]));
    // The coordinates encode their own place: y is the record's index and z the point's index, so
    // a point read from the wrong offset does not match.
    for (int32_t i = 0; i < counts[r]; ++i)
      pts.push_back(
          {static_cast<double>(i % 100), static_cast<double>(r), static_cast<double>(i), 0});
    file += record(static_cast<int32_t>(r + 1), content(13, {0}, pts));
    ends.push_back(file.size());
  }
  // Bytes kept: all, then cuts inside the 70000-point record and just
  // after a record end past the first block.
  const std::size_t cuts[] = {file.size(), ends[3] + 5,
                              ends[3] + 8 + 44 + std::size_t{16} * 65536 + 3, ends[4] - 1, ends[5]};
  for (const std::size_t keep : cuts) {
    reset_exit_status();
    StderrCapture capture;
    TQreader_shp r;
    ASSERT_TRUE(r.open(stream_of(file.substr(0, keep))));
    std::size_t whole = 0;  // records that end within the kept bytes
    while (whole < ends.size() && ends[whole] <= keep) ++whole;
    // Mismatches are counted and asserted once per cut; with about 200,000 vertices in the full
    // file, one broken offset would otherwise flood the output.
    int32_t v = 0, segments = 0, bad = 0;
    for (std::size_t rec = 0; rec < whole; ++rec) {
      for (int32_t i = 0; i < counts[rec]; ++i) {
        if (r.next_event() != TQ_VERTEX) {
          ++bad;
          break;
        }
        double p[3];
        r.get_pos_d(p, r.v_pos);
        // The v++ stands in the first operand, so it runs for each vertex whatever the later
        // comparisons give. From here on v is one past the current vertex, and the segment ending
        // at it must join v - 2 to v - 1.
        if (r.v_idx != v++ || p[0] != i % 100 || p[1] != static_cast<double>(rec) || p[2] != i)
          ++bad;
        // The first vertex of a record has no predecessor, so no line event may be requested for
        // it; doing so would consume the next vertex.
        if (i == 0) continue;
        if (r.next_event() != TQ_LINE || r.l_idx[0] != v - 2 || r.l_idx[1] != v - 1 ||
            r.l_final[1] != (i == counts[rec] - 1))
          ++bad;
        ++segments;
      }
    }
    EXPECT_EQ(bad, 0) << keep;
    EXPECT_EQ(r.next_event(), TQ_END) << keep;
    r.close(true);
    EXPECT_EQ(r.nverts, v) << keep;
    EXPECT_EQ(r.nlines, segments) << keep;
    // A cut counts only when bytes remain after the last whole record. Each cut keeps at least
    // four whole records, so ends[whole - 1] is a valid index.
    const bool cut = whole < ends.size() && keep > ends[whole - 1];
    EXPECT_EQ(capture.text(),
              cut ? "ERROR: shapefile ends inside record " + std::to_string(whole + 1) + "\n" : "")
        << keep;
    reset_exit_status();
  }
}

TEST(ShpReader, NegativeContentLengthEndsTheStream) {
  const std::vector<Pt> two = {{1, 1, 0, 0}, {2, 2, 0, 0}};
  // Record 2 is only a header, number 2 and length -4. With no usable length there is no way to
  // tell where record 3 starts, so its good content is lost too.
  const std::string file = header(3, kBox) + record(1, content(3, {0}, two)) + be32(2) + be32(-4) +
                           record(3, content(3, {0}, two));
  const Read r = read_bytes(file, false);
  EXPECT_EQ(r.events, "V0 V1 L0!-1! ");  // record 3 cannot be found
  EXPECT_EQ(r.err,
            "ERROR: record 2 has an impossible content length -4; the rest of the file cannot be "
            "read\n");
  EXPECT_EQ(r.status, kExitData);
}

// Records of another type are read on, but said at most five times.
TEST(ShpReader, RepeatedMessagesAreCountedAfterFive) {
  const std::vector<Pt> two = {{1, 1, 0, 0}, {2, 2, 0, 0}};
  std::string file = header(3, kBox);
  for (int i = 1; i <= 8; ++i) file += record(i, content(5, {0}, two));
  for (int i = 9; i <= 15; ++i) file += record(i, le32(8) + std::string(36, '\0'));  // multipoint
  const Read r = read_bytes(file, false);
  std::string expected;
  // Each kind of message has its own limit of five. The 8 polygons give 5 messages and a count of
  // 3, the 7 multipoints 5 and a count of 2, and both counts come at the end.
  for (int i = 0; i < 5; ++i) expected += "ERROR: wrong shape type 5 != 3\n";
  for (int i = 9; i <= 13; ++i)
    expected += "WARNING: skipping corrupt record " + std::to_string(i) + "\n";
  expected +=
      "WARNING: 3 more records of the wrong shape type\n"
      "WARNING: 2 more corrupt records skipped\n";
  EXPECT_EQ(r.err, expected);
  // The eight polygon records are delivered despite the type message, two vertices each; the
  // multipoints add none.
  EXPECT_EQ(r.nverts, 16);
  EXPECT_EQ(r.status, kExitData);
}

// The header's file length, in words; shp_bytes leaves it 0.
std::string with_length(std::string file, int32_t bytes) {
  // The length lies at byte 24, big-endian and counted in 16-bit words, hence the halving.
  file.replace(24, 4, be32(bytes / 2));
  return file;
}

// A file cut between two records is found by the header's file length.
TEST(ShpReader, StreamShorterThanItsHeaderSaysIsAnError) {
  const std::vector<Pt> two = {{1, 1, 0, 0}, {2, 2, 0, 0}};
  const std::string whole = header(3, kBox) + record(1, content(3, {0}, two)) +
                            record(2, content(3, {0}, two)) + record(3, content(3, {0}, two));
  const std::size_t record_bytes = record(1, content(3, {0}, two)).size();
  const int32_t n = static_cast<int32_t>(whole.size());
  struct Cut {
    int32_t declared;     // header's file length in bytes
    std::size_t records;  // kept
    const char* err;
  };
  // A record is 8 + 44 + 4 + 2 * 16 = 88 bytes, so the whole file has 100 + 3 * 88 = 364. With one
  // record kept, 188 bytes remain and 364 - 188 = 176 are missing. A declared 40 is below the
  // 100-byte header and is ignored.
  const Cut cuts[] = {
      {n, 3, ""},
      {n, 1, "ERROR: shapefile is 176 bytes shorter than its header says, after record 1\n"},
      {n, 0, "ERROR: shapefile is 264 bytes shorter than its header says, after record 0\n"},
      {n - 88, 3, ""},  // longer than said: the data is read
      {40, 2, ""},      // a length below the header's own says nothing
  };
  ASSERT_EQ(record_bytes, 88u);
  for (const Cut& c : cuts) {
    const Read r =
        read_bytes(with_length(whole, c.declared).substr(0, 100 + c.records * record_bytes), false);
    EXPECT_EQ(r.err, c.err) << c.declared << " " << c.records;
    EXPECT_EQ(r.nverts, static_cast<int32_t>(2 * c.records));
    EXPECT_EQ(r.status, *c.err ? kExitData : 0);
  }
}

// A header box and whether the reader must give it up. One bad value is enough, be it a NaN, an
// infinity, an absurd size or a range that misses the record.
struct BoxCase {
  const char* what;
  double header[6];  // x0 y0 z0 x1 y1 z1
  bool warned;
};

// A header box that cannot be the data's gives way to the first record's
// box; every coordinate stays right either way.
TEST(ShpReaderHeader, BoxThatDoesNotHoldTheDataIsReplacedByTheFirstRecords) {
  const double nan = std::nan("");
  const BoxCase cases[] = {
      {"true", {1000, 2000, 5, 3000, 6000, 30}, false},
      {"nan x", {nan, 2000, 5, 3000, 6000, 30}, true},
      {"infinite y", {1000, -HUGE_VAL, 5, 3000, 6000, 30}, true},
      {"huge", {-1e30, 2000, 5, 3000, 6000, 30}, true},
      {"shifted", {0, 0, 5, 10, 10, 30}, true},
      {"z range outside", {1000, 2000, 50, 3000, 6000, 60}, true},
      {"nan z", {1000, 2000, nan, 3000, 6000, 30}, true},
  };
  const std::vector<Pt> a = {{1500, 2500, 10, 0}, {1600, 2600, 20, 0}};
  const std::vector<Pt> b = {{2500, 5500, 12, 0}, {2600, 5600, 22, 0}};
  // Overwrites the record's box, four doubles in the order x0 y0 x1 y1, right behind the 4-byte
  // shape type.
  auto with_box = [](std::string c, double x0, double y0, double x1, double y1) {
    c.replace(4, 32, le64(x0) + le64(y0) + le64(x1) + le64(y1));
    return c;
  };
  std::string ca = with_box(content(13, {0}, a), 1500, 2500, 1600, 2600);
  // The Z range follows 44 bytes of fixed content, one 4-byte part index and two 16-byte points,
  // so it starts at byte 80.
  ca.replace(44 + 4 + 32, 16, le64(10) + le64(20));  // Zmin, Zmax
  const std::string cb = with_box(content(13, {0}, b), 2500, 5500, 2600, 5600);
  // A null record comes first and has no box, so the warning must name record 2. The third record
  // lies outside the second one's box and must still give exact coordinates, since the box chosen
  // only sets the offset.
  for (const BoxCase& c : cases) {
    const std::string file =
        header(13, c.header) + record(1, le32(0)) + record(2, ca) + record(3, cb);
    const Read r = read_bytes(file);
    ASSERT_TRUE(r.opened) << c.what;
    EXPECT_EQ(r.events,
              "V0@1500,2500,10 V1@1600,2600,20 L0!-1! V2@2500,5500,12 V3@2600,5600,22 L2!-3! ")
        << c.what;
    EXPECT_EQ(r.err, c.warned
                         ? "WARNING: shapefile header box does not hold the data; using record 2\n"
                         : "")
        << c.what;
    // Replacing the box loses no data, so the warning leaves the status at 0.
    EXPECT_EQ(r.status, 0) << c.what;
  }
}

TEST(ShpReaderHeader, TrueHeaderKeepsItsOffsetAndAFalseOneTakesTheRecords) {
  const std::vector<Pt> a = {{1500, 2500, 10, 0}, {1600, 2600, 20, 0}};
  std::string ca = content(13, {0}, a);
  ca.replace(4, 32, le64(1500) + le64(2500) + le64(1600) + le64(2600));
  ca.replace(44 + 4 + 32, 16, le64(10) + le64(20));
  const double good[6] = {1000, 2000, 10, 3000, 6000, 30};
  const double bad[6] = {-1e30, 2000, 10, 3000, 6000, 30};
  TQreader_shp r;
  ASSERT_TRUE(r.open(stream_of(header(13, good) + record(1, ca))));
  // The offsets are checked right after open, before any event is read, so the choice between
  // header and record must already be made by then.
  EXPECT_EQ(r.offset_d[0], 2000);
  EXPECT_EQ(r.offset_d[1], 4000);
  EXPECT_EQ(r.offset_d[2], 20);
  ASSERT_TRUE(r.bb_min_f && r.bb_max_f);
  r.close(true);
  TQreader_shp s;
  StderrCapture capture;
  ASSERT_TRUE(s.open(stream_of(header(13, bad) + record(1, ca))));
  capture.text();
  EXPECT_EQ(s.offset_d[0], 1550);
  EXPECT_EQ(s.offset_d[1], 2550);
  // Only x and y are taken from the record: (1500 + 1600) / 2 = 1550. The z offset stays at the
  // header's (10 + 30) / 2 = 20; the record's own range would give 15.
  EXPECT_EQ(s.offset_d[2], 20);  // the Z range held
  EXPECT_EQ(s.bb_min_f, nullptr) << "the header's box is no box of the data";
  s.close(true);
}

// An impossible length is stepped over with the .shx beside a named file;
// without one (or through a pipe) the rest of the file is lost, said so.
TEST(ShpReader, ImpossibleLengthIsSteppedOverWithTheIndex) {
  const std::vector<Pt> two = {{1, 1, 0, 0}, {2, 2, 0, 0}};
  // The records are all numbered 0, yet the messages speak of record 2: the reader counts records
  // by position and does not rely on the stored number.
  const std::string good = record(0, content(3, {0}, two));
  std::string bad = good;
  bad.replace(4, 4, be32(2));  // 2 words for a polyline
  const std::string file = header(3, kBox) + good + bad + good + good;
  std::string shx = header(3, kBox);
  // An index entry is a pair of big-endian word counts, the record's offset and its content
  // length. The first is 100 / 2 = 50 and 88 / 2 - 4 = 40, the 4 words being the record header,
  // which the length leaves out; the second record is at 188 / 2 = 94.
  for (int i = 0; i < 4; ++i)
    shx += be32(static_cast<int32_t>((100 + i * good.size()) / 2)) +
           be32(static_cast<int32_t>(good.size() / 2 - 4));
  TempDir tmp;
  write_file(tmp.path("c.shp"), file);
  write_file(tmp.path("c.shx"), shx);
  write_file(tmp.path("UP.SHP"), file);  // companions in upper case, as GDAL finds them
  write_file(tmp.path("UP.SHX"), shx);
  write_file(tmp.path("lone.shp"), file);
  write_file(tmp.path("ends.shp"), file);  // its index ends with the bad record
  write_file(tmp.path("ends.shx"), shx.substr(0, 100 + 2 * 8));
  write_file(tmp.path("other.shp"), file);
  // The second entry gives offset 7, while the bad record lies at word 94. An index that disagrees
  // with the data is not followed.
  write_file(tmp.path("other.shx"), header(3, kBox) + be32(50) + be32(10) + be32(7) + be32(10));
  struct Case {
    std::string name;
    const char* events;
    const char* err;
  };
  const char kLost[] =
      "ERROR: record 2 has an impossible content length 2; the rest of the file cannot be read\n";
  // With a matching index, records 3 and 4 are found again and their vertices go on from V2. When
  // the index stops at the bad record, reading ends there with only the skip warning, although
  // more bytes follow in the file.
  const Case cases[] = {
      {"c.shp", "V0 V1 L0!-1! V2 V3 L2!-3! V4 V5 L4!-5! ", "WARNING: skipping corrupt record 2\n"},
      {"UP.SHP", "V0 V1 L0!-1! V2 V3 L2!-3! V4 V5 L4!-5! ", "WARNING: skipping corrupt record 2\n"},
      {"lone.shp", "V0 V1 L0!-1! ", kLost},
      {"ends.shp", "V0 V1 L0!-1! ", "WARNING: skipping corrupt record 2\n"},
      {"other.shp", "V0 V1 L0!-1! ", kLost},  // an index of another file
  };
  for (const Case& c : cases) {
    reset_exit_status();
    TQreader_shp r;
    StderrCapture capture;
    const std::string path = tmp.path(c.name);
    // The path is passed besides the stream because the companion index can only be looked up by
    // name.
    ASSERT_TRUE(r.open(std::fopen(path.c_str(), "rb"), path.c_str()));
    EXPECT_EQ(events_of(r, false), c.events) << c.name;
    r.close(true);
    EXPECT_EQ(capture.text(), c.err) << c.name;
    // Each case loses at least the bad record, so the status reports bad data even when reading
    // goes on.
    EXPECT_EQ(exit_status(), kExitData) << c.name;
  }
  reset_exit_status();
}

// Asking for an event too early must give an error value, not a vertex or a line.
TEST(ShpReader, BeforeOpenNextEventIsNegative) {
  TQreader_shp r;
  EXPECT_LT(r.next_event(), 0);
}

// The real contour file: counts as ogrinfo reports them (566 features of
// one part each, 94,427 vertices).
TEST(ShpReaderRealData, ReadsTheContourFileCompletely) {
  TQreader_shp r;
  std::FILE* f = std::fopen(data_path("topobathy/topobathy_contours.shp").c_str(), "rb");
  ASSERT_TRUE(f);
  reset_exit_status();
  StderrCapture capture;
  ASSERT_TRUE(r.open(f));
  int64_t parts = 0, vertices = 0, segments = 0;
  float zmin = 1e30f, zmax = -1e30f;
  for (int32_t e; (e = r.next_event()) != TQ_END;) {
    if (e == TQ_VERTEX) {
      ++vertices;
      double p[3];
      r.get_pos_d(p, r.v_pos);
      zmin = std::min(zmin, static_cast<float>(p[2]));
      zmax = std::max(zmax, static_cast<float>(p[2]));
    } else if (e == TQ_LINE) {
      ++segments;
      // Only the last segment of a part has its far end final, so this counts each part of two or
      // more vertices once.
      if (r.l_final[1]) ++parts;
    }
  }
  r.close(true);
  EXPECT_EQ(capture.text(), "");
  EXPECT_EQ(exit_status(), 0);
  EXPECT_EQ(parts, 566);
  EXPECT_EQ(vertices, 94427);
  // A chain of n vertices has n - 1 segments, so the total is the vertices less one for each part:
  // 93,861.
  EXPECT_EQ(segments, 94427 - 566);
  EXPECT_FLOAT_EQ(zmin, -1400);
  EXPECT_FLOAT_EQ(zmax, 2100);  // the highest level present
}

// The same contours with the M block (ogr2ogr -dim XYZM): the M values are
// skipped, so the geometry equals that of the file without them.
TEST(ShpReaderRealData, MBlockVariantGivesTheSameGeometry) {
  // Collects the coordinates of the first limit parts as a flat x, y, z list. The limit is tested
  // before next_event is called, so no vertex of the following part gets into the list.
  auto read_all = [](const std::string& path, int64_t limit) {
    TQreader_shp r;
    std::vector<double> xyz;
    EXPECT_TRUE(r.open(std::fopen(path.c_str(), "rb")));
    int64_t parts = 0;
    for (int32_t e; parts < limit && (e = r.next_event()) != TQ_END;) {
      if (e == TQ_VERTEX) {
        double p[3];
        r.get_pos_d(p, r.v_pos);
        xyz.insert(xyz.end(), p, p + 3);
      } else if (e == TQ_LINE && r.l_final[1]) {
        ++parts;
      }
    }
    r.close(true);
    return xyz;
  };
  // The limit of 1 << 30 in effect reads the M file to its end, while the plain file stops after
  // 40 parts. The sizes agree only if the M file has as many vertices as those 40 parts.
  const std::vector<double> m = read_all(data_path("topobathy_xyzm/contours_xyzm.shp"), 1 << 30);
  const std::vector<double> plain = read_all(data_path("topobathy/topobathy_contours.shp"), 40);
  ASSERT_EQ(m.size(), plain.size());
  for (std::size_t i = 0; i < m.size(); ++i) ASSERT_NEAR(m[i], plain[i], 0.05) << i;
}

}  // namespace
