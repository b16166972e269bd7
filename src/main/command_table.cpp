// The commands built into this program, one line each. A command of the page
// that has no line here is rejected by the shell as not found.
#include "main/dispatch.h"
#include "main/archive_commands.h"
#include "main/run_commands.h"

namespace tarn {

const std::vector<CommandEntry>& command_table() {
  static const std::vector<CommandEntry> table = {
      {"open_folder", RunsOn::Inline, cmd_open_folder},
      {"open_website", RunsOn::Task, cmd_open_website},
      {"close_application", RunsOn::Task, cmd_close_application},
      {"frontend_ready", RunsOn::Inline, cmd_frontend_ready},
      {"start_run", RunsOn::Task, cmd_start_run},
      {"cancel_run", RunsOn::Blocking, cmd_cancel_run},
      {"export_encrypted_run", RunsOn::Task,
       [](const CommandArgs& args, AppServices& services) {
         return cmd_export_encrypted_run(args, services.shell, services.run_state);
       }},
      {"import_encrypted_run", RunsOn::Task,
       [](const CommandArgs& args, AppServices& services) {
         return cmd_import_encrypted_run(args, services.shell, services.run_state);
       }},
  };
  return table;
}

}  // namespace tarn
