// Posting to a task pool while another thread finishes it. Built with the
// thread sanitizer, which fails the test on any unordered access between a
// post and the finish: a post that comes after the finish is refused, never
// a read of what the finish is taking away. What post answers is checked
// too: false once the pool is finished, and only the tasks it took run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/task_pool.h"

namespace tarn {
namespace {

TEST(TaskPoolRace, PostingWhileThePoolFinishesIsOrdered) {
  for (int round = 0; round < 20; ++round) {
    TaskPool pool(2);
    // Relaxed on purpose: the flag only ends the loop and orders nothing, so
    // the posts after the finish are ordered by the pool alone.
    std::atomic<bool> finished{false};
    std::atomic<int> posted{0};
    // Every post the pool took runs; every post it refused never does.
    std::atomic<int> accepted{0}, ran{0}, late_accepted{0};
    std::thread poster([&] {
      while (!finished.load(std::memory_order_relaxed)) {
        if (pool.post([&ran] { ran.fetch_add(1, std::memory_order_relaxed); }))
          accepted.fetch_add(1, std::memory_order_relaxed);
        posted.fetch_add(1, std::memory_order_relaxed);
      }
      // The finish has returned by now: the pool takes nothing more.
      for (int i = 0; i < 100; ++i)
        if (pool.post([&ran] { ran.fetch_add(1, std::memory_order_relaxed); }))
          late_accepted.fetch_add(1, std::memory_order_relaxed);
    });
    while (posted.load(std::memory_order_relaxed) < 10) std::this_thread::yield();
    EXPECT_TRUE(pool.finish_within(std::chrono::seconds(30)));
    EXPECT_FALSE(pool.post([] {})) << "a post after the finish was taken";
    finished.store(true, std::memory_order_relaxed);
    poster.join();
    EXPECT_EQ(late_accepted.load(), 0);
    EXPECT_EQ(ran.load(), accepted.load());
  }
}

}  // namespace
}  // namespace tarn
