#include "main/results_commands.h"

#include "metrics/catalogue.h"

namespace tarn {

Result<Json> cmd_load_metrics(const CommandArgs& args, const WorkspaceRootGetter& workspace_root) {
  auto folder = args.get<std::filesystem::path>("folder");
  if (!folder) return folder.error();
  TRY(args.begin_work());
  return load_metrics(folder->string(), workspace_root);
}

Result<Json> cmd_list_runs(const CommandArgs& args, const std::shared_ptr<RunState>& run_state,
                           const WorkspaceRootGetter& workspace_root) {
  auto offset = args.optional<std::uint64_t>("offset");
  if (!offset) return offset.error();
  auto query = args.optional<std::string>("query");
  if (!query) return query.error();
  auto mode = args.optional<std::string>("mode");
  if (!mode) return mode.error();
  auto status = args.optional<std::string>("status");
  if (!status) return status.error();

  RunsQuery request;
  request.offset = offset->value_or(0);
  request.query = *query;
  request.mode = mode->value_or("all");
  request.status = status->value_or("all");
  TRY(args.begin_work());
  return list_runs(request, run_state, workspace_root);
}

Result<Json> cmd_delete_run(const CommandArgs& args, const WorkspaceRootGetter& workspace_root) {
  auto folder = args.get<std::filesystem::path>("folder");
  if (!folder) return folder.error();
  TRY(args.begin_work());
  return delete_run(folder->string(), workspace_root);
}

}  // namespace tarn
