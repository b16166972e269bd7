// Liveness locks: open file description write locks (see locks.h).
#include "platform/locks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "platform/system_error.h"

namespace tarn {
namespace fs = std::filesystem;

namespace {

std::atomic<int> lock_fault{0};

// The byte a folder's lock takes in the root's lock file: its inode number,
// kept inside the offsets a lock may reach.
off_t folder_key(ino_t inode) { return static_cast<off_t>(static_cast<std::uint64_t>(inode) & ((1ULL << 62) - 1)); }

struct flock write_lock_of(off_t start, off_t length) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  return lock;
}

// Takes the write lock of the range (length 0: to the end and beyond) of a
// file opened for writing.
LockState lock_range(int fd, off_t start, off_t length) {
  // A lock released between the attempt and the look is tried for again, a
  // few times.
  for (int released = 0; released < 8;) {
    struct flock lock = write_lock_of(start, length);
    const int fault = lock_fault.load();
    const int failed = fault != 0 ? fault : ::fcntl(fd, F_OFD_SETLK, &lock) == 0 ? 0 : errno;
    if (failed == 0) return LockState::Held;
    if (failed == EINTR) continue;
    if (failed != EAGAIN && failed != EACCES) return LockState::Unavailable;
    // Something is in the way: it counts only when it is a write lock. A
    // read lock (a reader's) keeps the lock from this opening, and from
    // every other, so nobody holds it.
    struct flock in_the_way = write_lock_of(start, length);
    if (::fcntl(fd, F_OFD_GETLK, &in_the_way) != 0) return LockState::Unavailable;
    if (in_the_way.l_type == F_WRLCK) return LockState::HeldElsewhere;
    if (in_the_way.l_type == F_RDLCK) return LockState::Unavailable;
    ++released;
  }
  return LockState::Unavailable;
}

// The root's lock file, opened for writing (created 0600 when missing) and
// never through a link; invalid when it cannot be had.
FileDescriptor open_workspace_lock_file(const FileDescriptor& root) {
  FileDescriptor file(
      ::openat(root.get(), kWorkspaceLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  struct stat info {};
  if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
  // Nobody else opens it from now on, to take a read lock that would keep
  // the write locks from everyone.
  if ((info.st_mode & 077) != 0 && info.st_uid == ::geteuid()) (void)::fchmod(file.get(), 0600);
  return file;
}

}  // namespace

LockState try_lock(const FileDescriptor& file) { return lock_range(file.get(), 0, 0); }

void FolderLock::release() {
  lock_file_.reset();
  folder_.reset();
  state_ = LockState::Unavailable;
}

Status FolderLock::check_named(const FileDescriptor& root, const std::string& name) const {
  struct stat locked {};
  if (::fstat(folder_.get(), &locked) != 0) return error(last_system_error());
  auto named = file_status_at(root, name, FollowLinks::No);
  if (!named) return error(last_system_error());
  if (named->device != static_cast<std::uint64_t>(locked.st_dev) ||
      named->inode != static_cast<std::uint64_t>(locked.st_ino))
    return error(system_error_text(ENOENT));
  return {};
}

bool file_locked_elsewhere_at(const FileDescriptor& folder, const std::string& name) {
  const FileDescriptor file(::openat(folder.get(), name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  return file && try_lock(file) == LockState::HeldElsewhere;
}

Result<FolderLock> lock_folder_at(const FileDescriptor& root, const std::string& name) {
  FolderLock lock;
  lock.folder_ = open_folder_at(root, name);
  if (!lock.folder_) return error(last_system_error());
  struct stat held {};
  if (::fstat(lock.folder_.get(), &held) != 0) return error(last_system_error());
  lock.lock_file_ = open_workspace_lock_file(root);
  lock.state_ = lock.lock_file_ ? lock_range(lock.lock_file_.get(), folder_key(held.st_ino), 1)
                                : LockState::Unavailable;
  if (lock.state_ != LockState::Held) {
    lock.lock_file_.reset();
    return lock;
  }
  // Whoever clears leftovers may have removed the folder between its
  // creation and the lock; the name must still lead to what is locked.
  TRY(lock.check_named(root, name));
  return lock;
}

Result<FolderLock> lock_folder(const fs::path& path) {
  const FileDescriptor root = open_folder(path.parent_path().empty() ? fs::path(".") : path.parent_path());
  if (!root) return error(last_system_error());
  return lock_folder_at(root, path.filename().string());
}

void set_lock_fault_for_tests(int errnum) { lock_fault.store(errnum); }

}  // namespace tarn
