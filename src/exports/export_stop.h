#pragma once
// What ends the end-of-run exports early: the run's cancel flag and the
// export deadline on the monotonic clock.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "state/state.h"

namespace tarn {

inline constexpr const char* kExportCancelledSentence = "Export cancelled.";

class ExportStop {
 public:
  using Clock = std::chrono::steady_clock;

  // The cancel flag of a run state, read atomically at every check.
  ExportStop(const RunState& state, Clock::time_point deadline)
      : ExportStop([flag = state.cancel_requested] { return flag->load(); }, deadline) {}
  // Any cancel test (tests count the checks with it).
  ExportStop(std::function<bool()> cancel_flag, Clock::time_point deadline)
      : cancel_flag_(std::move(cancel_flag)), deadline_(deadline) {}

  // The cancel flag alone.
  bool cancelled() const { return cancel_flag_(); }
  // The cancel flag is set or the deadline has passed.
  bool requested() const { return cancel_flag_() || Clock::now() >= deadline_; }

 private:
  std::function<bool()> cancel_flag_;
  Clock::time_point deadline_;
};

}  // namespace tarn
