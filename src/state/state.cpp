// The workspace guard and the operations on the shared run state.
#include "state/state.h"

#include <exception>

namespace tarn {

WorkspaceGuard::WorkspaceGuard(std::shared_ptr<RunState> state)
    : state_(std::move(state)), uncaught_(std::uncaught_exceptions()) {}

// The moved-from shared pointer is left empty, so that guard's destructor returns early and the
// lock is unlocked only once.
WorkspaceGuard::WorkspaceGuard(WorkspaceGuard&& other) noexcept
    : state_(std::move(other.state_)), uncaught_(other.uncaught_) {}

WorkspaceGuard::~WorkspaceGuard() {
  if (!state_) return;
  // Released while an exception unwinds the guarded work: that work ended
  // abnormally and may have left the workspace half changed, so the lock
  // refuses everyone from now on.
  if (std::uncaught_exceptions() > uncaught_) state_->workspace_lock.mark_broken();
  state_->workspace_lock.unlock();
  state_->notify_activity();
}

// Never blocks: a lock held elsewhere, or one left broken by an earlier guard, is refused with the
// busy sentence, and a broken lock is released again at once so that it stays takeable for the
// next check.
Result<WorkspaceGuard> lock_workspace(const std::shared_ptr<RunState>& state) {
  if (!state->workspace_lock.try_lock()) return error(kWorkspaceBusySentence);
  if (state->workspace_lock.broken()) {
    state->workspace_lock.unlock();
    return error(kWorkspaceBusySentence);
  }
  // Checked only once the lock is held, so a run or setup cannot be seen starting after this check
  // while the guard is being made.
  if (state->closing.load() || state->running() || state->setup_active()) {
    state->workspace_lock.unlock();
    return error(kWorkActiveSentence);
  }
  return WorkspaceGuard(state);
}

std::optional<RunRef> request_run_cancel(RunState& state, RunOutput output) {
  const bool discard = output == RunOutput::Discard;
  // The flag and the discard choice are stored before the current run is read, so a run thread
  // that ends now already sees how to treat its output.
  state.cancel_requested->store(true);
  state.discard_output.store(discard);

  std::optional<RunRef> current;
  {
    std::lock_guard lock(state.current_run_mutex);
    current = state.current_run;
  }
  {
    std::lock_guard lock(state.stopped_run_mutex);
    // Only a discarding cancel names the stopped run; a keeping one clears any earlier name.
    state.stopped_run = discard ? current : std::nullopt;
  }
  JobHandle job;
  {
    std::lock_guard lock(state.run_job_mutex);
    if (state.run_job) job = *state.run_job;
  }
  // Terminated outside the mutex; a job whose processes are gone already
  // makes this a no-op.
  if (job) job->terminate(1);
  state.notify_activity();
  return current;
}

// A held lock counts as active, and a broken one does too, so after an abnormal guard release this
// stays true and wait_until_idle waits out its whole limit.
bool is_work_active(RunState& state) {
  if (state.running() || state.setup_active()) return true;
  if (!state.workspace_lock.try_lock()) return true;
  const bool broken = state.workspace_lock.broken();
  state.workspace_lock.unlock();
  return broken;
}

void RunState::notify_activity() {
  // Taken so that a waiter between its check and its wait cannot miss this.
  { std::lock_guard lock(activity_mutex_); }
  activity_changed_.notify_all();
}

void RunState::set_running(bool value) {
  running_.store(value);
  notify_activity();
}

void RunState::set_setup_active(bool value) {
  setup_active_.store(value);
  notify_activity();
}

bool RunState::wait_until_stopped(std::chrono::milliseconds limit) {
  std::unique_lock lock(activity_mutex_);
  return activity_changed_.wait_for(lock, limit, [&] { return !running(); });
}

void RunState::mark_run_thread_finished() {
  {
    std::lock_guard lock(activity_mutex_);
    ++finished_run_threads_;
  }
  activity_changed_.notify_all();
}

bool RunState::wait_for_finished_run_threads(std::uint64_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(activity_mutex_);
  return activity_changed_.wait_for(lock, limit, [&] { return finished_run_threads_ >= count; });
}

bool RunState::wait_for_cancel(std::chrono::milliseconds limit) {
  std::unique_lock lock(activity_mutex_);
  return activity_changed_.wait_for(lock, limit, [&] { return cancel_requested->load(); });
}

bool RunState::wait_until_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(activity_mutex_);
  // Woken by notify_activity, which the guard's destructor calls after unlocking, so the recheck
  // can take the lock.
  return activity_changed_.wait_for(lock, limit, [&] { return !is_work_active(*this); });
}

void SetupState::set_busy(bool value) {
  busy_.store(value);
  { std::lock_guard lock(busy_mutex_); }
  busy_changed_.notify_all();
}

bool SetupState::try_set_busy() {
  bool idle = false;
  // Succeeds only from false; a second caller gets false and must not start.
  return busy_.compare_exchange_strong(idle, true);
}

bool SetupState::wait_until_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(busy_mutex_);
  return busy_changed_.wait_for(lock, limit, [&] { return !busy(); });
}

void SetupState::request_stop() {
  cancel.store(true);
  std::lock_guard lock(setup_job_mutex);
  // Both the optional and the handle inside it must be set before terminating.
  if (setup_job && *setup_job) (*setup_job)->terminate(1);
}

}  // namespace tarn
