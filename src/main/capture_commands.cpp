#include "main/capture_commands.h"

#include "exports/results_capture.h"

namespace tarn {

Result<Json> cmd_save_results(const CommandArgs& args, const WorkspaceRootGetter& workspace_root) {
  auto folder = args.get<std::filesystem::path>("folder");
  if (!folder) return folder.error();
  auto png = args.get<std::string>("png");
  if (!png) return png.error();
  auto scale = args.get<double>("scale");
  if (!scale) return scale.error();
  TRY(args.begin_work());
  auto saved = save_results(workspace_root, folder->string(), *png, *scale);
  if (!saved) return saved.error();
  return saved_results_json(*saved);
}

Result<Json> cmd_saved_results(const CommandArgs& args, const WorkspaceRootGetter& workspace_root) {
  auto folder = args.get<std::filesystem::path>("folder");
  if (!folder) return folder.error();
  TRY(args.begin_work());
  auto saved = saved_results(workspace_root, folder->string());
  if (!saved) return saved.error();
  return *saved ? saved_results_json(**saved) : Json(nullptr);
}

}  // namespace tarn
