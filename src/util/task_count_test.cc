/*
 * Checks that the process-wide task count follows the lifetimes of TaskScope objects, on one
 * thread and across several. Each test compares with the count read at its start rather than with
 * zero.
 */
#include "util/task_count.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

namespace nalu::util {
namespace {

TEST(TaskCountTest, CountsScopesWhileTheyLive) {
  const int64_t before = ActiveTasks();
  {
    TaskScope a;
    std::optional<TaskScope> b;
    b.emplace();
    EXPECT_EQ(ActiveTasks(), before + 2);
    b.reset();
    EXPECT_EQ(ActiveTasks(), before + 1);
  }
  EXPECT_EQ(ActiveTasks(), before);
}

TEST(TaskCountTest, ScopesOnManyThreadsBalance) {
  const int64_t before = ActiveTasks();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 10000; ++i) TaskScope scope;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ActiveTasks(), before);
}

// A coroutine may begin a scope on one thread and end it on another.
TEST(TaskCountTest, AScopeEndedOnAnotherThreadIsGone) {
  const int64_t before = ActiveTasks();
  std::optional<TaskScope> scope;
  // join() makes the thread's relaxed counter update visible to the ActiveTasks() call below, so
  // the comparison can be exact.
  std::thread([&] { scope.emplace(); }).join();
  EXPECT_EQ(ActiveTasks(), before + 1);
  std::thread([&] { scope.reset(); }).join();
  EXPECT_EQ(ActiveTasks(), before);
}

}  // namespace
}  // namespace nalu::util
