#pragma once
// The installation commands: the installation check, the environment, and
// locating, installing (cloning) and building a checkout.
#include <memory>

#include "main/dispatch.h"
#include "setup/installation.h"

namespace tarn {

Result<Json> cmd_installation_check(const CommandArgs& args, const Workspace& workspace);
Result<Json> cmd_environment(const CommandArgs& args, const Workspace& workspace);
Result<Json> cmd_locate_tarn(const CommandArgs& args, Shell& shell, Workspace& workspace,
                             const DataFolderSource& data_folder);
Result<Json> cmd_install_tarn(const CommandArgs& args, const ShellHandle& shell, SetupService& setups,
                              const std::shared_ptr<Workspace>& workspace, const DataFolderSource& data_folder);
Result<Json> cmd_build_tarn(const CommandArgs& args, const ShellHandle& shell, SetupService& setups,
                            const Workspace& workspace);

}  // namespace tarn
