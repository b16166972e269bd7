#pragma once
// How the program starts its GTK shell from the embedded configuration.
#include <memory>

#include "main/app_main.h"
#include "platform/gtk/gtk_shell.h"

namespace tarn {

// The launcher of tarn-gui; a test program passes the hooks it adds to the
// shell's web views.
ShellLauncher gtk_launcher(std::shared_ptr<gtk::ShellExtension> extension = nullptr);

}  // namespace tarn
