#pragma once
// Loading a run: the figures of one run folder as the results view shows
// them (the summarised measurement folder, its curves and facts, the peak of
// every read ratio, peak and sustained bandwidth, unloaded latency,
// theoretical peak and the score or why there is none), and their JSON
// answer. Reads files only.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "measurements/curve.h"
#include "measurements/measurement_folders.h"
#include "measurements/run_folder_pass.h"
#include "state/run_folder.h"
#include "state/state.h"

namespace tarn {

inline constexpr const char* kUnknownPeakSentence =
    "The theoretical peak for this machine is unknown, so the curve family cannot be scored against it.";
inline constexpr const char* kNoScoreSentence = "This saved run has no Tarn Score. Its measurements remain available.";

struct RatioPeak {
  std::int64_t ratio = 0;
  double bandwidth_gbs = 0;  // of the curve's peak point
  double latency_ns = 0;     // of that same point
  double full_load_bandwidth_gbs = 0;  // of the curve's last point
  friend bool operator==(const RatioPeak&, const RatioPeak&) = default;
};

struct LoadedRun {
  std::string directory;  // the summarised measurement folder, relative to the root when below it
  std::string kernel;     // its own name, or "measurement"
  double unloaded_latency_ns = 0;
  double peak_bandwidth_gbs = 0;
  std::int64_t peak_bandwidth_ratio = 0;
  double peak_sustained_gbs = 0;
  std::vector<RatioPeak> ratio_peaks;  // ratio descending
  std::uint64_t ratio_count = 0;
  double theoretical_gbs = 0;  // truncated to one decimal
  std::optional<double> tarn_score;
  std::optional<std::string> score_unavailable_reason;
  std::vector<Curve> curves;  // ratio ascending
  PlotterMap system;
};

// Loads a run folder: the first measurement folder below its "load" (else
// below the folder itself), in pattern order, whose curves read. Fails with
// "No Tarn measurement data found under {base}" or with the curve readers'
// sentences joined by "; ".
Result<LoadedRun> load_run(const std::filesystem::path& run_folder, const std::filesystem::path& workspace_root);
// The same through a run's shared pass: the searches and curves it already
// holds are not read again; the plotter facts and the score file are read
// afresh.
Result<LoadedRun> load_run(const std::filesystem::path& run_folder, const std::filesystem::path& workspace_root,
                           RunFolderPass& pass);

// The RunMetrics answer: every key in its order, non-finite numbers as null.
Json run_metrics_json(const LoadedRun& run);

using WorkspaceRootGetter = std::function<std::filesystem::path()>;

// A run folder named by the page (resolve_named_run), with the workspace
// root it was resolved in.
struct NamedRunFolder {
  std::filesystem::path root;
  RunFolder folder;
};
Result<NamedRunFolder> named_run_folder(const std::string& folder, const WorkspaceRootGetter& workspace_root);

// The load_metrics command's work (the command holds the workspace guard):
// resolves the folder and answers its RunMetrics.
Result<Json> load_metrics(const std::string& folder, const WorkspaceRootGetter& workspace_root);

}  // namespace tarn
