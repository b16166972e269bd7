#include "launcher.h"

#include "page_assets/app_context.h"
#include "page_assets/page_assets.h"

namespace tarn {

ShellConfig shell_config_from_app_context() {
  const AppContext& context = app_context();
  ShellConfig config;
  config.product_name = context.product_name;
  config.version = context.version;
  config.identifier = context.identifier;
  for (const WindowConfig& w : context.windows) {
    WindowSpec spec;
    spec.label = w.label;
    spec.title = w.title;
    spec.url = w.url;
    spec.width = w.width;
    spec.height = w.height;
    if (w.min_width > 0) spec.min_width = w.min_width;
    if (w.min_height > 0) spec.min_height = w.min_height;
    spec.resizable = w.resizable;
    spec.fullscreen = w.fullscreen;
    spec.decorations = w.decorations;
    spec.always_on_top = w.always_on_top;
    spec.center = w.center;
    spec.visible = w.visible;
    spec.create_at_start = w.create;
    config.windows.push_back(std::move(spec));
  }
  config.content_security_policy = context.content_security_policy;
  config.allowed_commands = context.allowed_commands;
  config.invoke_windows = context.invoke_windows;
  config.style_nonce_placeholder = context.style_nonce_placeholder;
  config.websites = context.websites;
  return config;
}

ShellLauncher gtk_launcher(std::optional<gtk::ShellProbe> probe) {
  ShellLauncher launcher;
  launcher.build_context = [] { return shell_config_from_app_context(); };
  launcher.build_shell = [probe](const ShellConfig& config, ShellCallbacks callbacks) {
    gtk::GtkShellOptions options;
    options.load_asset = [](std::string_view path) -> std::optional<gtk::ServedAsset> {
      auto asset = load_page_asset(path);
      if (!asset) return std::nullopt;
      return gtk::ServedAsset{std::move(asset->body), std::move(asset->mime)};
    };
    for (const PngIcon& icon : app_context().program_icons) options.icon_pngs.push_back(icon.png);
    options.probe = probe;
    return gtk::build_gtk_shell(config, std::move(callbacks), std::move(options));
  };
  return launcher;
}

}  // namespace tarn
