#pragma once
// The shell configuration: the application's identity, the one configured
// window, the content security policy of the page and the permission set.
// Generated at build time from the JSON files in shell/; nothing in it changes
// while the program runs.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarn {

struct WindowConfig {
  std::string label;  // "main"
  std::string title;  // "Tarn Benchmark"
  std::string url;    // page of the embedded assets, "index.html"
  int width = 0;      // inner size in logical pixels
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  std::optional<int> max_width;  // none: no maximum
  std::optional<int> max_height;
  bool center = false;  // no configured position
  bool resizable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool decorations = true;  // the system's frame and title bar
  bool always_on_top = false;
  bool visible = true;
  bool create = false;  // created by the shell at start-up
};


// An image as 8-bit RGBA rows, width * height * 4 bytes.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::string rgba;
};

// A PNG file and its square size in pixels.
struct PngIcon {
  int size = 0;
  std::string png;
};

struct AppContext {
  std::string product_name;  // "Tarn Benchmark"
  std::string version;       // "1.0.0-beta"
  std::string identifier;    // reverse-domain name; names the per-user data folder
  std::vector<WindowConfig> windows;
  // One line: directives in their fixed order joined by "; ".
  std::string content_security_policy;
  // The placeholder that splash.html's inline style element carries as its
  // nonce. A shell that serves splash.html with a nonce replaces it in the
  // body and adds 'nonce-<value>' to style-src of that response only: a
  // nonce in style-src voids 'unsafe-inline', which index.html's style
  // attributes need.
  std::string style_nonce_placeholder;
  // "allow-<command>" and "deny-<command>" for each command, hyphenated.
  std::vector<std::string> command_permissions;
  // The commands the page may invoke: the 20 command names plus the shell's
  // two event commands, in the capability's order.
  std::vector<std::string> allowed_commands;
  std::string event_listen_command;         // "event:listen"
  std::string event_unlisten_command;       // "event:unlisten"
  std::vector<std::string> invoke_windows;  // {"main"}: the only window that may invoke
  bool local_pages_only = true;             // invokes only from embedded pages
  // Site key ("tarn", "memory", "qvlOstrel") and its web address.
  std::vector<std::pair<std::string, std::string>> websites;
  RgbaImage default_window_icon;       // 32 x 32, opaque
  std::vector<PngIcon> program_icons;  // 16, 24, 32, 48, 64, 256
};

// Assembles the context from the build's constants; reads no file and no
// environment.
AppContext generate_app_context();

// The context, built once on first use.
const AppContext& app_context();

}  // namespace tarn
