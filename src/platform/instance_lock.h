#pragma once
// The single-instance lock: an exclusive flock on "tarn-gui.lock" in the data
// folder, held for the life of the process.
#include <filesystem>
#include <utility>

#include "core/result.h"

namespace tarn {

// The open, exclusively locked "tarn-gui.lock". Closing the descriptor (at
// process end) releases the lock; the file itself stays.
class InstanceLock {
 public:
  explicit InstanceLock(int fd) : fd_(fd) {}
  InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  InstanceLock& operator=(InstanceLock&&) = delete;
  ~InstanceLock();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

inline constexpr const char* kInstanceLockFile = "tarn-gui.lock";
inline constexpr const char* kAlreadyOpenSentence = "Tarn is already open. Use the existing window.";

// Opens (creating, never truncating) and exclusively locks the lock file in
// `data_folder` without waiting.
Result<InstanceLock> acquire_instance_lock(const std::filesystem::path& data_folder);

}  // namespace tarn
