#pragma once
// The program's start: the application context, the shell with the four
// callbacks of the backend, the setup hook and the event loop.
#include <functional>
#include <memory>
#include <string>

#include "core/result.h"
#include "main/dispatch.h"
#include "main/close_guard.h"
#include "main/services.h"

namespace tarn {

// The callbacks the backend gives the shell.
struct ShellCallbacks {
  // Runs once on the main thread when the loop is ready, before any window.
  std::function<Status()> setup;
  // Every permitted invoke of the page; false = not handled (not found).
  std::function<bool(CommandCall)> command;
  // Every window event; true prevents it (only close requests can be prevented).
  std::function<bool(const std::string& label, WindowEventKind)> window_event;
};

// A built shell, ready to run its event loop.
class ShellHost {
 public:
  virtual ~ShellHost() = default;
  virtual AppHandle handle() = 0;
  virtual WindowBuilder& window_builder() = 0;
  // Runs the event loop on the calling (main) thread until the application
  // exits; answers the exit code. `run_event` sees every run event and
  // prevents the exit by answering true.
  virtual int run(std::function<bool(RunEventKind)> run_event) = 0;
};

struct ShellLauncher {
  // Builds the application context; runs on a thread with an 8 MiB stack.
  std::function<ShellConfig()> build_context;
  // Builds the shell (the error is the shell's description).
  std::function<Result<std::unique_ptr<ShellHost>>(const ShellConfig&, ShellCallbacks)> build_shell;
};

// The setup hook: data folder, single-instance lock, settings, shared state,
// interrupted runs, hidden splash and the two timer threads, in that order.
Status setup_app(const ServicesHandle& services);

// The setup hook's steps that a headless host (tarn-invoke) shares: the data
// folder (step 1), and the settings with the shared state (steps 3 and 4).
Status prepare_data_folder(AppServices& services);
void load_settings_and_create_state(AppServices& services);

// Runs `body` on a new thread with an 8 MiB stack and waits for it. The error
// is the system's text when the thread cannot be created.
Status run_on_large_stack(const std::function<void()>& body);

int app_main(const ShellLauncher& launcher);

}  // namespace tarn
