// Starting a run (folder, first record, shared state, run thread), the run thread's settling of folder and record, and
// cancelling.
#include "runner/run_control.h"

#include <chrono>
#include <system_error>

#include "core/utf8.h"
#include "metrics/figures.h"
#include "platform/files.h"
#include "paths/workspace.h"
#include "process/run_with_timeout.h"
#include "runner/run_context.h"
#include "runner/run_driver.h"
#include "state/workspace_leftovers.h"

namespace tarn {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxFolderSuffix = 999;
constexpr double kGitSeconds = 5.0;

Result<fs::path> reserve_run_folder(const fs::path& base) {
  auto created = create_folder(base);
  if (!created) return error("Could not create the results folder: " + created.message());
  if (*created) return base;
  for (int n = 1; n <= kMaxFolderSuffix; ++n) {
    fs::path candidate = base.string() + "_" + std::to_string(n);
    created = create_folder(candidate);
    if (!created) return error("Could not create the results folder: " + created.message());
    if (*created) return candidate;
  }
  return error(kNoUniqueFolderSentence);
}

// The checkout's commit as git prints it, or none when git is missing,
// too slow or fails.
std::optional<std::string> checkout_revision(const fs::path& root) {
  ChildCommand git;
  git.program = "git";
  git.args = {"rev-parse", "HEAD"};
  git.cwd = root;
  auto output = run_with_timeout(git, kGitSeconds);
  if (!output || output->exit_code != 0) return std::nullopt;
  return std::string(trim_if(lossy_utf8(output->stdout_bytes), is_ascii_blank));
}

void set_slot(std::mutex& mutex, std::optional<RunRef>& slot, std::optional<RunRef> value) {
  std::lock_guard lock(mutex);
  slot = std::move(value);
}

}  // namespace

Result<std::string> begin_run(OwnedThread& thread, const ShellHandle& shell, const std::shared_ptr<RunState>& state,
                              const std::shared_ptr<const Workspace>& workspace, const RunOptions& options,
                              const std::optional<std::string>& stamp, const RunTimings& timings) {
  RunPaths paths;
  {
    auto guard = TRY(lock_workspace(state));
    if (state->running()) return error(kRunAlreadyRunningSentence);

    paths.root = workspace->root();
    paths.program = workspace->benchmark_binary();
    if (auto problem = compiled_state_problem(paths.root, paths.program)) return error(*problem);

    std::string name = std::string(kRunFolderPrefix) + run_mode_word(options.mode) + "_" + folder_stamp(stamp);
    paths.folder = TRY(reserve_run_folder(paths.root / name));
    const fs::path& folder = paths.folder;
    // Taken before the record says "running". A lock that cannot be taken
    // (a file system without locks) leaves only that protection out.
    if (auto held = lock_folder(folder)) paths.folder_lock = std::make_shared<FolderLock>(std::move(*held));

    Manifest record;
    record.mode = options.mode;
    record.tier = options.tier;
    record.completed = std::nullopt;
    record.finished_at = 0;
    record.gui_version = kGuiVersion;
    record.status = RunStatus::Running;
    record.started_at = unix_now();
    record.live_plot = options.live_plot;
    record.benchmark_binary = paths.program.string();
    record.platform = kPlatformName;
    record.checkout_revision = checkout_revision(paths.root);
    TRY(write_run_record(folder, record));

    state->cancel_requested->store(false);
    state->discard_output.store(false);
    state->set_running(true);
    set_slot(state->current_run_mutex, state->current_run, RunRef{folder, options.mode});
    // A close confirmed while this start was under way has asked for a stop
    // that the clearing above may have undone: the run is stopped the moment
    // it exists, keeping its data. The close sets `closing` before it asks
    // for the stop, so one of the two always comes after the clearing.
    if (state->closing.load()) (void)request_run_cancel(*state, RunOutput::Keep);
  }  // the workspace guard is released here

  const fs::path& folder = paths.folder;
  try {
    thread.start([=](std::stop_token stop) {
      // The owner's stop is a cancel that keeps the data, unless the run is
      // being cancelled already (a cancel that discards stays one).
      std::stop_callback on_stop(stop, [state] {
        if (!state->cancel_requested->load()) (void)request_run_cancel(*state, RunOutput::Keep);
      });
      run_worker(shell, state, workspace, options, paths, timings);
    });
  } catch (const std::system_error& e) {
    // No thread will settle this run: undo the state and close the record.
    if (auto record = read_run_record(folder)) {
      record->status = RunStatus::Failed;
      record->completed = false;
      record->finished_at = unix_now();
      (void)write_run_record(folder, *record);
    }
    forget_run_folder(state->current_run_mutex, state->current_run, folder);
    state->set_running(false);
    return error(std::string("Could not start the benchmark run: ") + e.what());
  }
  return folder.string();
}

void run_worker(const ShellHandle& shell, const std::shared_ptr<RunState>& state,
                std::shared_ptr<const Workspace> workspace, RunOptions options, RunPaths paths, RunTimings timings) {
  const fs::path& folder = paths.folder;
  bool succeeded = false;
  std::shared_ptr<RunFolderPass> end_pass;
  {
    RunContext context;
    end_pass = context.end_pass;
    context.shell = shell;
    context.state = state;
    context.root = paths.root;
    context.workspace = std::move(workspace);
    context.timings = timings;
    try {
      succeeded = execute_run(context, options, paths);
    } catch (...) {
      // The run still has to settle its folder and the shared state.
      succeeded = false;
    }
  }

  const bool cancel = state->cancel_requested->load();
  const bool discard = state->discard_output.load();
  // The writer's sentence when the final record could not be written (a full
  // disk): the record still says running, and the catalogue shows the run
  // as interrupted.
  std::optional<std::string> record_failure;
  // The run's lock goes once its record is final; a discarded run's deletion
  // is handed the lock, so that no other program's recovery takes the run in
  // between.
  auto release_folder = [&] {
    if (paths.folder_lock) paths.folder_lock->release();
  };
  if (cancel && discard) {
    FolderLock held = paths.folder_lock ? std::move(*paths.folder_lock) : FolderLock();
    std::error_code ec;
    (void)fs::status(folder, ec);
    if (!ec) {
      // Through a hidden name, as delete_run does: a program killed half way
      // never leaves a partial run in the list, and a close stops it at once.
      const auto closing = [state] { return state->closing.load(); };
      if (auto deleted = delete_run_folder(folder, nullptr, std::move(held), closing); !deleted && shell)
        shell->emit("run:cleanup-failed",
                    Json("The incomplete data in " + folder.string() + " could not be deleted: " + deleted.message()));
    }
  } else if (auto record = read_run_record(folder)) {
    record->status = cancel ? RunStatus::Cancelled : succeeded ? RunStatus::Completed : RunStatus::Failed;
    record->completed = succeeded && !cancel;
    record->finished_at = unix_now();
    auto [figures, stamp] = run_end_figures(folder, paths.root, *end_pass);
    record->figures = figures;
    record->data_stamp = stamp;
    if (auto written = write_run_record(folder, *record); !written) record_failure = written.message();
  }
  release_folder();

  forget_run_folder(state->stopped_run_mutex, state->stopped_run, folder);
  forget_run_folder(state->current_run_mutex, state->current_run, folder);
  state->set_running(false);

  // A run that measured to the end but could not record it ends with the
  // writer's sentence instead of "run:done", so the user hears of it. A failed
  // run has sent its failure already, and a cancelled run ends without an
  // event.
  if (succeeded && !state->cancel_requested->load() && shell) {
    if (record_failure)
      shell->emit("run:failed", Json(*record_failure));
    else
      shell->emit("run:done", run_done_json(folder, options.mode));
  }
  state->mark_run_thread_finished();
}

Result<std::optional<std::string>> stop_workers_blocking(RunState& state, RunOutput output,
                                                         std::chrono::milliseconds limit) {
  std::optional<RunRef> run = request_run_cancel(state, output);
  if (!state.wait_until_stopped(limit)) return error(kWorkersDidNotStopSentence);
  if (!run) return std::optional<std::string>();
  return std::optional<std::string>(run->folder.string());
}

void forget_run_folder(std::mutex& slot_mutex, std::optional<RunRef>& slot, const fs::path& folder) {
  std::lock_guard lock(slot_mutex);
  // fs::path equality compares element by element.
  if (slot && slot->folder == folder) slot.reset();
}

std::pair<Figures, std::optional<std::uint64_t>> run_end_figures(const fs::path& folder, const fs::path& root) {
  return final_run_figures(folder, root);
}

std::pair<Figures, std::optional<std::uint64_t>> run_end_figures(const fs::path& folder, const fs::path& root,
                                                                 RunFolderPass& end_pass) {
  return final_run_figures(folder, root, end_pass);
}

Json run_done_json(const fs::path& folder, RunMode mode) {
  Json j = Json::object();
  j["folder"] = folder.string();
  j["mode"] = run_mode_word(mode);
  return j;
}

}  // namespace tarn
