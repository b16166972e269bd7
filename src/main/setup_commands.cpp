#include "main/setup_commands.h"

#include "platform/process.h"

namespace tarn {

Result<Json> cmd_installation_check(const CommandArgs&) { return installation_check(); }

Result<Json> cmd_environment(const CommandArgs&) { return environment_info(); }

Result<Json> cmd_locate_tarn(const CommandArgs&, Shell& app, const std::shared_ptr<RunState>& run,
                             const DataFolderSource& data_folder) {
  return locate_tarn(app, run, data_folder);
}

Result<Json> cmd_install_tarn(const CommandArgs&, const AppHandle& app, const std::shared_ptr<SetupState>& setup,
                              const DataFolderSource& data_folder) {
  return install_tarn(app, setup, data_folder);
}

Result<Json> cmd_build_tarn(const CommandArgs&, const AppHandle& app, const std::shared_ptr<SetupState>& setup) {
  return build_tarn(app, setup);
}

DataFolderSource data_folder_of(const ShellConfig& config) {
  return [identifier = config.identifier] { return user_data_folder(identifier); };
}

}  // namespace tarn
