#pragma once
// The commands that export a saved run to an encrypted archive and restore
// one from it.
#include <memory>

#include "main/dispatch.h"
#include "paths/workspace.h"
#include "platform/shell.h"
#include "state/state.h"

namespace tarn {

// "folder", "password": the written archive's path, or null when the save
// dialog was cancelled.
Result<Json> cmd_export_encrypted_run(const CommandArgs& args, const ShellHandle& shell, const Workspace& workspace);
// "password": the new run folder's path, or null when the open dialog was
// cancelled.
Result<Json> cmd_import_encrypted_run(const CommandArgs& args, const ShellHandle& shell, const Workspace& workspace);

}  // namespace tarn
