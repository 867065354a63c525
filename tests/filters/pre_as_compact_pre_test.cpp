/*
 * Feeds short text scripts of pre-order events through PreAsCompactPre and compares what comes
 * out, again as text, with the expected compact order. ScriptedReader turns the script into reader
 * events, run_filter drains a filter over it, and describe writes each delivered event back in a
 * notation close to the script's. The remaining tests look at how far the filter reads ahead, who
 * closes and destroys the wrapped reader, and how corrupt input or a failed allocation ends the
 * process. Two more run the filter in front of the cleaner and exercise the LineQueue ring by
 * itself. A filter has to be opened before it delivers anything.
 */
#include "filters/pre_as_compact_pre.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cleaner/cleaner.h"
#include "formats/tqreader_poly.h"
#include "io/grow.h"
#include "io/run_context.h"
#include "stream/line_queue.h"
#include "tests/recording_writer.h"
#include "tests/test_util.h"

namespace {

// Replays a script, one event per line: "v 10" (vertex 10 at x = 10),
// "v 10 99" (at x = 99), "l 10* 11" ('*' sets the final flag), "x 10",
// "c 3" (a cell), "bad" (an unreadable element, code -1).
class ScriptedReader : public TQreader {
 public:
  explicit ScriptedReader(const std::string& script, bool post = false) {
    std::istringstream in(script);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) lines_.push_back(line);
    post_order = post;
    // Arbitrary totals unrelated to the script, so that a test can recognise them when the filter
    // passes them on.
    nverts = 7;
    nlines = 8;
    make_offset();
    reset_event_fields();
  }
  ~ScriptedReader() override { ++*deleted; }

  int32_t next_event() override {
    // The position is not advanced at the end, so further calls keep returning TQ_END.
    if (next_ == lines_.size()) return TQ_END;
    std::istringstream in(lines_[next_++]);
    std::string kind;
    in >> kind;
    if (kind == "v") {
      in >> v_idx;
      // The index is the default x. For "v 10" the stream is exhausted after the index, so the
      // next extraction fails without touching v_pos[0] and x stays 10; "v 10 99" overwrites it
      // with 99.
      v_pos[0] = static_cast<float>(v_idx);
      in >> v_pos[0];
      return TQ_VERTEX;
    }
    if (kind == "l") {
      for (int i = 0; i < 2; ++i) {
        std::string end;
        in >> end;
        // Both ends must be present on the line, because back() needs a non-empty string. For
        // "10*" the flag becomes true, and stoi then stops at the star and yields 10.
        l_final[i] = end.back() == '*';
        l_idx[i] = std::stoi(end);
      }
      return TQ_LINE;
    }
    if (kind == "x") {
      in >> final_idx;
      return TQ_FINALIZED;
    }
    if (kind == "c") {
      in >> cell_idx;
      return TQ_CELL;
    }
    return -1;
  }
  // Stars are not turned into extra events here, so an "x" in an explicit log that the script
  // lacks was made by the filter.
  int32_t next_event_explicit() override { return next_event(); }
  void close(bool) override {
    ++*closed;
    v_count = l_count = -1;
  }

  // Number of script lines handed out so far, which shows how far ahead the filter has read.
  std::size_t consumed() const { return next_; }
  // Default targets for the two counters. A test that needs the counts after the reader is gone
  // points closed and deleted at its own variables.
  int own_counts[2] = {0, 0};
  int* closed = &own_counts[0];
  int* deleted = &own_counts[1];

 private:
  std::vector<std::string> lines_;
  std::size_t next_ = 0;
};

// Only x is printed for a vertex, which is enough to tell which input vertex it was. An unexpected
// event appears as "event" with its code and so fails the comparison.
std::string describe(const TQreader& r, int32_t event) {
  char buf[64];
  if (event == TQ_VERTEX)
    std::snprintf(buf, sizeof buf, "v %d @%g\n", r.v_idx, r.v_pos[0]);
  else if (event == TQ_LINE)
    std::snprintf(buf, sizeof buf, "l %d%s %d%s\n", r.l_idx[0], r.l_final[0] ? "*" : "", r.l_idx[1],
                  r.l_final[1] ? "*" : "");
  else if (event == TQ_FINALIZED)
    std::snprintf(buf, sizeof buf, "x %d\n", r.final_idx);
  else
    std::snprintf(buf, sizeof buf, "event %d\n", event);
  return buf;
}

std::string run_filter(const std::string& script, bool explicit_finals) {
  PreAsCompactPre filter;
  // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void.
  EXPECT_TRUE(filter.open(std::make_unique<ScriptedReader>(script)));
  std::string log;
  for (int32_t e;
       (e = explicit_finals ? filter.next_event_explicit() : filter.next_event()) != TQ_END;)
    log += describe(filter, e);
  EXPECT_EQ(filter.next_event(), TQ_END);  // and it stays drained
  // Checked before close, so a zero shows that draining alone gave the records back.
  EXPECT_EQ(filter.records_in_use(), 0u) << "records left after the end";
  filter.close(true);
  return log;
}

struct FilterCase {
  // Used as the generated test's name, so it must be unique in the suite and hold only letters,
  // digits and underscores.
  const char* name;
  const char* script;
  const char* delivered;           // next_event
  const char* delivered_explicit;  // next_event_explicit
};

// Without this, GoogleTest would print the raw bytes of the struct when a case fails.
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

class CompactPre : public ::testing::TestWithParam<FilterCase> {};

// Each mode gets its own filter and reader, since a run uses up the script.
TEST_P(CompactPre, DeliversCompactPreOrder) {
  const FilterCase& c = GetParam();
  EXPECT_EQ(run_filter(c.script, false), c.delivered);
  EXPECT_EQ(run_filter(c.script, true), c.delivered_explicit);
}

// In NumberedByFirstUse, "l 3 1" makes input vertex 3 output 0 and vertex 1 output 1, and vertex 2
// gets 2 from the next segment. Nothing in that script is marked final, so the end of input
// settles it: 0 is starred at once, 1 only on its second use. In explicit mode an "x" follows the
// segment for every starred end, hence "x 0" twice for the loop "l 0* 0*".
INSTANTIATE_TEST_SUITE_P(
    Filter, CompactPre,
    ::testing::Values(
        FilterCase{"FinalFlagsDecideAtOnce", "v 10\nv 11\nv 12\nl 10* 11\nl 11* 12*\n",
                   "v 0 @10\nv 1 @11\nl 0* 1\nv 2 @12\nl 1* 2*\n",
                   "v 0 @10\nv 1 @11\nl 0* 1\nx 0\nv 2 @12\nl 1* 2*\nx 1\nx 2\n"},
        FilterCase{"UnusedVerticesAreDropped", "v 1\nv 2\nv 3\nv 4\nx 2\nl 1* 3*\n",
                   "v 0 @1\nv 1 @3\nl 0* 1*\n", "v 0 @1\nv 1 @3\nl 0* 1*\nx 0\nx 1\n"},
        FilterCase{"NumberedByFirstUse", "v 1\nv 2\nv 3\nl 3 1\nl 1 2\n",
                   "v 0 @3\nv 1 @1\nl 0* 1\nv 2 @2\nl 1* 2*\n",
                   "v 0 @3\nv 1 @1\nl 0* 1\nx 0\nv 2 @2\nl 1* 2*\nx 1\nx 2\n"},
        FilterCase{"NeverFinalizedPolylineComesAtTheEnd",
                   "v 0\nv 1\nv 2\nv 3\nl 0 1\nl 1 2\nl 2 3\n",
                   "v 0 @0\nv 1 @1\nl 0* 1\nv 2 @2\nl 1* 2\nv 3 @3\nl 2* 3*\n",
                   "v 0 @0\nv 1 @1\nl 0* 1\nx 0\nv 2 @2\nl 1* 2\nx 1\nv 3 @3\nl 2* 3*\nx 2\nx 3\n"},
        FilterCase{"ReadySegmentWaitsForAnEarlierOne",
                   "v 1\nv 2\nv 3\nv 4\nl 1 2\nl 3* 4*\nx 1\nx 2\n",
                   "v 0 @1\nv 1 @2\nl 0* 1*\nv 2 @3\nv 3 @4\nl 2* 3*\n",
                   "v 0 @1\nv 1 @2\nl 0* 1*\nx 0\nx 1\nv 2 @3\nv 3 @4\nl 2* 3*\nx 2\nx 3\n"},
        FilterCase{"RepeatedIndexKeepsTheFirstVertex", "v 5\nv 6\nv 5 99\nl 5* 6*\n",
                   "v 0 @5\nv 1 @6\nl 0* 1*\n", "v 0 @5\nv 1 @6\nl 0* 1*\nx 0\nx 1\n"},
        FilterCase{"LoopSegmentThatIsTheLastUse", "v 1\nl 1 1*\n", "v 0 @1\nl 0* 0*\n",
                   "v 0 @1\nl 0* 0*\nx 0\nx 0\n"},
        FilterCase{"LoopSegmentAnsweredByALaterUse", "v 1\nv 2\nl 1 1\nl 1* 2*\n",
                   "v 0 @1\nl 0 0\nv 1 @2\nl 0* 1*\n",
                   "v 0 @1\nl 0 0\nv 1 @2\nl 0* 1*\nx 0\nx 1\n"},
        FilterCase{"CellsAndUnreadableElementsAreIgnored", "v 1\nc 3\nbad\nv 2\nl 1* 2*\nc 4\n",
                   "v 0 @1\nv 1 @2\nl 0* 1*\n", "v 0 @1\nv 1 @2\nl 0* 1*\nx 0\nx 1\n"},
        FilterCase{"EmptyAndSegmentlessStreams", "v 1\nx 1\nv 2\n", "", ""}),
    [](const ::testing::TestParamInfo<FilterCase>& param_info) { return param_info.param.name; });

TEST(CompactPreFilter, MovesSegmentsOutAsSoonAsTheFrontIsReady) {
  // The first segment waits for "x 2"; the second, ready earlier, follows it.
  auto owned =
      std::make_unique<ScriptedReader>("v 1\nv 2\nv 3\nv 4\nl 1 2\nl 3* 4*\nx 1\nx 2\nv 9\n");
  // Stays valid after the move, because the filter keeps the same object alive until it is
  // destroyed.
  const ScriptedReader* reader = owned.get();
  PreAsCompactPre filter;
  ASSERT_TRUE(filter.open(std::move(owned)));
  ASSERT_EQ(filter.next_event(), TQ_VERTEX);
  // Four vertices, two segments and two "x" lines: "x 2" settles the first segment, and "v 9" is
  // still unread.
  EXPECT_EQ(reader->consumed(), 8u);  // not the end of input
  while (filter.next_event() != TQ_LINE) {
  }
  EXPECT_EQ(filter.next_event(), TQ_VERTEX);
  EXPECT_EQ(reader->consumed(), 8u);  // the second one was already out
  filter.close(true);
}

TEST(CompactPreFilter, SharesTheReadersArraysAndOwnsIt) {
  // Declared outside the inner scope so that they can be read after the filter and its reader are
  // destroyed.
  int closed = 0, deleted = 0;
  {
    auto owned = std::make_unique<ScriptedReader>("v 1\n");
    const ScriptedReader* reader = owned.get();
    owned->closed = &closed;
    owned->deleted = &deleted;
    PreAsCompactPre filter;
    ASSERT_TRUE(filter.open(std::move(owned)));
    EXPECT_EQ(filter.offset_d, reader->offset_d);
    // ScriptedReader sets no bounding box, and the filter must show that as null.
    EXPECT_EQ(filter.bb_min_f, nullptr);
    EXPECT_EQ(filter.nverts, 7);
    EXPECT_EQ(filter.nlines, 8);
    EXPECT_FALSE(filter.post_order);
    // A vertex that no segment uses is never delivered, so this stream is empty.
    EXPECT_EQ(filter.next_event(), TQ_END);
    filter.close(true);
    EXPECT_EQ(filter.v_count, -1);
    EXPECT_EQ(filter.next_event(), TQ_END);  // closed: nothing more
  }
  // The filter forwards its close to the reader, and its destruction must not close the reader a
  // second time.
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(deleted, 1);
}

TEST(CompactPreFilter, RefusesNullAndPostOrderReaders) {
  PreAsCompactPre filter;
  EXPECT_EQ(filter.next_event(), TQ_END);  // never opened
  EXPECT_FALSE(filter.open(nullptr));
  auto post = std::make_unique<ScriptedReader>("l 1 2\n", true);
  post->close(true);
  EXPECT_FALSE(filter.open(std::move(post)));
  EXPECT_EQ(filter.next_event(), TQ_END);  // still not open
}

TEST(CompactPreFilter, WrapsPreOrderReadersAndHandsPostOrderOnesBack) {
  // Shared by both readers, so it should read 1 after the first is destroyed and 2 after the
  // second.
  int deleted = 0;
  auto post = std::make_unique<ScriptedReader>("l 1 2\n", true);
  post->deleted = &deleted;
  const TQreader* seen = post.get();
  std::unique_ptr<TQreader> back = PreAsCompactPre::wrap(std::move(post));
  EXPECT_EQ(back.get(), seen);  // not wrapped: still the caller's
  back->close(true);
  back.reset();
  EXPECT_EQ(deleted, 1);

  auto pre = std::make_unique<ScriptedReader>("v 1\nv 2\nl 1* 2*\n");
  pre->deleted = &deleted;
  std::unique_ptr<TQreader> filter = PreAsCompactPre::wrap(std::move(pre));
  ASSERT_NE(dynamic_cast<PreAsCompactPre*>(filter.get()), nullptr);
  EXPECT_EQ(filter->next_event(), TQ_VERTEX);
  filter->close(true);
  filter.reset();
  EXPECT_EQ(deleted, 2);  // the filter destroyed the reader it wraps
  // Null comes back as null, whereas open reports it as a failure.
  EXPECT_EQ(PreAsCompactPre::wrap(nullptr), nullptr);
}

// `hook`, when given, becomes the memory hook once the filter (and so its
// table) is open.
void run_to_end(const char* script, RunContext::Allocator hook = nullptr) {
  PreAsCompactPre filter;
  filter.open(std::make_unique<ScriptedReader>(script));
  // Set after open so that the vertex pool is the allocation that fails. It is never put back,
  // which works because the only caller passing a hook runs in the child process of EXPECT_EXIT.
  if (hook) run_context().allocator = hook;
  while (filter.next_event() != TQ_END) {
  }
}

TEST(CompactPreFilterDeathTest, CorruptStreamsStopTheRun) {
  const char kLine[] = "FATAL ERROR: line vertex not in hash. corrupt pre-order lines.";
  // Expected when a segment names a vertex the table does not hold: one already finalized by an
  // "x" or a star, or one never declared, such as 7.
  EXPECT_EXIT(run_to_end("v 1\nv 2\nx 1\nl 1 2\n"), ::testing::ExitedWithCode(2), kLine);
  EXPECT_EXIT(run_to_end("v 1\nv 2\nl 1* 2\nl 1 2\n"), ::testing::ExitedWithCode(2), kLine);
  // The star on the first end retires vertex 1 before the second end looks it up. A loop must
  // carry its flag on the second end, as the accepted "l 1 1*" does.
  EXPECT_EXIT(run_to_end("v 1\nl 1* 1\n"), ::testing::ExitedWithCode(2), kLine);
  EXPECT_EXIT(run_to_end("v 1\nl 1 7\n"), ::testing::ExitedWithCode(2), kLine);
  EXPECT_EXIT(run_to_end("v 1\nx 8\n"), ::testing::ExitedWithCode(2),
              "FATAL ERROR: finalized vertex not in hash. corrupt pre-order mesh.");
}

void* refuse(std::size_t) { return nullptr; }

void run_without_memory() { run_to_end("v 1\n", refuse); }

TEST(CompactPreFilterDeathTest, PoolWithoutMemoryStopsTheRun) {
  EXPECT_EXIT(run_without_memory(), ::testing::ExitedWithCode(2),
              "FATAL ERROR: malloc for vertex buffer failed");
}

TEST(CompactPreFilter, ManyWaitingSegmentsKeepTheirOrder) {
  // 3000 segments that wait until the end: the queue and pools grow.
  std::string script;
  // One vertex more than there are segments, since the chain has 3001 ends. No star or "x"
  // appears, so every segment waits for the end of input.
  for (int i = 0; i <= 3000; ++i) script += "v " + std::to_string(i) + "\n";
  for (int i = 0; i < 3000; ++i)
    script += "l " + std::to_string(i) + " " + std::to_string(i + 1) + "\n";
  PreAsCompactPre filter;
  ASSERT_TRUE(filter.open(std::make_unique<ScriptedReader>(script)));
  int32_t expect_line = 0;
  for (int32_t e; (e = filter.next_event()) != TQ_END;) {
    if (e != TQ_LINE) continue;
    // Numbering by first use along the chain reproduces the input indices, so segment i must join
    // i and i + 1.
    ASSERT_EQ(filter.l_idx[0], expect_line);
    ASSERT_EQ(filter.l_idx[1], expect_line + 1);
    ++expect_line;
  }
  EXPECT_EQ(expect_line, 3000);
  EXPECT_EQ(filter.records_in_use(), 0u);
  filter.close(true);
}

TEST(CompactPreFilter, GivesAPolyFileFinalFlagsOnItsWayThroughTheCleaner) {
  // An open chain of three segments and a two-segment scrap, 1-based.
  auto poly = std::make_unique<TQreader_poly>();
  // The two lines are interleaved as 1-2, 5-6, 2-3, 3-4, 6-7, so the filter has both unfinished at
  // once.
  ASSERT_TRUE(
      poly->open(stream_of("7 2 0 0\n1 0 0\n2 1 0\n3 2 0\n4 3 0\n5 9 9\n6 9 8\n"
                           "7 9 7\n5 0\n1 1 2\n2 5 6\n3 2 3\n4 3 4\n5 6 7\n")));
  PreAsCompactPre filter;
  ASSERT_TRUE(filter.open(std::move(poly)));
  RecordingWriter writer;
  CleanOptions options;
  // Exactly the length of the chain, which is kept, while the scrap with two segments falls short.
  options.min_segments = 3;
  clean_stream(&filter, &writer, options);
  EXPECT_EQ(Cleaner::records_in_use(), 0u);
  EXPECT_EQ(filter.records_in_use(), 0u);
  filter.close(true);
  writer.close(true);
  // The scrap around x = 9 is gone and the chain is numbered from 0, each vertex starred at its
  // last use.
  EXPECT_EQ(writer.log, "v 0 0 0\nv 1 0 0\nl 0* 1\nv 2 0 0\nl 1* 2\nv 3 0 0\nl 2* 3*\n");
}

TEST(LineQueueTest, DoublesWhenFullAndKeepsOrderAcrossTheWrap) {
  LineQueue<int> q;
  // The queue stores addresses into this vector, so it must not be resized while they are queued.
  std::vector<int> items(3000);
  EXPECT_EQ(q.pop_front(), nullptr);
  q.drop_front();  // harmless when empty
  // Wrap the ring first, so that doubling must unroll it.
  for (int i = 0; i < 600; ++i) q.push_back(&items[0]);
  for (int i = 0; i < 600; ++i) q.drop_front();
  // In a ring of 1024 slots the front now stands at slot 600, so these items fill 600 to 1023 and
  // continue from 0 to 599. The next push has to double the ring and still keep items[0] first.
  for (int i = 0; i < 1024; ++i) q.push_back(&items[i]);
  EXPECT_EQ(q.capacity(), 1024u);
  q.push_back(&items[1024]);
  EXPECT_EQ(q.capacity(), 2048u);
  EXPECT_EQ(q.size(), 1025u);
  EXPECT_EQ(q.front(), &items[0]);
  for (int i = 0; i <= 1024; ++i) ASSERT_EQ(q.pop_front(), &items[i]);
  EXPECT_EQ(q.size(), 0u);
}

}  // namespace
