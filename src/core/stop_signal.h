#pragma once
// Sleeping that a stop request ends at once: a thread that waits between
// passes (a watcher, a watchdog) ends its wait as soon as its owner asks it
// to stop through the thread's std::stop_token.
#include <chrono>
#include <stop_token>

namespace tarn {

// Sleeps for `duration` unless a stop is requested on `stop` first; true when
// the whole duration passed without one.
bool sleep_unless_stopped(const std::stop_token& stop, std::chrono::milliseconds duration);

}  // namespace tarn
