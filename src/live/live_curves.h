#pragma once
// Live bandwidth-latency curves: the points of one measurement folder read
// from the benchmark's raw files, re-reading only points whose files changed,
// and the watcher thread that sends them to the page as "run:curves".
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
#include "platform/folder_changes.h"
#include "metrics/curve.h"
#include "platform/shell.h"
#include "runner/state.h"

namespace tarn {

inline constexpr const char* kRunCurvesEvent = "run:curves";

// The state of one file as far as change detection needs it. The inode is
// compared too, so that a file replaced by a new one within the file
// system's timestamp granularity is still noticed.
struct FileStamp {
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The bandwidth and latency files from which a cached point was last read.
struct PointStamp {
  FileStamp bandwidth;
  FileStamp latency;
  friend bool operator==(const PointStamp&, const PointStamp&) = default;
};

// (read ratio, pause)
using PointKey = std::pair<std::int64_t, std::int64_t>;

struct PointKeyHash {
  size_t operator()(const PointKey& k) const noexcept {
    std::uint64_t h = static_cast<std::uint64_t>(k.first) * 0x9E3779B97F4A7C15ULL;
    h ^= static_cast<std::uint64_t>(k.second) + 0x7F4A7C159E3779B9ULL + (h << 6) + (h >> 2);
    return static_cast<size_t>(h);
  }
};

struct PointValue {
  double bandwidth_gbs = 0;
  double latency_ns = 0;
};

// Cache of `read_live_curves`, owned by its caller. Follows one measurement
// folder at a time; both maps are emptied whenever the folder changes, and a
// key is in `stamps` only if it is in `points`.
struct LiveCurveCache {
  std::optional<std::filesystem::path> folder;
  std::unordered_map<PointKey, PointStamp, PointKeyHash> stamps;
  std::map<PointKey, PointValue> points;  // ascending by ratio, then pause

  // For a long-lived owner (the curve watcher): watch the folder for changes
  // and, after a pass in which every listed point was either read or
  // unchanged, skip examining the files one by one while no change at all
  // has been reported. One-off reads leave it off.
  bool notify_changes = false;
  FolderChangeWatch changes;
  bool last_pass_complete = false;
};

// The complete current curves of `folder` (ascending by ratio, each curve
// from the largest pause to the smallest) when any point changed since the
// cache last described this folder; none when nothing changed or the "lat"
// folder cannot be listed. Only points whose two files changed are parsed.
std::optional<std::vector<Curve>> read_live_curves(LiveCurveCache& cache, const std::filesystem::path& folder);

// Curves from a point table: grouped by ratio ascending, pauses descending.
std::vector<Curve> curves_from_points(const std::map<PointKey, PointValue>& points);

// The "run:curves" payload: {"curves": [{"ratio": .., "points": [[bw, lat], ..]}, ..]}.
Json live_curves_payload(const std::vector<Curve>& curves);

// The watcher period: 15 s for a full run, 250 ms for a quick run.
std::chrono::milliseconds live_curve_period(RunMode mode);

// Body of the curve watcher thread. Every `period` (the first pass one period
// after the start) it finds the measurement folders below `run_folder`, takes
// the first in pattern order, and emits "run:curves" when its curves changed.
// Returns soon after `stop` is set; it looks at the flag at least every 50 ms.
void watch_live_curves(const AppHandle& app, const std::atomic<bool>& stop, const std::filesystem::path& run_folder,
                       std::chrono::milliseconds period);

// The curve watcher as the run driver holds it: one thread running
// `watch_live_curves` with its own stop flag.
class CurveWatcher {
 public:
  CurveWatcher() = default;
  ~CurveWatcher();  // stops and joins a running watcher
  CurveWatcher(const CurveWatcher&) = delete;
  CurveWatcher& operator=(const CurveWatcher&) = delete;

  // Starts the thread; false (and nothing started) when this watcher is
  // already running or the thread cannot be created.
  bool start(AppHandle app, std::filesystem::path run_folder, std::chrono::milliseconds period);
  // Sets the stop flag (an atomic swap) and waits for the thread to end. Safe
  // to call when nothing runs and more than once.
  void stop_and_join();
  bool running() const { return thread_.joinable(); }

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread thread_;
};

}  // namespace tarn
