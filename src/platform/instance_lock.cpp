// The single-instance lock on the data folder (flock).
#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarn {

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<InstanceLock> acquire_instance_lock(const std::filesystem::path& data_folder) {
  const auto path = data_folder / kInstanceLockFile;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return error(std::strerror(errno));
  // flock locks the whole file; the lock belongs to this open file
  // description and ends with the process, whatever happens to the file.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return error(kAlreadyOpenSentence);
  }
  return InstanceLock(fd);
}

}  // namespace tarn
