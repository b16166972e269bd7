#pragma once
// The life of a run around its measuring work: starting it (run folder, first
// record, shared state, run thread), the run thread that settles its folder
// and record afterwards, and cancelling it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/json.h"
#include "core/owned_thread.h"
#include "core/result.h"
#include "platform/shell.h"
#include "paths/workspace.h"
#include "runner/run_context.h"
#include "state/run_record.h"
#include "state/state.h"

namespace tarn {

inline constexpr const char* kRunAlreadyRunningSentence = "A benchmark is already running.";
inline constexpr const char* kNoUniqueFolderSentence = "Could not reserve a unique results folder.";
inline constexpr const char* kWorkersDidNotStopSentence = "The benchmark workers did not stop within eight seconds.";

// Starts a run in the workspace's checkout and answers its folder in display
// form, or the sentence that refused it. The run thread is started on
// `thread` before the answer (the previous run's thread, finished, is joined
// first); the owner's stop request cancels the run and keeps its data.
Result<std::string> begin_run(OwnedThread& thread, const ShellHandle& shell, const std::shared_ptr<RunState>& state,
                              const std::shared_ptr<const Workspace>& workspace, const RunOptions& options,
                              const std::optional<std::string>& stamp, const RunTimings& timings = {});

// The body of the run thread.
void run_worker(const ShellHandle& shell, const std::shared_ptr<RunState>& state,
                std::shared_ptr<const Workspace> workspace, RunOptions options, RunPaths paths, RunTimings timings);

// Asks the current run to stop and waits up to `limit` (8 s) for its thread to
// finish. Answers the cancelled run's folder, or none when no run was current.
Result<std::optional<std::string>> stop_workers_blocking(RunState& state, RunOutput output,
                                                         std::chrono::milliseconds limit = RunTimings{}.cancel_wait);

// Empties a run slot when it holds `folder` (compared component by component).
void forget_run_folder(std::mutex& slot_mutex, std::optional<RunRef>& slot, const std::filesystem::path& folder);

// The figures and data stamp stored in a finished run's record.
std::pair<Figures, std::optional<std::uint64_t>> run_end_figures(const std::filesystem::path& folder,
                                                                 const std::filesystem::path& root);
// The same through the reads of the run's end-of-run exports.
std::pair<Figures, std::optional<std::uint64_t>> run_end_figures(const std::filesystem::path& folder,
                                                                 const std::filesystem::path& root,
                                                                 RunFolderPass& end_pass);

// The payload of "run:done".
Json run_done_json(const std::filesystem::path& folder, RunMode mode);

}  // namespace tarn
