#include "metrics/catalogue.h"

#include <algorithm>
#include <limits>
#include <system_error>
#include <thread>
#include <variant>

#include "core/parallel.h"
#include "core/text.h"
#include "core/utf8.h"
#include "measurements/measurement_folders.h"
#include "metrics/figures.h"
#include "platform/folder_reader.h"
#include "platform/unicode_text.h"
#include "state/run_record.h"
#include "state/workspace_leftovers.h"

namespace tarn {
namespace fs = std::filesystem;

namespace {

// A run folder of the listing with its sort key: kind 2 for a stamp text,
// 1 for a number of seconds (written with leading zeros to 20 digits so that
// the texts sort like the numbers), 0 for any other name (the name itself).
struct Listed {
  std::string name;
  int kind = 0;
  std::string key;
};

Listed listed(std::string name) {
  Listed item;
  const RunFolderName parsed = parse_run_folder_name(name);
  if (const auto* text = std::get_if<std::string>(&parsed.stamp)) {
    item.kind = 2;
    item.key = *text;
  } else if (const auto* seconds = std::get_if<std::int64_t>(&parsed.stamp)) {
    item.kind = 1;
    std::string digits = std::to_string(*seconds);
    item.key = std::string(digits.size() < 20 ? 20 - digits.size() : 0, '0') + digits;
  } else {
    item.kind = 0;
    item.key = name;
  }
  item.name = std::move(name);
  return item;
}

bool newer_first(const Listed& a, const Listed& b) {
  if (a.kind != b.kind) return a.kind > b.kind;
  if (a.key != b.key) return a.key > b.key;
  return a.name > b.name;
}

// The catalogue is only read under the workspace guard, which no command gets
// while a run is going, and only one instance of the program runs for a
// user: a record that still says running belongs to a run whose program has
// gone (it ended, or could not write the final record) and is shown as
// interrupted, as the next start-up will also mark it.
RunStatus entry_status(const std::optional<Manifest>& record) {
  if (!record) return RunStatus::Legacy;
  if (record->status == RunStatus::Running) return RunStatus::Interrupted;
  if (record->status != RunStatus::Legacy) return record->status;
  if (!record->completed) return RunStatus::Legacy;
  return *record->completed ? RunStatus::Completed : RunStatus::Interrupted;
}

std::optional<Manifest> record_or_none(const fs::path& folder) {
  auto record = read_run_record(folder);
  if (!record) return std::nullopt;
  return std::move(*record);
}

// The folder's mode for the mode filter: the record's, else the name's.
std::optional<RunMode> folder_mode(const fs::path& folder, const std::string& name) {
  if (auto record = read_run_record(folder)) return record->mode;
  return parse_run_folder_name(name).mode;
}

bool passes_mode(const std::string& filter, const fs::path& folder, const std::string& name) {
  if (filter == "all") return true;
  if (filter != "quick" && filter != "full" && filter != "unknown") return false;
  const std::optional<RunMode> mode = folder_mode(folder, name);
  if (filter == "quick") return mode == RunMode::Quick;
  if (filter == "full") return mode == RunMode::Full;
  return !mode;
}

bool passes_status(const std::string& filter, const fs::path& folder, const fs::path& root) {
  if (filter == "all") return true;
  if (filter != "complete" && filter != "legacy" && filter != "partial") return false;
  const std::string status = run_summary(folder, root)["status"].get<std::string>();
  if (filter == "complete") return status == "completed";
  if (filter == "legacy") return status == "legacy";
  return status != "completed" && status != "legacy";
}

std::string display_text(const fs::path& path) { return lossy_utf8(path.string()); }

}  // namespace

Json run_summary(const fs::path& run_folder, const fs::path& workspace_root) {
  std::string name = run_folder.filename().string();
  if (!is_valid_utf8(name)) name.clear();
  const RunFolderName parsed = parse_run_folder_name(name);
  const std::optional<Manifest> record = record_or_none(run_folder);
  const Figures figures = run_figures(run_folder, workspace_root, record);

  const std::optional<RunMode> mode = record ? std::optional<RunMode>(record->mode) : parsed.mode;
  const RunStatus status = entry_status(record);

  Json recorded_at = nullptr;
  if (record && record->finished_at > 0)
    recorded_at = record->finished_at;
  else if (record && record->started_at)
    recorded_at = *record->started_at;
  else if (const auto* seconds = std::get_if<std::int64_t>(&parsed.stamp))
    recorded_at = *seconds;

  const bool curve_complete =
      figures.has_data && (mode != RunMode::Full || status == RunStatus::Completed ||
                           (status == RunStatus::Legacy && figures.ratio_count && *figures.ratio_count >= 51));

  Json entry = Json::object();
  entry["folder"] = display_text(run_folder);
  entry["name"] = name;
  entry["mode"] = mode ? Json(run_mode_word(*mode)) : Json(nullptr);
  entry["tier"] = record && record->tier ? Json(run_tier_word(*record->tier)) : Json(nullptr);
  const auto* stamp_text = std::get_if<std::string>(&parsed.stamp);
  entry["localStamp"] = stamp_text ? Json(*stamp_text) : Json(nullptr);
  entry["recordedAt"] = std::move(recorded_at);
  entry["complete"] = status == RunStatus::Completed || (status == RunStatus::Legacy && figures.has_data);
  entry["hasData"] = figures.has_data;
  entry["status"] = run_status_word(status);
  entry["curveComplete"] = curve_complete;
  entry["peakBandwidthGbs"] = json_number(figures.peak_bandwidth_gbs);
  entry["unloadedLatencyNs"] = json_number(figures.unloaded_latency_ns);
  entry["tarnScore"] = json_number(figures.tarn_score);
  entry["ratioCount"] = figures.ratio_count ? Json(*figures.ratio_count) : Json(nullptr);
  return entry;
}

Json runs_page(const fs::path& root, const RunsQuery& query, const std::optional<std::string>& left_out) {
  std::vector<Listed> folders;
  if (auto reader = FolderReader::open(root, /*follow_link=*/true)) {
    if (auto entries = reader->entries()) {
      for (FolderReader::Listed& entry : *entries) {
        if (!is_run_folder_name(entry.name) || (left_out && entry.name == *left_out)) continue;
        if (!entry.kind) {
          auto meta = reader->metadata(entry.name);
          if (!meta) continue;
          entry.kind = meta->kind;
        }
        if (entry.kind != EntryKind::Folder) continue;
        folders.push_back(listed(std::move(entry.name)));
      }
    }
  }
  const std::uint64_t end_offset = query.offset > std::numeric_limits<std::uint64_t>::max() - kRunsPageSize
                                       ? std::numeric_limits<std::uint64_t>::max()
                                       : query.offset + kRunsPageSize;
  const std::string search = query.query ? unicode_lower(trim_white_space(*query.query)) : std::string();
  std::vector<const Listed*> matching;
  if (search.empty() && query.mode == "all" && query.status == "all") {
    // Every folder passes: only the folders up to the end of the page need
    // to be in order.
    const size_t sorted = static_cast<size_t>(std::min<std::uint64_t>(folders.size(), end_offset));
    std::partial_sort(folders.begin(), folders.begin() + static_cast<std::ptrdiff_t>(sorted), folders.end(),
                      newer_first);
    matching.reserve(folders.size());
    for (const Listed& item : folders) matching.push_back(&item);
  } else {
    std::sort(folders.begin(), folders.end(), newer_first);
    for (const Listed& item : folders) {
      if (!search.empty() && unicode_lower(item.name).find(search) == std::string::npos) continue;
      const fs::path folder = root / item.name;
      if (!passes_mode(query.mode, folder, item.name)) continue;
      if (!passes_status(query.status, folder, root)) continue;
      matching.push_back(&item);
    }
  }

  const std::uint64_t total = matching.size();
  // The entries of the page are independent (each reads its own folder and
  // writes only its own summary cache), so they are built side by side: a
  // data stamp reads the metadata of every file of a run.
  const std::uint64_t first = std::min(query.offset, total);
  const std::size_t shown = static_cast<std::size_t>(std::min(total, end_offset) - first);
  std::vector<Json> entries(shown);
  const std::size_t threads = std::min<std::size_t>({shown, std::max(1u, std::thread::hardware_concurrency()), 8});
  parallel_chunks(shown, 1, threads, [&]() -> ChunkWorker {
    return [&](std::size_t from, std::size_t to) {
      for (std::size_t i = from; i < to; ++i) entries[i] = run_summary(root / matching[first + i]->name, root);
    };
  });
  Json runs = Json::array();
  for (Json& entry : entries) runs.push_back(std::move(entry));

  Json page = Json::object();
  page["runs"] = std::move(runs);
  page["total"] = total;
  page["nextOffset"] = end_offset < total ? Json(end_offset) : Json(nullptr);
  return page;
}

Result<Json> list_runs(const RunsQuery& query, const std::shared_ptr<RunState>& run_state,
                       const WorkspaceRootGetter& workspace_root) {
  const fs::path root = workspace_root();
  std::optional<std::string> left_out;
  {
    std::lock_guard lock(run_state->stopped_run_mutex);
    if (run_state->stopped_run) left_out = run_state->stopped_run->folder.filename().string();
  }
  return runs_page(root, query, left_out);
}

bool read_by_catalogue(std::string_view relative) {
  if (relative == kSummaryCacheFile) return true;
  const std::string_view name = relative.substr(relative.rfind('/') + 1);
  return name == kPlotterFileName || name == kProcessedFolderName;
}

Result<Json> delete_run(const std::string& folder, const WorkspaceRootGetter& workspace_root,
                        const std::shared_ptr<const RunState>& run_state) {
  auto found = named_run_folder(folder, workspace_root);
  // A run that is no longer there when its deletion is asked (another
  // deletion removed it first) is what the deletion wants: it counts as
  // deleted.
  if (!found && run_folder_gone(folder, workspace_root())) return Json(nullptr);
  auto named = TRY(std::move(found));
  std::function<bool()> closing;
  if (run_state) closing = [run_state] { return run_state->closing.load(); };
  if (auto deleted = delete_run_folder(named.folder.path(), read_by_catalogue, {}, closing); !deleted)
    return error("Could not delete " + display_text(named.folder.path()) + ": " + deleted.message());
  return Json(nullptr);
}

}  // namespace tarn
