#pragma once
// The shared run and setup state and the workspace guard. One RunState and
// one SetupState exist per process, shared by reference counting.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/result.h"
#include "platform/process.h"

namespace tarn {

enum class RunMode { Quick, Full };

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
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);

  std::mutex run_job_mutex;
  std::optional<JobHandle> run_job;

  std::mutex current_run_mutex;
  std::optional<RunRef> current_run;

  std::mutex stopped_run_mutex;
  std::optional<RunRef> stopped_run;

  WorkspaceLock workspace_lock;
  std::atomic<bool> setup_active{false};
  std::atomic<bool> closing{false};
  std::atomic<bool> discard_output{false};
};

struct SetupState {
  explicit SetupState(std::shared_ptr<RunState> run_state) : run(std::move(run_state)) {}
  const std::shared_ptr<RunState> run;
  std::mutex setup_job_mutex;
  std::optional<JobHandle> setup_job;
  std::atomic<bool> busy{false};
  std::atomic<bool> cancel{false};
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
std::optional<RunRef> request_run_cancel(RunState& state, bool discard);
bool is_work_active(RunState& state);

}  // namespace tarn
