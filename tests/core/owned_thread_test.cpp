// The owned thread: starts join the previous thread, the owner's stop reaches
// the work through its stop_token, and the bounded join lets go of a thread
// that does not end in time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "core/owned_thread.h"

namespace tarn {
namespace {

using namespace std::chrono_literals;

// A gate a thread's work waits at until the test opens it.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// The second start waits for the first thread to end before its own work
// begins, so two pieces of work never overlap on one owner.
TEST(OwnedThread, AStartJoinsThePreviousThreadFirst) {
  OwnedThread thread;
  std::vector<int> order;  // written by one thread at a time, by construction
  Gate gate;
  std::promise<void> first_waiting;
  thread.start([&](std::stop_token) {
    first_waiting.set_value();
    gate.wait();
    order.push_back(1);
  });
  first_waiting.get_future().wait();
  auto second = std::async(std::launch::async, [&] { thread.start([&](std::stop_token) { order.push_back(2); }); });
  gate.open();
  second.get();
  ASSERT_TRUE(thread.stop_and_join(60s));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

// The owner's stop runs the work's stop callback (where a run or a setup
// sets its own cancel flag) and the bounded join waits for the work's end.
TEST(OwnedThread, StopReachesTheWorkAndTheJoinWaitsForItsEnd) {
  OwnedThread thread;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> ended{false};
  std::promise<void> registered;
  thread.start([&](std::stop_token stop) {
    Gate cancel_gate;
    std::stop_callback on_stop(stop, [&] {
      cancelled.store(true);
      cancel_gate.open();
    });
    registered.set_value();
    cancel_gate.wait();
    ended.store(true);
  });
  registered.get_future().wait();
  EXPECT_TRUE(thread.stop_and_join(60s));
  EXPECT_TRUE(cancelled.load());
  EXPECT_TRUE(ended.load());
  // Nothing left to join; a later start works again.
  EXPECT_TRUE(thread.stop_and_join(1ms));
  std::atomic<bool> again{false};
  thread.start([&](std::stop_token) { again.store(true); });
  EXPECT_TRUE(thread.stop_and_join(60s));
  EXPECT_TRUE(again.load());
}

// Work that ignores the stop outlives the bound: the answer is false and the
// thread is still the owner's, so a later bounded join waits for it again and
// joins it once it has ended (nothing runs on unowned).
TEST(OwnedThread, WorkThatOutlivesTheBoundStaysOwnedUntilItEnds) {
  auto gate = std::make_shared<Gate>();
  std::atomic<bool> ended{false};
  OwnedThread thread;
  thread.start([gate, &ended](std::stop_token) {
    gate->wait();
    ended.store(true);
  });
  EXPECT_FALSE(thread.stop_and_join(20ms));
  EXPECT_FALSE(thread.stop_and_join(20ms)) << "the thread was let go";
  gate->open();
  EXPECT_TRUE(thread.stop_and_join(60s));
  EXPECT_TRUE(ended.load());
}

// Dropping the owner asks the work to stop and joins it.
TEST(OwnedThread, TheOwnersEndStopsAndJoins) {
  std::atomic<bool> ended{false};
  {
    OwnedThread thread;
    thread.start([&](std::stop_token stop) {
      Gate gate;
      std::stop_callback on_stop(stop, [&] { gate.open(); });
      gate.wait();
      ended.store(true);
    });
  }
  EXPECT_TRUE(ended.load());
}

}  // namespace
}  // namespace tarn
