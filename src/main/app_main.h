#pragma once
// The program's start: the application context, the shell with the four
// callbacks of the backend, the setup hook and the event loop.
#include <functional>
#include <memory>
#include <string>

#include "core/result.h"
#include "main/close_guard.h"
#include "main/dispatch.h"
#include "main/services.h"
#include "platform/shell_host.h"

namespace tarn {

struct ShellLauncher {
  // Builds the application context (reads the shell configuration); runs on
  // a thread with an 8 MiB stack. The error is the sentence that says what
  // is wrong with the configuration.
  std::function<Result<ShellConfig>()> build_context;
  // Builds the shell (the error is the shell's description).
  std::function<Result<std::unique_ptr<ShellHost>>(const ShellConfig&, ShellCallbacks)> build_shell;
  // The splash step and fallback; the program's own by default, shorter in
  // the end-to-end probe.
  SplashTimings splash_timings;
};

// The setup hook: data folder, single-instance lock, settings, shared state,
// interrupted runs, leftovers of killed processes (removed in the
// background), hidden splash and its two timers, in that order.
Status setup_app(const AppPtr& app);

// Lists the workspace root's leftovers of killed processes now and removes
// them on the blocking pool; `app.leftovers_cleared` is ready when done.
void clear_leftovers_in_background(App& app);

// The setup hook's parts that a headless host (tarn-invoke) shares: the data
// folder, and the settings with the shared state.
Status prepare_data_folder(App& app);
void load_settings_and_create_state(App& app);

// Runs `body` on a new thread with an 8 MiB stack and waits for it. The error
// is the system's text when the thread cannot be created.
Status run_on_large_stack(const std::function<void()>& body);

int app_main(const ShellLauncher& launcher);

}  // namespace tarn
