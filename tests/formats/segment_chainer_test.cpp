#include "formats/segment_chainer.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/test_util.h"

namespace {

// Payload: the vertex's own index, so the log shows the walk order.
struct Label {
  int32_t index;
};

class LogSink : public PolylineSink<Label> {
 public:
  void write_polyline(bool ring, const Label* const* points, int32_t count) override {
    log += ring ? "ring" : "open";
    for (int32_t i = 0; i < count; ++i) log += " " + std::to_string(points[i]->index);
    log += "; ";
  }
  std::string log;
};

// Script: "v" adds the next vertex; "a-b" a segment, a '!' after an index
// sets its final flag; "xN" finalizes N; "|" marks the log; "flush".
std::string run(const std::string& script, std::string* err = nullptr) {
  LogSink sink;
  const std::size_t in_use = SegmentChainer<Label>::pool().in_use();
  StderrCapture capture;
  {
    SegmentChainer<Label> chainer(&sink);
    std::istringstream words(script);
    int32_t next = 0;
    for (std::string w; words >> w;) {
      if (w == "v") {
        chainer.add_vertex(next, Label{next});
        ++next;
      } else if (w == "|") {
        sink.log += "| ";
      } else if (w == "flush") {
        chainer.flush();
        EXPECT_EQ(chainer.open_vertices(), 0u);
      } else if (w[0] == 'x') {
        chainer.finalize_vertex(std::stoi(w.substr(1)));
      } else {
        const std::size_t dash = w.find('-', 1);
        std::string a = w.substr(0, dash), b = w.substr(dash + 1);
        const bool fin[2] = {a.back() == '!', b.back() == '!'};
        if (fin[0]) a.pop_back();
        if (fin[1]) b.pop_back();
        const int32_t idx[2] = {std::stoi(a), std::stoi(b)};
        chainer.add_segment(idx, fin);
      }
    }
    chainer.flush();
  }
  const std::string e = capture.text();
  if (err) *err = e;
  // Every record is back in the pool, also those no walk reached.
  EXPECT_EQ(SegmentChainer<Label>::pool().in_use(), in_use) << script;
  return sink.log;
}

struct Case {
  const char* what;
  const char* script;
  const char* log;
  const char* err;
};

class Chaining : public ::testing::TestWithParam<Case> {};

TEST_P(Chaining, WritesEachPolylineWhenItsLastVertexIsFinalized) {
  const Case& c = GetParam();
  std::string err;
  EXPECT_EQ(run(c.script, &err), c.log);
  EXPECT_EQ(err, c.err);
}

INSTANTIATE_TEST_SUITE_P(
    Segments, Chaining,
    ::testing::Values(
        // As the shapefile reader streams a part: written during the last segment.
        Case{"reader order", "v v 0!-1 v 1!-2 v 2!-3! | flush", "open 0 1 2 3; | ", ""},
        Case{"root in the middle", "v v v 1-0! 1-2! x1 |", "open 2 1 0; | ", ""},
        Case{"root at an end", "v v v v 2-3 0-1 1-2 x0 x1 x2 x3 |", "open 0 1 2 3; | ", ""},
        Case{"triangle", "v v v 0-1 1-2 2-0 x0 x1 x2 |", "ring 0 1 2 0; | ", ""},
        Case{"two segments, two vertices", "v v 0-1 1-0 x0 x1 |", "ring 0 1 0; | ", ""},
        Case{"late finalization", "v v v 0-1 1-2 x1 x0 | x2 |", "| open 0 1 2; | ", ""},
        Case{"lone vertex", "v x0 |", "| ", ""},
        // The table's own order, the same on every run.
        Case{"flush at close", "v v v v 0-1 2-3 | flush", "| open 2 3; open 0 1; ", ""},
        Case{"interleaved components", "v v v v 0-2 1-3 2!-0 x0 | x1 x3 |",
             "ring 0 2 0; | open 1 3; | ", ""},
        // Zero-length segments link nothing; alone they are one segment.
        Case{"self loop alone", "v 0!-0! |", "open 0 0; | ", ""},
        Case{"self loop inside a chain", "v v v 0!-1 1-1 1!-2! |", "open 0 1 2; | ", ""},
        // A refused third link: the walk's piece is written, all records freed.
        Case{"third link", "v v v v 0-1 0-2 0-3 x0 x1 x2 x3 |", "open 2 0 1; | ",
             "WARNING: vertex 0 has already two line segments\n"},
        Case{"third link on both ends", "v v v v v v 0-1 0-2 3-4 3-5 0-3 flush",
             "open 2 0 1; ",
             "WARNING: vertex 0 has already two line segments\n"
             "WARNING: vertex 3 has already two line segments\n"}),
    [](const ::testing::TestParamInfo<Case>& i) {
      std::string n = i.param.what;
      for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(ChainingOrder, FlushOrderIsTheSameForTheSameInput) {
  const std::string script = "v v v v v v v v 0-1 2-3 4-5 6-7 flush";
  EXPECT_EQ(run(script), run(script));
}

void segment_to_unknown_vertex() {
  LogSink sink;
  SegmentChainer<Label> c(&sink);
  c.add_vertex(0, Label{0});
  c.add_vertex(1, Label{1});
  const int32_t idx[2] = {0, 7};
  const bool fin[2] = {false, false};
  c.add_segment(idx, fin);
}

void segment_to_finalized_vertex() {
  LogSink sink;
  SegmentChainer<Label> c(&sink);
  c.add_vertex(0, Label{0});
  c.add_vertex(1, Label{1});
  c.finalize_vertex(0);
  const int32_t idx[2] = {0, 1};
  const bool fin[2] = {false, false};
  c.add_segment(idx, fin);
}

TEST(ChainingDeath, UnknownOrFinalizedVertexEndsTheRunWithStatusTwo) {
  EXPECT_EXIT(segment_to_unknown_vertex(), ::testing::ExitedWithCode(2),
              "ERROR: vertex 7 is not in hash \\(hash_size = 2\\)\n");
  EXPECT_EXIT(segment_to_finalized_vertex(), ::testing::ExitedWithCode(2),
              "ERROR: vertex 0 is not in hash \\(hash_size = 1\\)\n");
}

void add_vertices_without_memory() {
  LogSink sink;
  SegmentChainer<Label> c(&sink);
  MemoryHook::allocator = [](std::size_t) -> void* { return nullptr; };  // after the table
  for (int32_t i = 0; i < (1 << 24); ++i) c.add_vertex(i, Label{i});
}

TEST(ChainingDeath, FailedPoolBlockEndsTheRunWithStatusTwo) {
  // Earlier tests leave free records in the process-wide pool: in a fresh
  // process the first vertex asks for a block.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(add_vertices_without_memory(), ::testing::ExitedWithCode(2),
              "^malloc for vertex buffer failed\n$");
  GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
