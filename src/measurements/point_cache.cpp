// The cached point reader behind the live curves: stamps, parallel reads, aliases.
#include "measurements/point_cache.h"

#include <algorithm>
#include <thread>
#include <cmath>
#include <string>

#include "core/parallel.h"
#include "core/utf8.h"
#include "measurements/raw_files.h"
#include "measurements/measurement_folders.h"
#include "measurements/text_numbers.h"
#include "platform/files.h"

namespace tarn {
namespace fs = std::filesystem;

namespace {

// Folders with at least this many points are examined by several threads.
constexpr size_t kParallelThreshold = 256;
constexpr size_t kEntriesPerTask = 64;

struct Entry {
  PointName point;
  std::string latency_name;
  std::string bandwidth_name;
  bool regular = true;  // listed as a regular file (not a link or unknown)
};

enum class Outcome { skipped, unchanged, read };

struct EntryResult {
  Outcome outcome = Outcome::skipped;
  bool linked = false;  // a file of the point is a symbolic link
  PointStamp stamp;
  PointValue value;
};

// The stamp of a file, following a symbolic link (and noting it in `linked`).
bool stamp_file(const FileDescriptor& folder, const std::string& name, FileStamp& out, bool& linked) {
  auto status = file_status_at(folder, name, FollowLinks::No);
  if (!status) return false;
  if (status->kind == FileKind::Link) {
    linked = true;
    status = file_status_at(folder, name, FollowLinks::Yes);
    if (!status) return false;
  }
  out.size = status->size;
  out.modified_seconds = status->modified_seconds;
  out.modified_nanoseconds = status->modified_nanoseconds;
  out.inode = status->inode;
  return true;
}

// The points named in the "lat" folder, in listing order; false when it
// cannot be listed. `lat_fd` stays open for the caller.
bool list_points(const FileDescriptor& lat, std::vector<Entry>& entries) {
  return list_folder(lat, [&](std::string_view name, FileKind kind) {
    auto point = parse_point_name(name);
    if (!point) return;
    Entry entry;
    entry.bandwidth_name = "bw_" + point->middle + ".txt";
    entry.latency_name = std::string(name);
    entry.regular = kind == FileKind::File;
    entry.point = std::move(*point);
    entries.push_back(std::move(entry));
  });
}

// Examines one point: its stamps, and when they differ from the cached ones,
// both files. Reads the cache only.
EntryResult examine(const Entry& entry, const FileDescriptor& bw, const FileDescriptor& lat,
                    const LiveCurveCache& cache, const PlotterMap& plotter, std::string& buffer) {
  EntryResult result;
  if (!bw || !stamp_file(bw, entry.bandwidth_name, result.stamp.bandwidth, result.linked) ||
      !stamp_file(lat, entry.latency_name, result.stamp.latency, result.linked))
    return result;

  auto cached = cache.stamps.find(PointKey{entry.point.ratio, entry.point.pause});
  if (cached != cache.stamps.end() && cached->second == result.stamp) {
    result.outcome = Outcome::unchanged;
    return result;
  }

  if (read_regular_file_at(bw, entry.bandwidth_name.c_str(), buffer) != FileRead::Ok) return result;
  auto bandwidth = mean_of(parse_counter_text(buffer, plotter));
  if (!bandwidth) return result;
  if (read_regular_file_at(lat, entry.latency_name.c_str(), buffer) != FileRead::Ok || !is_valid_utf8(buffer)) return result;
  auto latency = mean_of(parse_latency_file(buffer, plotter));
  if (!latency) return result;

  result.outcome = Outcome::read;
  result.value = PointValue{*bandwidth, *latency};
  return result;
}

void examine_all(const std::vector<Entry>& entries, const FileDescriptor& bw, const FileDescriptor& lat,
                 const LiveCurveCache& cache, const PlotterMap& plotter, std::vector<EntryResult>& results) {
  results.resize(entries.size());
  auto run_range = [&](size_t from, size_t to, std::string& buffer) {
    for (size_t i = from; i < to; ++i) results[i] = examine(entries[i], bw, lat, cache, plotter, buffer);
  };

  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  const size_t threads = std::min<size_t>({hw, 8, entries.size() / kEntriesPerTask});
  if (entries.size() < kParallelThreshold || threads < 2) {
    std::string buffer;
    run_range(0, entries.size(), buffer);
    return;
  }

  // Workers take chunks of entries; each writes only its own result slots.
  parallel_chunks(entries.size(), kEntriesPerTask, threads, [&]() -> ChunkWorker {
    return [&, buffer = std::string()](size_t from, size_t to) mutable { run_range(from, to, buffer); };
  });
}

bool differs(double a, double b) { return std::isnan(a) || std::isnan(b) || a != b; }

// Folder identity by path components: empty and "." components (a trailing
// separator, "a/./b") do not count.
std::vector<std::string> folder_components(const fs::path& folder) {
  std::vector<std::string> parts;
  for (const fs::path& part : folder) {
    const std::string& text = part.native();
    if (text.empty() || text == ".") continue;
    parts.push_back(text);
  }
  return parts;
}

}  // namespace

std::optional<std::vector<Curve>> read_live_curves(LiveCurveCache& cache, const fs::path& folder) {
  if (!cache.folder || folder_components(*cache.folder) != folder_components(folder)) {
    cache.folder = folder;
    cache.stamps.clear();
    cache.points.clear();
    cache.changes.stop();
    cache.last_pass_complete = false;
  }

  const PlotterMap plotter = read_plotter_map(folder);

  // Nothing reported since a pass that left no point to retry: examining
  // every file again would find every stamp unchanged.
  if (cache.notify_changes && cache.last_pass_complete && cache.changes.quiet()) return std::nullopt;
  cache.last_pass_complete = false;
  if (cache.notify_changes) {
    // Watch before looking, so that whatever changes after this pass's look
    // is reported to the next one. A missing "bw" folder is covered by the
    // watch on the measurement folder.
    cache.changes.start({folder, folder / kLatencyFolderName}, {folder / kBandwidthFolderName});
  }

  const FileDescriptor lat = open_folder(folder / kLatencyFolderName);
  if (!lat) return std::nullopt;
  std::vector<Entry> entries;
  if (!list_points(lat, entries)) return std::nullopt;
  const FileDescriptor bw = open_folder(folder / kBandwidthFolderName);

  std::vector<EntryResult> results;
  examine_all(entries, bw, lat, cache, plotter, results);

  // Apply in listing order. Two names can denote one point (lat_5_3.txt and
  // lat_05_3.txt): a later one is compared with the stamp an earlier one
  // stored in this pass, so it is examined again against the cache as it is
  // now. Such aliases read each other's stamps as changes on every pass, so
  // a folder holding them never counts as complete.
  std::unordered_map<PointKey, bool, PointKeyHash> seen_this_pass;  // key -> stored by an entry
  std::string buffer;
  bool changed = false;
  bool complete = true;
  for (size_t i = 0; i < entries.size(); ++i) {
    const PointKey key{entries[i].point.ratio, entries[i].point.pause};
    auto [seen, first_of_key] = seen_this_pass.try_emplace(key, false);
    if (!first_of_key) {
      complete = false;
      if (seen->second) results[i] = examine(entries[i], bw, lat, cache, plotter, buffer);
    }
    const EntryResult& r = results[i];
    if (r.outcome == Outcome::skipped || r.linked || !entries[i].regular) complete = false;
    if (r.outcome != Outcome::read) continue;
    seen->second = true;
    cache.stamps[key] = r.stamp;
    if (cache.keep_read_files && !r.linked) {
      cache.read_bandwidth_files[entries[i].bandwidth_name] = r.stamp.bandwidth;
      cache.read_latency_files[entries[i].latency_name] = r.stamp.latency;
    }
    auto [it, inserted] = cache.points.try_emplace(key, r.value);
    if (inserted) {
      changed = true;
    } else {
      if (differs(it->second.bandwidth_gbs, r.value.bandwidth_gbs) || differs(it->second.latency_ns, r.value.latency_ns))
        changed = true;
      it->second = r.value;
    }
  }
  // Entries that are not points (names that do not parse) never change the
  // result; links are followed to files whose changes are not reported.
  cache.last_pass_complete = complete && cache.changes.active();
  if (!changed) return std::nullopt;
  return curves_from_points(cache.points);
}

std::vector<Curve> curves_from_points(const std::map<PointKey, PointValue>& points) {
  std::vector<Curve> curves;
  for (const auto& [key, value] : points) {
    if (curves.empty() || curves.back().ratio != key.first) curves.push_back(Curve{key.first, {}});
    curves.back().points.push_back(CurvePoint{value.bandwidth_gbs, value.latency_ns});
  }
  // The map runs by pause ascending within a ratio; curves run from the
  // largest pause to the smallest.
  for (Curve& c : curves) std::reverse(c.points.begin(), c.points.end());
  return curves;
}

}  // namespace tarn
