#pragma once
// The shared run and setup state and the workspace guard. One RunState and
// one SetupState exist per process, shared by reference counting.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/result.h"
#include "platform/process.h"

namespace tarn {

enum class RunMode { Quick, Full };

// What a cancel does with the data the run has written so far.
enum class RunOutput { Keep, Discard };

struct RunRef {
  std::filesystem::path folder;
  RunMode mode = RunMode::Full;
};

inline constexpr const char* kWorkspaceBusySentence =
    "Another workspace operation is still in progress. Try again when it finishes.";
inline constexpr const char* kWorkActiveSentence =
    "Wait for the current benchmark or setup operation to finish before changing the workspace.";

// The workspace lock: a mutex that can be marked broken when a holder fails
// abnormally (an exception escaping the guarded work).
class WorkspaceLock {
 public:
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }
  bool broken() const { return broken_.load(); }
  void mark_broken() { broken_.store(true); }

 private:
  std::mutex mutex_;
  std::atomic<bool> broken_{false};
};

struct RunState {
  std::shared_ptr<std::atomic<bool>> cancel_requested = std::make_shared<std::atomic<bool>>(false);

  // A run thread is going. Changing it (and setup_active, and releasing the
  // workspace guard) wakes whoever waits for the work to end.
  bool running() const { return running_.load(); }
  void set_running(bool value);
  bool setup_active() const { return setup_active_.load(); }
  void set_setup_active(bool value);
  // Waits until no run is going, at most `limit`; true when none is.
  bool wait_until_stopped(std::chrono::milliseconds limit);
  // Waits until a cancel is requested, at most `limit`; true when one is.
  bool wait_for_cancel(std::chrono::milliseconds limit);
  // Waits until is_work_active is false, at most `limit`; true when it is.
  bool wait_until_idle(std::chrono::milliseconds limit);
  // Wakes the waiters to look again.
  void notify_activity();

  // Run threads that have done everything, their last event included; tests
  // wait for this to see that an event did not come.
  void mark_run_thread_finished();
  bool wait_for_finished_run_threads(std::uint64_t count, std::chrono::milliseconds limit);

  std::mutex run_job_mutex;
  std::optional<JobHandle> run_job;

  std::mutex current_run_mutex;
  std::optional<RunRef> current_run;

  std::mutex stopped_run_mutex;
  std::optional<RunRef> stopped_run;

  WorkspaceLock workspace_lock;
  std::atomic<bool> closing{false};
  std::atomic<bool> discard_output{false};

 private:
  std::atomic<bool> running_{false};
  std::atomic<bool> setup_active_{false};
  std::uint64_t finished_run_threads_ = 0;  // behind activity_mutex_
  std::mutex activity_mutex_;
  std::condition_variable activity_changed_;
};

struct SetupState {
  explicit SetupState(std::shared_ptr<RunState> run_state) : run(std::move(run_state)) {}
  const std::shared_ptr<RunState> run;
  std::mutex setup_job_mutex;
  std::optional<JobHandle> setup_job;
  std::atomic<bool> cancel{false};

  // A setup operation is going; set_busy wakes whoever waits for its end.
  bool busy() const { return busy_.load(); }
  void set_busy(bool value);
  // Marks the setup busy when it is not yet; false when it already was.
  bool try_set_busy();
  // Waits until no setup operation is going, at most `limit`; true when none is.
  bool wait_until_idle(std::chrono::milliseconds limit);
  // Asks the setup operation to stop: the cancel flag, and its job ended.
  void request_stop();

 private:
  std::atomic<bool> busy_{false};
  std::mutex busy_mutex_;
  std::condition_variable busy_changed_;
};

// The held workspace lock. Released when it goes out of scope; when that
// happens during stack unwinding (the guarded work failed abnormally), the
// lock is marked broken for the rest of the process.
class [[nodiscard]] WorkspaceGuard {
 public:
  WorkspaceGuard(WorkspaceGuard&& other) noexcept;
  WorkspaceGuard& operator=(WorkspaceGuard&&) = delete;
  WorkspaceGuard(const WorkspaceGuard&) = delete;
  ~WorkspaceGuard();

 private:
  // Only lock_workspace makes one, with the lock already taken.
  friend Result<WorkspaceGuard> lock_workspace(const std::shared_ptr<RunState>& state);
  explicit WorkspaceGuard(std::shared_ptr<RunState> state);
  std::shared_ptr<RunState> state_;
  int uncaught_ = 0;
};

Result<WorkspaceGuard> lock_workspace(const std::shared_ptr<RunState>& state);
std::optional<RunRef> request_run_cancel(RunState& state, RunOutput output);
bool is_work_active(RunState& state);

}  // namespace tarn
