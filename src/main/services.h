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
#include "platform/instance_lock.h"
#include "platform/shell.h"
#include "platform/shell_host.h"
#include "state/state.h"

namespace tarn {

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
