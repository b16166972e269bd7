#pragma once
// The commands that start and cancel a benchmark run.
#include "main/dispatch.h"

namespace tarn {

// "mode" ("quick" | "full"), "tier" (optional), "livePlot", "stamp"
// (optional): the new run folder's path.
Result<Json> cmd_start_run(const CommandArgs& args, RunService& runs);
// "discardOutput": the cancelled run's folder, or null when no run was going.
Result<Json> cmd_cancel_run(const CommandArgs& args, RunService& runs);

}  // namespace tarn
