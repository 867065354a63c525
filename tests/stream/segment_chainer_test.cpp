#include "stream/segment_chainer.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "io/run_context.h"
#include "tests/test_util.h"

namespace {

// Payload: the vertex's own index, so the log shows the walk order.
struct Label {
  int32_t index;
};

class LogSink : public PolylineSink<Label> {
 public:
  void write_polyline(bool ring, const Label* points, int32_t count) override {
    log += ring ? "ring" : "open";
    for (int32_t i = 0; i < count; ++i) log += " " + std::to_string(points[i].index);
    log += "; ";
  }
  void spill_failed(const char* reason) override { log += std::string("spill failed: ") + reason; }
  std::string log;
};

// Script: "v" adds the next vertex; "a-b" a segment, a '!' after an index
// sets its final flag; "xN" finalizes N; "|" marks the log; "flush";
// "spill" spills every piece after each segment (all but one point at
// each end), "budgetN" past N bytes, "hold" keeps everything in memory.
std::string run(const std::string& script, std::string* err = nullptr, int64_t* spilled = nullptr) {
  LogSink sink;
  const std::size_t in_use = SegmentChainer<Label>::records_in_use();
  StderrCapture capture;
  {
    SegmentChainer<Label> chainer(&sink);
    std::istringstream words(script);
    int32_t next = 0;
    for (std::string w; words >> w;) {
      if (w == "v") {
        chainer.add_vertex(next, Label{next});
        ++next;
      } else if (w == "spill") {
        chainer.set_spill(0, 1, 1);
      } else if (w.compare(0, 6, "budget") == 0) {
        chainer.set_spill(std::stoul(w.substr(6)));
      } else if (w == "hold") {
        chainer.set_spill(SIZE_MAX);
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
    EXPECT_EQ(chainer.bytes_held(), 0u) << script;
    if (spilled) *spilled = chainer.points_spilled();
  }
  const std::string e = capture.text();
  if (err) *err = e;
  // Every record is back in the pool, also those no walk reached.
  EXPECT_EQ(SegmentChainer<Label>::records_in_use(), in_use) << script;
  return sink.log;
}

struct Case {
  const char* what;
  const char* script;
  const char* log;
  const char* err;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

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
        Case{"third link on both ends", "v v v v v v 0-1 0-2 3-4 3-5 0-3 flush", "open 2 0 1; ",
             "WARNING: vertex 0 has already two line segments\n"
             "WARNING: vertex 3 has already two line segments\n"}),
    [](const ::testing::TestParamInfo<Case>& i) {
      std::string n = i.param.what;
      for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// The chaining rules over plain per-vertex links: roots by union, a walk
// from the root at completion. The open set is an IndexTable fed the same
// keys, so flush takes the same order.
class ReferenceChainer {
 public:
  void add_vertex(int32_t i) {
    nodes_[i] = Node{};
    nodes_[i].num_open = 1;
    open_.insert(i, &nodes_[i]);
  }
  void add_segment(int32_t a, int32_t b, bool fa, bool fb) {
    const int32_t ra = root(a), rb = root(b);
    if (ra != rb) {
      nodes_[rb].parent = ra;
      nodes_[ra].num_open += nodes_[rb].num_open;
      nodes_[ra].num_segments += nodes_[rb].num_segments;
    }
    nodes_[ra].num_segments += 1;
    if (a != b) {
      const bool full_a = nodes_[a].link[1] >= 0, full_b = nodes_[b].link[1] >= 0;
      if (full_a)
        err += "WARNING: vertex " + std::to_string(a) + " has already two line segments\n";
      if (full_b)
        err += "WARNING: vertex " + std::to_string(b) + " has already two line segments\n";
      if (!full_a && !full_b) {
        nodes_[a].link[nodes_[a].link[0] >= 0 ? 1 : 0] = b;
        nodes_[b].link[nodes_[b].link[0] >= 0 ? 1 : 0] = a;
      }
    } else {
      fa = fa || fb;  // one vertex, finalized once
      fb = false;
    }
    if (fa) finalize(a);
    if (fb) finalize(b);
  }
  void finalize(int32_t i) {
    open_.remove(i);
    complete_one(root(i));
  }
  void flush() {
    int32_t key;
    while (open_.take_any(&key)) complete_one(root(key));
  }
  bool is_open(int32_t i) const { return open_.find(i) != nullptr; }
  bool full(int32_t i) const { return nodes_.at(i).link[1] >= 0; }
  std::string log, err;

 private:
  struct Node {
    int32_t parent = -1, link[2] = {-1, -1}, num_open = 0, num_segments = 0;
  };
  int32_t root(int32_t i) const {
    while (nodes_.at(i).parent >= 0) i = nodes_.at(i).parent;
    return i;
  }
  int32_t along(int32_t at, int32_t from) const {
    const Node& n = nodes_.at(at);
    return n.link[1] == from ? n.link[0] : n.link[1];
  }
  void complete_one(int32_t r) {
    if (nodes_[r].num_open > 1) {
      nodes_[r].num_open -= 1;
      return;
    }
    if (nodes_[r].num_segments == 0) return;
    std::vector<int32_t> order;
    bool ring = false;
    int32_t start = r;
    if (nodes_[r].link[1] >= 0) {
      std::map<int32_t, bool> seen;
      int32_t from = nodes_[r].link[0], at = r;
      for (;;) {
        seen[at] = true;
        if (nodes_[at].link[1] < 0) break;
        const int32_t next = along(at, from);
        from = at;
        at = next;
        if (seen[at]) {
          ring = true;
          break;
        }
      }
      if (!ring) start = at;
    }
    if (ring) {
      order.push_back(r);
      for (int32_t from = r, at = nodes_[r].link[0]; at != r;) {
        order.push_back(at);
        const int32_t next = along(at, from);
        from = at;
        at = next;
      }
      order.push_back(r);
    } else {
      for (int32_t from = -1, at = start; at >= 0;) {
        order.push_back(at);
        const int32_t next = nodes_[at].link[0] == from ? nodes_[at].link[1] : nodes_[at].link[0];
        from = at;
        at = next;
      }
      if (order.size() == 1) order.push_back(start);
    }
    log += ring ? "ring" : "open";
    for (int32_t i : order) log += " " + std::to_string(i);
    log += "; ";
  }
  std::map<int32_t, Node> nodes_;
  IndexTable<Node> open_;
};

// Random streams with chains growing at both ends, merging in the middle,
// closing into rings, refused third links, zero-length segments, late
// finalizations and chains left open for the flush; all in memory, and
// spilled: everything past one or no point at each end after every
// segment, or past a small budget.
TEST(ChainingRandom, MatchesThePerVertexLinkModel) {
  struct Spill {
    std::size_t budget, keep, min_run;
  };
  const Spill spills[] = {{SIZE_MAX, 4, 64}, {0, 1, 1}, {0, 0, 1}, {512, 2, 3}};
  for (const Spill& spill : spills) {
    std::mt19937 rng(12);
    int64_t spilled = 0;
    for (int round = 0; round < 300; ++round) {
      const int32_t n = 2 + static_cast<int32_t>(rng() % (round < 200 ? 30 : 400));
      const unsigned third_links = rng() % 4;  // 0: none tried
      ReferenceChainer ref;
      LogSink sink;
      const std::size_t in_use = SegmentChainer<Label>::records_in_use();
      StderrCapture capture;
      {
        SegmentChainer<Label> chainer(&sink);
        chainer.set_spill(spill.budget, spill.keep, spill.min_run);
        std::vector<int32_t> open;
        int32_t next = 0;
        while (next < n || (!open.empty() && rng() % 8 != 0)) {
          const unsigned pick = rng() % 10;
          if (next < n && (open.size() < 2 || pick < 3)) {
            chainer.add_vertex(next, Label{next});
            ref.add_vertex(next);
            open.push_back(next++);
            continue;
          }
          if (open.empty()) continue;
          const std::size_t ia = rng() % open.size();
          if (pick == 3) {
            const int32_t v = open[ia];
            open.erase(open.begin() + static_cast<std::ptrdiff_t>(ia));
            chainer.finalize_vertex(v);
            ref.finalize(v);
            continue;
          }
          std::size_t ib = rng() % open.size();
          if (rng() % 50 != 0) {  // mostly no zero-length segment
            if (open.size() < 2) continue;
            while (ib == ia) ib = rng() % open.size();
          }
          const int32_t a = open[ia], b = open[ib];
          if ((ref.full(a) || ref.full(b)) &&
              (third_links == 0 || rng() % (8ul * third_links) != 0))
            continue;
          const bool fin[2] = {rng() % 3 == 0, rng() % 3 == 0};
          const int32_t idx[2] = {a, b};
          chainer.add_segment(idx, fin);
          ref.add_segment(a, b, fin[0], fin[1]);
          std::vector<int32_t> still;
          for (int32_t v : open)
            if (ref.is_open(v)) still.push_back(v);
          open.swap(still);
        }
        sink.log += "| ";
        ref.log += "| ";
        chainer.flush();
        ref.flush();
        spilled += chainer.points_spilled();
        EXPECT_EQ(chainer.bytes_held(), 0u);
      }
      EXPECT_EQ(capture.text(), ref.err) << "round " << round;
      ASSERT_EQ(sink.log, ref.log) << "round " << round << ", budget " << spill.budget;
      EXPECT_EQ(SegmentChainer<Label>::records_in_use(), in_use);
    }
    EXPECT_EQ(spilled > 0, spill.budget != SIZE_MAX);
  }
}

// Three chains, each a lone vertex, or short or long and spilled or not
// before the joins; joined end to end in every combination of ends (the
// longer piece takes the shorter, reversed or not), then open or closed
// into a ring: the polyline is the one of the same script in memory.
TEST(ChainingSpill, JoinsOfSpilledPiecesGiveTheSamePolylines) {
  struct Chain {
    int32_t length;
    bool spilled;
  };
  const Chain kinds[] = {{1, false}, {6, false}, {6, true}, {20, false}, {20, true}};
  int64_t total_spilled = 0;
  for (const Chain& a : kinds)
    for (const Chain& b : kinds)
      for (const Chain& c : kinds)
        for (int ends = 0; ends < 16; ++ends)
          for (bool ring : {false, true}) {
            const Chain chains[3] = {a, b, c};
            int32_t first[3], last[3];
            std::string script;
            for (int i = 0, next = 0; i < 3; ++i) {
              first[i] = next;
              last[i] = next + chains[i].length - 1;
              next += chains[i].length;
              for (int32_t k = 0; k < chains[i].length; ++k) script += "v ";
            }
            auto seg = [&](int32_t u, int32_t w) {
              script += std::to_string(u) + "-" + std::to_string(w) + " ";
            };
            // Spilled chains are built first, each segment spilling.
            for (bool spilled : {true, false}) {
              script += spilled ? "spill " : "hold ";
              for (int i = 0; i < 3; ++i)
                if (chains[i].spilled == spilled)
                  for (int32_t k = first[i]; k < last[i]; ++k) seg(k, k + 1);
            }
            auto end = [&](int i, bool at_last) { return at_last ? last[i] : first[i]; };
            const bool a_last = ends & 1, b_last = ends & 2, from_a = ends & 4, c_last = ends & 8;
            seg(end(0, a_last), end(1, b_last));
            const int32_t free_a = end(0, !a_last), free_b = end(1, !b_last);
            seg(from_a ? free_a : free_b, end(2, c_last));
            if (ring) seg(from_a ? free_b : free_a, end(2, !c_last));
            script += "flush";
            const std::string held = run(script);
            int64_t spilled = 0;
            ASSERT_EQ(run("spill " + script, nullptr, &spilled), held) << script;
            total_spilled += spilled;
          }
  EXPECT_GT(total_spilled, 0);
}

// Grown at both ends in turn, a piece moves to new buffers of its own
// class too; in memory, spilled at every segment, or past a budget of a
// few hundred points, then closed into a ring.
TEST(ChainingSpill, ChainGrownAtBothEnds) {
  std::string script, ring = "ring";
  for (int i = 0; i < 400; ++i) script += "v ";
  for (int i = 0; i < 200; ++i) {
    if (i < 199) script += std::to_string(200 + i) + "-" + std::to_string(201 + i) + " ";
    script += std::to_string(199 - i) + "-" + std::to_string(200 - i) + " ";
  }
  script += "0-399 flush";
  for (int i = 0; i <= 400; ++i) ring += " " + std::to_string(i % 400);
  ring += "; ";
  for (const char* spill : {"", "spill ", "budget1024 "}) {
    int64_t spilled = 0;
    EXPECT_EQ(run(spill + script, nullptr, &spilled), ring) << spill;
    EXPECT_EQ(spilled > 0, *spill != 0) << spill;
  }
}

TEST(ChainingOrder, FlushOrderIsTheSameForTheSameInput) {
  const std::string script = "v v v v v v v v 0-1 2-3 4-5 6-7 flush";
  EXPECT_EQ(run(script), run(script));
}

void segment_to_unknown_vertex(bool first_final) {
  LogSink sink;
  SegmentChainer<Label> c(&sink);
  c.add_vertex(0, Label{0});
  c.add_vertex(1, Label{1});
  const int32_t idx[2] = {0, 7};
  const bool fin[2] = {first_final, false};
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
  // The table's size as the segment found it, also after a final first end.
  for (bool first_final : {false, true})
    EXPECT_EXIT(segment_to_unknown_vertex(first_final), ::testing::ExitedWithCode(2),
                "ERROR: vertex 7 is not in hash \\(hash_size = 2\\)\n");
  EXPECT_EXIT(segment_to_finalized_vertex(), ::testing::ExitedWithCode(2),
              "ERROR: vertex 0 is not in hash \\(hash_size = 1\\)\n");
}

void add_vertices_without_memory() {
  LogSink sink;
  SegmentChainer<Label> c(&sink);
  run_context().allocator = [](std::size_t) -> void* { return nullptr; };  // after the table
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
