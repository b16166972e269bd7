// The commands of this program, one line each: the name, where it runs, how
// it takes the workspace guard, and a lambda that hands the command the
// services it uses. The build writes the shell's permission list and the
// page's workspace commands from this table (tools/command_lists.cpp); a
// command of the page that has no line here is rejected by the shell as not
// found.
#include "main/archive_commands.h"
#include "main/capture_commands.h"
#include "main/dispatch.h"
#include "main/results_commands.h"
#include "main/run_commands.h"
#include "main/setup_commands.h"
#include "main/system_commands.h"
#include "paths/workspace.h"
#include "platform/system.h"

namespace tarn {

namespace {

// The workspace root as the results commands ask for it, at each call.
WorkspaceRootGetter root_of(const App& app) {
  return [workspace = app.workspace.workspace()] { return workspace->root(); };
}

// The per-user data folder, where settings.json is saved, found when needed.
DataFolderSource data_folder_of(const App& app) {
  return [identifier = app.windows->config().identifier] { return user_data_folder(identifier); };
}

}  // namespace

const std::vector<CommandEntry>& command_table() {
  static const std::vector<CommandEntry> table = {
      {"open_folder", RunsOn::Inline, Guard::None,
       [](const CommandArgs& a, App& app) { return cmd_open_folder(a, app.workspace); }},
      {"open_website", RunsOn::Task, Guard::None,
       [](const CommandArgs& a, App& app) { return cmd_open_website(a, *app.desktop); }},
      {"close_application", RunsOn::Task, Guard::None,
       [](const CommandArgs& a, App& app) {
         return cmd_close_application(a, *app.runs, *app.setups, *app.windows, app.close_limits);
       }},
      {"frontend_ready", RunsOn::Inline, Guard::None,
       [](const CommandArgs& a, App& app) { return cmd_frontend_ready(a, *app.windows); }},
      {"start_run", RunsOn::Task, Guard::Run,
       [](const CommandArgs& a, App& app) { return cmd_start_run(a, *app.runs); }},
      {"cancel_run", RunsOn::Blocking, Guard::None,
       [](const CommandArgs& a, App& app) { return cmd_cancel_run(a, *app.runs); }},
      {"installation_check", RunsOn::Task, Guard::None,
       [](const CommandArgs& a, App& app) { return cmd_installation_check(a, *app.workspace.workspace()); }},
      {"environment", RunsOn::Blocking, Guard::None,
       [](const CommandArgs& a, App& app) { return cmd_environment(a, *app.workspace.workspace()); }},
      {"locate_tarn", RunsOn::Task, Guard::Whole,
       [](const CommandArgs& a, App& app) {
         return cmd_locate_tarn(a, app.windows->shell(), *app.workspace.workspace(), data_folder_of(app));
       }},
      {"install_tarn", RunsOn::Task, Guard::Setup,
       [](const CommandArgs& a, App& app) {
         return cmd_install_tarn(a, app.windows->shell_handle(), *app.setups, app.workspace.workspace(),
                                 data_folder_of(app));
       }},
      {"build_tarn", RunsOn::Task, Guard::Setup,
       [](const CommandArgs& a, App& app) {
         return cmd_build_tarn(a, app.windows->shell_handle(), *app.setups, *app.workspace.workspace());
       }},
      {"system_report", RunsOn::Blocking, Guard::Whole,
       [](const CommandArgs& a, App& app) { return cmd_system_report(a, *app.workspace.workspace()); }},
      {"grant_counter_access", RunsOn::Task, Guard::Whole,
       [](const CommandArgs& a, App&) { return cmd_grant_counter_access(a); }},
      {"export_encrypted_run", RunsOn::Task, Guard::Whole,
       [](const CommandArgs& a, App& app) {
         return cmd_export_encrypted_run(a, app.windows->shell_handle(), *app.workspace.workspace());
       }},
      {"import_encrypted_run", RunsOn::Task, Guard::Whole,
       [](const CommandArgs& a, App& app) {
         return cmd_import_encrypted_run(a, app.windows->shell_handle(), *app.workspace.workspace());
       }},
      {"list_runs", RunsOn::Task, Guard::Whole,
       [](const CommandArgs& a, App& app) { return cmd_list_runs(a, app.runs->state(), root_of(app)); }},
      {"load_metrics", RunsOn::Task, Guard::Whole,
       [](const CommandArgs& a, App& app) { return cmd_load_metrics(a, root_of(app)); }},
      {"delete_run", RunsOn::Task, Guard::Whole,
       [](const CommandArgs& a, App& app) { return cmd_delete_run(a, root_of(app), app.runs->state()); }},
      {"save_results", RunsOn::Task, Guard::Whole,
       [](const CommandArgs& a, App& app) { return cmd_save_results(a, root_of(app)); }},
      {"saved_results", RunsOn::Task, Guard::Whole,
       [](const CommandArgs& a, App& app) { return cmd_saved_results(a, root_of(app)); }},
  };
  return table;
}

}  // namespace tarn
