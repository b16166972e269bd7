// A fixed pool of worker threads with one work queue.
#include "core/task_pool.h"

#include <cstdio>
#include <exception>

namespace tarn {

TaskPool::TaskPool(unsigned threads, std::string) {
  // Zero threads becomes one, so threads() is at least one and queued tasks always have a worker.
  if (threads == 0) threads = 1;
  workers_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { worker(); });
}

void TaskPool::stop_taking_tasks() {
  std::lock_guard lock(sender_mutex_);
  // Resetting the sender under the mutex that post also takes means a post either queues before
  // the reset or comes after it; workers then drain the queue and end.
  queue_.sender.reset();
}

TaskPool::~TaskPool() {
  stop_taking_tasks();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
}

bool TaskPool::finish_within(std::chrono::milliseconds limit) {
  stop_taking_tasks();
  {
    std::unique_lock lock(ended_mutex_);
    // On timeout the threads stay unjoined, and the destructor joins them later.
    if (!ended_changed_.wait_for(lock, limit, [&] { return ended_ == workers_.size(); })) return false;
  }
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  return true;
}

bool TaskPool::post(std::function<void()> task) {
  std::lock_guard lock(sender_mutex_);
  return queue_.sender.send(std::move(task));
}

void TaskPool::worker() {
  for (;;) {
    auto received = queue_.receiver.receive();
    // Each worker counts itself once before returning, so ended_ reaches workers_.size() only when
    // all have left the loop.
    if (received.kind != Queue::Received::Kind::Item) {  // stopping, and nothing is left
      {
        std::lock_guard lock(ended_mutex_);
        ++ended_;
      }
      ended_changed_.notify_all();
      return;
    }
    // Catching here keeps one failing task from ending its worker thread.
    try {
      received.item();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tarn: a background task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "tarn: a background task failed\n");
    }
  }
}

}  // namespace tarn
