// The private settings folder and the single-instance lock on it.
#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"
#include "platform/locks.h"
#include "platform/system_error.h"

namespace tarn {

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

Status prepare_private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
  if (ec) return error(ec.message());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return error(last_system_error());
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return error(last_system_error());
  if (!S_ISDIR(info.st_mode)) return error(system_error_text(ENOTDIR));
  // A folder an earlier version made (0755) is closed to other users now:
  // they can no longer open the lock file in it. Only a real folder: a link
  // may lead to a folder the user shares, which stays as it is. A file
  // system that refuses the change keeps the folder as it is too, as it
  // keeps the lock file's mode.
  const FileDescriptor real(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (real && ::fstat(real.get(), &info) == 0 && (info.st_mode & 077) != 0 && info.st_uid == ::geteuid())
    (void)::fchmod(real.get(), 0700);
  return {};
}

Result<InstanceLock> acquire_instance_lock(const std::filesystem::path& data_folder) {
  const auto path = data_folder / kInstanceLockFile;
  // O_NOFOLLOW also refuses a dangling link, so a link never makes the
  // program create what it points at.
  FileDescriptor file(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  struct stat info {};
  if (!file && errno == ELOOP)
    return error(path.string() + " is a symbolic link. Tarn uses only a file of its own there: remove the link.");
  if (!file || ::fstat(file.get(), &info) != 0) return error(path.string() + ": " + last_system_error());
  if (!S_ISREG(info.st_mode))
    return error(path.string() + " is not a file. Tarn uses only a file of its own there: remove it.");
  if ((info.st_mode & 077) != 0 && info.st_uid == ::geteuid()) (void)::fchmod(file.get(), 0600);
  if (try_lock(file) == LockState::HeldElsewhere) return error(kAlreadyOpenSentence);
  return InstanceLock(file.release());
}

}  // namespace tarn
