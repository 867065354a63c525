#include "stream/spill_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Runs past one write block and across it: small appends wait in memory,
// a large one goes out at once, and every read sees what was appended.
TEST(SpillFile, ReadsBackWhatWasAppendedAcrossBlocks) {
  SpillFile f;
  std::vector<int64_t> at;
  std::vector<std::vector<char>> runs;
  for (std::size_t n : {std::size_t{10}, std::size_t{200} << 10, std::size_t{100} << 10,
                        std::size_t{1} << 20, std::size_t{3}}) {
    runs.emplace_back(n);
    for (std::size_t i = 0; i < n; ++i) runs.back()[i] = static_cast<char>(i * 7 + n);
    at.push_back(f.append(runs.back().data(), n));
    ASSERT_GE(at.back(), 0) << f.error();
  }
  for (std::size_t r = runs.size(); r-- > 0;) {
    std::vector<char> back(runs[r].size());
    ASSERT_TRUE(f.read(at[r], back.data(), back.size())) << f.error();
    EXPECT_EQ(back, runs[r]) << r;
  }
  f.clear();
  const char again[] = "again";
  EXPECT_EQ(f.append(again, sizeof again), 0);  // starts over
  char back[sizeof again];
  ASSERT_TRUE(f.read(0, back, sizeof back));
  EXPECT_EQ(std::string(back), again);
}

// The file may not grow past 64 KB: the write fails and says why, and so
// does everything after it.
void append_past_the_size_limit() {
  std::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{64 << 10, 64 << 10};
  setrlimit(RLIMIT_FSIZE, &limit);
  setenv("TMPDIR", "/tmp", 1);
  SpillFile f;
  std::vector<char> run(std::size_t{1} << 20, 'x');
  const bool failed = f.append(run.data(), run.size()) < 0 && f.append("y", 1) < 0;
  std::fprintf(stderr, "%s\n", f.error().c_str());
  std::exit(failed ? 0 : 1);
}

TEST(SpillFileDeath, FailedWriteIsReported) {
  EXPECT_EXIT(append_past_the_size_limit(), ::testing::ExitedWithCode(0),
              "^cannot write the scratch file in '/tmp': File too large\n$");
}

}  // namespace
