#pragma once
// What the backend and a window shell exchange: the windows the backend asks
// for, the shell configuration, the calls from the page and the callbacks the
// shell reports to. The GTK shell implements ShellHost and WindowBuilder; the
// backend fills in ShellCallbacks.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "platform/shell.h"

namespace tarn {

// The label of the application's main window, the one whose page may invoke
// and that parents the native dialogs.
inline constexpr const char* kMainLabel = "main";

// Response headers of one served page resource. `set` replaces a header of the
// same name (compared without regard to letter case).
class HttpHeaders {
 public:
  void set(const std::string& name, const std::string& value);
  std::optional<std::string> get(const std::string& name) const;
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

enum class PageLoadEvent { Started, Finished };

// A window as the backend asks the shell to build it. `url` is the page path
// inside the embedded assets with its query ("splash.html?v=1.0.0-beta").
struct WindowDescription {
  std::string label;
  std::string title;
  std::string url;
  int width = 800;
  int height = 600;
  std::optional<int> min_width;
  std::optional<int> min_height;
  bool resizable = true;
  bool fullscreen = false;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool center = false;
  bool visible = true;
  bool create_at_start = false;  // built by the shell at start-up (configured windows only)
  std::optional<std::string> background;  // "#RRGGBB", opaque, window and web view
  std::optional<std::string> theme;       // "light"
  std::function<void(PageLoadEvent)> on_page_load;
  std::function<void(HttpHeaders&)> on_response;
};

// The shell configuration (shell/*.json, read at start-up): what the backend
// and the shell use of the application's identity, windows, policy and
// permissions.
struct ShellConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  // The configured windows, among them "main" and "splash"; the shell builds
  // at start-up only those marked create_at_start.
  std::vector<WindowDescription> windows;
  std::string content_security_policy;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> invoke_windows;  // labels whose page may invoke
  // The placeholder that a page's inline style element carries as its nonce.
  std::string style_nonce_placeholder;
  // open_website's sites: key ("tarn", "memory", "qvlOstrel") and address.
  std::vector<std::pair<std::string, std::string>> websites;
  // The program icon in several sizes, as PNG files' bytes.
  std::vector<std::string> icon_pngs;

  // The configured window labelled `label`, or none.
  const WindowDescription* window(const std::string& label) const {
    for (const WindowDescription& w : windows)
      if (w.label == label) return &w;
    return nullptr;
  }
};

// Builds windows; the GTK shell implements it, tests use a recording fake.
class WindowBuilder {
 public:
  virtual ~WindowBuilder() = default;
  // The error is the shell's description of what failed.
  virtual Status build_window(const WindowDescription& window) = 0;
};

enum class WindowEventKind { CloseRequested, Destroyed, Other };
enum class RunEventKind { ExitRequested, Other };

// Answers a call exactly once: the JSON answer, or the rejection sentence.
using Resolver = std::function<void(Result<Json>)>;

struct CommandCall {
  std::string name;
  Json args;
  Resolver resolve;
};

// The shell's own rejection texts.
std::string command_not_found_sentence(const std::string& name);
std::string command_not_allowed_sentence(const std::string& name);
std::string command_refused_for_window_sentence(const std::string& name, const std::string& label);

// The callbacks the backend gives the shell.
struct ShellCallbacks {
  // Runs once on the main thread when the loop is ready, before any window.
  std::function<Status()> setup;
  // Every permitted invoke of the page; false = not handled (not found).
  std::function<bool(CommandCall)> command;
  // Every window event; true prevents it (only close requests can be prevented).
  std::function<bool(const std::string& label, WindowEventKind)> window_event;
  // The system asks the program to end (SIGTERM, SIGINT) or its display is
  // gone: stop the work as a confirmed close does, and return when it has
  // stopped or the waits are over; the shell then ends the program. Runs on
  // a thread of the shell, or on the main thread once the display is lost.
  std::function<void()> terminate;
};

// A built shell, ready to run its event loop.
class ShellHost {
 public:
  virtual ~ShellHost() = default;
  virtual ShellHandle handle() = 0;
  virtual WindowBuilder& window_builder() = 0;
  // Runs the event loop on the calling (main) thread until the application
  // exits; answers the exit code. `run_event` sees every run event and
  // prevents the exit by answering true.
  virtual int run(std::function<bool(RunEventKind)> run_event) = 0;
};

}  // namespace tarn
