// How tarn-gui starts its GTK shell from the embedded configuration.
#include "launcher.h"

#include "app_config.h"

#include "assets/page_assets.h"

namespace tarn {

// The launcher reads the embedded configuration as its context; its build_shell closure holds a
// copy of the extension pointer and hands it to every shell it builds.
ShellLauncher gtk_launcher(std::shared_ptr<gtk::ShellExtension> extension) {
  ShellLauncher launcher;
  launcher.build_context = embedded_shell_config;
  launcher.build_shell = [extension](const ShellConfig& config, ShellCallbacks callbacks) {
    gtk::GtkShellOptions options;
    options.load_asset = [](std::string_view path) -> std::optional<gtk::ServedAsset> {
      auto asset = load_page_asset(path);
      // A path with no embedded page asset reaches the GTK side as nullopt.
      if (!asset) return std::nullopt;
      return gtk::ServedAsset{std::move(asset->body), std::move(asset->mime)};
    };
    options.extension = extension;
    return gtk::build_gtk_shell(config, std::move(callbacks), std::move(options));
  };
  return launcher;
}

}  // namespace tarn
