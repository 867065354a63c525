/*
 * Feeds event streams to a Cleaner and compares, character for character, the log of what it
 * writes. Connected segments are held back until their component reaches both the segment count
 * and the length threshold, then written in order with new vertex numbers. Streams come from tqa
 * text or, where that format cannot express them, from a table of events. Both routes pass events
 * until TQ_END and then call finish() before the log is read. Fatal cases run in a child process.
 */
#include "driver/cleaner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats/tqreader_tqa.h"
#include "lines/record_pool.h"
#include "tests/recording_writer.h"
#include "tests/test_util.h"

namespace {

// Cleans a tqa stream into a RecordingWriter and returns its log.
std::string clean(const std::string& tqa, int32_t min_segments, float min_length2) {
  TQreader_tqa reader;
  EXPECT_TRUE(reader.open(stream_of(tqa)));
  RecordingWriter writer;
  {
    // min_length2 is the square of a length: 25 stands for 5 units.
    Cleaner cleaner(&writer, min_segments, min_length2);
    int32_t event;
    while ((event = reader.next_event()) != TQ_END) cleaner.handle(event, reader);
    cleaner.finish();
    // Checked while the cleaner still exists, so it is finish() and not the destructor that must
    // have released the records.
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
    s += "v " + std::to_string(i * step) + " 0 0\n";
    // A negative index counts back from the newest vertex and also finalizes it; a positive one
    // counts from 1 and leaves the vertex open. For n = 2 the segments are "l -2 2" and "l -2 -1",
    // so the middle vertex stays open until the second.
    s += i == n ? "l -2 -1\n" : "l -2 " + std::to_string(i + 1) + "\n";
  }
  return s;
}

int count_lines(const std::string& log) {
  int n = 0;
  // Only an "l " at the start of a line counts; testing p == 0 first keeps log[p - 1] in range.
  for (std::size_t p = 0; (p = log.find("l ", p)) != std::string::npos; ++p)
    if (p == 0 || log[p - 1] == '\n') ++n;
  return n;
}

struct CleanCase {
  // Becomes part of the test name, so it must be unique and use only letters, digits and
  // underscores.
  const char* name;
  std::string tqa;
  int32_t min_segments;
  float min_length2;
  std::string expected;
};

class CleanerCases : public ::testing::TestWithParam<CleanCase> {};

TEST_P(CleanerCases, WritesExactlyWhatQualifies) {
  const CleanCase& c = GetParam();
  EXPECT_EQ(clean(c.tqa, c.min_segments, c.min_length2), c.expected);
}

// Input indices count from 1, logged ones from 0 in order of writing, and * marks a finalized end.
// A value equal to the threshold qualifies: 3 and 4 give 9 + 16 = 25, which is kept, while 3 and
// 3.9 give 24.21, which is dropped. In the merge cases the joining segment brings the count to the
// threshold, so both held parts are written just before it.
INSTANTIATE_TEST_SUITE_P(
    Cleaner, CleanerCases,
    ::testing::Values(
        // Held segments come out in arrival order, each end final exactly
        // at the last use of a vertex finalized while held.
        CleanCase{"three_segments_kept", unit_chain(3), 3, 0,
                  "v 0 0 0\nv 1 0 0\nl 0* 1\nv 2 0 0\nl 1* 2\nv 3 0 0\nl 2* 3*\n"},
        CleanCase{"two_segments_dropped", unit_chain(2), 3, 0, ""},
        CleanCase{"length_3_4_5_kept", "v 0 0 0\nv 3 4 0\nl -2 -1\n", 0, 25,
                  "v 0 0 0\nv 3 4 0\nl 0* 1*\n"},
        CleanCase{"length_short_dropped", "v 0 0 0\nv 3 3.9 0\nl -2 -1\n", 0, 25, ""},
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
                  "v 0 0 0\nv 1 0 0\nv 2 0 0\nv 3 0 0\nv 4 0 0\nl 1 2\nl 2 3\nl 4 5\nl 4 3\n", 4,
                  0, "v 0 0 0\nv 1 0 0\nl 0 1\nv 2 0 0\nl 1 2\nv 3 0 0\nv 4 0 0\nl 3 4\nl 3 2\n"},
        CleanCase{"isolated_vertices_silent", "v 0 0 0\nv 9 9 9\nx 1\n", 0, 25, ""},
        CleanCase{"cell_ignored", "v 0 0 0\nv 3 4 0\nx cell 2\nl -2 -1\nx cell 3\n", 0, 25,
                  "v 0 0 0\nv 3 4 0\nl 0* 1*\n"},
        // Open at the end: the qualified part stays, no finalization is
        // invented; the unqualified one vanishes.
        CleanCase{"open_at_end", "v 0 0 0\nv 10 0 0\nl 1 2\nv 0 1 0\nv 0 2 0\nl 3 4\n", 0, 25,
                  "v 0 0 0\nv 10 0 0\nl 0 1\n"},
        // Segments whose two ends are one vertex.
        CleanCase{"loop_not_last_use", "v 0 0 0\nv 5 0 0\nl 1 1\nl -2 -1\n", 2, 0,
                  "v 0 0 0\nl 0 0\nv 5 0 0\nl 0* 1*\n"},
        CleanCase{"loop_is_last_use", "v 0 0 0\nv 5 0 0\nl 1 2\nl -2 -2\n", 2, 0,
                  "v 0 0 0\nv 5 0 0\nl 0 1\nl 0* 0*\n"},
        CleanCase{"loop_held_then_flushed", "v 0 0 0\nv 1 0 0\nl 1 1\nl -2 2\nv 2 0 0\nl 2 -1\n",
                  3, 0, "v 0 0 0\nl 0 0\nv 1 0 0\nl 0* 1\nv 2 0 0\nl 1 2*\n"},
        CleanCase{"loop_alone_dropped", "v 0 0 0\nl 1 1\nl -1 -1\n", 3, 0, ""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Cleaner, LengthIsTrueLengthNotSumOfSquares) {
  // Ten 1-unit segments are 10 units long: kept at the default 5.
  EXPECT_EQ(count_lines(clean(unit_chain(10), 0, 25)), 10);
  // Four units squared are 16, below 25. The ten above would fail too if squares were summed,
  // giving 10 instead of 100.
  EXPECT_EQ(clean(unit_chain(4), 0, 25), "");
}

TEST(Cleaner, BothThresholdsMustHold) {
  const float len5 = 25;
  EXPECT_EQ(clean(unit_chain(3), 3, len5), "") << "3 segments but only 3 units";
  EXPECT_EQ(clean(unit_chain(1, 10), 3, len5), "") << "10 units but one segment";
  // Three segments of 2 units make 6 units, enough for both thresholds.
  EXPECT_EQ(count_lines(clean(unit_chain(3, 2), 3, len5)), 3);
}

// Events straight from a table, for streams tqa cannot express.
class ScriptReader : public TQreader {
 public:
  // For a vertex, a is the index and b the x coordinate; for a line they are the two ends; a
  // finalization uses only a.
  struct Event {
    int32_t code, a, b;
  };
  explicit ScriptReader(std::vector<Event> events) : events_(std::move(events)) {
    reset_event_fields();
  }
  // Other codes are returned with the fields left as they were. Once the table is used up, each
  // further call gives TQ_END again.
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
    return e.code;
  }
  int32_t next_event_explicit() override { return next_event(); }
  void close(bool) override { v_count = l_count = -1; }

 private:
  std::vector<Event> events_;
  std::size_t next_ = 0;
};

std::string run_script(std::vector<ScriptReader::Event> events, int32_t min_segments) {
  ScriptReader reader(std::move(events));
  RecordingWriter writer;
  Cleaner cleaner(&writer, min_segments, 0);
  int32_t event;
  while ((event = reader.next_event()) != TQ_END) cleaner.handle(event, reader);
  cleaner.finish();
  reader.close(true);
  writer.close(true);
  return writer.log;
}

// Index 7 comes twice, with x = 1 and then x = 2; the segment must use x = 1.
TEST(Cleaner, RepeatedVertexIndexKeepsTheFirst) {
  EXPECT_EQ(run_script({{TQ_VERTEX, 7, 1}, {TQ_VERTEX, 7, 2}, {TQ_VERTEX, 8, 3}, {TQ_LINE, 7, 8}},
                       1),
            "v 1 0 0\nv 3 0 0\nl 0 1\n");
  EXPECT_EQ(Cleaner::records_in_use(), 0u);
}

TEST(Cleaner, NegativeAndUnknownCodesAreIgnored) {
  EXPECT_EQ(run_script({{TQ_VERTEX, 0, 0}, {-1, 0, 0}, {TQ_VERTEX, 1, 1}, {TQ_LINE, 0, 1}}, 1),
            "v 0 0 0\nv 1 0 0\nl 0 1\n");
}

// The -2 in the first segment finalizes vertex 1, so the second segment names a vertex that is
// already gone.
TEST(CleanerDeath, SegmentAfterFinalizationIsFatal) {
  EXPECT_EXIT(clean("v 0 0 0\nv 1 0 0\nl -2 2\nl 1 2\n", 1, 0), ::testing::ExitedWithCode(2),
              "FATAL ERROR: vertex not in hash\n");
}

// The message counts from 0, so "x 8" is reported as vertex 7.
TEST(CleanerDeath, UnknownFinalizationIsFatal) {
  EXPECT_EXIT(clean("v 0 0 0\nx 8\n", 1, 0), ::testing::ExitedWithCode(2),
              "FATAL ERROR: vertex 7 not in hash\n");
}

TEST(CleanerDeath, PoolWithoutBlockStopsTheRun) {
  // The failing allocator is set in the child process only, so other tests keep theirs. No vertex
  // is finalized, so records pile up until the pool has to ask for a block.
  EXPECT_EXIT(
      {
        PoolBlocks::allocator = [](std::size_t) -> void* { return nullptr; };
        std::vector<ScriptReader::Event> events;
        for (int i = 0; i < 200000; ++i) events.push_back({TQ_VERTEX, i, 0});
        run_script(events, 1);
      },
      ::testing::ExitedWithCode(2), "malloc for vertex buffer failed\n");
}

}  // namespace
