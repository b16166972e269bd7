#pragma once
// How the program starts its GTK shell from the embedded configuration.
#include <optional>

#include "main/app_main.h"
#include "platform/gtk/gtk_shell.h"

namespace tarn {

// The launcher of tarn-gui; `probe` is for the end-to-end probe program only.
ShellLauncher gtk_launcher(std::optional<gtk::ShellProbe> probe = std::nullopt);

}  // namespace tarn
