#pragma once
// The cached point reader: the bandwidth-latency points of one measurement
// folder read from the benchmark's raw files, re-reading only points whose
// files changed.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/folder_changes.h"
#include "measurements/curve.h"

namespace tarn {

// The state of one file as far as change detection needs it. The inode is
// compared too, so that a file replaced by a new one within the file
// system's timestamp granularity is still noticed.
struct FileStamp {
  std::int64_t size = 0;
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanoseconds = 0;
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

  // For a one-off read whose caller next looks at the same files (the run's
  // data stamp at the end of a run): every bandwidth and latency file of a
  // point that was read, by name, with its own metadata as examined. Files
  // reached through a symbolic link are left out.
  bool keep_read_files = false;
  std::unordered_map<std::string, FileStamp> read_bandwidth_files;
  std::unordered_map<std::string, FileStamp> read_latency_files;
};

// The complete current curves of `folder` (ascending by ratio, each curve
// from the largest pause to the smallest) when any point changed since the
// cache last described this folder; none when nothing changed or the "lat"
// folder cannot be listed. Only points whose two files changed are parsed.
std::optional<std::vector<Curve>> read_live_curves(LiveCurveCache& cache, const std::filesystem::path& folder);

// Curves from a point table: grouped by ratio ascending, pauses descending.
std::vector<Curve> curves_from_points(const std::map<PointKey, PointValue>& points);

}  // namespace tarn
