#pragma once
// A fixed set of worker threads with one work queue. The program keeps two:
// one for command tasks and one for blocking work. Tasks are fire-and-forget;
// a task that throws is caught so that the worker keeps running.
#include <functional>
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

  void post(std::function<void()> task);

 private:
  void worker();
  using Queue = Channel<std::function<void()>>;
  // Every worker receives from the one queue; dropping the sender lets them
  // finish what is queued and end.
  Queue::Ends queue_ = Queue::make();
  std::vector<std::thread> workers_;
};

}  // namespace tarn
