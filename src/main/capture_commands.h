#pragma once
// The commands that save the results view of a run and tell whether it was
// saved.
#include <memory>

#include "main/dispatch.h"
#include "metrics/load_run.h"

namespace tarn {

// "folder", "png" (standard base64), "scale": {"directory", "png", "pdf"}.
Result<Json> cmd_save_results(const CommandArgs& args, const WorkspaceRootGetter& workspace_root);
// "folder": {"directory", "png", "pdf"} when both files exist, else null.
Result<Json> cmd_saved_results(const CommandArgs& args, const WorkspaceRootGetter& workspace_root);

}  // namespace tarn
