// Entry points of the system check and the counter-access grant.
#include "main/system_commands.h"

#include "setup/counter_access.h"
#include "setup/system_report.h"

namespace tarn {

Result<Json> cmd_system_report(const CommandArgs& args, const Workspace& workspace) {
  TRY(args.begin_work());
  return system_report_json(build_system_report(workspace));
}

Result<Json> cmd_grant_counter_access(const CommandArgs& args) {
  TRY(args.begin_work());
  return perf_paranoid_json(TRY(grant_counter_access()));
}

}  // namespace tarn
