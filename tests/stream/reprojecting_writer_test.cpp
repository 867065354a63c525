#include "stream/reprojecting_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <memory>
#include <utility>

#include "tests/recording_writer.h"

namespace {

// x' = 2x + 1000, y' = y - 5, z kept; x = 666 cannot be transformed.
class Doubling final : public gdal::LonLatTransform {
 public:
  bool apply(double* xyz, int n, int stride) const override {
    bool ok = true;
    for (int i = 0; i < n; ++i) {
      double* p = xyz + static_cast<std::ptrdiff_t>(i) * stride;
      if (p[0] == 666) {
        p[0] = p[1] = HUGE_VAL;
        ok = false;
        continue;
      }
      p[0] = 2 * p[0] + 1000;
      p[1] -= 5;
    }
    return ok;
  }
};

struct Wrapped {
  RecordingWriter* inner;
  std::unique_ptr<ReprojectingWriter> writer;
};

Wrapped wrapped() {
  auto inner = std::make_unique<RecordingWriter>();
  RecordingWriter* raw = inner.get();
  return {raw, std::make_unique<ReprojectingWriter>(std::move(inner), std::make_shared<Doubling>(),
                                                    "EPSG:9999")};
}

// A stream's relative floats become transformed points relative to the
// transformed offset, its box the transformed box; indices and rows are
// the inner writer's, as the cleaner counts them.
TEST(ReprojectingWriter, TransformsOffsetBoxAndEveryPoint) {
  Wrapped w = wrapped();
  const double offset[3] = {100, 200, 10};
  w.writer->set_offset(offset);
  const float lo[3] = {-1, -2, 0}, hi[3] = {1, 2, 5};
  w.writer->set_bounding_box(lo, hi);
  ASSERT_NE(w.inner->offset_d, nullptr);
  EXPECT_EQ(w.inner->offset_d[0], 1200);
  EXPECT_EQ(w.inner->offset_d[1], 195);
  EXPECT_EQ(w.inner->offset_d[2], 10);
  ASSERT_NE(w.inner->bb_min_f, nullptr);
  EXPECT_EQ(w.inner->bb_min_f[0], -2);
  EXPECT_EQ(w.inner->bb_max_f[0], 2);
  EXPECT_EQ(w.inner->bb_min_f[1], -2);
  EXPECT_EQ(w.inner->bb_max_f[1], 2);
  EXPECT_EQ(w.inner->bb_max_f[2], 5);
  const float a[3] = {0.5f, 1, 3};
  EXPECT_EQ(w.writer->v_count, 0);
  w.writer->write_vertex(a);
  const double b[3] = {101, 202, 11};  // absolute
  w.writer->write_vertex(b);
  EXPECT_EQ(w.writer->v_count, 2);
  w.writer->l_row = 7;
  w.writer->write_line(0, 1, true, true);
  EXPECT_EQ(w.inner->l_row, 7);
  const double part[6] = {0, 0, 0, 1, 1, 1};  // relative to the offset
  w.writer->write_part(part, nullptr, 2, true);
  EXPECT_EQ(w.writer->v_count, 4);
  EXPECT_EQ(w.writer->l_count, 2);
  w.writer->close(true);
  EXPECT_EQ(w.writer->v_count, -1);
  EXPECT_EQ(w.inner->log, "v 1 1 3\nv 2 2 1\nl 0* 1*\nv 0 0 0\nv 2 1 1\nl 2* 3*\n");
  EXPECT_FALSE(w.writer->write_failed());
}

// No output holds a point of the other system: the run stops.
void write_untransformable() {
  Wrapped w = wrapped();
  const double p[3] = {666, 0, 0};
  w.writer->write_vertex(p);
}

TEST(ReprojectingWriter, APointItCannotTransformStopsTheRun) {
  EXPECT_EXIT(write_untransformable(), ::testing::ExitedWithCode(2),
              "ERROR: a point of the input cannot be transformed to -t_srs 'EPSG:9999'");
}

}  // namespace
