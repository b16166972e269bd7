/*
 * Handlers for the saved-run commands. Each one reads its arguments and calls begin_work only
 * after all of them are read. It then hands the folder or query to load_metrics, list_runs or
 * delete_run, with the workspace root getter and, for listing and deleting, the run state.
 */
#include "main/results_commands.h"

#include "metrics/catalogue.h"

namespace tarn {

Result<Json> cmd_load_metrics(const CommandArgs& args, const WorkspaceRootGetter& workspace_root) {
  const auto folder = TRY(args.get<std::filesystem::path>("folder"));
  TRY(args.begin_work());
  return load_metrics(folder.string(), workspace_root);
}

Result<Json> cmd_list_runs(const CommandArgs& args, const std::shared_ptr<RunState>& run_state,
                           const WorkspaceRootGetter& workspace_root) {
  const auto offset = TRY(args.optional<std::uint64_t>("offset"));
  auto query = TRY(args.optional<std::string>("query"));
  const auto mode = TRY(args.optional<std::string>("mode"));
  const auto status = TRY(args.optional<std::string>("status"));

  RunsQuery request;
  // An absent offset starts the page at 0, and an absent mode or status becomes "all"; the query
  // stays empty when it is not given.
  request.offset = offset.value_or(0);
  request.query = std::move(query);
  request.mode = mode.value_or("all");
  request.status = status.value_or("all");
  TRY(args.begin_work());
  return list_runs(request, run_state, workspace_root);
}

Result<Json> cmd_delete_run(const CommandArgs& args, const WorkspaceRootGetter& workspace_root,
                            const std::shared_ptr<RunState>& run_state) {
  const auto folder = TRY(args.get<std::filesystem::path>("folder"));
  TRY(args.begin_work());
  return delete_run(folder.string(), workspace_root, run_state);
}

}  // namespace tarn
