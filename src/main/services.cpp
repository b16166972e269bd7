// The services the commands call, and App, which holds them.
#include "main/services.h"

#include "core/deadline.h"
#include "main/dispatch.h"
#include "runner/run_control.h"
#include "state/run_folder.h"

namespace tarn {

std::string Desktop::website(const std::string& key) const {
  for (const auto& [name, address] : websites_)
    if (name == key) return address;
  return {};
}

Status WorkspaceService::open_folder(const std::string& path) const {
  static constexpr WorkspaceFolderSentences kOpenSentences{
      "Could not find the data folder ", "Only folders inside the selected Tarn workspace can be opened."};
  const auto folder = TRY(folder_in_workspace(fs::path(path), workspace_->root(), kOpenSentences));

  if (auto opened = desktop_->open(folder.string()); !opened)
    return error("Could not open " + folder.string() + ": " + opened.message());
  return {};
}

Result<std::string> RunService::start(const RunOptions& options, const std::optional<std::string>& stamp,
                                      const StartTicket* ticket) {
  switch (ticket ? ticket->begin() : StartTurn::Go) {
    case StartTurn::Cancelled:
      return error(kStartWithdrawnSentence);
    case StartTurn::Closing:
      return error(kWorkActiveSentence);
    case StartTurn::Go:
      break;
  }
  return begin_run(thread_, shell_, state_, workspace_, options, stamp, timings_);
}

Result<std::optional<std::string>> RunService::cancel(RunOutput output, std::optional<StartMark> dispatched) {
  // The starts' wait and the workers' wait share the one bound.
  const WaitDeadline deadline(timings_.cancel_wait);
  if (!starts_->withdraw_and_settle(dispatched.value_or(starts_->mark()), deadline.left()))
    return error(kWorkersDidNotStopSentence);
  return stop_workers_blocking(*state_, output, deadline.left());
}

bool RunService::busy() const { return starts_->pending() || is_work_active(*state_); }

std::chrono::steady_clock::time_point RunService::begin_closing() {
  std::chrono::steady_clock::time_point began;
  {
    std::lock_guard lock(close_mutex_);
    if (!close_began_) close_began_ = bounds_now();
    began = *close_began_;
  }
  // Closing first: a start whose work begins from now on is refused by the
  // workspace guard, and one already past it sees the flag when its run
  // exists.
  state_->closing.store(true);
  starts_->withdraw_waiting();
  (void)request_run_cancel(*state_, RunOutput::Keep);
  return began;
}

void RunService::abandon_closing() {
  std::lock_guard lock(close_mutex_);
  close_began_.reset();
  state_->closing.store(false);
}

App::App(ShellHandle shell_handle, WindowBuilder* window_builder, ShellConfig shell_config, unsigned command_threads,
         unsigned blocking_threads)
    : desktop(std::make_shared<Desktop>(open_in_explorer, shell_config.websites)),
      workspace(desktop),
      windows(std::make_shared<WindowService>(std::move(shell_handle), window_builder, std::move(shell_config))),
      command_pool(std::make_unique<TaskPool>(command_threads, "commands")),
      blocking_pool(std::make_unique<TaskPool>(blocking_threads, "blocking")) {}

void App::create_state() {
  auto run_state = std::make_shared<RunState>();
  runs = std::make_unique<RunService>(windows->shell_handle(), run_state, workspace.workspace());
  setups = std::make_unique<SetupService>(std::make_shared<SetupState>(run_state));
}

std::chrono::steady_clock::time_point App::stop_new_work() {
  // Closing first: a queued start_run, install_tarn or build_tarn is refused,
  // so no run or setup thread starts behind the joins that follow. A run
  // still going is cancelled with its data kept, as a confirmed close does.
  const auto began = runs ? runs->begin_closing() : bounds_now();
  if (setups) setups->request_stop();
  return began;
}

bool App::finish_work_within(std::chrono::milliseconds limit) {
  // Every wait gets what is left of the one bound, which a close that went
  // before began. A command task waiting for the blocking pool needs it:
  // the command pool goes first.
  const WaitDeadline deadline(stop_new_work(), limit);
  if (!command_pool->finish_within(deadline.left()) || !blocking_pool->finish_within(deadline.left())) return false;
  if (setups && !setups->stop_and_join(deadline.left())) return false;
  return !runs || runs->stop_and_join(deadline.left());
}

App::~App() {
  stop_new_work();
  // As in finish_work_within, the command pool goes first; a pool already
  // finished there is only freed.
  command_pool.reset();
  blocking_pool.reset();
  // A thread still going after its limit is joined without a bound here;
  // the program's end never comes to that (finish_work_within).
  if (setups) (void)setups->stop_and_join(close_limits.bound);
  if (runs) (void)runs->stop_and_join(close_limits.bound);
}

}  // namespace tarn
