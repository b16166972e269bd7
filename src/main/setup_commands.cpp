// Entry points of the installation commands: they hand the work to the setup
// module with the workspace it changes.
#include "main/setup_commands.h"

namespace tarn {

// The installation check and the environment ignore their arguments and call the setup module
// without begin_work.
Result<Json> cmd_installation_check(const CommandArgs&, const Workspace& workspace) {
  return installation_check(workspace);
}

Result<Json> cmd_environment(const CommandArgs&, const Workspace& workspace) { return environment_info(workspace); }

Result<Json> cmd_locate_tarn(const CommandArgs& args, Shell& shell, Workspace& workspace,
                             const DataFolderSource& data_folder) {
  // Of these handlers, only locate_tarn calls begin_work first.
  TRY(args.begin_work());
  return locate_tarn(shell, workspace, data_folder);
}

Result<Json> cmd_install_tarn(const CommandArgs&, const ShellHandle& shell, SetupService& setups,
                              const std::shared_ptr<Workspace>& workspace, const DataFolderSource& data_folder) {
  // Install and build get the setup service's thread and state; App's close stops and joins that
  // same thread.
  return install_tarn(setups.thread(), shell, setups.state(), workspace, data_folder);
}

Result<Json> cmd_build_tarn(const CommandArgs&, const ShellHandle& shell, SetupService& setups,
                            const Workspace& workspace) {
  // Unlike install, build takes the workspace by const reference rather than the shared pointer.
  return build_tarn(setups.thread(), shell, setups.state(), workspace);
}

}  // namespace tarn
