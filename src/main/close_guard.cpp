// The close guard: closing the main window or exiting while work is under way
// asks the page first; close_application stops the work and exits.
#include "main/close_guard.h"

#include "core/deadline.h"
#include "main/dispatch.h"
#include "main/windows.h"
#include "secure_export/archive_format.h"

namespace tarn {

bool app_is_busy(const App& app) {
  if (!app.runs) return false;  // before the state exists nothing can be running
  return app.runs->busy() || (app.setups && app.setups->busy());
}

bool guard_main_window_close(const App& app, const std::string& label, WindowEventKind event) {
  if (event != WindowEventKind::CloseRequested || label != kMainLabel) return false;
  if (!app_is_busy(app)) return false;
  app.windows->shell().emit(kCloseRequestedEvent, nullptr);
  return true;
}

Status notify_close_requested(WindowService& windows) {
  if (!windows.shell().emit_to(kMainLabel, kCloseRequestedEvent, nullptr))
    return error("The close request could not be sent to the page.");
  return {};
}

bool guard_exit_request(const App& app, RunEventKind event) {
  if (event != RunEventKind::ExitRequested) return false;
  if (app.runs && app.runs->closing()) return false;
  if (!app_is_busy(app)) return false;
  (void)notify_close_requested(*app.windows);
  return true;
}

namespace {

// The work of a close: the starts not yet begun withdrawn, the run and the
// setup asked to stop, then the waits for the work to end and the joins of
// the threads, all within the close's one bound, counted from the moment
// the close began. True when everything ended in time.
bool stop_work_within_bound(RunService& runs, SetupService& setups, const CloseLimits& limits) {
  const WaitDeadline deadline(runs.begin_closing(), limits.bound);
  setups.request_stop();
  if (!setups.wait_until_idle(deadline.left()) || !runs.wait_until_idle(deadline.left())) return false;
  // The work has ended; its threads have at most their last events left to
  // send. They are joined here, within what is left of the bound, so that
  // the exit that follows finds no thread of a run or a setup still going;
  // a thread that does not end in time fails the close as the work would.
  const bool setup_joined = setups.stop_and_join(deadline.left());
  const bool run_joined = runs.stop_and_join(deadline.left());
  return setup_joined && run_joined;
}

}  // namespace

Status stop_work_for_close(RunService& runs, SetupService& setups, const CloseLimits& limits) {
  if (stop_work_within_bound(runs, setups, limits)) return {};
  runs.abandon_closing();
  return error(kWorkersStillStoppingSentence);
}

void stop_work_for_termination(App& app) {
  if (!app.runs || !app.setups) return;  // nothing can run before setup
  // The exit goes through even when a worker did not stop in time (the next
  // start finds its run interrupted): the close is not abandoned, so the
  // program's end (App::finish_work_within) gets only what is left of its
  // bound.
  (void)stop_work_within_bound(*app.runs, *app.setups, app.close_limits);
  // An export still writing ends with the program: its temporary file in
  // the user's folder goes with it.
  remove_unfinished_archives();
}

Result<Json> cmd_close_application(const CommandArgs&, RunService& runs, SetupService& setups, WindowService& windows,
                                   const CloseLimits& limits) {
  TRY(stop_work_for_close(runs, setups, limits));
  windows.request_exit(0);
  return Json(nullptr);
}

}  // namespace tarn
