#pragma once
// The installation commands: whether a checkout is configured and compiled,
// connecting an existing checkout, cloning a new one and compiling it, and
// the launcher that every connected checkout receives in gui/bin so that the
// benchmark's own "tarn --gui" can start this program.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/owned_thread.h"
#include "core/result.h"
#include "paths/workspace.h"
#include "platform/shell.h"
#include "setup/setup_operations.h"
#include "state/state.h"

namespace tarn {

// The official repository; "TARN_REPOSITORY_URL" overrides it.
inline constexpr const char* kDefaultRepositoryAddress = "https://git.example.org/tarn/Tarn-2.0";

inline constexpr const char* kLauncherFolder = "gui/bin";
inline constexpr const char* kLauncherName = "tarn-gui";

inline constexpr const char* kTrustTitle = "Use this Tarn checkout?";
inline constexpr const char* kLocateTitle = "Choose the Tarn folder";
inline constexpr const char* kInstallTitle = "Choose where to install Tarn";
inline constexpr const char* kNoCheckoutConfiguredSentence = "Choose or install a Tarn checkout first.";

// Resolves the per-user data folder (settings.json lives there).
using DataFolderSource = std::function<Result<std::filesystem::path>()>;

// {"ok", "root", "tarnCompiled"} for the configured checkout.
Json installation_check(const Workspace& workspace);
// {"projectRoot", "tarnBinary", "tarnAvailable", "tarnCompiled"} for the
// workspace root and the benchmark program.
Json environment_info(const Workspace& workspace);

// Connects a checkout the user picks. Answers its root, or null for a
// cancelled dialog or a declined trust question. The command holds the
// workspace guard around it (the dispatcher takes it).
Result<Json> locate_tarn(Shell& shell, Workspace& workspace, const DataFolderSource& data_folder);
// Connects the checkout around the picked folder, or starts the clone thread
// on `thread` into a new folder there. Answers the root or the destination,
// or null. The owner's stop request stops the setup (SetupState::request_stop).
Result<Json> install_tarn(OwnedThread& thread, const ShellHandle& shell, const std::shared_ptr<SetupState>& setup,
                          const std::shared_ptr<Workspace>& workspace, const DataFolderSource& data_folder,
                          SetupLimits limits = {});
// Starts the build thread on `thread` for the configured checkout; answers its
// root.
Result<Json> build_tarn(OwnedThread& thread, const ShellHandle& shell, const std::shared_ptr<SetupState>& setup, const Workspace& workspace,
                        SetupLimits limits = {});

// Writes gui/bin/tarn-gui (mode 0755) when the checkout has none yet; an
// existing entry of any kind under that name is never rewritten.
Status link_gui_launcher(const std::filesystem::path& root);
// The launcher's text: a POSIX shell script that runs `program` with the
// launcher's own arguments. No character of the path can change the command.
std::string launcher_script(const std::filesystem::path& program);

// "TARN_REPOSITORY_URL" when it is valid UTF-8 and not only white space
// (used exactly as set), else the built-in address.
std::string repository_address();
// The folder a clone of `address` goes into: the last "/" component without
// trailing "/" and ".git".
std::string destination_folder_name(std::string_view address);

}  // namespace tarn
