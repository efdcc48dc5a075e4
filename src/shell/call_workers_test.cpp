/*
 * Runs the worker pool with real threads and uses promises and atomics rather than sleeps, so the
 * results do not depend on timing. Stopping joins the threads, which is why counts are read only
 * after it.
 */
#include "shell/call_workers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace dovevid::shell {
namespace {

TEST(CallWorkers, AQuickCallPassesASlowOne) {
  CallWorkers workers(4);
  std::promise<void> release;
  // The work is stored in a `std::function`, which needs a copyable callable; a shared future can
  // be captured by copy, a plain one cannot.
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> quick_done;
  ASSERT_TRUE(workers.post([released] { released.wait(); }));
  ASSERT_TRUE(workers.post([&quick_done] { quick_done.set_value(); }));
  // The quick call finishes while the slow one still holds its thread.
  quick_done.get_future().wait();
  release.set_value();
  workers.stop_and_join();
}

TEST(CallWorkers, StaysWithinItsLimitAndRunsEverything) {
  CallWorkers workers(2);
  std::atomic<int> ran{0};
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(workers.post([&] {
      int now = ++running;
      int seen = most.load();
      // Raises the maximum without a lock: a failed exchange reloads `seen`, and the loop ends
      // once `now` is no longer larger.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      ++ran;
      --running;
    }));
  }
  workers.stop_and_join();
  EXPECT_EQ(ran.load(), 50);
  EXPECT_LE(most.load(), 2);
  EXPECT_LE(workers.thread_count(), 2u);
}

TEST(CallWorkers, RefusesAfterStopAndSurvivesAThrow) {
  // With a single thread, the second work can only run if that thread outlived the exception.
  CallWorkers workers(1);
  std::promise<void> after;
  ASSERT_TRUE(workers.post([] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(workers.post([&after] { after.set_value(); }));
  after.get_future().wait();
  workers.stop_and_join();
  EXPECT_FALSE(workers.post([] {}));
}

}  // namespace
}  // namespace dovevid::shell
