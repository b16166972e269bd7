// Entry points of the encrypted-archive commands: read the arguments, hand
// the work to the archive module, answer the path or null.
#include "main/archive_commands.h"

#include "paths/workspace.h"
#include "runner/run_control.h"
#include "secure_export/archive_format.h"
#include "secure_export/run_archive.h"

namespace tarn {

namespace {

ArchiveContext archive_context(const ShellHandle& shell, const Workspace& workspace) {
  ArchiveContext context;
  context.shell = shell;
  context.root = workspace.root();
  context.end_figures = [root = context.root](const std::filesystem::path& folder) {
    return run_end_figures(folder, root);
  };
  return context;
}

Json path_or_null(const std::optional<std::string>& path) { return path ? Json(*path) : Json(nullptr); }

}  // namespace

Result<Json> cmd_export_encrypted_run(const CommandArgs& args, const ShellHandle& shell, const Workspace& workspace) {
  const auto folder = TRY(args.get<std::filesystem::path>("folder"));
  auto password = TRY(args.get<std::string>("password"));
  // What the move leaves behind (a short text stays in place) is wiped too,
  // and so is the copy when the guard refuses the work.
  WipeOnExit wipe{password};
  TRY(args.begin_work());
  return path_or_null(
      TRY(export_encrypted_run(archive_context(shell, workspace), folder.string(), std::move(password))));
}

Result<Json> cmd_import_encrypted_run(const CommandArgs& args, const ShellHandle& shell, const Workspace& workspace) {
  auto password = TRY(args.get<std::string>("password"));
  WipeOnExit wipe{password};
  TRY(args.begin_work());
  return path_or_null(TRY(import_encrypted_run(archive_context(shell, workspace), std::move(password))));
}

}  // namespace tarn
