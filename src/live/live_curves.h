#pragma once
// Live bandwidth-latency curves: the watcher thread that reads the first
// measurement folder of a running run through the cached point reader and
// sends its curves to the page as "run:curves".
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/stop_signal.h"
#include "measurements/point_cache.h"
#include "platform/shell.h"
#include "state/state.h"

namespace tarn {

inline constexpr const char* kRunCurvesEvent = "run:curves";

// The "run:curves" payload: {"curves": [{"ratio": .., "points": [[bw, lat], ..]}, ..]}.
Json live_curves_payload(const std::vector<Curve>& curves);

// The watcher period: 15 s for a full run, 250 ms for a quick run.
std::chrono::milliseconds live_curve_period(RunMode mode);

// Body of the curve watcher thread. Every `period` (the first pass one period
// after the start) it finds the measurement folders below `run_folder`, takes
// the first in pattern order, and emits "run:curves" when its curves changed.
// Returns as soon as a stop is requested on `stop`. `on_pass`, when given, is called after
// every pass (tests wait for passes with it).
void watch_live_curves(const ShellHandle& shell, const std::stop_token& stop, const std::filesystem::path& run_folder,
                       std::chrono::milliseconds period, const std::function<void()>& on_pass = {});

// The curve watcher as the run driver holds it: one thread running
// `watch_live_curves`, stopped through its stop token.
class CurveWatcher {
 public:
  CurveWatcher() = default;
  ~CurveWatcher();  // stops and joins a running watcher
  CurveWatcher(const CurveWatcher&) = delete;
  CurveWatcher& operator=(const CurveWatcher&) = delete;

  // Starts the thread; false (and nothing started) when this watcher is
  // already running or the thread cannot be created.
  bool start(ShellHandle shell, std::filesystem::path run_folder, std::chrono::milliseconds period,
             std::function<void()> on_pass = {});
  // Stops the watcher and waits for the thread to end. Safe to call when
  // nothing runs and more than once.
  void stop_and_join();
  bool running() const { return thread_.joinable(); }

 private:
  std::jthread thread_;
};

}  // namespace tarn
