#include "formats/tqreader_shp.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lines/messages.h"
#include "tests/formats/shp_bytes.h"
#include "tests/test_util.h"

namespace {

using namespace shp_bytes;

const double kBox[6] = {0, 0, 0, 100, 100, 0};

// "V<idx>@x,y,z" (absolute) per vertex and "L<a>-<b>" per segment, a '!'
// after each final end, until TQ_END.
std::string events_of(TQreader& r, bool with_pos = true) {
  std::string s;
  char buf[128];
  for (int32_t e; (e = r.next_event()) != TQ_END;) {
    if (e == TQ_VERTEX) {
      double p[3];
      r.get_pos_d(p, r.v_pos);
      if (with_pos)
        std::snprintf(buf, sizeof buf, "V%d@%g,%g,%g ", r.v_idx, p[0], p[1], p[2]);
      else
        std::snprintf(buf, sizeof buf, "V%d ", r.v_idx);
    } else if (e == TQ_LINE) {
      std::snprintf(buf, sizeof buf, "L%d%s-%d%s ", r.l_idx[0], r.l_final[0] ? "!" : "",
                    r.l_idx[1], r.l_final[1] ? "!" : "");
    } else {
      std::snprintf(buf, sizeof buf, "?%d ", e);
    }
    s += buf;
  }
  return s;
}

struct Read {
  bool opened;
  std::string events, err;
  int status;
  int32_t nverts, nlines;
};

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
    std::fclose(f);
  }
  out.err = capture.text();
  out.status = exit_status();
  reset_exit_status();
  return out;
}

struct HeaderCase {
  const char* what;
  std::string bytes;
  const char* err;
};

TEST(ShpReaderHeader, RefusesWhatIsNotAPolylineShapefile) {
  const HeaderCase cases[] = {
      {"little-endian code", header(3, kBox, 0x0A270000), "ERROR: wrong file code 170328064 != 9994\n"},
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
  const double box[6] = {1000, 2000, 10, 3000, 6000, 30};
  TQreader_shp r;
  ASSERT_TRUE(r.open(stream_of(header(13, box))));
  EXPECT_EQ(r.shape_type, 13);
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

struct TypeCase {
  int32_t type;
  bool with_m;   // M block in a Z record
  bool has_z;    // z values are delivered
};

class ShpReaderTypes : public ::testing::TestWithParam<TypeCase> {};

// Two parts (0..2 and 3..4), then a second record whose indices go on.
TEST_P(ShpReaderTypes, EveryPartIsAChainOfNewVertices) {
  const TypeCase& c = GetParam();
  const std::vector<Pt> pts = {{1, 1, 10, 7}, {2, 1, 11, 7}, {3, 1, 12, 7}, {4, 4, 13, 7}, {5, 4, 14, 7}};
  const std::string file = header(c.type, kBox) + record(1, content(c.type, {0, 3}, pts, c.with_m)) +
                           record(2, content(c.type, {0}, {{9, 9, 20, 0}, {8, 8, 21, 0}}, c.with_m));
  const Read r = read_bytes(file);
  ASSERT_TRUE(r.opened);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  auto zz = [&](int i) {
    static const char* zs[] = {"10", "11", "12", "13", "14", "20", "21"};
    return std::string(c.has_z ? zs[i] : "0");
  };
  const std::string expected = "V0@1,1," + zz(0) + " V1@2,1," + zz(1) + " L0!-1 V2@3,1," + zz(2) +
                               " L1!-2! V3@4,4," + zz(3) + " V4@5,4," + zz(4) + " L3!-4! V5@9,9," +
                               zz(5) + " V6@8,8," + zz(6) + " L5!-6! ";
  EXPECT_EQ(r.events, expected);
  EXPECT_EQ(r.nverts, 7);
  EXPECT_EQ(r.nlines, 4);
}

INSTANTIATE_TEST_SUITE_P(Shp, ShpReaderTypes,
                         ::testing::Values(TypeCase{3, false, false}, TypeCase{5, false, false},
                                           TypeCase{13, true, true}, TypeCase{13, false, true},
                                           TypeCase{15, true, true}, TypeCase{15, false, true},
                                           TypeCase{23, true, false}, TypeCase{25, true, false}),
                         [](const ::testing::TestParamInfo<TypeCase>& i) {
                           return "type" + std::to_string(i.param.type) +
                                  (i.param.with_m ? "_m" : "");
                         });

TEST(ShpReader, RingClosingPointIsAVertexOfItsOwn) {
  const std::vector<Pt> ring = {{0, 0, 0, 0}, {4, 0, 0, 0}, {4, 4, 0, 0}, {0, 4, 0, 0}, {0, 0, 0, 0}};
  const Read r = read_bytes(header(5, kBox) + record(1, content(5, {0}, ring)));
  EXPECT_EQ(r.events,
            "V0@0,0,0 V1@4,0,0 L0!-1 V2@4,4,0 L1!-2 V3@0,4,0 L2!-3 V4@0,0,0 L3!-4! ");
}

// Each record is bounded by its content length: null shapes, foreign types
// and corrupt records never shift where the next record is read.
TEST(ShpReader, OddRecordsAreSkippedWithoutDrift) {
  const std::vector<Pt> two = {{1, 1, 5, 0}, {2, 2, 6, 0}};
  std::string c_bad_count = content(3, {0}, two);
  c_bad_count.replace(40, 4, le32(1000));  // NumPoints past the content
  std::string c_neg_parts = content(3, {0}, two);
  c_neg_parts.replace(36, 4, le32(-1));
  const std::string c_decreasing = content(3, {0, 2, 1}, {{1, 1, 0, 0}, {2, 2, 0, 0}, {3, 3, 0, 0}});
  const std::string c_past_end = content(3, {0, 5}, two);
  const std::string c_padded = content(3, {0}, two) + std::string(12, '\x7f');  // extra bytes
  const std::string file =
      header(3, kBox) +
      record(1, le32(0)) +                                    // null shape
      record(2, content(5, {0}, two)) +                       // polygon in a polyline file
      record(3, content(13, {0}, two, false)) +               // Z record: read with its z
      record(4, le32(8) + std::string(36, '\0')) +            // multipoint
      record(5, c_bad_count) + record(6, c_neg_parts) + record(7, c_decreasing) +
      record(8, c_past_end) +
      record(9, content(3, {0, 1}, {{7, 7, 0, 0}, {8, 8, 0, 0}, {9, 9, 0, 0}})) +  // 1-point part
      record(10, content(3, {}, {})) +                        // no parts
      record(11, c_padded) + record(12, std::string(2, '\0'));  // too short for a type
  const Read r = read_bytes(file);
  ASSERT_TRUE(r.opened);
  EXPECT_EQ(r.events,
            "V0@1,1,0 V1@2,2,0 L0!-1! "   // record 2
            "V2@1,1,5 V3@2,2,6 L2!-3! "   // record 3
            "V4@8,8,0 V5@9,9,0 L4!-5! "   // record 9, second part
            "V6@1,1,0 V7@2,2,0 L6!-7! ");  // record 11
  EXPECT_EQ(r.err,
            "ERROR: wrong shape type 5 != 3\n"
            "ERROR: wrong shape type 13 != 3\n"
            "WARNING: skipping corrupt record 4\n"
            "WARNING: skipping corrupt record 5\n"
            "WARNING: skipping corrupt record 6\n"
            "WARNING: skipping corrupt record 7\n"
            "WARNING: skipping corrupt record 8\n"
            "WARNING: skipping corrupt record 12\n");
  EXPECT_EQ(r.status, kExitData);  // corrupt records were dropped
}

TEST(ShpReader, NullShapesAloneAreACleanRun) {
  const Read r = read_bytes(header(13, kBox) + record(1, le32(0)) + record(2, le32(0)));
  EXPECT_EQ(r.events, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST(ShpReader, TruncatedFileDeliversTheCompleteRecordsAndExitsTwo) {
  const std::vector<Pt> two = {{1, 1, 0, 0}, {2, 2, 0, 0}};
  const std::string head = header(3, kBox) + record(1, content(3, {0}, two)) +
                           record(2, content(3, {0}, two));
  const std::string third = record(3, content(3, {0}, two));
  const std::string complete = "V0 V1 L0!-1! V2 V3 L2!-3! ";
  struct Cut {
    std::size_t keep;  // bytes of the third record kept
    const char* err;
  };
  const Cut cuts[] = {
      {0, ""},
      {5, "ERROR: shapefile ends inside record 3\n"},                // inside the record header
      {8 + 4, "ERROR: shapefile ends inside record 3\n"},            // after the shape type
      {third.size() - 1, "ERROR: shapefile ends inside record 3\n"},  // one byte short
  };
  for (const Cut& c : cuts) {
    const Read r = read_bytes(head + third.substr(0, c.keep), false);
    EXPECT_EQ(r.events, complete) << c.keep;
    EXPECT_EQ(r.err, c.err) << c.keep;
    EXPECT_EQ(r.status, *c.err ? kExitData : 0) << c.keep;
  }
}

TEST(ShpReader, NegativeContentLengthEndsTheStream) {
  const std::vector<Pt> two = {{1, 1, 0, 0}, {2, 2, 0, 0}};
  const std::string file = header(3, kBox) + record(1, content(3, {0}, two)) + be32(2) +
                           be32(-4) + record(3, content(3, {0}, two));
  const Read r = read_bytes(file, false);
  EXPECT_EQ(r.events, "V0 V1 L0!-1! ");  // record 3 cannot be found
  EXPECT_EQ(r.err, "WARNING: skipping corrupt record 2\n");
  EXPECT_EQ(r.status, kExitData);
}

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
      if (r.l_final[1]) ++parts;
    }
  }
  r.close(true);
  EXPECT_EQ(capture.text(), "");
  EXPECT_EQ(exit_status(), 0);
  EXPECT_EQ(parts, 566);
  EXPECT_EQ(vertices, 94427);
  EXPECT_EQ(segments, 94427 - 566);
  EXPECT_FLOAT_EQ(zmin, -1400);
  EXPECT_FLOAT_EQ(zmax, 2100);  // the highest level present
}

// The same contours with the M block (ogr2ogr -dim XYZM): the M values are
// skipped, so the geometry equals that of the file without them.
TEST(ShpReaderRealData, MBlockVariantGivesTheSameGeometry) {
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
  const std::vector<double> m = read_all(data_path("topobathy_xyzm/contours_xyzm.shp"), 1 << 30);
  const std::vector<double> plain = read_all(data_path("topobathy/topobathy_contours.shp"), 40);
  ASSERT_EQ(m.size(), plain.size());
  for (std::size_t i = 0; i < m.size(); ++i) ASSERT_NEAR(m[i], plain[i], 0.05) << i;
}

}  // namespace
