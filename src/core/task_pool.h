#pragma once
// A fixed set of worker threads with one work queue. The program keeps two:
// one for command tasks and one for blocking work. Tasks are fire-and-forget;
// a task that throws is caught so that the worker keeps running.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/channel.h"

namespace tarn {

class TaskPool {
 public:
  explicit TaskPool(unsigned threads, std::string name = {});
  ~TaskPool();  // finishes queued tasks, then joins the workers
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues `task`; false, and the task is dropped without running, once the
  // pool has been finished (finish_within, or its end), also when the finish
  // comes from another thread at the same moment.
  bool post(std::function<void()> task);

  // Takes no more tasks and waits up to `limit` for the queued and running
  // ones to end; true when they have and the workers are joined. On false a
  // task is still running and the pool must not be destroyed while it is
  // (the destructor would wait for it without a bound).
  bool finish_within(std::chrono::milliseconds limit);

  // The number of worker threads (at least one).
  std::size_t threads() const { return workers_.size(); }

 private:
  void worker();
  void stop_taking_tasks();
  using Queue = Channel<std::function<void()>>;
  // Every worker receives from the one queue; dropping the sender lets them
  // finish what is queued and end.
  Queue::Ends queue_ = Queue::make();
  std::mutex sender_mutex_;  // a post and the finish that drops the sender
  std::vector<std::thread> workers_;
  std::mutex ended_mutex_;
  std::condition_variable ended_changed_;
  std::size_t ended_ = 0;  // workers that have returned
};

}  // namespace tarn
