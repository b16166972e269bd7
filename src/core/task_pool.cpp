// A fixed pool of worker threads with one work queue.
#include "core/task_pool.h"

#include <cstdio>
#include <exception>

namespace tarn {

TaskPool::TaskPool(unsigned threads, std::string) {
  if (threads == 0) threads = 1;
  workers_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { worker(); });
}

TaskPool::~TaskPool() {
  queue_.sender.reset();
  for (auto& t : workers_) t.join();
}

void TaskPool::post(std::function<void()> task) {
  queue_.sender.send(std::move(task));
}

void TaskPool::worker() {
  for (;;) {
    auto received = queue_.receiver.receive();
    if (received.kind != Queue::Received::Kind::Item) return;  // stopping, and nothing is left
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
