#include "main/close_guard.h"

#include <chrono>
#include <thread>

#include "main/dispatch.h"
#include "main/windows.h"

namespace tarn {

bool app_is_busy(AppServices& services) {
  if (!services.run_state) return false;  // before setup nothing can be running
  if (is_work_active(*services.run_state)) return true;
  return services.setup_state && services.setup_state->busy.load();
}

bool guard_main_window_close(AppServices& services, const std::string& label, WindowEventKind event) {
  if (event != WindowEventKind::CloseRequested || label != kMainLabel) return false;
  if (!app_is_busy(services)) return false;
  services.shell->emit(kCloseRequestedEvent, nullptr);
  return true;
}

Status notify_close_requested(AppServices& services) {
  if (!services.shell->emit_to(kMainLabel, kCloseRequestedEvent, nullptr))
    return error("The close request could not be sent to the page.");
  return {};
}

bool guard_exit_request(AppServices& services, RunEventKind event) {
  if (event != RunEventKind::ExitRequested) return false;
  if (services.run_state && services.run_state->closing.load()) return false;
  if (!app_is_busy(services)) return false;
  (void)notify_close_requested(services);
  return true;
}

namespace {

// Polls `done` every `slice` until it holds or `limit` has passed; the elapsed
// time is compared with the limit before each sleep.
template <class Done>
bool wait_until(Done done, std::chrono::milliseconds slice, std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() - start >= limit) return false;
    std::this_thread::sleep_for(slice);
  }
}

}  // namespace

Status stop_work_for_close(AppServices& services) {
  RunState& state = *services.run_state;
  SetupState& setup = *services.setup_state;

  state.closing.store(true);
  setup.cancel.store(true);
  {
    std::lock_guard lock(setup.setup_job_mutex);
    if (setup.setup_job && *setup.setup_job) (*setup.setup_job)->terminate(1);
  }
  (void)request_run_cancel(state, false);

  using std::chrono::milliseconds;
  const bool setup_ended =
      wait_until([&] { return !setup.busy.load(); }, milliseconds(20), services.close_limits.setup_wait);
  const bool work_ended =
      setup_ended && wait_until([&] { return !is_work_active(state); }, milliseconds(10), services.close_limits.work_wait);
  if (!work_ended) {
    state.closing.store(false);
    return error(kWorkersStillStoppingSentence);
  }
  return {};
}

void stop_work_for_termination(AppServices& services) {
  if (!services.run_state || !services.setup_state) return;  // nothing can run before setup
  (void)stop_work_for_close(services);
  services.run_state->closing.store(true);
}

Result<Json> cmd_close_application(const CommandArgs&, AppServices& services) {
  if (auto stopped = stop_work_for_close(services); !stopped) return stopped.error();
  services.shell->request_exit(0);
  return Json(nullptr);
}

}  // namespace tarn
