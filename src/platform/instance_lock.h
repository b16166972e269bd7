#pragma once
// The settings folder, private to its user, and the single-instance lock: a
// write lock (see platform/locks.h) on "tarn-gui.lock" in it, held for the
// life of the process.
#include <filesystem>
#include <utility>

#include "core/result.h"

namespace tarn {

// The open, write-locked "tarn-gui.lock". Closing the descriptor (at process
// end) releases the lock; the file itself stays.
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

// Creates the settings folder (and the folders above it) when missing, the
// folder itself with mode 0700; one of this user's that others may enter is
// closed to them (0700) when it is a real folder (never through a link) and
// the file system lets its mode change. The error is the system's text.
Status prepare_private_folder(const std::filesystem::path& folder);

// Opens (creating with mode 0600, never truncating, never through a link)
// and write-locks the lock file in `data_folder` without waiting. Where the
// file system has no locks, the program starts without this one.
Result<InstanceLock> acquire_instance_lock(const std::filesystem::path& data_folder);

}  // namespace tarn
