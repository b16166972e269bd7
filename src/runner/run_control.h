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
#include "core/result.h"
#include "platform/shell.h"
#include "state/run_record.h"
#include "state/state.h"

namespace tarn {

inline constexpr const char* kRunAlreadyRunningSentence = "A benchmark is already running.";
inline constexpr const char* kNoUniqueFolderSentence = "Could not reserve a unique results folder.";
inline constexpr const char* kWorkersDidNotStopSentence = "The benchmark workers did not stop within eight seconds.";

// Starts a run and answers its folder in display form, or the sentence that
// refused it. The run thread is started before the answer.
Result<std::string> begin_run(const AppHandle& app, const std::shared_ptr<RunState>& state, RunMode mode,
                              std::optional<RunTier> tier, bool live_plot, const std::optional<std::string>& stamp);

// The body of the run thread.
void run_worker(const AppHandle& app, const std::shared_ptr<RunState>& state, std::filesystem::path root,
                RunMode mode, std::optional<RunTier> tier, bool live_plot, std::filesystem::path program,
                std::filesystem::path folder);

// Asks the current run to stop and waits up to 8 s (checking every 10 ms) for
// its thread to finish. Answers the cancelled run's folder, or none when no
// run was current.
Result<std::optional<std::string>> stop_workers_blocking(RunState& state, bool discard);

// Empties a run slot when it holds `folder` (compared component by component).
void forget_run_folder(std::mutex& slot_mutex, std::optional<RunRef>& slot, const std::filesystem::path& folder);

// The figures and data stamp stored in a finished run's record.
std::pair<Figures, std::optional<std::uint64_t>> run_end_figures(const std::filesystem::path& folder,
                                                                 const std::filesystem::path& root);

// The payload of "run:done".
Json run_done_json(const std::filesystem::path& folder, RunMode mode);

}  // namespace tarn
