#include <gtest/gtest.h>

#include <string>

namespace {

// Every parameterized test prints its value readably: gtest's fallback,
// the value's bytes, holds addresses that change from build to build, and
// the test list and CTest's names would change with them.
TEST(TestNames, NoValueIsPrintedAsItsBytes) {
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  int parameterized = 0;
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const ::testing::TestSuite& suite = *unit.GetTestSuite(i);
    for (int j = 0; j < suite.total_test_count(); ++j) {
      const ::testing::TestInfo& test = *suite.GetTestInfo(j);
      if (!test.value_param()) continue;
      ++parameterized;
      EXPECT_EQ(std::string(test.value_param()).find("-byte object <"), std::string::npos)
          << suite.name() << "." << test.name() << " needs a PrintTo";
    }
  }
  EXPECT_GT(parameterized, 0);
}

}  // namespace
