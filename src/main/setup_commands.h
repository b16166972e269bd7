#pragma once
// The installation commands of the page: installation_check, environment,
// locate_tarn, install_tarn and build_tarn. None takes an argument.
#include <memory>

#include "main/dispatch.h"
#include "setup/installation.h"

namespace tarn {

Result<Json> cmd_installation_check(const CommandArgs& args);
// Runs on the blocking pool.
Result<Json> cmd_environment(const CommandArgs& args);
Result<Json> cmd_locate_tarn(const CommandArgs& args, Shell& app, const std::shared_ptr<RunState>& run,
                             const DataFolderSource& data_folder);
Result<Json> cmd_install_tarn(const CommandArgs& args, const AppHandle& app, const std::shared_ptr<SetupState>& setup,
                              const DataFolderSource& data_folder);
Result<Json> cmd_build_tarn(const CommandArgs& args, const AppHandle& app, const std::shared_ptr<SetupState>& setup);

// The per-user data folder of this program, resolved when asked.
DataFolderSource data_folder_of(const ShellConfig& config);

}  // namespace tarn
