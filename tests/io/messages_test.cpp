/*
 * Checks that a fatal message ends the process and that repeated messages are capped.
 */
#include "io/messages.h"

#include <gtest/gtest.h>

TEST(Fatal, PrintsThenExitsWithStatus) {
  EXPECT_EXIT(fatal(kExitData, "FATAL ERROR: vertex %d not in hash\n", 7),
              ::testing::ExitedWithCode(2), "FATAL ERROR: vertex 7 not in hash");
}

TEST(RepeatedMessage, ShowsFiveThenCountsTheRest) {
  RepeatedMessage m;
  int shown = 0;
  for (int i = 0; i < 12; ++i) shown += m.count() ? 1 : 0;
  EXPECT_EQ(shown, RepeatedMessage::kShown);
  EXPECT_EQ(m.seen(), 12);
  // Twelve calls less the five shown leave seven; reset() starts the count again.
  EXPECT_EQ(m.hidden(), 7);
  m.reset();
  EXPECT_TRUE(m.count());
  EXPECT_EQ(m.hidden(), 0);
}
