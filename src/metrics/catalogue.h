#pragma once
// The catalogue of saved runs: one page of run folders, newest first, with a
// search text and mode and status filters, each entry summarised from its
// folder name, run record and figures; and deleting a saved run.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "metrics/load_run.h"
#include "state/state.h"

namespace tarn {

inline constexpr std::uint64_t kRunsPageSize = 24;

struct RunsQuery {
  std::uint64_t offset = 0;
  std::optional<std::string> query;
  std::string mode = "all";    // "all", "quick", "full", "unknown"
  std::string status = "all";  // "all", "complete", "partial", "legacy"
};

// The RunEntry of one run folder. Never fails.
Json run_summary(const std::filesystem::path& run_folder, const std::filesystem::path& workspace_root);

// The RunsPage of the root's run folders (no guard taken): "runs", "total",
// "nextOffset". A root that cannot be listed gives an empty catalogue.
// `left_out` is the name of a folder not to list (a discarded run still
// being removed).
Json runs_page(const std::filesystem::path& workspace_root, const RunsQuery& query,
               const std::optional<std::string>& left_out);

// The list_runs command's work (the command holds the workspace guard).
Result<Json> list_runs(const RunsQuery& query, const std::shared_ptr<RunState>& run_state,
                       const WorkspaceRootGetter& workspace_root);

// What the catalogue and the metrics read of a run folder whose raw files are
// gone, by path below the run folder (names joined by "/"): the summary
// cache, "plotter.txt" and the "processed" folders. A deletion removes them
// after everything else.
bool read_by_catalogue(std::string_view relative);

// The delete_run command's work (the command holds the workspace guard):
// removes the named run folder with everything in it (links inside are
// removed as links) through a hidden name (delete_run_folder), so that it
// leaves the list in one step; refuses up front what could only be removed
// in part, and removes what the catalogue reads last. A close (the
// run state's `closing`) stops it at its next entry: once the run has left
// the list, what is left stays hidden for the next start to remove. Answers
// null.
Result<Json> delete_run(const std::string& folder, const WorkspaceRootGetter& workspace_root,
                        const std::shared_ptr<const RunState>& run_state = nullptr);

}  // namespace tarn
