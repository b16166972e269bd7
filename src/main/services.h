#pragma once
// The services the commands call, each with one job: the runs, the setup
// operations, the workspace, the windows and the user's own programs. App
// holds them with the worker pools and the single-instance lock for the life
// of the process; a command never receives App, only the services it uses
// (the command table's lambdas hand them over).
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/owned_thread.h"
#include "core/result.h"
#include "core/task_pool.h"
#include "paths/workspace.h"
#include "main/run_starts.h"
#include "platform/instance_lock.h"
#include "platform/shell.h"
#include "platform/shell_host.h"
#include "runner/run_context.h"
#include "state/state.h"

namespace tarn {

// Starts a program of the user's with one argument: the file manager for a
// folder, the browser for an address.
using ExternalOpener = std::function<Status(const std::string&)>;

// The folders and web sites opened in the user's own programs.
class Desktop {
 public:
  Desktop(ExternalOpener opener, std::vector<std::pair<std::string, std::string>> websites)
      : opener_(std::move(opener)), websites_(std::move(websites)) {}

  // The system's file manager or browser for `argument` (xdg-open by default).
  Status open(const std::string& argument) const { return opener_(argument); }
  // The configured address of a site ("tarn", "memory", "qvlOstrel"); empty
  // when the configuration has none.
  std::string website(const std::string& key) const;
  // Tests put a recorder here.
  void set_opener(ExternalOpener opener) { opener_ = std::move(opener); }

 private:
  ExternalOpener opener_;
  std::vector<std::pair<std::string, std::string>> websites_;
};

// Which checkout the program works in, the per-user data folder, and opening
// folders inside the workspace.
class WorkspaceService {
 public:
  WorkspaceService(std::shared_ptr<Desktop> desktop) : desktop_(std::move(desktop)) {}

  const std::shared_ptr<Workspace>& workspace() const { return workspace_; }
  fs::path root() const { return workspace_->root(); }

  const fs::path& data_folder() const { return data_folder_; }
  // Set once, by the start-up before any command runs.
  void set_data_folder(fs::path folder) { data_folder_ = std::move(folder); }

  // Opens a folder of the workspace in the file manager; a folder outside it
  // is refused.
  Status open_folder(const std::string& path) const;

 private:
  std::shared_ptr<Desktop> desktop_;
  std::shared_ptr<Workspace> workspace_ = std::make_shared<Workspace>();
  fs::path data_folder_;
};

// Starting, cancelling and stopping benchmark runs. The service owns the run
// thread.
class RunService {
 public:
  RunService(ShellHandle shell, std::shared_ptr<RunState> state, std::shared_ptr<const Workspace> workspace)
      : shell_(std::move(shell)), state_(std::move(state)), workspace_(std::move(workspace)) {}

  const std::shared_ptr<RunState>& state() const { return state_; }
  RunTimings& timings() { return timings_; }

  // Notes a start_run as it is dispatched; the ticket goes with the call.
  std::shared_ptr<StartTicket> announce_start() { return starts_->announce(); }
  // The place in the order of dispatch reached now; a cancel_run notes it as
  // it is dispatched.
  StartMark start_mark() const { return starts_->mark(); }
  // The new run folder in display form. A start whose ticket a cancel has
  // withdrawn starts nothing and answers kStartWithdrawnSentence; one that a
  // confirmed close has withdrawn answers kWorkActiveSentence, as the
  // workspace guard does during a close.
  Result<std::string> start(const RunOptions& options, const std::optional<std::string>& stamp,
                            const StartTicket* ticket = nullptr);
  // The cancelled run's folder, or none when no run was going. Starts
  // dispatched before the cancel (before `dispatched`, its mark; by default
  // every start dispatched until now) are withdrawn, or, when their work has
  // begun, answered first, so that the run they start is the one cancelled.
  // A start dispatched after the cancel is left alone.
  Result<std::optional<std::string>> cancel(RunOutput output, std::optional<StartMark> dispatched = std::nullopt);

  // A run, a start not yet answered or a guarded workspace operation is going.
  bool busy() const;
  // Closing: marks the state as closing (no new work starts), withdraws
  // every start whose work has not begun and asks the current run to stop,
  // keeping its data. A start whose work has begun stops its run the moment
  // the run exists (begin_run). Answers when the close began: now, or, when
  // a close is already under way, when that one began, so that every wait
  // of the close up to the program's end shares the close's one bound (a
  // moment of bounds_now()).
  std::chrono::steady_clock::time_point begin_closing();
  // The close did not go through: work may start again, and the next close
  // begins its own bound.
  void abandon_closing();
  bool closing() const { return state_->closing.load(); }
  // Waits up to `limit` for all work to end; true when it has.
  bool wait_until_idle(std::chrono::milliseconds limit) { return state_->wait_until_idle(limit); }
  // Stops the run thread (a cancel that keeps the data) and joins it, waiting
  // at most `limit`; true when it ended in time.
  bool stop_and_join(std::chrono::milliseconds limit) { return thread_.stop_and_join(limit); }

 private:
  ShellHandle shell_;
  std::shared_ptr<RunState> state_;
  std::shared_ptr<const Workspace> workspace_;
  RunTimings timings_;
  std::shared_ptr<RunStarts> starts_ = std::make_shared<RunStarts>();
  OwnedThread thread_;
  std::mutex close_mutex_;
  std::optional<std::chrono::steady_clock::time_point> close_began_;
};

// The setup operations (installation, build, system check). The service owns
// the setup thread (the clone or the build).
class SetupService {
 public:
  explicit SetupService(std::shared_ptr<SetupState> state) : state_(std::move(state)) {}

  const std::shared_ptr<SetupState>& state() const { return state_; }
  bool busy() const { return state_->busy(); }
  // Asks the current operation to stop and ends its child processes.
  void request_stop() { state_->request_stop(); }
  // Waits up to `limit` for the operation to end; true when it has.
  bool wait_until_idle(std::chrono::milliseconds limit) { return state_->wait_until_idle(limit); }
  // The thread the clone and the build run on.
  OwnedThread& thread() { return thread_; }
  // Stops the setup thread and joins it, waiting at most `limit`; true when it
  // ended in time.
  bool stop_and_join(std::chrono::milliseconds limit) { return thread_.stop_and_join(limit); }

 private:
  std::shared_ptr<SetupState> state_;
  OwnedThread thread_;
};

// The splash's 1.2 s step and its 25 s fallback.
struct SplashTimings {
  std::chrono::milliseconds step{1200};
  std::chrono::milliseconds fallback{25000};
};

// The windows: the splash, the hand-over to the main window, events to the
// pages and the end of the program.
class WindowService {
 public:
  WindowService(ShellHandle shell, WindowBuilder* builder, ShellConfig config)
      : shell_(std::move(shell)), builder_(builder), config_(std::move(config)) {}

  Shell& shell() const { return *shell_; }
  const ShellHandle& shell_handle() const { return shell_; }
  WindowBuilder* builder() const { return builder_; }
  const ShellConfig& config() const { return config_; }
  SplashTimings& splash_timings() { return splash_; }
  const SplashTimings& splash_timings() const { return splash_; }

  // Set by the first attempt to open the main window, successful or not;
  // true when this call was the first.
  bool first_main_window_attempt() { return !main_window_attempted_.exchange(true); }
  bool main_window_attempted() const { return main_window_attempted_.load(); }

  // Asks the event loop to end the program with `code`.
  void request_exit(int code) { shell_->request_exit(code); }

 private:
  ShellHandle shell_;
  WindowBuilder* builder_;  // not owned; outlives the services (the shell)
  ShellConfig config_;
  SplashTimings splash_;
  std::atomic<bool> main_window_attempted_{false};
};

// How long a close may wait: one bound that all its waits share, counted
// from the moment the close begins (a confirmed close, the system's request
// to end) to the program's end: the stop of the run's and the setup's
// processes, the setup, the remaining work, the threads' ends and the
// pools.
struct CloseLimits {
  std::chrono::milliseconds bound{8000};
};

// Everything the backend holds. Held by the program's start (app_main) or a
// test; the command tasks only point to it, which is safe because App's end
// joins the pools before anything else goes. Only the start-up, the
// dispatcher and the close guard see it whole.
struct App {
  App(ShellHandle shell_handle, WindowBuilder* window_builder, ShellConfig shell_config, unsigned command_threads = 8,
      unsigned blocking_threads = 4);
  // Ends the backend's threads on the calling thread, in order: no new work
  // may start (closing), the pools finish what is queued and are joined, then
  // the run and setup threads are stopped and joined within the close's
  // bound each. Never dropped on a pool's own thread.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The run and setup services exist once the shared state is created
  // (load_settings_and_create_state); before that nothing can be running.
  void create_state();

  // App's end with a bound: no new work may start, a run or setup is asked
  // to stop, then the pools finish their tasks and the setup and run threads
  // end and are joined, all within the one `limit`, counted from the
  // beginning of the close under way (a confirmed close or the system's
  // request to end that went before), else from now. False when a task or a
  // thread is still running then: App must then not be destroyed (its end
  // would wait for it without a bound).
  bool finish_work_within(std::chrono::milliseconds limit);

  std::shared_ptr<Desktop> desktop;
  WorkspaceService workspace;
  std::shared_ptr<WindowService> windows;
  std::unique_ptr<RunService> runs;
  std::unique_ptr<SetupService> setups;
  CloseLimits close_limits;

  std::optional<InstanceLock> instance_lock;
  // Ready once the start-up has cleared what killed processes left in the
  // workspace (clear_leftovers_in_background).
  std::shared_future<void> leftovers_cleared;
  std::unique_ptr<TaskPool> command_pool;
  std::unique_ptr<TaskPool> blocking_pool;

 private:
  // Answers when the close began (see RunService::begin_closing).
  std::chrono::steady_clock::time_point stop_new_work();
};

using AppPtr = std::shared_ptr<App>;

}  // namespace tarn
