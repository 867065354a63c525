/*
 * Tests that memory requests go through the allocator hook in run_context(), and what happens when
 * the hook refuses. The plain tests install a counting hook and compare g_calls with the
 * capacities, so growth that bypassed the hook would show. The death tests install a hook that
 * refuses everything and expect exit status 2 with an exact message. Since the hook is state
 * shared between tests, one that changes it in the parent process does so through HookSwap.
 */
#include "io/grow.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "io/run_context.h"
#include "stream/comment_list.h"
#include "stream/index_table.h"
#include "stream/line_queue.h"
#include "stream/record_pool.h"

namespace {

void* refuse(std::size_t) { return nullptr; }

int g_calls = 0;
// A hook reports failure by returning null, hence the nothrow form. The memory comes from
// ::operator new, so a test that keeps the pointer frees it with ::operator delete.
void* counting(std::size_t bytes) {
  ++g_calls;
  return ::operator new(bytes, std::nothrow);
}

// Swaps the memory hook for one test and puts the old one back.
class HookSwap {
 public:
  explicit HookSwap(RunContext::Allocator hook) : saved_(run_context().allocator) {
    run_context().allocator = hook;
  }
  ~HookSwap() { run_context().allocator = saved_; }
  // A copy would write the saved hook back a second time, possibly over one installed in between.
  HookSwap(const HookSwap&) = delete;
  HookSwap& operator=(const HookSwap&) = delete;

 private:
  RunContext::Allocator saved_;
};

TEST(Grow, OversizedRequestsFailWithoutReachingTheHook) {
  HookSwap swap(counting);
  g_calls = 0;
  // One item more than size_t can count in bytes: with 64 bits this is 2^61 items of 8, and the
  // product 2^64 wraps to 0. An unchecked multiplication would ask the hook for nothing and seem
  // to succeed.
  EXPECT_EQ(try_allocate(SIZE_MAX / 8 + 1, 8), nullptr);
  EXPECT_EQ(g_calls, 0);
  void* p = try_allocate(3, 8);
  EXPECT_NE(p, nullptr);
  EXPECT_EQ(g_calls, 1);
  ::operator delete(p);
}

TEST(Grow, VectorsAndQueuesTakeTheirMemoryThroughTheHook) {
  HookSwap swap(counting);
  g_calls = 0;
  GrowVector<int> v;
  reserve_one_more(v, 4);
  EXPECT_EQ(v.capacity(), 4u);
  // Fills the four reserved places without growing, so the next reserve_one_more() finds the
  // vector full.
  v.assign(4, 7);
  reserve_one_more(v, 4);  // full: doubles
  EXPECT_EQ(v.capacity(), 8u);
  release(v);
  EXPECT_EQ(v.capacity(), 0u);
  // One call for capacity 4 and one for 8; assign() and release() asked for nothing.
  EXPECT_EQ(g_calls, 2);

  LineQueue<int> q;  // an idle queue holds nothing
  EXPECT_EQ(q.capacity(), 0u);
  EXPECT_EQ(g_calls, 2);
  int item = 0;
  q.push_back(&item);
  EXPECT_EQ(q.capacity(), LineQueue<int>::kFirstCapacity);
  EXPECT_EQ(g_calls, 3);
}

// Every way to ask for memory ends the run the same way when refused;
// record pools name their records instead.
struct RefusedCase {
  // Also the test's name suffix, so it may hold only letters and digits.
  const char* name;
  void (*ask)();
  // A regular expression for the child's stderr. The ^ and $ make it cover the whole output, so an
  // extra line before or after fails the test.
  const char* message;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class GrowDeathTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(GrowDeathTest, RefusedMemoryEndsTheRunWithStatusTwo) {
  const RefusedCase& c = GetParam();
  // The hook is set inside the statement, which runs in a child process. The parent's hook stays
  // as it was, and no HookSwap is needed.
  EXPECT_EXIT(
      {
        run_context().allocator = refuse;
        c.ask();
      },
      ::testing::ExitedWithCode(2), c.message);
}

INSTANTIATE_TEST_SUITE_P(Grow, GrowDeathTest,
                         ::testing::Values(RefusedCase{"Bytes", [] { allocate_or_die(1, 8); },
                                                       "^FATAL ERROR: out of memory\n$"},
                                           RefusedCase{"Vector",
                                                       [] {
                                                         GrowVector<double> v;
                                                         v.reserve(16);
                                                       },
                                                       "^FATAL ERROR: out of memory\n$"},
                                           RefusedCase{"Queue",
                                                       [] {
                                                         LineQueue<int> q;
                                                         // Constructing a queue takes no memory, so it needs
                                                         // a push to be refused; for the table the
                                                         // constructor alone is enough.
                                                         q.push_back(nullptr);
                                                       },
                                                       "^FATAL ERROR: out of memory\n$"},
                                           RefusedCase{"Table", [] { IndexTable<int> table; },
                                                       "^FATAL ERROR: out of memory\n$"},
                                           RefusedCase{"Comments",
                                                       [] {
                                                         CommentList comments;
                                                         comments.add("c");
                                                       },
                                                       "^FATAL ERROR: out of memory\n$"},
                                           RefusedCase{"Pool",
                                                       [] {
                                                         RecordPool<int> pool(
                                                             4, "malloc for test records failed\n");
                                                         pool.take();
                                                       },
                                                       "^malloc for test records failed\n$"}),
                         [](const ::testing::TestParamInfo<RefusedCase>& p) {
                           return p.param.name;
                         });

}  // namespace
