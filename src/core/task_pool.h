#pragma once
// A fixed set of worker threads with one work queue. The program keeps two:
// one for command tasks and one for blocking work. Tasks are fire-and-forget;
// a task that throws is caught so that the worker keeps running.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace tarn
