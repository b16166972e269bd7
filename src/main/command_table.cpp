// The commands built into this program, one line each. A command of the page
// that has no line here is rejected by the shell as not found.
#include "main/capture_commands.h"
#include "main/dispatch.h"
#include "main/archive_commands.h"
#include "main/results_commands.h"
#include "main/run_commands.h"
#include "main/setup_commands.h"
#include "main/system_commands.h"
#include "paths/workspace.h"

namespace tarn {

const std::vector<CommandEntry>& command_table() {
  static const std::vector<CommandEntry> table = {
      {"open_folder", RunsOn::Inline, cmd_open_folder},
      {"open_website", RunsOn::Task, cmd_open_website},
      {"close_application", RunsOn::Task, cmd_close_application},
      {"frontend_ready", RunsOn::Inline, cmd_frontend_ready},
      {"start_run", RunsOn::Task, cmd_start_run},
      {"cancel_run", RunsOn::Blocking, cmd_cancel_run},
      {"installation_check", RunsOn::Task,
       [](const CommandArgs& a, AppServices&) { return cmd_installation_check(a); }},
      {"environment", RunsOn::Blocking, [](const CommandArgs& a, AppServices&) { return cmd_environment(a); }},
      {"locate_tarn", RunsOn::Task,
       [](const CommandArgs& a, AppServices& s) {
         return cmd_locate_tarn(a, *s.shell, s.run_state, data_folder_of(s.config));
       }},
      {"install_tarn", RunsOn::Task,
       [](const CommandArgs& a, AppServices& s) {
         return cmd_install_tarn(a, s.shell, s.setup_state, data_folder_of(s.config));
       }},
      {"build_tarn", RunsOn::Task,
       [](const CommandArgs& a, AppServices& s) { return cmd_build_tarn(a, s.shell, s.setup_state); }},
      {"system_report", RunsOn::Blocking,
       [](const CommandArgs& a, AppServices& s) { return cmd_system_report(a, s.run_state); }},
      {"grant_counter_access", RunsOn::Task,
       [](const CommandArgs& a, AppServices& s) { return cmd_grant_counter_access(a, s.run_state); }},
      {"export_encrypted_run", RunsOn::Task,
       [](const CommandArgs& a, AppServices& s) { return cmd_export_encrypted_run(a, s.shell, s.run_state); }},
      {"import_encrypted_run", RunsOn::Task,
       [](const CommandArgs& a, AppServices& s) { return cmd_import_encrypted_run(a, s.shell, s.run_state); }},
      {"list_runs", RunsOn::Task,
       [](const CommandArgs& a, AppServices& s) { return cmd_list_runs(a, s.run_state, resolve_workspace_root); }},
      {"load_metrics", RunsOn::Task,
       [](const CommandArgs& a, AppServices& s) { return cmd_load_metrics(a, s.run_state, resolve_workspace_root); }},
      {"delete_run", RunsOn::Task,
       [](const CommandArgs& a, AppServices& s) { return cmd_delete_run(a, s.run_state, resolve_workspace_root); }},
      {"save_results", RunsOn::Task,
       [](const CommandArgs& a, AppServices& s) { return cmd_save_results(a, s.run_state, resolve_workspace_root); }},
      {"saved_results", RunsOn::Task,
       [](const CommandArgs& a, AppServices& s) { return cmd_saved_results(a, s.run_state, resolve_workspace_root); }},
  };
  return table;
}

}  // namespace tarn
