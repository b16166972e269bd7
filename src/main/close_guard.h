#pragma once
// Closing and exiting while work is under way is refused; the page is asked to
// confirm with "app:close-requested" and then calls close_application, which
// asks the run and setup services to stop, waits a bounded time and exits.
#include <string>

#include "core/result.h"
#include "main/services.h"
#include "platform/shell_host.h"

namespace tarn {

inline constexpr const char* kCloseRequestedEvent = "app:close-requested";
inline constexpr const char* kWorkersStillStoppingSentence =
    "The workers are still stopping. Keep Tarn open and try closing again.";

// A run, a setup or a guarded command is under way.
bool app_is_busy(const App& app);

// Window-event handler. True when the close must be prevented.
bool guard_main_window_close(const App& app, const std::string& label, WindowEventKind event);
// Run-event handler. True when the exit must be prevented.
bool guard_exit_request(const App& app, RunEventKind event);
Status notify_close_requested(WindowService& windows);

// The work of a confirmed close: closing set, the starts not yet begun
// withdrawn, the setup and the run asked to stop, then the waits for the
// setup and the work to end and the joins of their threads, all within the
// close's one bound, which begins here (or began with a close already under
// way) and goes on to the program's end. On failure (work or a thread still
// going) `closing` is cleared again and the answer is the still-stopping
// sentence; the stops asked for stay asked.
Status stop_work_for_close(RunService& runs, SetupService& setups, const CloseLimits& limits);
// The program is told to end by the system or lost its display: the same
// work as a confirmed close, and the exit is let through even when a worker
// did not stop in time (the next start finds its run interrupted); the
// program's end then has only what is left of the same bound.
void stop_work_for_termination(App& app);

}  // namespace tarn
