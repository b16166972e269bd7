#include "live/live_curves.h"

#include <algorithm>
#include <thread>

#include "measurements/measurement_folders.h"

namespace tarn {
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kStopCheckSlice{50};

}  // namespace

Json live_curves_payload(const std::vector<Curve>& curves) {
  Json payload = Json::object();
  payload["curves"] = curves_json(curves);
  return payload;
}

std::chrono::milliseconds live_curve_period(RunMode mode) {
  return mode == RunMode::Quick ? std::chrono::milliseconds(250) : std::chrono::milliseconds(15000);
}

namespace {

// Sleeps for `period`, looking at the flag every slice; false when stopped.
bool wait_unless_stopped(const std::atomic<bool>& stop, std::chrono::milliseconds period) {
  const auto start = std::chrono::steady_clock::now();
  while (true) {
    if (stop.load()) return false;
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed >= period) return true;
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(period - elapsed);
    std::this_thread::sleep_for(std::clamp(remaining, std::chrono::milliseconds(1), kStopCheckSlice));
  }
}

}  // namespace

void watch_live_curves(const AppHandle& app, const std::atomic<bool>& stop, const fs::path& run_folder,
                       std::chrono::milliseconds period) {
  LiveCurveCache cache;
  cache.notify_changes = true;
  while (wait_unless_stopped(stop, period)) {
    try {
      std::vector<fs::path> folders = find_measurement_folders(run_folder);
      sort_measurement_folders(folders);
      if (folders.empty()) continue;
      auto curves = read_live_curves(cache, folders.front());
      if (curves && app) app->emit(kRunCurvesEvent, live_curves_payload(*curves));
    } catch (...) {
      // A failed pass or emit is not reported; the next pass tries again.
    }
  }
}

CurveWatcher::~CurveWatcher() { stop_and_join(); }

bool CurveWatcher::start(AppHandle app, fs::path run_folder, std::chrono::milliseconds period) {
  if (thread_.joinable()) return false;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  try {
    thread_ = std::thread([app = std::move(app), stop, folder = std::move(run_folder), period] {
      watch_live_curves(app, *stop, folder, period);
    });
  } catch (const std::system_error&) {
    return false;
  }
  stop_ = std::move(stop);
  return true;
}

void CurveWatcher::stop_and_join() {
  if (stop_) stop_->exchange(true);
  if (thread_.joinable()) thread_.join();
  stop_.reset();
}

}  // namespace tarn
