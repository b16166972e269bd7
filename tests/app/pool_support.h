#pragma once
// Dispatching commands from a test and holding a pool's workers, so that what
// is dispatched waits in the queue as long as the test wants.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "core/task_pool.h"
#include "main/dispatch.h"

namespace tarn::testing {

using Answer = std::future<Result<Json>>;

inline Answer dispatch(const AppPtr& app, const std::string& name, Json args) {
  auto promise = std::make_shared<std::promise<Result<Json>>>();
  auto answer = promise->get_future();
  EXPECT_TRUE(
      dispatch_command(app, {name, std::move(args), [promise](Result<Json> r) { promise->set_value(std::move(r)); }}));
  return answer;
}

inline Result<Json> wait(Answer& answer) {
  if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return error("<no answer>");
  return answer.get();
}

// Holds workers of a pool until released (all of them unless told how
// many), so that what is posted after it waits in the queue.
class PoolBlocker {
 public:
  explicit PoolBlocker(TaskPool& pool) : PoolBlocker(pool, pool.threads()) {}
  PoolBlocker(TaskPool& pool, std::size_t workers) {
    for (std::size_t i = 0; i < workers; ++i)
      pool.post([this] {
        std::unique_lock lock(mutex_);
        ++held_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
        --held_;
        changed_.notify_all();
      });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return held_ == workers; });
  }
  PoolBlocker(const PoolBlocker&) = delete;
  PoolBlocker& operator=(const PoolBlocker&) = delete;
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }
  // Released, and waits until every held worker has let go of it.
  ~PoolBlocker() {
    release();
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return held_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t held_ = 0;
  bool released_ = false;
};

}  // namespace tarn::testing
