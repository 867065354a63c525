/*
 * Runs small line streams through the cleaner and compares the result with hand-written logs, with
 * a second pass, or with a simple model built in the test. Input comes as tqa text, scripted
 * events, shapefile bytes or event batches; output goes to recording writers, for what is kept and
 * often for what is removed, and into CleanStats. In tqa text a positive index counts vertices
 * from 1, and a negative one counts back from the newest vertex and marks its last use. In the
 * logs indices start at 0 and a star marks the last use.
 */
#include "cleaner/cleaner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "formats/tqreader_shp.h"
#include "formats/tqreader_tqa.h"
#include "io/grow.h"
#include "io/progress.h"
#include "io/run_context.h"
#include "stream/index_table.h"
#include "tests/formats/shp_bytes.h"
#include "tests/recording_writer.h"
#include "tests/test_util.h"

namespace {

// Cleans a tqa stream into a RecordingWriter and returns its log.
std::string clean(const std::string& tqa, int32_t min_segments, double min_length,
                  bool lengths_wanted = true) {
  TQreader_tqa reader;
  EXPECT_TRUE(reader.open(stream_of(tqa)));
  RecordingWriter writer;
  {
    Cleaner cleaner(&writer, min_segments, min_length);
    cleaner.set_lengths_wanted(lengths_wanted);
    int32_t event;
    while ((event = reader.next_event()) != TQ_END) cleaner.handle(event, reader);
    // finish() settles the components that are still open when the stream ends, so the record
    // count can be expected to be 0 only after it.
    cleaner.finish();
    EXPECT_EQ(Cleaner::records_in_use(), 0u) << "records left after finish";
  }
  reader.close(true);
  writer.close(true);
  return writer.log;
}

// A chain of n unit-length segments along x, each vertex finalized by its
// last segment, as contour streams arrive.
std::string unit_chain(int n, float step = 1) {
  std::string s = "v 0 0 0\n";
  for (int i = 1; i <= n; ++i) {
    s += "v " + std::to_string(static_cast<float>(i) * step) + " 0 0\n";
    // The new vertex i is number i + 1 in tqa, since the one at x = 0 is number 1. For n = 2 the
    // segments are "l -2 2" and "l -2 -1": the older end is final each time, the newer end only in
    // the last segment.
    s += i == n ? "l -2 -1\n" : "l -2 " + std::to_string(i + 1) + "\n";
  }
  return s;
}

int count_lines(const std::string& log) {
  int n = 0;
  // A match counts only at the start of a line. The step of one past each match keeps find() from
  // returning the same place again.
  for (std::size_t p = 0; (p = log.find("l ", p)) != std::string::npos; ++p)
    if (p == 0 || log[p - 1] == '\n') ++n;
  return n;
}

// One stream with its two thresholds and the whole log expected from them. The cases are run by
// two tests: without a removed writer just below, and with one further down, where the kept log
// must be the same.
struct CleanCase {
  const char* name;
  std::string tqa;
  int32_t min_segments;
  double min_length;
  std::string expected;
};

// GoogleTest finds this overload through the argument's type and prints the name when a case
// fails, instead of the raw bytes of the struct.
void PrintTo(const CleanCase& c, std::ostream* os) { *os << c.name; }

class CleanerCases : public ::testing::TestWithParam<CleanCase> {};

TEST_P(CleanerCases, WritesExactlyWhatQualifies) {
  const CleanCase& c = GetParam();
  EXPECT_EQ(clean(c.tqa, c.min_segments, c.min_length), c.expected);
  // Not asking for the lengths may save work but must not change a decision, so the same log is
  // expected.
  EXPECT_EQ(clean(c.tqa, c.min_segments, c.min_length, false), c.expected) << "lengths unread";
}

// A kept component whose length turned NaN does not pass again when it
// joins one that has not qualified, whether the lengths are read or not.
TEST(Cleaner, UnreadLengthsDecideAsReadOnes) {
  // The first segment is 10 long and qualifies at 5; the next makes that component's length NaN
  // but is written, as its component is kept already. The segment 20-21 is 1 long and is held. "l
  // -5 -2" then joins vertex 0 to the vertex at 20. The joined length is NaN, which does not reach
  // 5, so neither the held segment nor the joining one appears.
  const std::string tqa =
      "v 0 0 0\nv 10 0 0\nl 1 2\nv nan 0 0\nl -2 -1\n"
      "v 20 0 0\nv 21 0 0\nl 4 -1\nl -5 -2\n";
  const std::string read = clean(tqa, 0, 5);
  EXPECT_EQ(read, "v 0 0 0\nv 10 0 0\nl 0 1\nv nan 0 0\nl 1* 2*\n");
  EXPECT_EQ(clean(tqa, 0, 5, false), read);
  // With a count as the threshold the NaN plays no part in the decision, and both ways must agree
  // again.
  EXPECT_EQ(clean(tqa, 3, 0, false), clean(tqa, 3, 0));
}

// Each entry is name, stream, least segments, least length, log. The 3-4-5 segment shows that a
// length equal to the threshold passes; with 3.9 for 4 it is about 4.92 and is dropped. In
// merge_larger_survives the threshold is 4: vertices 1 to 3 have two segments, vertices 4 and 5
// have one, and "l 4 3" is the fourth. Out come the two of the larger component, then the one of
// the smaller, then the joining segment as "l 3 2", its ends in the order they were read. Output
// numbers follow the order in which vertices are written.
INSTANTIATE_TEST_SUITE_P(
    Cleaner, CleanerCases,
    ::testing::Values(
        // Held segments come out in arrival order, each end final exactly
        // at the last use of a vertex finalized while held.
        CleanCase{"three_segments_kept", unit_chain(3), 3, 0,
                  "v 0 0 0\nv 1 0 0\nl 0* 1\nv 2 0 0\nl 1* 2\nv 3 0 0\nl 2* 3*\n"},
        CleanCase{"two_segments_dropped", unit_chain(2), 3, 0, ""},
        CleanCase{"length_3_4_5_kept", "v 0 0 0\nv 3 4 0\nl -2 -1\n", 0, 5,
                  "v 0 0 0\nv 3 4 0\nl 0* 1*\n"},
        CleanCase{"length_short_dropped", "v 0 0 0\nv 3 3.9 0\nl -2 -1\n", 0, 5, ""},
        // Equal live counts: the component of end 0 survives, so its held
        // segments are written first.
        CleanCase{"merge_end0_survives",
                  "v 0 0 0\nv 1 0 0\nv 2 0 0\nv 3 0 0\nl 1 2\nl 3 4\nl 2 3\nx 1\n", 3, 0,
                  "v 0 0 0\nv 1 0 0\nl 0 1\nv 2 0 0\nv 3 0 0\nl 2 3\nl 1 2\nx 0\n"},
        CleanCase{"merge_end0_survives_swapped",
                  "v 0 0 0\nv 1 0 0\nv 2 0 0\nv 3 0 0\nl 1 2\nl 3 4\nl 3 2\n", 3, 0,
                  "v 2 0 0\nv 3 0 0\nl 0 1\nv 0 0 0\nv 1 0 0\nl 2 3\nl 0 3\n"},
        // The larger component survives whichever end it is on.
        CleanCase{"merge_larger_survives",
                  "v 0 0 0\nv 1 0 0\nv 2 0 0\nv 3 0 0\nv 4 0 0\nl 1 2\nl 2 3\nl 4 5\nl 4 3\n", 4, 0,
                  "v 0 0 0\nv 1 0 0\nl 0 1\nv 2 0 0\nl 1 2\nv 3 0 0\nv 4 0 0\nl 3 4\nl 3 2\n"},
        CleanCase{"isolated_vertices_silent", "v 0 0 0\nv 9 9 9\nx 1\n", 0, 5, ""},
        CleanCase{"cell_ignored", "v 0 0 0\nv 3 4 0\nx cell 2\nl -2 -1\nx cell 3\n", 0, 5,
                  "v 0 0 0\nv 3 4 0\nl 0* 1*\n"},
        // Open at the end: the qualified part stays, no finalization is
        // invented; the unqualified one vanishes.
        CleanCase{"open_at_end", "v 0 0 0\nv 10 0 0\nl 1 2\nv 0 1 0\nv 0 2 0\nl 3 4\n", 0, 5,
                  "v 0 0 0\nv 10 0 0\nl 0 1\n"},
        // Segments whose two ends are one vertex.
        CleanCase{"loop_not_last_use", "v 0 0 0\nv 5 0 0\nl 1 1\nl -2 -1\n", 2, 0,
                  "v 0 0 0\nl 0 0\nv 5 0 0\nl 0* 1*\n"},
        CleanCase{"loop_is_last_use", "v 0 0 0\nv 5 0 0\nl 1 2\nl -2 -2\n", 2, 0,
                  "v 0 0 0\nv 5 0 0\nl 0 1\nl 0* 0*\n"},
        CleanCase{"loop_held_then_flushed", "v 0 0 0\nv 1 0 0\nl 1 1\nl -2 2\nv 2 0 0\nl 2 -1\n", 3,
                  0, "v 0 0 0\nl 0 0\nv 1 0 0\nl 0* 1\nv 2 0 0\nl 1 2*\n"},
        CleanCase{"loop_alone_dropped", "v 0 0 0\nl 1 1\nl -1 -1\n", 3, 0, ""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Cleaner, LengthIsTrueLengthNotSumOfSquares) {
  // Ten 1-unit segments are 10 units long: kept at the default 5.
  EXPECT_EQ(count_lines(clean(unit_chain(10), 0, 5)), 10);
  // Four unit segments are 4 long, short of 5, so nothing at all may be written.
  EXPECT_EQ(clean(unit_chain(4), 0, 5), "");
}

TEST(Cleaner, BothThresholdsMustHold) {
  // The three chains below measure 3 segments and 3 units, 1 segment and 10 units, and 3 segments
  // and 6 units. Only the last reaches both 3 and 5.
  const double len5 = 5;
  EXPECT_EQ(clean(unit_chain(3), 3, len5), "") << "3 segments but only 3 units";
  EXPECT_EQ(clean(unit_chain(1, 10), 3, len5), "") << "10 units but one segment";
  EXPECT_EQ(count_lines(clean(unit_chain(3, 2), 3, len5)), 3);
}

// Events straight from a table, for streams tqa cannot express.
class ScriptReader : public TQreader {
 public:
  // What a and b hold depends on the code: index and x for a vertex, the two ends for a segment,
  // the index in a for a finalization. There is no place for final flags: they stay false from the
  // reset in the constructor, so a script ends a vertex's life with TQ_FINALIZED.
  struct Event {
    int32_t code, a, b;
  };
  explicit ScriptReader(std::vector<Event> events) : events_(std::move(events)) {
    // Sets the counts to 0, which marks the reader open; close() below puts them back to -1, so
    // that the base destructor does not warn.
    reset_event_fields();
  }
  int32_t next_event() override {
    if (next_ == events_.size()) return TQ_END;
    const Event& e = events_[next_++];
    if (e.code == TQ_VERTEX) {
      v_idx = e.a;
      v_pos[0] = static_cast<float>(e.b);
    } else if (e.code == TQ_LINE) {
      l_idx[0] = e.a;
      l_idx[1] = e.b;
    } else if (e.code == TQ_FINALIZED) {
      final_idx = e.a;
    }
    // Codes without a branch above are passed on as they are, which lets a script send the cleaner
    // a negative one.
    return e.code;
  }
  int32_t next_event_explicit() override { return next_event(); }
  void close(bool) override { v_count = l_count = -1; }

 private:
  std::vector<Event> events_;
  std::size_t next_ = 0;
};

// `hook`, when given, becomes the memory hook once the cleaner (and so its
// table) exists.
std::string run_script(std::vector<ScriptReader::Event> events, int32_t min_segments,
                       RunContext::Allocator hook = nullptr) {
  ScriptReader reader(std::move(events));
  RecordingWriter writer;
  Cleaner cleaner(&writer, min_segments, 0);
  // The hook is not put back afterwards. The one test that passes a hook calls this inside a death
  // test, where the change ends with the child process.
  if (hook) run_context().allocator = hook;
  int32_t event;
  while ((event = reader.next_event()) != TQ_END) cleaner.handle(event, reader);
  cleaner.finish();
  reader.close(true);
  writer.close(true);
  return writer.log;
}

// Index 7 arrives at x = 1 and again at x = 2. The segment must use the first, and the second must
// leave neither a vertex in the log nor a record in use.
TEST(Cleaner, RepeatedVertexIndexKeepsTheFirst) {
  EXPECT_EQ(
      run_script({{TQ_VERTEX, 7, 1}, {TQ_VERTEX, 7, 2}, {TQ_VERTEX, 8, 3}, {TQ_LINE, 7, 8}}, 1),
      "v 1 0 0\nv 3 0 0\nl 0 1\n");
  EXPECT_EQ(Cleaner::records_in_use(), 0u);
}

// Indices a multiple of 256 apart share a slot of the window of recent
// vertices, and an index may come back after its vertex was finalized:
// each lookup must still find the record entered last under that index.
TEST(Cleaner, IndicesSharingARecentSlotOrComingBackStayApart) {
  // 0, 256 and 512 are all multiples of 256 and so compete for one slot. They are written as
  // vertices 0, 1 and 2. Index 0 is then finalized and entered again at x = 4, which makes it
  // output vertex 3: the segments 512-0 and 256-0 must come out as "l 2 3" and "l 1 3", not with
  // the old vertex 0.
  EXPECT_EQ(run_script({{TQ_VERTEX, 0, 1},
                        {TQ_VERTEX, 256, 2},
                        {TQ_LINE, 0, 256},
                        {TQ_VERTEX, 512, 3},
                        {TQ_LINE, 256, 512},
                        {TQ_FINALIZED, 0, 0},
                        {TQ_VERTEX, 0, 4},
                        {TQ_LINE, 512, 0},
                        {TQ_LINE, 256, 0},
                        {TQ_FINALIZED, 256, 0},
                        {TQ_FINALIZED, 512, 0},
                        {TQ_FINALIZED, 0, 0}},
                       1),
            "v 1 0 0\nv 2 0 0\nl 0 1\nv 3 0 0\nl 1 2\nx 0\nv 4 0 0\nl 2 3\nl 1 3\nx 1\nx 2\nx 3\n");
  EXPECT_EQ(Cleaner::records_in_use(), 0u);
}

// The -1 is the kind of code next_event() returns for an element that could not be read. The
// vertices and the segment around it must come through as if it were not there.
TEST(Cleaner, NegativeAndUnknownCodesAreIgnored) {
  EXPECT_EQ(run_script({{TQ_VERTEX, 0, 0}, {-1, 0, 0}, {TQ_VERTEX, 1, 1}, {TQ_LINE, 0, 1}}, 1),
            "v 0 0 0\nv 1 0 0\nl 0 1\n");
}

// "l -2 2" marks the first vertex as used for the last time, so the "l 1 2" after it names a
// vertex the cleaner no longer knows. The run has to end with status 2 rather than write a segment
// with a wrong end.
TEST(CleanerDeath, SegmentAfterFinalizationIsFatal) {
  EXPECT_EXIT(clean("v 0 0 0\nv 1 0 0\nl -2 2\nl 1 2\n", 1, 0), ::testing::ExitedWithCode(2),
              "FATAL ERROR: vertex not in hash\n");
}

// The same rule when the last use is told by an event of its own instead of a flag on the segment.
TEST(CleanerDeath, SegmentAfterFinalizationEventIsFatal) {
  EXPECT_EXIT(run_script({{TQ_VERTEX, 0, 0},
                          {TQ_VERTEX, 1, 1},
                          {TQ_LINE, 0, 1},
                          {TQ_FINALIZED, 1, 0},
                          {TQ_LINE, 0, 1}},
                         1),
              ::testing::ExitedWithCode(2), "FATAL ERROR: vertex not in hash\n");
}

// The stream says 8, counted from 1, and the message says 7, counted from 0.
TEST(CleanerDeath, UnknownFinalizationIsFatal) {
  EXPECT_EXIT(clean("v 0 0 0\nx 8\n", 1, 0), ::testing::ExitedWithCode(2),
              "FATAL ERROR: vertex 7 not in hash\n");
}

TEST(CleanerDeath, PoolWithoutBlockStopsTheRun) {
  // The pools are process-wide and earlier tests leave free records in
  // them: in a fresh process the first vertex asks for a block.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  // The "threadsafe" style runs the test program afresh for the child, so its pools are empty; a
  // plain fork would inherit the free records. The style is a global flag, so the old value is put
  // back below for the tests that follow.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::vector<ScriptReader::Event> events;
        events.reserve(200000);
        for (int i = 0; i < 200000; ++i) events.push_back({TQ_VERTEX, i, 0});
        run_script(events, 1, [](std::size_t) -> void* { return nullptr; });
      },
      ::testing::ExitedWithCode(2), "malloc for vertex buffer failed\n");
  GTEST_FLAG_SET(death_test_style, style);
}

// What one cleaning pass gave each writer.
struct Outcome {
  std::string kept, removed;
  CleanStats stats;
};

Outcome clean_with_removed(const std::string& tqa, int32_t min_segments, double min_length) {
  TQreader_tqa reader;
  EXPECT_TRUE(reader.open(stream_of(tqa)));
  RecordingWriter writer, removed;
  Outcome out;
  {
    Cleaner cleaner(&writer, min_segments, min_length, &removed);
    int32_t event;
    while ((event = reader.next_event()) != TQ_END) cleaner.handle(event, reader);
    cleaner.finish();
    // Read after finish(), because components that are open at the end are counted there, as kept
    // or as removed.
    out.stats = cleaner.stats();
    EXPECT_EQ(Cleaner::records_in_use(), 0u) << "records left after finish";
  }
  reader.close(true);
  writer.close(true);
  removed.close(true);
  out.kept = writer.log;
  out.removed = removed.log;
  return out;
}

// The components of a recorded stream, each as its sorted segments, a
// segment as its two sorted end positions: comparable across writers.
using Components = std::vector<std::vector<std::string>>;

// Vertex lines give each output index its position text, and segment lines are turned into pairs
// of positions. A union-find over the positions then groups the pairs. Since the positions stand
// for the vertices, numbering and order of the log do not matter, but two components that touch at
// one position would count as one: streams compared this way have to keep them apart.
Components components_of(const std::string& log) {
  std::vector<std::string> pos;
  std::vector<std::pair<std::string, std::string>> segments;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("v ", 0) == 0) pos.push_back(line.substr(2));
    if (line.rfind("l ", 0) != 0) continue;
    // atoi stops at the blank or the star, so "1*" reads as 1.
    const int a = std::atoi(line.c_str() + 2);
    const int b = std::atoi(line.c_str() + line.find(' ', 2) + 1);
    std::string p = pos.at(a), q = pos.at(b);
    // The ends are put in order so that 1-2 and 2-1 give the same text.
    if (q < p) std::swap(p, q);
    segments.push_back({p, q});
  }
  std::map<std::string, std::string> parent;
  auto root = [&](std::string x) {
    while (parent.count(x) && parent[x] != x) x = parent[x];
    return x;
  };
  for (const auto& sg : segments) {
    // emplace leaves an entry that exists alone. Assigning here would make a vertex its own root
    // again and cut the joins made so far.
    parent.emplace(sg.first, sg.first);
    parent.emplace(sg.second, sg.second);
    // The roots are linked, not the positions, so that everything joined to either end before
    // comes along.
    parent[root(sg.first)] = root(sg.second);
  }
  std::map<std::string, std::vector<std::string>> groups;
  for (const auto& sg : segments) groups[root(sg.first)].push_back(sg.first + "|" + sg.second);
  Components out;
  for (auto& g : groups) {
    std::sort(g.second.begin(), g.second.end());
    out.push_back(g.second);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Sorted as components_of() sorts, so the result can be compared with the components of a single
// log. Duplicates stay: a component written to both logs would show up twice and fail the
// comparison.
Components merged(Components a, const Components& b) {
  a.insert(a.end(), b.begin(), b.end());
  std::sort(a.begin(), a.end());
  return a;
}

// A writer's log is a stream the polyline writers can chain: every index
// written before use, nothing used after its final flag or finalization,
// no vertex without a segment.
void expect_well_formed(const std::string& log) {
  // Indexed by output vertex number, which is the order of the "v" lines; a reference at or beyond
  // the size names a vertex that has not been written yet.
  std::vector<int> state;  // 0 written, 1 used, 2 final
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("v ", 0) == 0) {
      state.push_back(0);
      continue;
    }
    std::istringstream f(line.substr(2));
    std::vector<std::string> refs;
    for (std::string ref; f >> ref;) refs.push_back(ref);
    // All references of a line are checked before any is marked. In "l 0* 0*" both name one
    // vertex, and marking the first at once would make the second look like a use after the final
    // one.
    for (const std::string& ref : refs) {
      const int i = std::atoi(ref.c_str());
      ASSERT_LT(i, static_cast<int>(state.size())) << line;
      ASSERT_NE(state[i], 2) << "used after final: " << line;
    }
    for (const std::string& ref : refs)
      state[std::atoi(ref.c_str())] = line[0] == 'x' || ref.back() == '*' ? 2 : 1;
  }
  // Still 0 at the end means that no line referred to the vertex.
  for (int st : state) EXPECT_NE(st, 0) << "vertex written without a segment";
}

// The kept log has to match the one expected without a removed writer, letter for letter. For the
// rest the reference is a pass with thresholds 1 and 0, which keeps every component: kept and
// removed together must give the same components, none lost, split or written twice.
TEST_P(CleanerCases, RemovedWriterChangesNothingKeptAndTakesTheRest) {
  const CleanCase& c = GetParam();
  const Outcome out = clean_with_removed(c.tqa, c.min_segments, c.min_length);
  EXPECT_EQ(out.kept, c.expected);
  expect_well_formed(out.removed);
  EXPECT_EQ(merged(components_of(out.kept), components_of(out.removed)),
            components_of(clean(c.tqa, 1, 0)));
  // Each component that was not kept has to be found in the removed log, including those that were
  // still open at the end.
  EXPECT_EQ(out.stats.polylines - out.stats.kept_polylines,
            static_cast<int64_t>(components_of(out.removed).size()));
}

struct RemovedCase {
  const char* name;
  std::string tqa;
  int32_t min_segments;
  double min_length;
  std::string removed;
};

void PrintTo(const RemovedCase& c, std::ostream* os) { *os << c.name; }

class CleanerRemoved : public ::testing::TestWithParam<RemovedCase> {};

TEST_P(CleanerRemoved, WritesWhatDidNotQualifyAsAKeptOneWouldBe) {
  const RemovedCase& c = GetParam();
  EXPECT_EQ(clean_with_removed(c.tqa, c.min_segments, c.min_length).removed, c.removed);
}

// In merged_then_removed four segments are needed and three arrive. "l -4 2" uses vertex 0 for the
// last time, "l -1 3" does so with vertex 3, and "l -3 -2" joins the two parts and ends both
// remaining vertices. The log starts with the survivor's segment, "l 0* 1". Input vertex 3 is
// written before input vertex 2, as its segment names it first, so they become 2 and 3, and the
// joining segment is "l 1* 3*".
INSTANTIATE_TEST_SUITE_P(
    Cleaner, CleanerRemoved,
    ::testing::Values(
        // Complete at a segment: that segment comes last, final at both ends.
        RemovedCase{"complete_at_segment", unit_chain(2), 3, 0,
                    "v 0 0 0\nv 1 0 0\nl 0* 1\nv 2 0 0\nl 1* 2*\n"},
        // Complete at a finalization: its vertex is final at its last use.
        RemovedCase{"complete_at_finalization",
                    "v 0 0 0\nv 1 0 0\nv 2 0 0\nl 1 2\nl 2 3\nx 2\nx 3\nx 1\n", 3, 0,
                    "v 0 0 0\nv 1 0 0\nl 0* 1\nv 2 0 0\nl 1* 2*\n"},
        // Numbered by the removed writer alone, between kept output.
        RemovedCase{"own_numbering", "v 0 0 0\nv 9 0 0\nl -2 -1\nv 0 5 0\nv 0 6 0\nl -2 -1\n", 0, 5,
                    "v 0 5 0\nv 0 6 0\nl 0* 1*\n"},
        // Open at the end: no finalization is invented.
        RemovedCase{"open_at_end", "v 0 1 0\nv 0 2 0\nl 1 2\nv 0 3 0\nl -2 3\n", 0, 5,
                    "v 0 1 0\nv 0 2 0\nl 0 1\nv 0 3 0\nl 1* 2\n"},
        RemovedCase{"loop_alone", "v 0 0 0\nl 1 1\nl -1 -1\n", 3, 0, "v 0 0 0\nl 0 0\nl 0* 0*\n"},
        // Two held components merge, then complete: survivor's first.
        RemovedCase{"merged_then_removed",
                    "v 0 0 0\nv 1 0 0\nv 2 0 0\nv 3 0 0\nl -4 2\nl -1 3\nl -3 -2\n", 4, 0,
                    "v 0 0 0\nv 1 0 0\nl 0* 1\nv 3 0 0\nv 2 0 0\nl 2* 3\nl 1* 3*\n"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Chains grown from both ends and joined in the middle, interleaved; the
// chains of `open` never get their vertices finalized.
std::string braided_stream(const std::vector<int>& lengths, const std::vector<bool>& open) {
  struct Chain {
    std::vector<int> out;  // 1-based tqa index of each vertex, 0 unwritten
    std::vector<int> uses;
    int left = 0, right = 0;
  };
  std::vector<Chain> chains(lengths.size());
  for (std::size_t c = 0; c < chains.size(); ++c) {
    chains[c].out.assign(lengths[c] + 1, 0);
    // The number of segments that will still use each vertex: two for an inner one, one for either
    // end of the chain.
    chains[c].uses.assign(lengths[c] + 1, 2);
    chains[c].uses.front() = chains[c].uses.back() = 1;
    chains[c].right = lengths[c];
  }
  std::string s;
  int v_count = 0;
  // Writes the vertex on its first use and returns its tqa number in either case. x is the place
  // in the chain and y the chain, so no two vertices share a position, which components_of()
  // needs.
  auto vertex = [&](std::size_t c, int i) {
    if (chains[c].out[i]) return chains[c].out[i];
    char buf[64];
    std::snprintf(buf, sizeof buf, "v %d %zu 0\n", i, c);
    s += buf;
    return chains[c].out[i] = ++v_count;
  };
  // Each round adds one segment to every unfinished chain, so that the components grow side by
  // side.
  for (bool more = true; more;) {
    more = false;
    for (std::size_t c = 0; c < chains.size(); ++c) {
      Chain& ch = chains[c];
      if (ch.left == ch.right) continue;
      more = true;
      // The sum is the number of segments laid so far, and even numbers go to the left end. A
      // chain of 3 is laid as 0-1, 3-2, 1-2: two separate components until the last segment joins
      // them.
      const bool from_left = (ch.left + lengths[c] - ch.right) % 2 == 0;
      const int a = from_left ? ch.left : ch.right;
      // The end moves as part of reading it, so a has to be taken on the line before, while left
      // or right is still the old place.
      const int b = from_left ? ++ch.left : --ch.right;
      const int ia = vertex(c, a), ib = vertex(c, b);
      s += "l " + std::to_string(ia) + " " + std::to_string(ib) + "\n";
      // A vertex is finalized right after the segment that uses it last; the chains marked open
      // skip this and are left to finish().
      for (int i : {a, b})
        if (--ch.uses[i] == 0 && !open[c]) s += "x " + std::to_string(ch.out[i]) + "\n";
    }
  }
  return s;
}

TEST(Cleaner, KeptAndRemovedShareTheComponentsOfTheInput) {
  // Ten chains with 58 segments in all, each segment one unit long, so lengths and counts agree. A
  // threshold of 4 keeps six chains with 51 segments, 10 keeps two with 27, and 100 keeps none.
  const std::vector<int> lengths = {1, 7, 3, 12, 2, 9, 4, 4, 15, 1};
  const std::vector<bool> open = {false, false, true, false, false,
                                  true,  false, true, false, false};
  const std::string tqa = braided_stream(lengths, open);
  for (int32_t min_segments : {1, 4, 10, 100}) {
    SCOPED_TRACE(min_segments);
    const Outcome out = clean_with_removed(tqa, min_segments, 0);
    expect_well_formed(out.kept);
    expect_well_formed(out.removed);
    const Components all = components_of(clean(tqa, 1, 0));
    ASSERT_EQ(all.size(), lengths.size());
    EXPECT_EQ(merged(components_of(out.kept), components_of(out.removed)), all);
    int64_t kept = 0, kept_segments = 0;
    for (int n : lengths)
      if (n >= min_segments) ++kept, kept_segments += n;
    EXPECT_EQ(out.stats.kept_polylines, kept);
    EXPECT_EQ(out.stats.polylines, 10);
    EXPECT_EQ(out.stats.kept_segments, kept_segments);
    EXPECT_EQ(out.stats.segments, 58);
    EXPECT_DOUBLE_EQ(out.stats.kept_length, static_cast<double>(kept_segments));
    EXPECT_DOUBLE_EQ(out.stats.length, 58.0);
  }
}

TEST(Cleaner, DemoSampleSplitsIntoKeptAndRemoved) {
  const std::string tqa = read_file(std::string(DORVEX_TEST_DATA) + "/../../examples/contours.tqa");
  ASSERT_FALSE(tqa.empty());
  // A sample from real use has no expected figures here. The stats are checked against the
  // components and segments counted in the two logs, and both logs must hold something, or the
  // split would not be tried at all.
  const Outcome out = clean_with_removed(tqa, 0, 10000);
  const Components kept = components_of(out.kept), removed = components_of(out.removed);
  ASSERT_FALSE(kept.empty());
  ASSERT_FALSE(removed.empty());
  EXPECT_EQ(merged(kept, removed), components_of(clean(tqa, 1, 0)));
  EXPECT_EQ(out.stats.kept_polylines, static_cast<int64_t>(kept.size()));
  EXPECT_EQ(out.stats.polylines, static_cast<int64_t>(kept.size() + removed.size()));
  EXPECT_EQ(out.stats.kept_segments, count_lines(out.kept));
  EXPECT_EQ(out.stats.segments, count_lines(out.kept) + count_lines(out.removed));
  EXPECT_GE(out.stats.length, out.stats.kept_length);
}

struct StatsCase {
  const char* name;
  std::string tqa;
  int32_t min_segments;
  double min_length;
  // In the order of the fields: kept and all polylines, kept and all segments, kept and all
  // length, then the polylines whose length is no number, all and kept. Entries that leave out the
  // last two expect 0 for them.
  CleanStats expected;
};

void PrintTo(const StatsCase& c, std::ostream* os) { *os << c.name; }

class CleanerStats : public ::testing::TestWithParam<StatsCase> {};

TEST_P(CleanerStats, CountsComponentsAsDecided) {
  const StatsCase& c = GetParam();
  // The figures must not depend on whether anyone takes the removed components.
  for (bool with_removed : {false, true}) {
    CleanStats got;
    TQreader_tqa reader;
    ASSERT_TRUE(reader.open(stream_of(c.tqa)));
    RecordingWriter writer, removed;
    {
      Cleaner cleaner(&writer, c.min_segments, c.min_length, with_removed ? &removed : nullptr);
      int32_t event;
      while ((event = reader.next_event()) != TQ_END) cleaner.handle(event, reader);
      cleaner.finish();
      got = cleaner.stats();
    }
    reader.close(true);
    writer.close(true);
    removed.close(true);
    EXPECT_EQ(got.kept_polylines, c.expected.kept_polylines) << with_removed;
    EXPECT_EQ(got.polylines, c.expected.polylines) << with_removed;
    EXPECT_EQ(got.kept_segments, c.expected.kept_segments) << with_removed;
    EXPECT_EQ(got.segments, c.expected.segments) << with_removed;
    EXPECT_NEAR(got.kept_length, c.expected.kept_length, 1e-6) << with_removed;
    EXPECT_NEAR(got.length, c.expected.length, 1e-6) << with_removed;
    EXPECT_EQ(got.unmeasured, c.expected.unmeasured) << with_removed;
    EXPECT_EQ(got.unmeasured_kept, c.expected.unmeasured_kept) << with_removed;
  }
}

// In qualified_parts_merge the segments 0-10 and 30-20 are each 10 long and qualify on their own;
// the third, 10-20, joins them. The result is 1 polyline, 3 segments and 30 units, so a polyline
// counted as kept twice has to be taken back once. In nan_and_inf_kept_by_count the first chain
// starts with a good segment of length 1, yet 0 is expected: one bad coordinate takes the whole
// polyline's length out of the totals.
INSTANTIATE_TEST_SUITE_P(
    Cleaner, CleanerStats,
    ::testing::Values(
        StatsCase{"empty", "", 0, 5, {0, 0, 0, 0, 0, 0}},
        StatsCase{"isolated_vertices", "v 0 0 0\nv 1 1 1\nx 1\n", 0, 5, {0, 0, 0, 0, 0, 0}},
        StatsCase{"kept_and_removed",
                  "v 0 0 0\nv 3 4 0\nl -2 -1\nv 0 0 0\nv 3 3.9 0\nl -2 -1\n",
                  0,
                  5,
                  {1, 2, 1, 2, 5, 5 + std::hypot(3.0, 3.9)}},
        // Segments after qualifying count too.
        StatsCase{"grows_after_qualifying", unit_chain(5), 2, 0, {1, 1, 5, 5, 5, 5}},
        // Two kept parts joined later are one polyline.
        StatsCase{"qualified_parts_merge",
                  "v 0 0 0\nv 10 0 0\nv 30 0 0\nv 20 0 0\nl -4 2\nl -2 4\nl -3 -1\n",
                  0,
                  5,
                  {1, 1, 3, 3, 30, 30}},
        // Open at the end: qualified is kept, the rest removed.
        StatsCase{"open_at_end",
                  "v 0 0 0\nv 10 0 0\nl 1 2\nv 0 1 0\nv 0 2 0\nl 3 4\n",
                  0,
                  5,
                  {1, 2, 1, 2, 10, 11}},
        StatsCase{"loop", "v 0 0 0\nv 5 0 0\nl 1 1\nl -2 -1\n", 2, 0, {1, 1, 2, 2, 5, 5}},
        // An infinite coordinate is no number for a length either; the
        // count alone keeps such components, counted apart.
        StatsCase{"nan_and_inf_kept_by_count",
                  "v 0 0 0\nv 1 0 0\nl -2 2\nv 1 nan 0\nl -2 -1\nv 0 0 0\nv inf 0 0\nl -2 -1\n",
                  1,
                  0,
                  {2, 2, 3, 3, 0, 0, 2, 2}},
        // A coordinate that is not a number leaves the totals numbers.
        StatsCase{"not_a_number",
                  "v nan 0 0\nv 1 0 0\nl -2 -1\nv 0 0 0\nv 10 0 0\nl -2 -1\n",
                  0,
                  5,
                  {1, 2, 1, 2, 10, 10, 1}},
        StatsCase{"not_a_number_kept_by_segments",
                  "v nan 0 0\nv 1 0 0\nl -2 -1\n",
                  1,
                  0,
                  {1, 1, 1, 1, 0, 0, 1, 1}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct SummaryCase {
  const char* name;
  CleanStats stats;
  bool quiet;
  const char* expected;
};

void PrintTo(const SummaryCase& c, std::ostream* os) { *os << c.name; }

class Summary : public ::testing::TestWithParam<SummaryCase> {};

// quiet silences the "kept" line but not the warnings, and the complete text on stderr is
// compared, so an extra line fails too.
TEST_P(Summary, PrintsTheLineAndTheWarning) {
  const SummaryCase& c = GetParam();
  StderrCapture capture;
  print_summary(c.stats, c.quiet);
  EXPECT_EQ(capture.text(), c.expected);
}

// The removed figure in the warning is the difference of the last two stats: 3 without a length, 1
// of them kept, gives "2 removed, 1 kept". The warning that every polyline was removed needs at
// least one to have come in: nothing_in has 0 of 0 and prints none. Lengths appear with six
// significant digits, 1234567.891 as 1.23457e+06.
INSTANTIATE_TEST_SUITE_P(
    Cleaner, Summary,
    ::testing::Values(
        SummaryCase{"some_kept",
                    {6159, 11270, 123456, 234567, 1234567.891, 2345678.5},
                    false,
                    "kept 6159 of 11270 polylines (123456 of 234567 segments, 1.23457e+06 of "
                    "2.34568e+06 units of length)\n"},
        SummaryCase{"nothing_in",
                    {0, 0, 0, 0, 0, 0},
                    false,
                    "kept 0 of 0 polylines (0 of 0 segments, 0 of 0 units of length)\n"},
        SummaryCase{"all_removed",
                    {0, 3, 0, 7, 0, 4.5},
                    false,
                    "kept 0 of 3 polylines (0 of 7 segments, 0 of 4.5 units of length)\n"
                    "WARNING: every polyline was removed\n"},
        SummaryCase{"quiet", {1, 3, 2, 7, 1.5, 4.5}, true, ""},
        SummaryCase{
            "nan_coordinates",
            {1, 4, 2, 8, 1.5, 4.5, 3, 1},
            false,
            "kept 1 of 4 polylines (2 of 8 segments, 1.5 of 4.5 units of length)\n"
            "WARNING: 3 polylines have a coordinate that is not a finite number (2 removed, "
            "1 kept): their length counts as 0\n"},
        SummaryCase{
            "nan_said_when_quiet",
            {0, 1, 0, 1, 0, 0, 1, 0},
            true,
            "WARNING: 1 polylines have a coordinate that is not a finite number (1 removed, "
            "0 kept): their length counts as 0\n"
            "WARNING: every polyline was removed\n"},
        SummaryCase{
            "unmeasured",
            {1, 3, 2, 7, 1.5, 4.5, 2},
            false,
            "kept 1 of 3 polylines (2 of 7 segments, 1.5 of 4.5 units of length)\n"
            "WARNING: 2 polylines have a coordinate that is not a finite number (2 removed, "
            "0 kept): their length counts as 0\n"},
        SummaryCase{"quiet_keeps_the_warning",
                    {0, 3, 0, 7, 0, 4.5},
                    true,
                    "WARNING: every polyline was removed\n"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A measure that sees absolute positions: ten times the x distance.
struct FakeMeasure {
  std::vector<double> seen;  // x, y of both ends, per call
  // A static function with a context pointer, because the cleaner takes a plain function; ctx
  // leads back to the object, which has to live as long as the cleaner may measure.
  static double length(const double a[3], const double b[3], void* ctx) {
    auto* self = static_cast<FakeMeasure*>(ctx);
    self->seen.insert(self->seen.end(), {a[0], a[1], b[0], b[1]});
    return 10 * std::fabs(a[0] - b[0]);
  }
};

TEST(Cleaner, GivenSegmentLengthDecidesAndGetsAbsolutePositions) {
  // 1 unit planar, 10 by the measure: kept at 5, which planar would drop.
  const std::string tqa = "v 0.5 0 0\nv 1.5 0 0\nl -2 -1\n";
  // Added to the positions for the measure alone: 0.5 becomes 1000.5 and 1.5 becomes 1001.5, while
  // the log below still shows 0.5 and 1.5.
  const double offset[3] = {1000, 2000, 3000};
  FakeMeasure measure;
  TQreader_tqa reader;
  ASSERT_TRUE(reader.open(stream_of(tqa)));
  RecordingWriter writer;
  CleanStats stats;
  {
    Cleaner cleaner(&writer, 0, 5);
    cleaner.set_segment_length(FakeMeasure::length, &measure, offset);
    int32_t event;
    while ((event = reader.next_event()) != TQ_END) cleaner.handle(event, reader);
    cleaner.finish();
    stats = cleaner.stats();
  }
  reader.close(true);
  writer.close(true);
  EXPECT_EQ(writer.log, "v 0.5 0 0\nv 1.5 0 0\nl 0* 1*\n") << "positions written unchanged";
  // Four numbers are one call, so the single segment may be measured once and no more.
  EXPECT_EQ(measure.seen, (std::vector<double>{1000.5, 2000, 1001.5, 2000}));
  EXPECT_DOUBLE_EQ(stats.kept_length, 10);
  EXPECT_EQ(clean(tqa, 0, 5), "") << "planar length is 1";
}

// The first segment measures 10 and is kept at 5, the second measures about 1 and is removed, 11
// in all. The offset comes from the header in the stream: the first x the measure sees is 0 + 100.
TEST(CleanStream, FeedsBothWritersAndMeasuresFromTheReadersOffset) {
  const std::string tqa =
      "# offset_d 100 200 0\n# bb_min_f 0 0 0\n# bb_max_f 10 10 0\n"
      "v 0 0 0\nv 1 0 0\nl -2 -1\nv 0 1 0\nv 0.1 1 0\nl -2 -1\n";
  TQreader_tqa reader;
  ASSERT_TRUE(reader.open(stream_of(tqa)));
  RecordingWriter writer, removed;
  FakeMeasure measure;
  CleanOptions options;
  options.min_length = 5;
  options.removed = &removed;
  options.segment_length = FakeMeasure::length;
  options.segment_length_ctx = &measure;
  const CleanStats stats = clean_stream(&reader, &writer, options);
  reader.close(true);
  writer.close(true);
  removed.close(true);
  // clean_stream() has to hand the offset and the box to both writers, since either output must be
  // complete by itself.
  for (RecordingWriter* w : {&writer, &removed}) {
    ASSERT_TRUE(w->offset_d && w->bb_max_f);
    EXPECT_EQ(w->offset_d[1], 200);
    EXPECT_EQ(w->bb_max_f[0], 10);
  }
  EXPECT_EQ(writer.log, "v 0 0 0\nv 1 0 0\nl 0* 1*\n");
  EXPECT_EQ(removed.log, "v 0 1 0\nv 0.1 1 0\nl 0* 1*\n");
  EXPECT_EQ(measure.seen.at(0), 100);
  EXPECT_EQ(stats.kept_polylines, 1);
  EXPECT_EQ(stats.polylines, 2);
  // 0.1 has no exact binary form and is measured with 100 added, hence the tolerance.
  EXPECT_NEAR(stats.length, 11, 1e-5);
}

// Returns the old value and then adds one, so the clock reads 0, 1, 2 and so on: time passes by
// the number of readings, not by the speed of the machine.
double one_second_per_call(void* ctx) { return (*static_cast<double*>(ctx))++; }

TEST(CleanStream, DrawsProgressWhileItRunsAndErasesIt) {
  // The length is tied to the constant of Progress, so that the run stays long enough for several
  // drawings if that constant changes.
  const std::string tqa = unit_chain(3 * Progress::kCallsPerCheck, 0.001f);
  TQreader_tqa reader;
  ASSERT_TRUE(reader.open(stream_of(tqa)));
  RecordingWriter writer;
  std::FILE* out = std::tmpfile();
  double now = 0;
  Progress progress(0, out, one_second_per_call, &now);
  CleanOptions options;
  options.min_segments = 1;
  options.progress = &progress;
  clean_stream(&reader, &writer, options);
  reader.close(true);
  writer.close(true);
  const std::string text = contents_of(out);
  std::fclose(out);
  // A chain completes at its end, so nothing is kept while it streams.
  EXPECT_EQ(text.rfind("\r  0 kept\033[K", 0), 0u) << text;
  // The erasing text at the end accounts for one of the returns, so the line has to be drawn more
  // than once before it.
  EXPECT_GE(std::count(text.begin(), text.end(), '\r'), 4);
  EXPECT_EQ(text.substr(text.size() - 4), "\r\033[K");
}

}  // namespace

namespace {

// A PolyLineZ main file of one record per entry, each a list of parts.
std::string shp_of(const std::vector<std::vector<std::vector<shp_bytes::Pt>>>& records) {
  const double box[6] = {-100, -100, 0, 100, 100, 10};
  std::string f = shp_bytes::header(13, box);
  int32_t number = 0;
  for (const auto& parts : records) {
    std::vector<int32_t> starts;
    std::vector<shp_bytes::Pt> pts;
    for (const auto& part : parts) {
      // A part starts where the points collected so far end, so this is noted before its own
      // points are added: parts of 3 and 1 points start at 0 and 3.
      starts.push_back(static_cast<int32_t>(pts.size()));
      pts.insert(pts.end(), part.begin(), part.end());
    }
    f += shp_bytes::record(++number, shp_bytes::content(13, starts, pts));
  }
  return f;
}

struct Cleaned {
  std::string kept, removed;
  CleanStats stats;
};

// Through clean_stream (whole parts), or event by event.
Cleaned clean_shp(const std::string& bytes, int32_t min_segments, double min_length,
                  bool whole_parts, bool lengths_wanted = true) {
  TQreader_shp reader;
  EXPECT_TRUE(reader.open(stream_of(bytes)));
  RecordingWriter writer, removed;
  Cleaned out;
  if (whole_parts) {
    CleanOptions options;
    options.min_segments = min_segments;
    options.min_length = min_length;
    options.removed = &removed;
    options.lengths_wanted = lengths_wanted;
    out.stats = clean_stream(&reader, &writer, options);
  } else {
    // clean_stream() passes the offset on by itself; here it is done by hand. Without it
    // TQwriter::write_vertex would take the first position as offset, and each writer would have
    // its own.
    writer.set_offset(reader.offset_d);
    removed.set_offset(reader.offset_d);
    Cleaner cleaner(&writer, min_segments, min_length, &removed);
    int32_t event;
    while ((event = reader.next_event()) != TQ_END) cleaner.handle(event, reader);
    cleaner.finish();
    out.stats = cleaner.stats();
  }
  EXPECT_EQ(Cleaner::records_in_use(), 0u);
  // These two numbers belong to the one set of records used below: parts of 3, 1, 3, 2 and 2
  // points, where the single point is not delivered, give 10 vertices and 6 segments. They are
  // read before close(), which changes the counters.
  EXPECT_EQ(reader.v_count, 10);
  EXPECT_EQ(reader.l_count, 6);
  reader.close(true);
  writer.close(true);
  removed.close(true);
  out.kept = writer.log;
  out.removed = removed.log;
  return out;
}

// Unlike ==, this takes a NaN as equal to the same NaN and tells 0 from -0, so no difference in a
// sum can hide.
bool same_bits(double a, double b) {
  uint64_t x, y;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  return x == y;
}

TEST(Cleaner, WholePartsDecideAsTheirSegmentsWould) {
  using shp_bytes::Pt;
  const double nan = std::nan("");
  // A part that qualifies before a NaN position stays kept; one whose
  // length is NaN from its first segment never qualifies; a single point
  // yields nothing.
  const std::string bytes = shp_of({
      {{{0, 0, 1, 0}, {3, 4, 1, 0}, {nan, 4, 1, 0}}, {{5, 5, 2, 0}}},
      {{{nan, 0, 3, 0}, {1, 0, 3, 0}, {2, 0, 3, 0}}},
      {{{0, 0, 4, 0}, {0.1, 0, 4, 0}}, {{1, 1, 5, 0}, {1, 2, 5, 0}}},
  });
  // A length alone, a count alone, then both together. At 0 and 5 only the first part is kept: its
  // first segment, 3-4-5, reaches 5 before the NaN arrives.
  for (const auto& [segments, length] : {std::pair<int32_t, double>{0, 5}, {2, 0}, {1, 0.5}}) {
    const Cleaned parts = clean_shp(bytes, segments, length, true);
    const Cleaned events = clean_shp(bytes, segments, length, false);
    EXPECT_EQ(parts.kept, events.kept) << segments << " " << length;
    EXPECT_EQ(parts.removed, events.removed) << segments << " " << length;
    EXPECT_NE(parts.kept + parts.removed, "");
    const CleanStats& a = parts.stats;
    const CleanStats& b = events.stats;
    EXPECT_EQ(a.kept_polylines, b.kept_polylines);
    EXPECT_EQ(a.polylines, b.polylines);
    EXPECT_EQ(a.kept_segments, b.kept_segments);
    EXPECT_EQ(a.segments, b.segments);
    // Sums of doubles depend on the order of the additions, so whole parts must arrive at the same
    // total down to the rounding.
    EXPECT_TRUE(same_bits(a.kept_length, b.kept_length));
    EXPECT_TRUE(same_bits(a.length, b.length));
    const Cleaned unread = clean_shp(bytes, segments, length, true, false);
    EXPECT_EQ(unread.kept, events.kept) << "lengths unread";
    EXPECT_EQ(unread.removed, events.removed) << "lengths unread";
    // With lengths unread the decisions and counts must still agree; the length totals are left
    // out of the comparison.
    EXPECT_EQ(unread.stats.kept_polylines, b.kept_polylines);
  }
  EXPECT_EQ(clean_shp(bytes, 0, 5, true).stats.kept_polylines, 1) << "kept before the NaN";
}

// Chains as contour streams bring them (each vertex finalized by the
// segment after it), finalized to their end or left open at their tail,
// vertices joined to open ones, and finalizations of open vertices.
std::string mixed_stream(uint32_t seed) {
  // The standard fixes the numbers mt19937 yields for a seed, and the code takes remainders of
  // them instead of using a distribution, whose results may differ between libraries. A seed thus
  // stands for the same stream everywhere.
  std::mt19937 rng(seed);
  std::string s;
  int v_count = 0;
  std::vector<int> open;
  auto vertex = [&](int y) {
    s += "v " + std::to_string(v_count) + " " + std::to_string(y) + " 0\n";
    return v_count++;
  };
  // With 5 vertices written, vertex 3 is "-2" as a last use and "4" otherwise. The negative form
  // depends on v_count, so both vertices of a segment have to be written before either reference
  // is formed.
  auto ref = [&](int i, bool final) { return std::to_string(final ? i - v_count : i + 1); };
  for (int piece = 0; piece < 1200; ++piece) {
    // Of ten values, 0 and 1 give a chain finalized to its end, 2 to 4 a chain with an open tail,
    // 5 to 7 a join, and 8 and 9 a finalization, which turns into a join while nothing is open.
    const uint32_t kind = rng() % 10;
    if (kind < 5) {  // a chain
      const bool closed = kind < 2;
      const int n = 1 + static_cast<int>(rng() % 40);
      int prev = vertex(piece);
      for (int i = 1; i <= n; ++i) {
        const int next = vertex(piece);
        s += "l " + ref(prev, true) + " " + ref(next, closed && i == n) + "\n";
        prev = next;
      }
      // The tail was written without its final flag, so later pieces may attach to it or finalize
      // it.
      if (!closed) open.push_back(prev);
    } else if (kind < 8 || open.empty()) {  // a new vertex joined to an open one
      const int a = vertex(-piece);
      const int b = open.empty() ? vertex(-piece) : open[rng() % open.size()];
      s += "l " + ref(a, false) + " " + ref(b, false) + "\n";
      open.push_back(a);
    } else {
      const std::size_t k = rng() % open.size();
      s += "x " + std::to_string(open[k] + 1) + "\n";
      // Forgotten once finalized: a later segment that picked it would stop the cleaner with
      // "vertex not in hash".
      open.erase(open.begin() + static_cast<std::ptrdiff_t>(k));
    }
  }
  return s;
}

// Chains left open at their tail and single segments open at both ends
// until 1000 vertices are open: a vertex table just below half full.
// `lead` segments open at both ends come first, vertices that staging
// does not help. Vertex i lies at x = i, so a log names the input indices
// it took.
std::string open_stream(uint32_t seed, int lead = 0) {
  std::mt19937 rng(seed);
  std::string s;
  int v_count = 0;
  auto vertex = [&] {
    s += "v " + std::to_string(v_count) + " 0 0\n";
    return v_count++;
  };
  auto ref = [&](int i, bool final) { return std::to_string(final ? i - v_count : i + 1); };
  // Counts the vertices that stay open, not those written. While it is below 2 * lead the first
  // half of the next condition holds, so the leading segments come first and draw no random
  // numbers.
  for (int open = 0; open < 1000 + 2 * lead;) {
    int prev = vertex();
    if (open < 2 * lead || rng() % 5 < 2) {
      const int next = vertex();
      s += "l " + ref(prev, false) + " " + ref(next, false) + "\n";
      open += 2;
      continue;
    }
    for (uint32_t i = 1 + rng() % 40; i-- > 0;) {
      const int next = vertex();
      s += "l " + ref(prev, true) + " " + ref(next, false) + "\n";
      prev = next;
    }
    // A chain adds one open vertex whatever its length, as every vertex before the tail is
    // finalized by the segment that follows it.
    ++open;
  }
  return s;
}

// The events of a tqa stream as a batch reader gives them.
std::vector<TQevent> events_of(const std::string& tqa) {
  TQreader_tqa reader;
  EXPECT_TRUE(reader.open(stream_of(tqa)));
  std::vector<TQevent> out;
  for (int32_t event; (event = reader.next_event()) != TQ_END;) {
    // Zeroed, because clean_events() copies all fields of an event whatever its type, and those
    // not set here must still hold defined values.
    TQevent e{};
    e.type = event;
    if (event == TQ_VERTEX) {
      e.idx[0] = reader.v_idx;
      for (int k = 0; k < 3; ++k) e.pos[k] = reader.v_pos[k];
    } else if (event == TQ_LINE) {
      for (int k = 0; k < 2; ++k) {
        e.idx[k] = reader.l_idx[k];
        e.final[k] = reader.l_final[k];
      }
    } else if (event == TQ_FINALIZED) {
      e.idx[0] = reader.final_idx;
    }
    out.push_back(e);
  }
  reader.close(true);
  return out;
}

struct Pass {
  int32_t min_segments;
  double min_length;
  bool lengths_wanted;
};

// Cleans `events` in batches of `batch` events, or one by one through
// handle() for 0.
Outcome clean_events(const std::vector<TQevent>& events, int32_t batch, const Pass& pass) {
  TQreader_tqa fields;  // never opened: only its fields carry events
  RecordingWriter writer, removed;
  Outcome out;
  {
    Cleaner cleaner(&writer, pass.min_segments, pass.min_length, &removed);
    cleaner.set_lengths_wanted(pass.lengths_wanted);
    const int32_t n = static_cast<int32_t>(events.size());
    for (int32_t i = 0; i < n;) {
      if (batch > 0) {
        // The last batch takes what is left: 100 events in batches of 31 go as 31, 31, 31 and 7.
        const int32_t m = std::min(batch, n - i);
        cleaner.handle_events(&events[static_cast<std::size_t>(i)], m, fields);
        i += m;
        continue;
      }
      const TQevent& e = events[static_cast<std::size_t>(i++)];
      // idx[0] goes to three fields at once, since it means a vertex, an end or a finalized index
      // by type, and the type handed over below says which one applies.
      fields.v_idx = e.idx[0];
      for (int k = 0; k < 3; ++k) fields.v_pos[k] = e.pos[k];
      for (int k = 0; k < 2; ++k) {
        fields.l_idx[k] = e.idx[k];
        fields.l_final[k] = e.final[k];
      }
      fields.final_idx = e.idx[0];
      cleaner.handle(e.type, fields);
    }
    cleaner.finish();
    out.stats = cleaner.stats();
    EXPECT_EQ(Cleaner::records_in_use(), 0u) << "records left after finish";
  }
  writer.close(true);
  removed.close(true);
  out.kept = writer.log;
  out.removed = removed.log;
  return out;
}

// Batches take shortcuts for chains in components that have qualified;
// what comes out, in which order, and the stats stay those of the events
// one by one.
TEST(Cleaner, BatchesDecideAsEventsOneByOne) {
  for (uint32_t seed : {1u, 2u}) {
    const std::vector<TQevent> events = events_of(mixed_stream(seed));
    // The passes decide by length and by count, each with lengths read and unread; then one keeps
    // every component and one keeps none, so that all goes to the removed writer.
    for (const Pass& pass : {Pass{0, 30, true}, Pass{0, 30, false}, Pass{12, 0, true},
                             Pass{12, 0, false}, Pass{1, 0, true}, Pass{0, 1e9, true}}) {
      SCOPED_TRACE(testing::Message() << seed << " " << pass.min_segments << " " << pass.min_length
                                      << " " << pass.lengths_wanted);
      const Outcome one = clean_events(events, 0, pass);
      // Guards the test itself: a generator that yielded little would make the comparisons below
      // pass without showing much.
      EXPECT_GT(count_lines(one.kept) + count_lines(one.removed), 10000);
      // Different sizes end the batches at different places within the chains, down to a batch for
      // each single event.
      for (int32_t batch : {1, 2, 5, 31}) {
        const Outcome many = clean_events(events, batch, pass);
        EXPECT_EQ(many.kept, one.kept) << batch;
        EXPECT_EQ(many.removed, one.removed) << batch;
        EXPECT_EQ(many.stats.kept_polylines, one.stats.kept_polylines);
        EXPECT_EQ(many.stats.polylines, one.stats.polylines);
        EXPECT_EQ(many.stats.kept_segments, one.stats.kept_segments);
        EXPECT_EQ(many.stats.segments, one.stats.segments);
        EXPECT_TRUE(same_bits(many.stats.kept_length, one.stats.kept_length));
        EXPECT_TRUE(same_bits(many.stats.length, one.stats.length));
      }
    }
  }
}

// Components still open at the end go to the removed writer in the order a
// vertex table fed every entry and every finalization gives up its
// vertices: the cleaner keeps that order however it holds its vertices.
// (Entry order shows only where keys collide: a few streams.)
TEST(Cleaner, FinishTakesOpenComponentsInTheOrderOfTheTable) {
  // The last with staging switched off for a while, then on again.
  for (uint32_t seed = 3; seed <= 11; ++seed) {
    SCOPED_TRACE(seed);
    const std::vector<TQevent> events = events_of(open_stream(seed, seed == 11 ? 40000 : 0));
    // The model for the expected order: it gets each vertex and each last use as the stream brings
    // them, and is emptied with take_any() at the end.
    IndexTable<const TQevent> table;
    std::vector<int32_t> parent;
    auto root = [&parent](int32_t i) {
      while (parent[static_cast<std::size_t>(i)] != i) i = parent[static_cast<std::size_t>(i)];
      return i;
    };
    for (const TQevent& e : events) {
      if (e.type == TQ_VERTEX) {
        table.insert(e.idx[0], &e);
        // The stream numbers its vertices 0, 1, 2 and so on, so the new entry lands at its own
        // index and starts as its own root.
        parent.push_back(e.idx[0]);
        continue;
      }
      // What is not a vertex here is a segment, as open_stream() writes no other kind of line. Its
      // ends are joined before the final ones leave the table; parent keeps them, so their
      // component can still be found.
      parent[static_cast<std::size_t>(root(e.idx[0]))] = root(e.idx[1]);
      for (int k = 0; k < 2; ++k)
        if (e.final[k]) table.remove(e.idx[k]);
    }
    ASSERT_GT(table.capacity(), 1000u) << "the table has doubled";
    std::vector<int32_t> expected;
    std::set<int32_t> seen;
    int32_t key;
    while (table.take_any(&key))
      if (seen.insert(root(key)).second) expected.push_back(root(key));
    for (int32_t batch : {0, 31}) {
      // No component reaches INT32_MAX segments, and each one in this stream has an open vertex,
      // so all of them are written to the removed writer by finish() and none earlier.
      const Outcome out = clean_events(events, batch, Pass{INT32_MAX, 0, true});
      EXPECT_EQ(out.kept, "");
      std::vector<int32_t> got;
      std::set<int32_t> named;
      std::istringstream in(out.removed);
      std::string line;
      while (std::getline(in, line)) {
        if (line.rfind("v ", 0) != 0) continue;
        // Vertex i lies at x = i, so "v 17 0 0" leads back to input vertex 17 and through it to
        // its component, whatever number the writer gave it.
        const int32_t r = root(std::atoi(line.c_str() + 2));
        if (named.insert(r).second) got.push_back(r);
      }
      EXPECT_EQ(got, expected) << batch;
    }
  }
}

}  // namespace
