// Counts and indices are 32-bit everywhere; one more than INT32_MAX stops
// the run instead of wrapping. Counters start next to the limit here.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "filters/pre_as_compact_pre.h"
#include "formats/tqreader_poly.h"
#include "formats/tqreader_shp.h"
#include "formats/tqreader_tqa.h"
#include "formats/tqreader_tqb.h"
#include "formats/tqwriter_kml.h"
#include "formats/tqwriter_poly.h"
#include "formats/tqwriter_shp.h"
#include "formats/tqwriter_tqa.h"
#include "formats/tqwriter_tqb.h"
#include "tests/test_util.h"

namespace {

const char kTooManyVertices[] = "FATAL ERROR: too many vertices for 32-bit indices\n";
const char kTooManySegments[] = "FATAL ERROR: too many segments for 32-bit indices\n";

// An opened reader with v_count and l_count just below the limit; the
// next vertex (or segment) event must stop the run.
template <class R>
void next_past_limit(const std::string& bytes, int events_before, bool segments) {
  auto r = std::make_unique<R>();
  if (!r->open(stream_of(bytes))) std::abort();
  for (int i = 0; i < events_before; ++i) r->next_event();
  (segments ? r->l_count : r->v_count) = INT32_MAX;
  for (int i = 0; i < 100; ++i) r->next_event();
  std::exit(0);  // the limit was not enforced
}

TEST(IndexLimitsDeath, ReadersStopBeforeWrapping) {
  const std::string tqa = "v 0 0 0\nv 1 0 0\nl -2 -1\n";
  EXPECT_EXIT(next_past_limit<TQreader_tqa>(tqa, 0, false), ::testing::ExitedWithCode(2),
              kTooManyVertices);
  EXPECT_EXIT(next_past_limit<TQreader_tqa>(tqa, 2, true), ::testing::ExitedWithCode(2),
              kTooManySegments);
  // Poly vertices are bounded by their declared int32 count; segments of
  // an unknown count (-1) are read to the end and must be stopped.
  const std::string poly = "2 3 0 0\n0 0 0 0\n1 1 0 0\n-1 0\n0 0 1\n1 1 0\n";
  EXPECT_EXIT(next_past_limit<TQreader_poly>(poly, 3, true), ::testing::ExitedWithCode(2),
              kTooManySegments);
  const std::string tqb = read_file(data_path("tqb/twin_le.tqb"));
  EXPECT_EXIT(next_past_limit<TQreader_tqb>(tqb, 0, false), ::testing::ExitedWithCode(2),
              kTooManyVertices);
  const std::string shp = read_file(data_path("topobathy/topobathy_contours.shp")).substr(0, 20000);
  EXPECT_EXIT(next_past_limit<TQreader_shp>(shp, 0, false), ::testing::ExitedWithCode(2),
              kTooManyVertices);
  EXPECT_EXIT(next_past_limit<TQreader_shp>(shp, 2, true), ::testing::ExitedWithCode(2),
              kTooManySegments);
}

// `name` lies in the parent's folder: the dying child removes nothing.
template <class W>
void write_past_limit(const std::string& name, bool segments) {
  auto w = std::make_unique<W>();
  std::FILE* f = std::fopen(name.c_str(), "wb");
  if constexpr (std::is_same<W, TQwriter_shp>::value) {
    if (!w->open(f, name.c_str(), nullptr, nullptr)) std::abort();
  } else {
    if (!w->open(f)) std::abort();
  }
  const float p[3] = {0, 0, 0};
  w->write_vertex(p);
  w->write_vertex(p);
  if (segments) {
    w->l_count = INT32_MAX;
    w->write_line(0, 1);
  } else {
    w->v_count = INT32_MAX;
    w->write_vertex(p);
  }
}

TEST(IndexLimitsDeath, WritersStopBeforeWrapping) {
  const std::pair<const char*, std::function<void(const std::string&, bool)>> writers[] = {
      {"tqa", write_past_limit<TQwriter_tqa>},
      {"tqb", write_past_limit<TQwriter_tqb>},
      {"poly", write_past_limit<TQwriter_poly>},
      {"kml", write_past_limit<TQwriter_kml>},
      {"shp", write_past_limit<TQwriter_shp>}};
  TempDir tmp;
  const std::string name = tmp.path("out.shp");
  for (const auto& w : writers) {
    EXPECT_EXIT(w.second(name, false), ::testing::ExitedWithCode(2), kTooManyVertices) << w.first;
    EXPECT_EXIT(w.second(name, true), ::testing::ExitedWithCode(2), kTooManySegments) << w.first;
  }
}

TEST(IndexLimitsDeath, CompactFilterNumbersWithinTheLimit) {
  EXPECT_EXIT(
      {
        auto filter = std::make_unique<PreAsCompactPre>();
        auto reader = std::make_unique<TQreader_tqa>();
        if (!reader->open(stream_of("v 0 0 0\nv 1 0 0\nl -2 -1\n"))) std::abort();
        if (!filter->open(std::move(reader))) std::abort();
        filter->v_count = INT32_MAX;
        for (int i = 0; i < 100; ++i) filter->next_event();
        std::exit(0);
      },
      ::testing::ExitedWithCode(2), kTooManyVertices);
}

}  // namespace
