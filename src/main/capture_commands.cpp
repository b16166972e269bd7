/*
 * Each command reads all of its arguments before saying begin_work, so a bad argument is answered
 * before the workspace guard can refuse; it then hands the folder's text to the results-capture
 * module and turns its answer into JSON.
 */
#include "main/capture_commands.h"

#include "exports/results_capture.h"

namespace tarn {

Result<Json> cmd_save_results(const CommandArgs& args, const WorkspaceRootGetter& workspace_root) {
  const auto folder = TRY(args.get<std::filesystem::path>("folder"));
  const auto png = TRY(args.get<std::string>("png"));
  const auto scale = TRY(args.get<double>("scale"));
  TRY(args.begin_work());
  return saved_results_json(TRY(save_results(workspace_root, folder.string(), png, scale)));
}

Result<Json> cmd_saved_results(const CommandArgs& args, const WorkspaceRootGetter& workspace_root) {
  const auto folder = TRY(args.get<std::filesystem::path>("folder"));
  TRY(args.begin_work());
  const auto saved = TRY(saved_results(workspace_root, folder.string()));
  return saved ? saved_results_json(*saved) : Json(nullptr);
}

}  // namespace tarn
