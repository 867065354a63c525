/*
 * Feeds TQwriter_shp small polylines and checks the bytes of the .shp, .shx and .dbf files it
 * leaves. The Shp fixture opens the three streams in a temporary directory and hands them to the
 * writer; its polyline() sends vertices, then segments, then finalizations. The tests close the
 * writer before reading the files, since the headers hold totals known only at the end. Expected
 * sizes are worked out from the shapefile layout, where lengths and offsets count 16-bit words, so
 * byte sizes are twice the stored numbers. Tests of the side-file naming and of reading projection
 * text stand among them.
 */
#include "formats/tqwriter_shp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "formats/shp_side_files.h"
#include "io/messages.h"
#include "tests/formats/shp_bytes.h"
#include "tests/test_util.h"

namespace {

using namespace shp_bytes;

// N counts the literal's closing NUL, so N - 1 drops it. The length is passed along because a
// plain conversion from const char* would stop at the first zero byte inside the data.
template <std::size_t N>
std::string bytes(const char (&literal)[N]) {
  return std::string(literal, N - 1);
}

// The order is the file's: both minima first, then both maxima, as little-endian doubles.
std::string box_bytes(double x0, double y0, double x1, double y1) {
  return le64(x0) + le64(y0) + le64(x1) + le64(y1);
}

// Always 100 bytes, which is why an empty file is 50 words long. The code and the length are
// big-endian, all the rest little-endian; the last two doubles are the M range, 0 here, so this
// suits only files without measures.
std::string main_header(int32_t words, const std::string& box, double z0, double z1) {
  std::string h = be32(9994);
  for (int i = 0; i < 5; ++i) h += be32(0);
  return h + be32(words) + le32(1000) + le32(13) + box + le64(z0) + le64(z1) + le64(0) + le64(0);
}

// A writer on files in `dir`, named "out.shp".
struct Shp {
  // The writer takes over all three streams, so the fixture never closes them. EXPECT_TRUE is used
  // because the ASSERT macros return from the function and cannot stand in a constructor.
  explicit Shp(const TempDir& dir, const std::string& name = "out.shp") : path(dir.path(name)) {
    EXPECT_TRUE(writer.open(std::fopen(path.c_str(), "wb"), path.c_str(),
                            std::fopen(shp_side_file_name(path, ".shx").c_str(), "wb"),
                            std::fopen(shp_side_file_name(path, ".dbf").c_str(), "wb")));
    writer.set_output_name(path.c_str());
  }
  // Segments without flags, then every vertex finalized.
  void polyline(const std::vector<std::array<float, 3>>& pts, bool closed = false) {
    const int first = writer.v_count;
    for (const auto& p : pts) writer.write_vertex(p.data());
    const int n = static_cast<int>(pts.size());
    for (int i = 0; i + 1 < n; ++i) writer.write_line(first + i, first + i + 1);
    if (closed) writer.write_line(first + n - 1, first);
    for (int i = 0; i < n; ++i) writer.write_finalized(first + i);
  }
  // Declared before `writer`, so it is built first and destroyed last: the pointers taken from it
  // stay valid for the writer's whole life.
  std::string path;
  TQwriter_shp writer;
};

// One polyline through (0, 0, 5), (10, 0, 7), (10, 10, 6) without offset;
// no M values came, so its record has no M block.
TEST(ShpWriter, GoldenThreePointPolyline) {
  TempDir dir;
  reset_exit_status();
  {
    Shp s(dir);
    const float p[3][3] = {{0, 0, 5}, {10, 0, 7}, {10, 10, 6}};
    for (const auto& v : p) s.writer.write_vertex(v);
    // The flags finalize the ends of a segment. Vertex 1 stays open here because the next segment
    // still needs it; the second call finalizes both of its ends, which completes the polyline.
    s.writer.write_line(0, 1, true, false);
    s.writer.write_line(1, 2, true, true);
    s.writer.close(true);
  }
  const std::string box = box_bytes(0, 0, 10, 10);
  // The content is 48 bytes of type, box, counts and part index, 3 * 16 of points, 16 of z range
  // and 3 * 8 of z: 136 bytes or 68 words. With the 4-word record header and the 50-word file
  // header the file has 122 words.
  const std::string record = be32(1) + be32(68) + le32(13) + box + le32(1) + le32(3) + le32(0) +  //
                             le64(0) + le64(0) + le64(10) + le64(0) + le64(10) +
                             le64(10) +                                        // points
                             le64(5) + le64(7) + le64(5) + le64(7) + le64(6);  // own z each
  EXPECT_EQ(read_file(dir.path("out.shp")), main_header(122, box, 5, 7) + record);
  // The index has one 4-word entry, 50 + 4 = 54 words: the record starts at word 50, just after
  // the main header, and its content is 68 words long.
  EXPECT_EQ(read_file(dir.path("out.shx")), main_header(54, box, 5, 7) + be32(50) + be32(68));
  // The header has 32 bytes, two field descriptors of 32 each and an end byte, 97 in all; the row
  // has a flag, 10 for ID and 24 for ELEV, 35 in all. The row carries a single level, 7, while the
  // shape keeps 5, 7 and 6.
  const std::string dbf = bytes(
      "\x03\x09\x09\x09\x01\x00\x00\x00\x61\x00\x23\x00"
      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x57\x00\x00"
      "ID\0\0\0\0\0\0\0\0\0N\0\0\0\0\x0a\x00\0\0\0\0\0\0\0\0\0\0\0\0\0\0"
      "ELEV\0\0\0\0\0\0\0N\0\0\0\0\x18\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0"
      "\x0d"
      "          1                7.000000"
      "\x1a");
  EXPECT_EQ(read_file(dir.path("out.dbf")), dbf);
  EXPECT_EQ(exit_status(), 0);
}

// Measured polylines get the M block, an M of 0 as much as any other, and
// the file header the M range; the ESRI layout makes the block optional.
TEST(ShpWriter, MBlockOnlyForMeasuredPolylines) {
  TempDir dir;
  {
    Shp s(dir);
    const double a[3][3] = {{0, 0, 5}, {10, 0, 5}, {10, 10, 5}};
    // All zero on purpose: whether a record gets the block must depend on measures being passed,
    // not on their values.
    const double m[3] = {0, 0, 0};
    s.writer.write_part(&a[0][0], m, 3, false);
    const double b[2][3] = {{20, 0, 6}, {30, 0, 6}};
    const double mb[2] = {-1.5, 2.5};
    s.writer.write_part(&b[0][0], mb, 2, false);
    s.writer.close(true);
  }
  const std::string shp = read_file(dir.path("out.shp"));
  // 44 is type, box and the two counts, 4 the part index; each point then takes 16 + 8 bytes, and
  // the M block adds 16 for its range and 8 per point. This gives 176 bytes or 88 words for the
  // first record and 144 bytes or 72 words for the second.
  const int64_t first = (44 + 4 + 16 + 24 * 3 + 16 + 8 * 3) / 2,
                second = (48 + 16 + 32 * 2 + 16) / 2;
  ASSERT_EQ(shp.size(), static_cast<std::size_t>(100 + 2 * 8 + 2 * (first + second)));
  EXPECT_EQ(get_be32(shp, 100 + 4), first);
  // Skips the file header, the record header, the 48 fixed bytes, three points, the z range and
  // three z values: the block starts at byte 244.
  const std::size_t m_block = 100 + 8 + 48 + 16 * 3 + 16 + 8 * 3;
  EXPECT_EQ(shp.substr(m_block, 16 + 24), std::string(40, '\0'));  // the zeros are measures
  // A record header is 8 bytes and the length counts words, so the second record starts at 100 + 8
  // + 176 = 284.
  const std::size_t at = 100 + 8 + 2 * first;
  EXPECT_EQ(get_be32(shp, at + 4), second);
  EXPECT_EQ(get_le64(shp, at + 8 + 48 + 32 + 16 + 16 + 16), -1.5);  // M of its first point
  EXPECT_EQ(get_le64(shp, 84), -1.5);                               // Mmin, Mmax of the file
  EXPECT_EQ(get_le64(shp, 92), 2.5);
}

// One text field of five bytes whose rows give UTF-8 (a GDAL input's).
class Utf8Rows final : public AttributeRows {
 public:
  Utf8Rows() {
    FieldDef f;
    f.name = "NAME";
    f.width = 5;
    fields_.push_back(f);
  }
  int32_t add(const char* text) {
    texts_.emplace_back(text);
    return new_slot();
  }
  // The text is lent, not copied: the pointer leads into texts_ and holds only until the next
  // add(), which may move the strings. The length goes along in bytes, not in characters.
  void value(int32_t slot, int, FieldValue* out) const override {
    *out = FieldValue();
    out->tag = FieldValue::Tag::kText;
    out->text = texts_[static_cast<std::size_t>(slot)].c_str();
    out->length = texts_[static_cast<std::size_t>(slot)].size();
  }

 private:
  // Rows stay in texts_ for the life of the object, which keeps index and slot in step.
  void free_row(int32_t) override {}
  std::vector<std::string> texts_;
};

// UTF-8 text is cut at the field's width between characters, never
// inside one; the table is LDID 0 (its .cpg says UTF-8).
TEST(ShpWriter, Utf8TextIsCutBetweenCharacters) {
  TempDir dir;
  Utf8Rows rows;
  // \xb3 and d in two literals: "\xb3d" would be one hex escape.
  const char* texts[] = {"\xc5\x81\xc5\x81\xc5\x81",
                         ("ab\xc3\xb3"
                          "d"),
                         "abcdefg"};
  {
    Shp s(dir);
    s.writer.set_attributes(&rows);
    for (const char* t : texts) {
      // The row is chosen before the segments are sent, so that the polyline made from them
      // carries it.
      s.writer.l_row = rows.add(t);
      s.polyline({{{0, 0, 0}}, {{1, 1, 0}}});
    }
    s.writer.close(true);
  }
  const std::string dbf = read_file(dir.path("out.dbf"));
  // A third field adds a descriptor to the header, 97 + 32 = 129, and five bytes to each row, 35 +
  // 5 = 40. The last byte is the end mark.
  ASSERT_EQ(dbf.size(), 129u + 3 * 40 + 1);
  EXPECT_EQ(dbf[29], '\0');
  // Inside a row the text follows the flag, ID and ELEV, 1 + 10 + 24 = 35 bytes in.
  EXPECT_EQ(dbf.substr(129 + 35, 5), "\xc5\x81\xc5\x81 ");
  EXPECT_EQ(dbf.substr(129 + 40 + 35, 5),
            "ab\xc3\xb3"
            "d");
  EXPECT_EQ(dbf.substr(129 + 80 + 35, 5), "abcde");
}

TEST(ShpWriter, EmptyRunWritesCompleteHeadersAndAnEmptyTable) {
  TempDir dir;
  {
    Shp s(dir);
    s.writer.close(true);
  }
  const std::string zeros = box_bytes(0, 0, 0, 0);
  EXPECT_EQ(read_file(dir.path("out.shp")), main_header(50, zeros, 0, 0));
  EXPECT_EQ(read_file(dir.path("out.shx")), main_header(50, zeros, 0, 0));
  const std::string dbf = read_file(dir.path("out.dbf"));
  // 97 bytes of header and the end mark. The two field descriptors are there although the row
  // count at byte 4 is 0.
  ASSERT_EQ(dbf.size(), 98u);
  EXPECT_EQ(get_le32(dbf, 4), 0);
  EXPECT_EQ(dbf[96], '\x0d');
  EXPECT_EQ(dbf[97], '\x1a');
}

// The file box covers exactly the records; a box set beforehand is
// replaced by the first record's, and every value is offset + float.
TEST(ShpWriter, BoxAndOffsetOfRecordsAndHeader) {
  TempDir dir;
  {
    Shp s(dir);
    const double offset[3] = {500000, 4000000, 100};
    s.writer.set_offset(offset);
    // Far wider than the data: if this box survived, Xmin would read 491000 instead of 499999.
    const float lo[3] = {-9000, -9000, -9000}, hi[3] = {9000, 9000, 9000};
    s.writer.set_bounding_box(lo, hi);
    s.polyline({{{1.5f, 2.25f, 0}}, {{3, 4, 1}}});
    s.polyline({{{-1, 0, 2}}, {{0, -1, 2}}, {{0.5f, 0.5f, 2}}}, true);  // a ring
    s.writer.close(true);
  }
  const std::string shp = read_file(dir.path("out.shp"));
  // A two-point record has 48 + 32 + 16 + 16 = 112 bytes or 56 words. The ring is stored with four
  // points: 48 + 64 + 16 + 32 = 160 bytes or 80 words.
  ASSERT_EQ(shp.size(), 100u + (8 + 2 * 56) + (8 + 2 * 80));
  EXPECT_EQ(get_le64(shp, 36), 499999.0);            // Xmin
  EXPECT_EQ(get_le64(shp, 44), 3999999.0);           // Ymin
  EXPECT_EQ(get_le64(shp, 52), 500003.0);            // Xmax
  EXPECT_EQ(get_le64(shp, 60), 4000004.0);           // Ymax
  EXPECT_EQ(get_le64(shp, 68), 100.0);               // Zmin
  EXPECT_EQ(get_le64(shp, 76), 102.0);               // Zmax
  EXPECT_EQ(get_le64(shp, 100 + 8 + 48), 500001.5);  // first point
  EXPECT_EQ(get_le64(shp, 100 + 8 + 56), 4000002.25);
  const std::size_t second = 100 + 8 + 2 * 56;
  EXPECT_EQ(get_le32(shp, second + 8 + 40), 4);  // NumPoints: the ring closes
  const std::size_t pts = second + 8 + 48;
  // Points take 16 bytes, so 48 further on lies the fourth, which must equal the first byte for
  // byte.
  EXPECT_EQ(shp.substr(pts, 16), shp.substr(pts + 48, 16));
}

TEST(ShpWriter, RunWithoutRecordsKeepsTheBoxItWasGiven) {
  TempDir dir;
  {
    Shp s(dir);
    // The offset becomes (30, 40, 50), the centre; adding it back to the relative corners must
    // give exactly these values in the header.
    const double lo[3] = {10, 20, 30}, hi[3] = {50, 60, 70};
    StderrCapture capture;
    s.writer.set_bounding_box(lo, hi);  // centre becomes the offset
    // Takes what the call printed without comparing it: only the header matters here.
    capture.text();
    s.writer.close(true);
  }
  const std::string shp = read_file(dir.path("out.shp"));
  EXPECT_EQ(shp, main_header(50, box_bytes(10, 20, 50, 60), 30, 70));
}

// A wide elevation must not spill into the next row.
TEST(ShpWriter, WideElevationStaysInsideItsField) {
  TempDir dir;
  {
    Shp s(dir);
    // A power of two is exact as a float as well, so in the second polyline offset and z cancel to
    // exactly 0.
    const double offset[3] = {0, 0, -17592186044416.0};  // -2^44
    s.writer.set_offset(offset);
    s.polyline({{{0, 0, 0}}, {{1, 1, 0}}});
    s.polyline({{{0, 0, 17592186044416.0f}}, {{1, 1, 17592186044416.0f}}});  // 0 absolute
    s.writer.close(true);
  }
  const std::string dbf = read_file(dir.path("out.dbf"));
  ASSERT_EQ(dbf.size(), 97u + 2 * 35 + 1);
  EXPECT_EQ(std::strtod(dbf.substr(97 + 11, 24).c_str(), nullptr), -17592186044416.0);
  // These 11 bytes are the second row's flag and its right-aligned ID. They stand at byte 35 only
  // if the first row kept to its length.
  EXPECT_EQ(dbf.substr(97 + 35, 11), "          2");
  EXPECT_EQ(std::strtod(dbf.substr(97 + 35 + 11, 24).c_str(), nullptr), 0.0);
}

// "%24.6f", the ELEV text of a level that it gives back.
std::string six_decimals(double v) {
  // Large enough for the longest value used: 1.79e308 prints 309 digits before the point and seven
  // characters after them. The result may be wider than 24, which the caller checks.
  char text[400];
  const int n = std::snprintf(text, sizeof text, "%24.6f", v);
  return std::string(text, static_cast<std::size_t>(n));
}

// ELEV is N(24): six decimals where they give the level back, else as many
// more as it needs or its exponent form, so that every text reads back as
// the very double; the header declares the most decimals a text got.
TEST(ShpWriter, ElevationTextReadsBackAsTheLevelForEveryMagnitude) {
  const double values[] = {0.0,
                           -1e-7,
                           312.0,
                           500.1,
                           1234.5678f,
                           609.6999999999999,    // thirteen decimals
                           -1524.0000000000002,  // nineteen characters
                           0.30000000000000004,
                           -0.0000005,
                           0.0000005,
                           0.0000015,
                           2.5e-7,
                           99999999999.999999,
                           99999999999.9999995,
                           -9999999999.999999,
                           1e11,
                           -1e11,
                           1.5e18,
                           1e56,
                           -1e300,
                           1.7976931348623157e308,
                           4.9e-324,
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN()};
  TempDir dir;
  {
    Shp s(dir);
    for (const double v : values) {
      // The offset carries the value; the relative z is 0.
      const double offset[3] = {0, 0, v};
      s.writer.set_offset(offset);
      s.polyline({{{0, 0, 0}}, {{1, 1, 0}}});
    }
    s.writer.close(true);
  }
  const std::string dbf = read_file(dir.path("out.dbf"));
  const std::size_t n = sizeof values / sizeof values[0];
  ASSERT_EQ(dbf.size(), 97u + n * 35 + 1);
  EXPECT_EQ(dbf[32 + 32 + 16], 24);  // ELEV's width
  EXPECT_EQ(dbf[32 + 32 + 17], 17);  // and decimals: 0.30000000000000004's
  for (std::size_t i = 0; i < n; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "%10d", static_cast<int>(i + 1));
    EXPECT_EQ(dbf.substr(97 + 35 * i, 11), std::string(" ") + id);
    const std::string text = dbf.substr(97 + 35 * i + 11, 24);
    const double v = values[i];
    // Past the first character that is not blank no further blank may follow, so the number runs
    // up to the end of its field.
    EXPECT_EQ(text.find(' ', text.find_first_not_of(' ')), std::string::npos) << "right-aligned";
    const std::string six = six_decimals(v);
    // NaN never equals itself, so comparing the number read back would fail for it; values that
    // are not finite are compared as text. For 1.5e18 six decimals would take 26 characters, so
    // there only the value read back counts.
    if (!std::isfinite(v) || (six.size() <= 24 && std::strtod(six.c_str(), nullptr) == v)) {
      EXPECT_EQ(text, six) << v;
    } else {
      EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    }
  }
}

// Records are gathered into large blocks; one larger than a block goes
// alone, between the others, in order.
TEST(ShpWriter, RecordsOfEverySizeFollowEachOtherInOrder) {
  // 70000 points make a record of 48 + 24 * 70000 + 16 bytes, about 1.7 MB. The tiny records
  // before and after it show whether the order holds when the sizes change abruptly.
  const int counts[] = {2, 70000, 3, 40000, 40000, 2};
  TempDir dir;
  {
    Shp s(dir);
    for (const int count : counts) {
      std::vector<std::array<float, 3>> pts;
      pts.reserve(static_cast<std::size_t>(count));
      // x counts the points and y repeats the count, so a point tells which record it belongs to.
      // All these numbers are exact as floats.
      for (int i = 0; i < count; ++i)
        pts.push_back({{static_cast<float>(i), static_cast<float>(count), 1}});
      s.polyline(pts);
    }
    s.writer.close(true);
  }
  const std::string shp = read_file(dir.path("out.shp"));
  const std::string shx = read_file(dir.path("out.shx"));
  EXPECT_EQ(get_be32(shp, 24) * 2, static_cast<int32_t>(shp.size()));
  std::size_t at = 100;
  for (std::size_t r = 0; r < sizeof counts / sizeof counts[0]; ++r) {
    ASSERT_LT(at + 52, shp.size());
    EXPECT_EQ(get_be32(shp, at), static_cast<int32_t>(r + 1));
    // The index gives the record's position in words; doubled, it must be the byte reached by
    // walking the .shp file.
    EXPECT_EQ(get_be32(shx, 100 + 8 * r) * 2, static_cast<int32_t>(at));
    EXPECT_EQ(get_le32(shp, at + 8 + 40), counts[r]);
    // The last point's x, then its y.
    const std::size_t xy = at + 8 + 48 + 16 * static_cast<std::size_t>(counts[r] - 1);
    EXPECT_EQ(get_le64(shp, xy), counts[r] - 1.0);
    EXPECT_EQ(get_le64(shp, xy + 8), static_cast<double>(counts[r]));
    // Steps over the 8-byte record header and the content, whose length is stored in words. After
    // the last record this must land exactly on the end of the file.
    at += 8 + 2 * static_cast<std::size_t>(get_be32(shp, at + 4));
  }
  EXPECT_EQ(at, shp.size());
}

TEST(ShpWriter, SizeLimitTruncatesCleanlyAndExitsTwo) {
  TempDir dir;
  reset_exit_status();
  StderrCapture capture;
  {
    Shp s(dir);
    // A two-point record takes 4 + 56 = 60 words, so the limit of 170 is filled exactly by two: a
    // file that just reaches the limit is still allowed.
    s.writer.set_size_limit_words(50 + 2 * (4 + 56));  // two 2-point records
    for (int i = 0; i < 4; ++i) s.polyline({{{0, 0, 0}}, {{1, static_cast<float>(i), 0}}});
    s.writer.close(true);
  }
  // Two of the four polylines do not fit, yet the message comes once.
  EXPECT_EQ(capture.text(), "ERROR: shapefile size limit reached, output truncated\n");
  EXPECT_EQ(exit_status(), kExitData);
  reset_exit_status();
  const std::string shp = read_file(dir.path("out.shp"));
  const std::string shx = read_file(dir.path("out.shx"));
  const std::string dbf = read_file(dir.path("out.dbf"));
  // All three files must agree on two records: 340 bytes of shapes, two index entries of 8 bytes
  // and two table rows.
  EXPECT_EQ(shp.size(), 2u * (50 + 2 * 60));
  EXPECT_EQ(get_be32(shp, 24) * 2, static_cast<int32_t>(shp.size()));
  EXPECT_EQ(get_be32(shx, 24) * 2, static_cast<int32_t>(shx.size()));
  EXPECT_EQ(shx.size(), 100u + 2 * 8);
  EXPECT_EQ(get_le32(dbf, 4), 2);
  EXPECT_EQ(dbf.size(), 97u + 2 * 35 + 1);
  // The dropped polylines reach up to y = 2 and 3, so Ymax stays 1 only if they never widened the
  // box.
  EXPECT_EQ(get_le64(shp, 60), 1.0);  // the box covers the records written
}

TEST(ShpWriter, WriteFailureIsReportedAndExitsTwo) {
  TempDir dir;
  const std::string name = dir.path("full.shp");
  reset_exit_status();
  TQwriter_shp w;
  // The side streams may be null; the writer then works on the .shp stream alone.
  ASSERT_TRUE(w.open(std::fopen("/dev/full", "wb"), name.c_str(), nullptr, nullptr));
  w.set_output_name(name.c_str());
  const float a[3] = {0, 0, 0}, b[3] = {1, 1, 1};
  w.write_vertex(a);
  w.write_vertex(b);
  w.write_line(0, 1, true, true);
  // Capturing starts after the record has been sent, so the text compared is what close() prints.
  StderrCapture capture;
  w.close(true);
  EXPECT_EQ(capture.text(),
            "ERROR: cannot write output '" + name + "'\n  No space left on device\n");
  EXPECT_EQ(exit_status(), kExitData);
  reset_exit_status();
}

// Once for the set, naming the file that failed in the reason.
TEST(ShpWriter, SideFileWriteFailureNamesThatFile) {
  for (const char* side : {"out.shx", "out.dbf"}) {
    TempDir dir;
    // The fixture derives the side names itself, so a link under that name is what sends one side
    // stream to the full device while the other files stay normal.
    ASSERT_EQ(::symlink("/dev/full", dir.path(side).c_str()), 0);
    reset_exit_status();
    StderrCapture capture;
    {
      Shp s(dir);
      s.polyline({{{0, 0, 0}}, {{1, 1, 1}}});
      s.writer.close(true);
    }
    EXPECT_EQ(capture.text(), "ERROR: cannot write output '" + dir.path("out.shp") + "'\n  " +
                                  dir.path(side) + ": No space left on device\n");
    EXPECT_EQ(exit_status(), kExitData);
    reset_exit_status();
  }
}

TEST(ShpWriter, StandardOutputIsRefused) {
  TQwriter_shp w;
  StderrCapture capture;
  EXPECT_FALSE(w.open(stdout, nullptr, nullptr, nullptr));
  EXPECT_EQ(capture.text(), "ERROR: cannot use stdout for TQwriter_shp\n");
}

TEST(ShpSideFiles, NamesReplaceATrailingShpOrAppend) {
  // Only an ending counts, in any case, and the new one is in lower case even after ROADS.SHP. A
  // .shp in the middle or in a directory name stays, and names shorter than the ending, such as
  // "x", just get it appended.
  const char* cases[][3] = {
      {"roads.shp", "roads.shx", "roads.dbf"},
      {"ROADS.SHP", "ROADS.shx", "ROADS.dbf"},
      {"a.Shp", "a.shx", "a.dbf"},
      {"x", "x.shx", "x.dbf"},
      {"ab", "ab.shx", "ab.dbf"},
      {"a.shp.bak", "a.shp.bak.shx", "a.shp.bak.dbf"},
      {".shp", ".shx", ".dbf"},
      {"dir.shp/out", "dir.shp/out.shx", "dir.shp/out.dbf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shp_side_file_name(c[0], ".shx"), c[1]);
    EXPECT_EQ(shp_side_file_name(c[0], ".dbf"), c[2]);
  }
}

// The side streams are the writer's from open() on, also when it refuses.
TEST(ShpWriter, ClosesTheSideStreamsItIsGiven) {
  TempDir dir;
  // Counted before any stream is opened. The captures and writers below live in inner blocks, so
  // whatever they hold is released before the next count.
  const int fds_before = count_open_fds();
  {
    TQwriter_shp w;
    StderrCapture capture;
    EXPECT_FALSE(w.open(stdout, nullptr, std::fopen(dir.path("a.shx").c_str(), "wb"),
                        std::fopen(dir.path("a.dbf").c_str(), "wb")));
    (void)capture.text();
  }
  // An equal count also means that stdout was left open: closing it too would give one less.
  EXPECT_EQ(count_open_fds(), fds_before);
  {
    Shp s(dir);
    s.polyline({{{0, 0, 0}}, {{1, 1, 1}}});
    s.writer.close(true);
  }
  EXPECT_EQ(count_open_fds(), fds_before);
  EXPECT_EQ(read_file(dir.path("out.shx")).size(), 100u + 8);
  EXPECT_EQ(read_file(dir.path("out.dbf")).size(), 97u + 35 + 1);
}

TEST(ShpSideFiles, ProjectionTextIsReadFromBesideTheInput) {
  TempDir dir;
  // The length 13 keeps the zero byte in the text, which has to come back unchanged: the file is
  // read by size, not as a C string.
  write_file(dir.path("in.prj"), std::string("PROJCS[\"x\"]\0\n", 13));
  // A directory with the right name exists but has no text to read, so it must give the empty
  // string, just as a missing file does.
  ASSERT_EQ(::mkdir(dir.path("dir.prj").c_str(), 0755), 0);
  const struct {
    std::string input, text;
  } cases[] = {{dir.path("in.shp"), std::string("PROJCS[\"x\"]\0\n", 13)},
               {dir.path("in.shp.gz"), std::string("PROJCS[\"x\"]\0\n", 13)},
               {dir.path("in.SHP"), std::string("PROJCS[\"x\"]\0\n", 13)},
               {dir.path("none.shp"), ""},
               {dir.path("dir.shp"), ""}};
  for (const auto& c : cases) EXPECT_EQ(read_projection_text(c.input.c_str()), c.text) << c.input;
  EXPECT_EQ(read_projection_text(nullptr), "");
  ::rmdir(dir.path("dir.prj").c_str());
}

TEST(ShpWriter, FinalizeCellOnlyWarns) {
  TempDir dir;
  Shp s(dir);
  StderrCapture capture;
  s.writer.finalize_cell(3);
  EXPECT_EQ(capture.text(), "WARNING: finalize_cell not implemented\n");
  s.writer.close(true);
  // Only the file header is there: the call added no record and did not keep close() from
  // finishing the file.
  EXPECT_EQ(read_file(dir.path("out.shp")).size(), 100u);
}

}  // namespace
