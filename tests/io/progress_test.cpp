/*
 * Compares the progress line byte for byte by drawing into a temporary file instead of a terminal.
 * The clock is a fake that moves only when a test sets it, so rates and elapsed times are exact
 * and no test has to sleep. A drawn line is a carriage return, the text and an erase to the end of
 * the line; finish() writes the same without text. The remaining tests cover the decision to show
 * progress and the helpers that find a descriptor's position and a file's size.
 */
#include "io/progress.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/test_util.h"

namespace {

// What was drawn so far; leaves the stream at its end for more drawing.
std::string drawn(std::FILE* out) {
  std::string s = contents_of(out);
  std::fseek(out, 0, SEEK_END);
  return s;
}

// A clock the test sets, counting how often it is read.
struct FakeClock {
  double now = 0;
  int reads = 0;
  // Static, because Progress takes a plain function pointer and hands the context back as a void
  // pointer.
  static double read(void* ctx) {
    auto* self = static_cast<FakeClock*>(ctx);
    self->reads++;
    return self->now;
  }
};

struct DrawCase {
  // Also the suffix of the test's name, so it must be unique in the suite and hold only letters,
  // digits and underscores.
  const char* name;
  // A total of 0 with known bytes shows megabytes in place of a percentage; bytes of -1 leave only
  // the count of kept features.
  int64_t total, bytes;
  double seconds;
  int64_t kept;
  const char* expected;
  int64_t input = 0, inputs = 0;  // several inputs: the one read
};

// GoogleTest finds this by argument type; without it a failing case would be printed as raw bytes.
void PrintTo(const DrawCase& c, std::ostream* os) { *os << c.name; }

class ProgressDraw : public ::testing::TestWithParam<DrawCase> {};

TEST_P(ProgressDraw, RedrawsOneLineInPlace) {
  const DrawCase& c = GetParam();
  std::FILE* out = std::tmpfile();
  FakeClock clock;
  Progress progress(c.total, out, FakeClock::read, &clock);
  // Progress was built at time 0, so this value is also the elapsed time that the rate is divided
  // by.
  clock.now = c.seconds;
  if (c.inputs > 0) progress.set_input(c.input, c.inputs);
  progress.draw(c.bytes, c.kept);
  // The erase sequence clears what a longer earlier line would leave to the right of a shorter
  // one.
  EXPECT_EQ(drawn(out), std::string("\r") + c.expected + "\033[K");
  std::fclose(out);
}

// In the first case 420000000 of 1000000000 bytes is 42%, and over 2 seconds it is 210.0 MB/s,
// with a megabyte of 1000000 bytes. 4096 of 1000 bytes would be 409% and is held at 100. At 0
// seconds the rate shows as 0.0 instead of dividing by zero.
INSTANTIATE_TEST_SUITE_P(
    Progress, ProgressDraw,
    ::testing::Values(
        DrawCase{"percent", 1000000000, 420000000, 2, 5678, "   42% 210.0 MB/s 5678 kept"},
        DrawCase{"past_the_end_is_100", 1000, 4096, 1, 1, "  100% 0.0 MB/s 1 kept"},
        DrawCase{"at_start", 1000, 0, 0, 0, "    0% 0.0 MB/s 0 kept"},
        // A pipe of unknown size whose position is known.
        DrawCase{"unknown_size", 0, 123400000, 10, 7, "  123.4 MB 12.3 MB/s 7 kept"},
        // Neither size nor position: the count alone still moves.
        DrawCase{"unknown_position", -1, -1, 3, 42, "  42 kept"},
        DrawCase{"sized_unknown_position", 1000, -1, 3, 42, "  42 kept"},
        DrawCase{"several_inputs", 1000, -1, 3, 42, "  42 kept, input 17 of 400", 17, 400},
        DrawCase{"several_inputs_and_bytes", 1000000000, 420000000, 2, 5678,
                 "   42% 210.0 MB/s 5678 kept, input 1 of 2", 1, 2}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A GDAL input's line: features read of the layer's count, where known.
struct FeatureCase {
  int64_t read, total, bytes, kept;
  const char* expected;
};

void PrintTo(const FeatureCase& c, std::ostream* os) {
  *os << c.read << " of " << c.total << " features " << c.bytes << " bytes";
}

class ProgressFeatures : public ::testing::TestWithParam<FeatureCase> {};

TEST_P(ProgressFeatures, CountFeaturesInsteadOfBytes) {
  const FeatureCase& c = GetParam();
  std::FILE* out = std::tmpfile();
  FakeClock clock;
  // The byte total of 1000 is there to be ignored: with 500 bytes read, a line that still counted
  // bytes would say 50%.
  Progress progress(1000, out, FakeClock::read, &clock);
  ProgressPoint point;
  point.features_read = c.read;
  point.features_total = c.total;
  point.bytes_read = c.bytes;
  point.kept = c.kept;
  progress.draw(point);
  EXPECT_EQ(drawn(out), std::string("\r") + c.expected + "\033[K");
  std::fclose(out);
}

// 1234 of 29000 is 4.26%, shown as 4%. Without a feature total there is no percentage, and only
// when no features are counted do the bytes come back.
INSTANTIATE_TEST_SUITE_P(Progress, ProgressFeatures,
                         ::testing::Values(FeatureCase{1234, 29000, 500, 17,
                                                       "    4% 1234 of 29000 features 17 kept"},
                                           FeatureCase{29000, 29000, -1, 29000,
                                                       "  100% 29000 of 29000 features 29000 kept"},
                                           // A count the driver does not know: the features alone.
                                           FeatureCase{1234, -1, -1, 5, "  1234 features 5 kept"},
                                           // No features counted: the bytes, as before.
                                           FeatureCase{-1, -1, 500, 5, "   50% 0.0 MB/s 5 kept"}),
                         PrintedName());

TEST(Progress, TicksWhileAWriterFinishesAndStopsWhenToldTo) {
  std::FILE* out = std::tmpfile();
  FakeClock clock;
  // Set before construction and never moved, so each tick shows 0 s and all the lines are
  // identical.
  clock.now = 7;
  Progress progress(100, out, FakeClock::read, &clock);
  progress.start_ticking("writing kept.geojson");
  progress.stop_ticking();
  const std::string line = "\r  writing kept.geojson ... 0 s\033[K";
  // Read only after the ticker has stopped, since reading moves the position of the stream it
  // draws to.
  const std::string ticked = drawn(out);
  ASSERT_GE(ticked.size(), line.size()) << "drawn at once, before the first tick";
  // How many ticks land before the stop depends on timing, so one or more copies are accepted. A
  // partial line at the end would give a shorter substr and fail.
  for (std::size_t at = 0; at < ticked.size(); at += line.size())
    EXPECT_EQ(ticked.substr(at, line.size()), line) << "the ticker draws nothing else";
  progress.stop_ticking();  // again: nothing to stop
  EXPECT_EQ(drawn(out), ticked) << "no tick after stop";
  progress.finish();
  EXPECT_EQ(drawn(out), ticked + "\r\033[K") << "erased like any line";
  std::fclose(out);
}

TEST(Progress, DrawsAtMostTenTimesASecondAndReadsTheClockRarely) {
  std::FILE* out = std::tmpfile();
  FakeClock clock;
  Progress progress(100, out, FakeClock::read, &clock);
  // Reads made by the constructor are left out of the count.
  const int at_start = clock.reads;
  for (int i = 0; i < 10 * Progress::kCallsPerCheck; ++i) progress.update(50, 1);
  EXPECT_EQ(clock.reads - at_start, 10) << "one look per kCallsPerCheck calls";
  EXPECT_EQ(drawn(out), "") << "no time has passed";

  clock.now = 0.09;
  // 0.09 s is short of the tenth of a second a line needs, so two looks at the clock draw nothing.
  for (int i = 0; i < 2 * Progress::kCallsPerCheck; ++i) progress.update(50, 1);
  EXPECT_EQ(drawn(out), "");
  clock.now = 0.1;
  // The calls so far are a whole multiple of kCallsPerCheck, so one call less than that stays just
  // short of the next look. The single update after it reaches the look, and its own count of 2 is
  // what gets drawn.
  for (int i = 0; i < Progress::kCallsPerCheck - 1; ++i) progress.update(50, 1);
  EXPECT_EQ(drawn(out), "") << "the clock is only looked at every kCallsPerCheck calls";
  progress.update(50, 2);
  EXPECT_EQ(drawn(out), "\r   50% 0.0 MB/s 2 kept\033[K");

  // The next line needs another tenth of a second after the last one.
  for (int i = 0; i < 3 * Progress::kCallsPerCheck; ++i) progress.update(60, 3);
  // The clock stood at 0.1 during the calls before this, so 60% is never drawn. At 0.2 the next
  // kCallsPerCheck calls contain one look, hence one line.
  clock.now = 0.2;
  for (int i = 0; i < Progress::kCallsPerCheck; ++i) progress.update(100, 4);
  EXPECT_EQ(drawn(out), "\r   50% 0.0 MB/s 2 kept\033[K\r  100% 0.0 MB/s 4 kept\033[K");
  std::fclose(out);
}

TEST(Progress, FinishErasesOnlyWhatWasDrawn) {
  std::FILE* out = std::tmpfile();
  FakeClock clock;
  {
    Progress progress(100, out, FakeClock::read, &clock);
    progress.finish();
    EXPECT_EQ(drawn(out), "") << "nothing drawn, nothing to erase";
    progress.draw(10, 0);
    progress.finish();
    // A second finish() must write nothing, and nor must the destructor, which has run by the time
    // the file is compared.
    progress.finish();
  }
  EXPECT_EQ(drawn(out), "\r   10% 0.0 MB/s 0 kept\033[K\r\033[K");
  std::fclose(out);
}

struct WantedCase {
  const char* name;
  bool forced, tty, named_regular;
  // In bytes; -1 where the input has no known size, such as a pipe.
  int64_t size;
  bool wanted;
};

void PrintTo(const WantedCase& c, std::ostream* os) { *os << c.name; }

class ProgressWanted : public ::testing::TestWithParam<WantedCase> {};

TEST_P(ProgressWanted, OnlyForLargeNamedFilesOnATerminalUnlessForced) {
  const WantedCase& c = GetParam();
  EXPECT_EQ(progress_wanted(c.forced, c.tty, c.named_regular, c.size), c.wanted);
}

// A decimal megabyte: 64 * kMB is 64000000, not 67108864.
constexpr int64_t kMB = int64_t{1000} * 1000;

// The limit itself is excluded: 64000000 bytes are not enough, 64000001 are. Without force, a
// missing terminal or an input that is not a named regular file refuses even 65 MB; force
// overrides all three conditions.
INSTANTIATE_TEST_SUITE_P(
    Progress, ProgressWanted,
    ::testing::Values(WantedCase{"large_file_on_terminal", false, true, true, 65 * kMB, true},
                      WantedCase{"exactly_64_MB", false, true, true, 64 * kMB, false},
                      WantedCase{"just_over_64_MB", false, true, true, 64 * kMB + 1, true},
                      WantedCase{"stderr_to_a_log", false, false, true, 65 * kMB, false},
                      WantedCase{"pipe_in", false, true, false, -1, false},
                      WantedCase{"stdin_from_a_file", false, true, false, 65 * kMB, false},
                      WantedCase{"forced_pipe_to_a_log", true, false, false, -1, true},
                      WantedCase{"forced_small_file", true, false, true, 10, true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Progress, PositionOfADescriptor) {
  std::FILE* f = stream_of("0123456789");
  EXPECT_EQ(fd_position(fileno(f)), 0);
  char buf[4];
  // Read from the descriptor, not the stream: stdio would fill its buffer and move the position
  // past these 4 bytes.
  ASSERT_EQ(::read(fileno(f), buf, sizeof buf), 4);
  EXPECT_EQ(fd_position(fileno(f)), 4);
  std::fclose(f);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // A pipe cannot seek, so it has no position to report.
  EXPECT_EQ(fd_position(p[0]), -1);
  ::close(p[0]);
  ::close(p[1]);
  EXPECT_EQ(fd_position(-1), -1);
}

TEST(Progress, SizeOfARegularFile) {
  TempDir dir;
  write_file(dir.path("a.tqa"), "v 0 0 0\n");
  // The line is 8 bytes with its newline. What is not a regular file gives -1, which no real size
  // can be.
  EXPECT_EQ(regular_file_size(dir.path("a.tqa").c_str()), 8);
  EXPECT_EQ(regular_file_size(dir.dir().c_str()), -1);
  EXPECT_EQ(regular_file_size(dir.path("missing").c_str()), -1);
  EXPECT_EQ(regular_file_size(nullptr), -1);
}

}  // namespace
