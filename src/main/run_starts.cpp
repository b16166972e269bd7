// Dispatched start_run calls and their withdrawal by a cancel.
#include "main/run_starts.h"

namespace tarn {

StartTicket::~StartTicket() {
  {
    std::lock_guard lock(starts_->mutex_);
    starts_->starts_.erase(id_);
  }
  starts_->settled_.notify_all();
}

StartTurn StartTicket::begin() const {
  std::lock_guard lock(starts_->mutex_);
  auto& stage = starts_->starts_[id_];
  if (stage == RunStarts::Stage::Cancelled) return StartTurn::Cancelled;
  if (stage == RunStarts::Stage::Closing) return StartTurn::Closing;
  stage = RunStarts::Stage::Begun;
  return StartTurn::Go;
}

std::shared_ptr<StartTicket> RunStarts::announce() {
  std::lock_guard lock(mutex_);
  const auto id = next_id_++;
  starts_.emplace(id, Stage::Waiting);
  return std::make_shared<StartTicket>(shared_from_this(), id);
}

StartMark RunStarts::mark() const {
  std::lock_guard lock(mutex_);
  return next_id_;
}

bool RunStarts::withdraw_and_settle(StartMark before, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The numbers grow with the order of dispatch, and the map keeps them in
  // order: the starts before the mark come first.
  const auto end = starts_.lower_bound(before);
  for (auto it = starts_.begin(); it != end; ++it)
    if (it->second == Stage::Waiting) it->second = Stage::Cancelled;
  return settled_.wait_for(lock, limit, [&] {
    for (auto it = starts_.begin(); it != starts_.end() && it->first < before; ++it)
      if (it->second == Stage::Begun) return false;
    return true;
  });
}

void RunStarts::withdraw_waiting() {
  std::lock_guard lock(mutex_);
  for (auto& [id, stage] : starts_)
    if (stage == Stage::Waiting) stage = Stage::Closing;
}

bool RunStarts::pending() const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, stage] : starts_)
    if (!withdrawn(stage)) return true;
  return false;
}

}  // namespace tarn
