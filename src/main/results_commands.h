#pragma once
// The commands of saved runs: loading one run's metrics, listing the
// catalogue and deleting a run.
#include <memory>

#include "main/dispatch.h"
#include "metrics/load_run.h"
#include "state/state.h"

namespace tarn {

// "folder": the run's RunMetrics.
Result<Json> cmd_load_metrics(const CommandArgs& args, const WorkspaceRootGetter& workspace_root);
// "offset", "query", "mode", "status" (all optional): one RunsPage.
Result<Json> cmd_list_runs(const CommandArgs& args, const std::shared_ptr<RunState>& run_state,
                           const WorkspaceRootGetter& workspace_root);
// "folder": null once the run folder is deleted; a close stops the deletion
// (`run_state`'s closing).
Result<Json> cmd_delete_run(const CommandArgs& args, const WorkspaceRootGetter& workspace_root,
                            const std::shared_ptr<RunState>& run_state);

}  // namespace tarn
