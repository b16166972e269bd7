#include "measurements/point_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

class FolderFd {
 public:
  explicit FolderFd(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~FolderFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderFd(const FolderFd&) = delete;
  FolderFd& operator=(const FolderFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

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
bool stamp_file(int folder_fd, const std::string& name, FileStamp& out, bool& linked) {
  struct stat st {};
  if (::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISLNK(st.st_mode)) {
    linked = true;
    if (::fstatat(folder_fd, name.c_str(), &st, 0) != 0) return false;
  }
  out.size = static_cast<std::int64_t>(st.st_size);
  out.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  out.inode = static_cast<std::uint64_t>(st.st_ino);
  return true;
}

// The points named in the "lat" folder, in listing order; false when it
// cannot be listed. `lat_fd` stays open for the caller.
bool list_points(int lat_fd, std::vector<Entry>& entries) {
  int listing_fd = ::dup(lat_fd);
  if (listing_fd < 0) return false;
  DIR* dir = ::fdopendir(listing_fd);
  if (!dir) {
    ::close(listing_fd);
    return false;
  }
  while (struct dirent* d = ::readdir(dir)) {
    std::string_view name = d->d_name;
    auto point = parse_point_name(name);
    if (!point) continue;
    Entry entry;
    entry.bandwidth_name = "bw_" + point->middle + ".txt";
    entry.latency_name = std::string(name);
    entry.regular = d->d_type == DT_REG;
    entry.point = std::move(*point);
    entries.push_back(std::move(entry));
  }
  ::closedir(dir);
  return true;
}

// Examines one point: its stamps, and when they differ from the cached ones,
// both files. Reads the cache only.
EntryResult examine(const Entry& entry, int bw_fd, int lat_fd, const LiveCurveCache& cache, const PlotterMap& plotter,
                    std::string& buffer) {
  EntryResult result;
  if (bw_fd < 0 || !stamp_file(bw_fd, entry.bandwidth_name, result.stamp.bandwidth, result.linked) ||
      !stamp_file(lat_fd, entry.latency_name, result.stamp.latency, result.linked))
    return result;

  auto cached = cache.stamps.find(PointKey{entry.point.ratio, entry.point.pause});
  if (cached != cache.stamps.end() && cached->second == result.stamp) {
    result.outcome = Outcome::unchanged;
    return result;
  }

  if (read_regular_file_at(bw_fd, entry.bandwidth_name.c_str(), buffer) != FileRead::Ok) return result;
  auto bandwidth = mean_of(parse_counter_text(buffer, plotter));
  if (!bandwidth) return result;
  if (read_regular_file_at(lat_fd, entry.latency_name.c_str(), buffer) != FileRead::Ok || !is_valid_utf8(buffer)) return result;
  auto latency = mean_of(parse_latency_file(buffer, plotter));
  if (!latency) return result;

  result.outcome = Outcome::read;
  result.value = PointValue{*bandwidth, *latency};
  return result;
}

void examine_all(const std::vector<Entry>& entries, int bw_fd, int lat_fd, const LiveCurveCache& cache,
                 const PlotterMap& plotter, std::vector<EntryResult>& results) {
  results.resize(entries.size());
  auto run_range = [&](size_t from, size_t to, std::string& buffer) {
    for (size_t i = from; i < to; ++i) results[i] = examine(entries[i], bw_fd, lat_fd, cache, plotter, buffer);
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

  FolderFd lat(folder / kLatencyFolderName);
  if (lat.get() < 0) return std::nullopt;
  std::vector<Entry> entries;
  if (!list_points(lat.get(), entries)) return std::nullopt;
  FolderFd bw(folder / kBandwidthFolderName);

  std::vector<EntryResult> results;
  examine_all(entries, bw.get(), lat.get(), cache, plotter, results);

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
      if (seen->second) results[i] = examine(entries[i], bw.get(), lat.get(), cache, plotter, buffer);
    }
    const EntryResult& r = results[i];
    if (r.outcome == Outcome::skipped || r.linked || !entries[i].regular) complete = false;
    if (r.outcome != Outcome::read) continue;
    seen->second = true;
    cache.stamps[key] = r.stamp;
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
