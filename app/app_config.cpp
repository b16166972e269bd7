// The shell configuration from the embedded application context.
#include "app_config.h"

#include "page_assets/app_context.h"

namespace tarn {

ShellConfig shell_config_from_app_context() {
  const AppContext& context = app_context();
  ShellConfig config;
  config.product_name = context.product_name;
  config.version = context.version;
  config.identifier = context.identifier;
  for (const WindowConfig& w : context.windows) {
    WindowDescription window;
    window.label = w.label;
    window.title = w.title;
    window.url = w.url;
    window.width = w.width;
    window.height = w.height;
    if (w.min_width > 0) window.min_width = w.min_width;
    if (w.min_height > 0) window.min_height = w.min_height;
    window.resizable = w.resizable;
    window.fullscreen = w.fullscreen;
    window.decorations = w.decorations;
    window.always_on_top = w.always_on_top;
    window.center = w.center;
    window.visible = w.visible;
    window.create_at_start = w.create;
    config.windows.push_back(std::move(window));
  }
  config.content_security_policy = context.content_security_policy;
  config.allowed_commands = context.allowed_commands;
  config.invoke_windows = context.invoke_windows;
  config.style_nonce_placeholder = context.style_nonce_placeholder;
  config.websites = context.websites;
  return config;
}

}  // namespace tarn
