// The stop flag with a wake-up for sleepers.
#include "core/stop_signal.h"

namespace tarn {

void StopSignal::stop() {
  {
    std::lock_guard lock(mutex_);
    flag_.store(true);
  }
  wake_.notify_all();
}

bool sleep_unless_stopped(StopSignal& signal, std::chrono::milliseconds duration) {
  std::unique_lock lock(signal.mutex_);
  return !signal.wake_.wait_for(lock, duration, [&] { return signal.stopped(); });
}

}  // namespace tarn
