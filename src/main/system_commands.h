#pragma once
// The system check and the counter-access grant.
#include <memory>

#include "main/dispatch.h"
#include "paths/workspace.h"
#include "state/state.h"

namespace tarn {

// The dry-run report of the benchmark, taken under the workspace guard.
Result<Json> cmd_system_report(const CommandArgs& args, const std::shared_ptr<RunState>& run_state,
                               const Workspace& workspace);
// Lowers kernel.perf_event_paranoid to 0 through pkexec: the fresh counter
// setting.
Result<Json> cmd_grant_counter_access(const CommandArgs& args, const std::shared_ptr<RunState>& run_state);

}  // namespace tarn
