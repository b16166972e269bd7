// Posting to a task pool while another thread finishes it. Built with the
// thread sanitizer, which fails the test on any unordered access between a
// post and the finish: a post that comes after the finish is refused, never
// a read of what the finish is taking away.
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
    std::thread poster([&] {
      while (!finished.load(std::memory_order_relaxed)) {
        pool.post([] {});
        posted.fetch_add(1, std::memory_order_relaxed);
      }
      for (int i = 0; i < 100; ++i) pool.post([] {});
    });
    while (posted.load(std::memory_order_relaxed) < 10) std::this_thread::yield();
    EXPECT_TRUE(pool.finish_within(std::chrono::seconds(30)));
    finished.store(true, std::memory_order_relaxed);
    poster.join();
  }
}

}  // namespace
}  // namespace tarn
