// Entry points of the encrypted-archive commands: read the arguments, hand
// the work to the archive module, answer the path or null.
#include "main/archive_commands.h"

#include "paths/workspace.h"
#include "runner/run_control.h"
#include "secure_export/archive_format.h"
#include "secure_export/run_archive.h"

namespace tarn {

namespace {

ArchiveContext archive_context(const AppHandle& shell, const std::shared_ptr<RunState>& run_state) {
  ArchiveContext context;
  context.shell = shell;
  context.run_state = run_state;
  context.root = resolve_workspace_root();
  context.end_figures = [root = context.root](const std::filesystem::path& folder) {
    return run_end_figures(folder, root);
  };
  return context;
}

Json path_or_null(const std::optional<std::string>& path) { return path ? Json(*path) : Json(nullptr); }

}  // namespace

Result<Json> cmd_export_encrypted_run(const CommandArgs& args, const AppHandle& shell,
                                      const std::shared_ptr<RunState>& run_state) {
  auto folder = args.path("folder");
  if (!folder) return folder.error();
  auto password = args.text("password");
  if (!password) return password.error();
  auto written = export_encrypted_run(archive_context(shell, run_state), folder->string(), std::move(*password));
  if (!written) return written.error();
  return path_or_null(*written);
}

Result<Json> cmd_import_encrypted_run(const CommandArgs& args, const AppHandle& shell,
                                      const std::shared_ptr<RunState>& run_state) {
  auto password = args.text("password");
  if (!password) return password.error();
  auto restored = import_encrypted_run(archive_context(shell, run_state), std::move(*password));
  if (!restored) return restored.error();
  return path_or_null(*restored);
}

}  // namespace tarn
