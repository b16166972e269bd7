#pragma once
// A stop flag that also wakes whoever sleeps on it, so that a sleeping thread
// ends its wait as soon as it is asked to stop.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tarn {

class StopSignal {
 public:
  void stop();
  bool stopped() const { return flag_.load(); }

 private:
  friend bool sleep_unless_stopped(StopSignal& signal, std::chrono::milliseconds duration);
  std::atomic<bool> flag_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
};

// Sleeps for `duration` unless the signal is stopped first; true when the
// whole duration passed without a stop.
bool sleep_unless_stopped(StopSignal& signal, std::chrono::milliseconds duration);

}  // namespace tarn
