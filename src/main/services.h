#pragma once
// What the backend of the program holds for the life of the process: the
// shell, the shared run and setup state, the data folder, the single-instance
// lock and the two worker pools. Commands, the window hand-over and the close
// guard all work on one AppServices, shared by reference counting so that
// detached threads can keep it alive.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "core/task_pool.h"
#include "platform/shell.h"
#include "runner/state.h"

namespace tarn {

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
struct WindowSpec {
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

// The part of the application context that the backend and the shell use.
struct ShellConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowSpec> windows;  // the configured windows; the first is "main"
  std::string content_security_policy;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> invoke_windows;  // labels whose page may invoke
  // The placeholder that a page's inline style element carries as its nonce.
  std::string style_nonce_placeholder;
  // open_website's sites: key ("tarn", "memory", "qvlOstrel") and address.
  std::vector<std::pair<std::string, std::string>> websites;
};

// Builds windows; the GTK shell implements it, tests use a recording fake.
class WindowBuilder {
 public:
  virtual ~WindowBuilder() = default;
  // The error is the shell's description of what failed.
  virtual Status build_window(const WindowSpec& spec) = 0;
};

// The open, exclusively locked "tarn-gui.lock". Closing the descriptor (at
// process end) releases the lock; the file itself stays.
class InstanceLock {
 public:
  explicit InstanceLock(int fd) : fd_(fd) {}
  InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  InstanceLock& operator=(InstanceLock&&) = delete;
  ~InstanceLock();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

inline constexpr const char* kInstanceLockFile = "tarn-gui.lock";
inline constexpr const char* kAlreadyOpenSentence = "Tarn is already open. Use the existing window.";

// Opens (creating, never truncating) and exclusively locks the lock file in
// `data_folder` without waiting.
Result<InstanceLock> acquire_instance_lock(const std::filesystem::path& data_folder);

// How long close_application waits for the setup and for the remaining work.
struct CloseLimits {
  std::chrono::milliseconds setup_wait{8000};
  std::chrono::milliseconds work_wait{8000};
};

struct AppServices {
  AppServices(AppHandle shell_handle, WindowBuilder* window_builder, ShellConfig shell_config,
              unsigned command_threads = 8, unsigned blocking_threads = 4);
  // The last reference may be dropped by a task running on one of the pools,
  // which cannot join its own worker: the pools are finished on a thread of
  // their own.
  ~AppServices();
  AppServices(const AppServices&) = delete;
  AppServices& operator=(const AppServices&) = delete;

  AppHandle shell;
  WindowBuilder* windows;  // not owned; outlives the services (the shell)
  ShellConfig config;

  // Filled by setup_app.
  std::filesystem::path data_folder;
  std::optional<InstanceLock> instance_lock;
  std::shared_ptr<RunState> run_state;
  std::shared_ptr<SetupState> setup_state;

  std::unique_ptr<TaskPool> command_pool;
  std::unique_ptr<TaskPool> blocking_pool;

  // Set by the first attempt to open the main window, successful or not.
  std::atomic<bool> main_window_attempted{false};

  // Starts the file manager or browser with one argument (open_in_explorer);
  // tests put a recorder here.
  std::function<Status(const std::string&)> open_external;

  CloseLimits close_limits;
  // The 1.2 s splash step and the 25 s fallback.
  std::chrono::milliseconds splash_step_delay{1200};
  std::chrono::milliseconds splash_fallback_delay{25000};
};

using ServicesHandle = std::shared_ptr<AppServices>;

}  // namespace tarn
