#include "main/system_commands.h"

#include "setup/counter_access.h"
#include "setup/system_report.h"

namespace tarn {

Result<Json> cmd_system_report(const CommandArgs&, const std::shared_ptr<RunState>& run_state) {
  auto guard = lock_workspace(run_state);
  if (!guard) return guard.error();
  return system_report_json(build_system_report());
}

Result<Json> cmd_grant_counter_access(const CommandArgs&, const std::shared_ptr<RunState>& run_state) {
  auto record = grant_counter_access(run_state);
  if (!record) return record.error();
  return perf_paranoid_json(*record);
}

}  // namespace tarn
