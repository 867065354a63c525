/*
 * Runs fatal in a child process and checks its formatted message and exit status 2.
 */
#include "lines/messages.h"

#include <gtest/gtest.h>

TEST(Fatal, PrintsThenExitsWithStatus) {
  EXPECT_EXIT(fatal(kExitData, "FATAL ERROR: vertex %d not in hash\n", 7),
              ::testing::ExitedWithCode(2), "FATAL ERROR: vertex 7 not in hash");
}
