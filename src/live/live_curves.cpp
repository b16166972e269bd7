// The live-curve watcher thread.
#include "live/live_curves.h"

#include <algorithm>
#include <thread>

#include "measurements/measurement_folders.h"

namespace tarn {
namespace fs = std::filesystem;

Json live_curves_payload(const std::vector<Curve>& curves) {
  Json payload = Json::object();
  payload["curves"] = curves_json(curves);
  return payload;
}

// Every mode other than Quick gets the 15 s period.
std::chrono::milliseconds live_curve_period(RunMode mode) {
  return mode == RunMode::Quick ? std::chrono::milliseconds(250) : std::chrono::milliseconds(15000);
}

void watch_live_curves(const ShellHandle& shell, const std::stop_token& stop, const fs::path& run_folder,
                       std::chrono::milliseconds period, const std::function<void()>& on_pass) {
  // The cache lives for the whole thread, so each pass reads against what the previous passes
  // read.
  LiveCurveCache cache;
  cache.notify_changes = true;
  // The sleep comes before the pass, so the first read happens one period after the start.
  while (sleep_unless_stopped(stop, period)) {
    try {
      std::vector<fs::path> folders = find_measurement_folders(run_folder);
      sort_measurement_folders(folders);
      if (!folders.empty()) {
        auto curves = read_live_curves(cache, folders.front());
        if (curves && shell) shell->emit(kRunCurvesEvent, live_curves_payload(*curves));
      }
    } catch (...) {
      // A failed pass or emit is not reported; the next pass tries again.
    }
    // Called after failed passes too, so a waiter counts every pass.
    if (on_pass) on_pass();
  }
}

CurveWatcher::~CurveWatcher() { stop_and_join(); }

bool CurveWatcher::start(ShellHandle shell, fs::path run_folder, std::chrono::milliseconds period,
                         std::function<void()> on_pass) {
  // A second start while the thread runs would replace a joinable jthread; refusing keeps the
  // running watcher.
  if (thread_.joinable()) return false;
  try {
    thread_ =
        std::jthread([shell = std::move(shell), folder = std::move(run_folder), period, on_pass = std::move(on_pass)](
                         std::stop_token stop) { watch_live_curves(shell, stop, folder, period, on_pass); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void CurveWatcher::stop_and_join() {
  // Calling request_stop on a jthread with no thread does nothing, so this works before start and
  // after a join.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace tarn
