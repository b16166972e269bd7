// Sleeping that a stop request wakes.
#include "core/stop_signal.h"

#include <condition_variable>
#include <mutex>

namespace tarn {

bool sleep_unless_stopped(const std::stop_token& stop, std::chrono::milliseconds duration) {
  // Nothing but the stop request notifies this variable: the wait ends on
  // the request or at the end of the duration.
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  (void)wake.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace tarn
