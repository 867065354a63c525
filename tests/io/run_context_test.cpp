#include "io/run_context.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <new>
#include <string>

#include "io/grow.h"
#include "io/messages.h"
#include "io/temporaries.h"
#include "tests/test_util.h"

namespace {

int g_calls = 0;
void* counting(std::size_t bytes) {
  ++g_calls;
  return ::operator new(bytes, std::nothrow);
}

// The table the GDAL module receives acts on the one context: what the
// module raises or allocates is the run's.
TEST(RunContext, TheModuleTableReachesTheContext) {
  const ModuleTable& table = run_context().module_table;
  reset_exit_status();
  table.raise_exit_status(kExitData);
  EXPECT_EQ(exit_status(), kExitData);
  EXPECT_EQ(table.exit_status(), kExitData);
  reset_exit_status();
  EXPECT_EQ(table.exit_status(), kExitOk);

  const RunContext::Allocator saved = run_context().allocator;
  run_context().allocator = counting;
  g_calls = 0;
  void* p = table.allocate(16);
  void* q = try_allocate(2, 8);
  run_context().allocator = saved;
  EXPECT_EQ(g_calls, 2);
  ::operator delete(p);
  ::operator delete(q);
}

// A temporary is held in the context's table, which the signal handler
// reads, until it is kept.
TEST(RunContext, TemporariesAreHeldInItsTable) {
  TempDir dir;
  const auto holds = [](const std::string& path) {
    for (const RunContext::TempSlot& s : run_context().temporaries.slots)
      if (s.used && path == s.path) return true;
    return false;
  };
  Temporary t;
  ASSERT_TRUE(t.make_dir(dir.path("private.XXXXXX")));
  const std::string path = t.path();
  EXPECT_TRUE(holds(path));
  t.keep();
  EXPECT_FALSE(holds(path));
  EXPECT_EQ(::rmdir(path.c_str()), 0);
}

}  // namespace
