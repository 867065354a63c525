// Rows of feature attributes through the cleaner: which row a polyline
// carries, and that rows live only while their polylines are open.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "cleaner/cleaner.h"
#include "formats/tqreader_shp.h"
#include "formats/tqwriter_shp.h"
#include "stream/attributes.h"
#include "tests/recording_writer.h"
#include "tests/test_util.h"

namespace {

class CountingRows final : public AttributeRows {
 public:
  int32_t add() { return new_slot(); }
  void value(int32_t, int, FieldValue* out) const override { *out = FieldValue(); }
  int freed = 0;

 private:
  void free_row(int32_t) override { ++freed; }
};

// Events set by hand, as a reader's fields carry them.
class HandReader final : public TQreader {
 public:
  int32_t next_event() override { return TQ_END; }
  int32_t next_event_explicit() override { return TQ_END; }
  void vertex(int32_t idx, double x) {
    v_idx = idx;
    v_pos[0] = x;
    v_pos[1] = v_pos[2] = 0;
  }
  void line(int32_t a, int32_t b, bool fa, bool fb) {
    l_idx[0] = a;
    l_idx[1] = b;
    l_final[0] = fa;
    l_final[1] = fb;
  }
};

// Logs the row each segment is written with.
class RowLog final : public RecordingWriter {
 public:
  using RecordingWriter::write_line;
  void write_line(const int idx[2], const bool final[2]) override {
    rows.push_back(l_row);
    RecordingWriter::write_line(idx, final);
  }
  std::vector<int32_t> rows;
};

TEST(AttributeRows, JoinedPolylineCarriesTheRowReadFirstAndFreesBoth) {
  CountingRows rows;
  const int32_t first = rows.add(), second = rows.add();
  HandReader r;
  r.attributes = &rows;
  RowLog writer;
  {
    Cleaner cleaner(&writer, 3, 0);
    cleaner.set_attributes(&rows);
    for (int32_t i = 0; i < 4; ++i) {
      r.vertex(i, i);
      cleaner.handle(TQ_VERTEX, r);
    }
    // A component begun in the later feature, one in the earlier, then a
    // segment that joins them.
    r.row = second;
    r.line(0, 1, true, false);
    cleaner.handle(TQ_LINE, r);
    r.row = first;
    r.line(2, 3, false, true);
    cleaner.handle(TQ_LINE, r);
    r.line(1, 2, true, true);
    cleaner.handle(TQ_LINE, r);
    cleaner.finish();
  }
  writer.close(true);
  EXPECT_EQ(writer.rows, std::vector<int32_t>(3, first));
  EXPECT_EQ(rows.rows_in_use(), 2u);  // the reader's holds stay
  rows.release(first);
  rows.release(second);
  EXPECT_EQ(rows.freed, 2);
  EXPECT_EQ(rows.rows_in_use(), 0u);
}

TEST(AttributeRows, ManyFeaturesHoldOnlyTheOpenRows) {
  TempDir dir;
  // 20000 lines of one or two segments, each its own record.
  std::string tqa;
  int vertices = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string y = " " + std::to_string(i) + " 10\n";
    tqa += "v 0" + y + "v 1" + y;
    vertices += 2;
    if (i % 2) {  // a positive index is the vertex's number from 1: not final
      tqa += "l -2 " + std::to_string(vertices) + "\nv 2" + y + "l -2 -1\n";
      vertices += 1;
    } else {
      tqa += "l -2 -1\n";
    }
  }
  write_file(dir.path("many.tqa"), tqa);
  const std::string shp = dir.path("many.shp");
  ASSERT_EQ(run_dorvex({"-i", dir.path("many.tqa"), "-o", shp, "-seg", "1", "-q"}).status, 0);

  TQreader_shp reader;
  ASSERT_TRUE(reader.open(std::fopen(shp.c_str(), "rb"), shp.c_str()));
  ASSERT_TRUE(take_rows_from_table(reader, shp.c_str(), nullptr));
  ASSERT_NE(reader.attributes, nullptr);
  std::unique_ptr<TQwriter> writer(make_shp_writer(std::fopen(dir.path("out.shp").c_str(), "wb"),
                                                   dir.path("out.shp").c_str(),
                                                   std::fopen(dir.path("out.shx").c_str(), "wb"),
                                                   std::fopen(dir.path("out.dbf").c_str(), "wb")));
  ASSERT_NE(writer, nullptr);
  std::size_t most = 0;
  {
    Cleaner cleaner(writer.get(), 2, 0);  // every other line is dropped
    cleaner.set_attributes(reader.attributes);
    writer->set_attributes(reader.attributes);
    int32_t event;
    while ((event = reader.next_event()) != TQ_END) {
      cleaner.handle(event, reader);
      most = std::max(most, reader.attributes->rows_in_use());
    }
    cleaner.finish();
    EXPECT_EQ(cleaner.stats().kept_polylines, 10000);
  }
  EXPECT_LE(most, 2u);
  writer->close(true);
  reader.close(true);
  EXPECT_EQ(reader.attributes->rows_in_use(), 0u);
}

}  // namespace
