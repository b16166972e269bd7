/*
 * Builds the figures of one run folder and their JSON answer. It picks the measurement folder
 * whose curves read, then derives the peak of each ratio, peak and sustained bandwidth, unloaded
 * latency, the theoretical peak and the stored score. load_run reads through a RunFolderPass, so
 * folder searches and curve reads it already holds are reused. named_run_folder resolves a name
 * the page gives, and load_metrics chains resolving, loading and the JSON answer.
 */
#include "metrics/load_run.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

#include "core/utf8.h"
#include "measurements/curves.h"
#include "metrics/score.h"
#include "metrics/theoretical_peak.h"
#include "paths/workspace.h"
#include "platform/files.h"
#include "state/run_record.h"

namespace tarn {
namespace fs = std::filesystem;

namespace {

// The list is sorted here, so every first-match choice below follows sort_measurement_folders'
// order rather than the pass's own listing order.
std::vector<fs::path> sorted_measurement_folders(const fs::path& start, RunFolderPass& pass) {
  std::vector<fs::path> folders = pass.measurement_folders(start);
  sort_measurement_folders(folders);
  return folders;
}

// The point with the largest bandwidth under the total order; among equal
// bandwidths the later point (the smaller pause) wins.
const CurvePoint& peak_point(const Curve& curve) {
  // Needs at least one point; load_run skips empty curves before calling. The >= lets a later
  // point of equal bandwidth replace an earlier one.
  const CurvePoint* best = &curve.points.front();
  for (const CurvePoint& p : curve.points)
    if (total_order_key(p.bandwidth_gbs) >= total_order_key(best->bandwidth_gbs)) best = &p;
  return *best;
}

// The smallest latency above 0 among the curves of the "idle" measurements.
std::optional<double> idle_latency(const fs::path& run_folder, RunFolderPass& pass) {
  std::optional<double> smallest;
  // Looks under run_folder/"idle" even when the loaded data came from run_folder itself. Curves
  // that fail to read are skipped without a message, and latencies of 0 or below never count.
  // Returns none when no positive latency is found.
  for (const fs::path& folder : sorted_measurement_folders(run_folder / "idle", pass)) {
    const auto& curves = pass.curves(folder).curves;
    if (!curves) continue;
    for (const Curve& c : *curves)
      for (const CurvePoint& p : c.points)
        if (p.latency_ns > 0 && (!smallest || p.latency_ns < *smallest)) smallest = p.latency_ns;
  }
  return smallest;
}

std::string display_text(const fs::path& path) { return lossy_utf8(path.string()); }

std::string directory_text(const fs::path& folder, const fs::path& root) {
  auto resolved_root = resolved_path(root);
  auto resolved_folder = resolved_path(folder);
  const fs::path& canonical_root = resolved_root ? *resolved_root : root;
  const fs::path& canonical_folder = resolved_folder ? *resolved_folder : folder;
  // The containment test uses the resolved forms. When the folder equals the root or lies outside
  // it, the folder is shown as given, unresolved. Example: root /w, folder /w/runs/a gives
  // "runs/a".
  if (path_is_within(canonical_folder, canonical_root) && canonical_folder != canonical_root)
    return display_text(canonical_folder.lexically_relative(canonical_root));
  return display_text(folder);
}

}  // namespace

Result<LoadedRun> load_run(const fs::path& run_folder, const fs::path& workspace_root) {
  RunFolderPass pass;
  return load_run(run_folder, workspace_root, pass);
}

Result<LoadedRun> load_run(const fs::path& run_folder, const fs::path& workspace_root, RunFolderPass& pass) {
  std::error_code ec;
  const fs::path load = run_folder / "load";
  // The error_code keeps is_directory from throwing; any error counts as "no load folder" and the
  // run folder itself is searched.
  const fs::path base = fs::is_directory(load, ec) ? load : run_folder;

  const std::vector<fs::path> folders = sorted_measurement_folders(base, pass);
  if (folders.empty()) return error("No Tarn measurement data found under " + display_text(base));

  std::string failures;
  std::optional<fs::path> chosen;
  LoadedRun run;
  // Stops at the first folder whose curves read. Each earlier failure's message is appended,
  // separated by "; ", and that joined text is the error when none reads.
  for (const fs::path& folder : folders) {
    const auto& curves = pass.curves(folder).curves;
    if (curves) {
      chosen = folder;
      run.curves = *curves;
      break;
    }
    if (!failures.empty()) failures += "; ";
    failures += curves.message();
  }
  if (!chosen) return error(failures);

  run.system = read_plotter_map(*chosen);

  for (const Curve& curve : run.curves) {
    if (curve.points.empty()) continue;
    const CurvePoint& peak = peak_point(curve);
    // Full-load bandwidth is that of the curve's last point, whatever its value against the peak.
    run.ratio_peaks.push_back(RatioPeak{curve.ratio, peak.bandwidth_gbs, peak.latency_ns, curve.points.back().bandwidth_gbs});
  }
  // The stable sort keeps curves of equal ratio in their curve order.
  std::stable_sort(run.ratio_peaks.begin(), run.ratio_peaks.end(),
                   [](const RatioPeak& a, const RatioPeak& b) { return a.ratio > b.ratio; });
  run.ratio_count = run.ratio_peaks.size();

  if (!run.ratio_peaks.empty()) {
    const RatioPeak* best = &run.ratio_peaks.front();
    double sum = 0;
    for (const RatioPeak& p : run.ratio_peaks) {
      // With >=, among equal peaks the last one in descending order, the smallest ratio, wins.
      // Sustained is the plain mean of the per-ratio peaks: peaks 10 and 20 give 15.
      if (total_order_key(p.bandwidth_gbs) >= total_order_key(best->bandwidth_gbs)) best = &p;
      sum += p.bandwidth_gbs;
    }
    run.peak_bandwidth_gbs = best->bandwidth_gbs;
    run.peak_bandwidth_ratio = best->ratio;
    run.peak_sustained_gbs = sum / static_cast<double>(run.ratio_peaks.size());
  } else {
    // peak_bandwidth_ratio stays 0 here, and the NaNs come out as null in run_metrics_json.
    run.peak_bandwidth_gbs = std::numeric_limits<double>::quiet_NaN();
    run.peak_sustained_gbs = std::numeric_limits<double>::quiet_NaN();
  }

  if (auto idle = idle_latency(run_folder, pass)) {
    run.unloaded_latency_ns = *idle;
  } else {
    // Unlike the idle path, zero latencies count here. fmin passes over NaN, and with no points at
    // all the result stays infinity.
    double smallest = std::numeric_limits<double>::infinity();
    for (const Curve& c : run.curves)
      for (const CurvePoint& p : c.points) smallest = std::fmin(smallest, p.latency_ns);
    run.unloaded_latency_ns = smallest;
  }

  const std::string name = chosen->filename().string();
  // The folder name is used only when it is non-empty and valid UTF-8.
  run.kernel = !name.empty() && is_valid_utf8(name) ? name : "measurement";
  run.directory = directory_text(*chosen, workspace_root);

  // Truncates toward zero to one decimal: 25.67 becomes 25.6. A result of 0 selects the
  // unknown-peak sentence when the score file gives no score.
  const double truncated = std::trunc(theoretical_peak_gbs(run.system) * 10) / 10;
  run.theoretical_gbs = truncated;
  run.tarn_score = read_score(*chosen);
  if (!run.tarn_score) run.score_unavailable_reason = truncated > 0 ? kNoScoreSentence : kUnknownPeakSentence;
  return run;
}

Json run_metrics_json(const LoadedRun& run) {
  Json peaks = Json::array();
  for (const RatioPeak& p : run.ratio_peaks) {
    Json item = Json::object();
    item["ratio"] = p.ratio;
    item["bandwidthGbs"] = json_number(p.bandwidth_gbs);
    item["latencyNs"] = json_number(p.latency_ns);
    item["fullLoadBandwidthGbs"] = json_number(p.full_load_bandwidth_gbs);
    peaks.push_back(std::move(item));
  }
  Json system = Json::object();
  for (const auto& [key, value] : run.system) system[key] = value;

  Json j = Json::object();
  j["directory"] = run.directory;
  j["kernel"] = run.kernel;
  j["unloadedLatencyNs"] = json_number(run.unloaded_latency_ns);
  j["peakBandwidthGbs"] = json_number(run.peak_bandwidth_gbs);
  j["peakBandwidthRatio"] = run.peak_bandwidth_ratio;
  j["peakSustainedGbs"] = json_number(run.peak_sustained_gbs);
  j["ratioPeaks"] = std::move(peaks);
  j["ratioCount"] = run.ratio_count;
  j["theoreticalGbs"] = json_number(run.theoretical_gbs);
  j["tarnScore"] = json_number(run.tarn_score);
  // A reason is set only when no score was read; otherwise the key is null.
  j["scoreUnavailableReason"] = run.score_unavailable_reason ? Json(*run.score_unavailable_reason) : Json(nullptr);
  j["curves"] = curves_json(run.curves);
  j["system"] = std::move(system);
  return j;
}

Result<NamedRunFolder> named_run_folder(const std::string& folder, const WorkspaceRootGetter& workspace_root) {
  fs::path root = workspace_root();
  // Resolved before `root` is moved into the answer.
  auto run_folder = TRY(resolve_named_run(folder, root));
  return NamedRunFolder{std::move(root), std::move(run_folder)};
}

Result<Json> load_metrics(const std::string& folder, const WorkspaceRootGetter& workspace_root) {
  // A failed resolve returns its error before the workspace is read further or any file is loaded.
  auto named = TRY(named_run_folder(folder, workspace_root));
  const auto run = TRY(load_run(named.folder.path(), named.root));
  return run_metrics_json(run);
}

}  // namespace tarn
