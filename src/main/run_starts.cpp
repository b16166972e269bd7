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

bool StartTicket::begin() const {
  std::lock_guard lock(starts_->mutex_);
  auto& stage = starts_->starts_[id_];
  if (stage == RunStarts::Stage::Withdrawn) return false;
  stage = RunStarts::Stage::Begun;
  return true;
}

std::shared_ptr<StartTicket> RunStarts::announce() {
  std::lock_guard lock(mutex_);
  const auto id = next_id_++;
  starts_.emplace(id, Stage::Waiting);
  return std::make_shared<StartTicket>(shared_from_this(), id);
}

bool RunStarts::withdraw_and_settle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  for (auto& [id, stage] : starts_)
    if (stage == Stage::Waiting) stage = Stage::Withdrawn;
  return settled_.wait_for(lock, limit, [&] {
    for (const auto& [id, stage] : starts_)
      if (stage == Stage::Begun) return false;
    return true;
  });
}

bool RunStarts::pending() const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, stage] : starts_)
    if (stage != Stage::Withdrawn) return true;
  return false;
}

}  // namespace tarn
