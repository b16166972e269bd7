#pragma once
// The system check and the counter-access grant.
#include <memory>

#include "main/dispatch.h"
#include "paths/workspace.h"
#include "state/state.h"

namespace tarn {

// The dry-run report of the benchmark (under the workspace guard, which the
// dispatcher holds).
Result<Json> cmd_system_report(const CommandArgs& args, const Workspace& workspace);
// Lowers kernel.perf_event_paranoid to 0 through pkexec: the fresh counter
// setting.
Result<Json> cmd_grant_counter_access(const CommandArgs& args);

}  // namespace tarn
