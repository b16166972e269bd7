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
std::atomic<void (*)()> lock_taken_hook{nullptr};

// How often the lock file is opened and locked again when its name has come
// to lead to another file meanwhile.
constexpr int kLockFileAttempts = 4;

// The byte a folder's lock takes in the root's lock file: its inode number,
// inside the offsets a lock may reach (the top bits folded into the rest, so
// that two folders whose numbers differ only there still differ).
off_t folder_key(ino_t inode) {
  const auto number = static_cast<std::uint64_t>(inode);
  return static_cast<off_t>((number & ((1ULL << 62) - 1)) ^ (number >> 62));
}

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
  // A lock released between the attempt and the look, or an interrupted
  // attempt, is tried for again, a few times in all.
  for (int attempt = 0; attempt < 8; ++attempt) {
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
  }
  return LockState::Unavailable;
}

// The mode of the root's lock file: read and write for those who may write
// the root (its owner, and its group or everyone else where the root lets
// them write), nothing for anyone else.
mode_t lock_file_mode(const struct stat& root) {
  mode_t mode = 0600;
  if ((root.st_mode & S_IWGRP) != 0) mode |= 0060;
  if ((root.st_mode & S_IWOTH) != 0) mode |= 0006;
  return mode;
}

// Whether the lock file is the workspace's own and as it should be: a regular
// file with this one name, of the root's owner and group, with the mode above.
bool lock_file_right(const struct stat& info, const struct stat& root) {
  return S_ISREG(info.st_mode) && info.st_nlink == 1 && info.st_uid == root.st_uid && info.st_gid == root.st_gid &&
         (info.st_mode & 07777) == lock_file_mode(root);
}

// Gives a lock file this process has just made the root's owner and group, as
// far as this process may (root may; anyone may give a file of theirs a group
// they are in), and the mode above. Only a file made here: an existing one is
// never adjusted, since it may be another file under a second name (a hard
// link), and root would hand that file to the workspace's owner.
void settle_new_lock_file(int file, const struct stat& root) {
  if (::fchown(file, root.st_uid, root.st_gid) != 0) (void)::fchown(file, static_cast<uid_t>(-1), root.st_gid);
  (void)::fchmod(file, lock_file_mode(root));
}

// Whether a lock file this process makes can come out as it should be: only
// root and the root's owner can give it the root's owner.
bool may_make_right_lock_file(const struct stat& root) {
  const uid_t self = ::geteuid();
  return self == 0 || self == root.st_uid;
}

// Puts a new lock file in place of the one there, made under a name of its
// own, settled while it is only this process's, then renamed over the old
// one in one step, so that the name always leads to a lock file and what the
// old name led to (another file, through a hard link) stays as it is. Two
// processes doing this at once each remove the other's unfinished new file
// or rename it into place; either way a new lock file ends up in place. With
// `only_right`, a new file that does not come out as it should be (a file
// system that keeps no owners or modes) is dropped and the old one stays.
// False when nothing was put in place (this process may not write the root,
// say).
bool replace_lock_file(const FileDescriptor& root, const struct stat& root_info, bool only_right) {
  const std::string fresh = std::string(kWorkspaceLockFile) + ".new";
  (void)::unlinkat(root.get(), fresh.c_str(), 0);
  const FileDescriptor file(
      ::openat(root.get(), fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!file) return false;
  settle_new_lock_file(file.get(), root_info);
  struct stat info {};
  struct stat named {};
  // Another process's rename took the new file away (or it removed it): the
  // name leads to a new lock file all the same, or is looked at again.
  if (::fstat(file.get(), &info) != 0 || ::fstatat(root.get(), fresh.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      named.st_dev != info.st_dev || named.st_ino != info.st_ino)
    return true;
  if (only_right && !lock_file_right(info, root_info)) {
    (void)::unlinkat(root.get(), fresh.c_str(), 0);
    return false;
  }
  if (::renameat(root.get(), fresh.c_str(), root.get(), kWorkspaceLockFile) == 0) return true;
  const int failure = errno;
  (void)::unlinkat(root.get(), fresh.c_str(), 0);
  return failure == ENOENT;
}

// The root's lock file, opened for writing and never through a link: made
// when missing; replaced when it is not the workspace's own (not a regular
// file, or a file with another name too: a hard link), when it is another
// owner's that this process may not open, and when it is not as it should
// be and this process can make one that is; otherwise used as it is. Invalid
// when it cannot be had (a folder of that name, say).
FileDescriptor open_workspace_lock_file(const FileDescriptor& root) {
  struct stat root_info {};
  if (::fstat(root.get(), &root_info) != 0) return {};
  for (int attempt = 0; attempt < kLockFileAttempts; ++attempt) {
    // What is no regular file is not even opened: a device might act on it.
    struct stat named {};
    if (::fstatat(root.get(), kWorkspaceLockFile, &named, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(named.st_mode)) {
      if (!replace_lock_file(root, root_info, false)) return {};
      continue;
    }
    FileDescriptor file(::openat(root.get(), kWorkspaceLockFile, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file && errno == ENOENT) {
      file.reset(::openat(root.get(), kWorkspaceLockFile,
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
      // Another process made it meanwhile.
      if (!file && errno == EEXIST) continue;
      // Nobody who may only read the root opens it from now on, to take a
      // read lock that would keep the write locks from everyone.
      if (file) settle_new_lock_file(file.get(), root_info);
      return file;
    }
    if (!file && (errno == EACCES || errno == EPERM)) {
      if (!replace_lock_file(root, root_info, false)) return {};
      continue;
    }
    struct stat info {};
    if (!file || ::fstat(file.get(), &info) != 0) return {};
    if (!S_ISREG(info.st_mode) || info.st_nlink != 1) {
      file.reset();
      if (!replace_lock_file(root, root_info, false)) return {};
      continue;
    }
    // One as it should be is kept, so that every program keeps seeing the
    // others' locks in it; one that is not is replaced only by one that is.
    if (lock_file_right(info, root_info) || !may_make_right_lock_file(root_info) ||
        !replace_lock_file(root, root_info, true))
      return file;
  }
  return {};
}

// Whether the root's lock file still has the name: it may have been removed
// or replaced since it was opened.
bool lock_file_named(const FileDescriptor& root, const FileDescriptor& file) {
  struct stat opened {};
  struct stat named {};
  return ::fstat(file.get(), &opened) == 0 &&
         ::fstatat(root.get(), kWorkspaceLockFile, &named, AT_SYMLINK_NOFOLLOW) == 0 && opened.st_dev == named.st_dev &&
         opened.st_ino == named.st_ino;
}

// Takes the byte `key` of the root's lock file, in the file its name leads to
// once the byte is held. A name that keeps leading elsewhere counts as held
// elsewhere: the lock file is being swapped under the locks, and what they
// guard is left alone rather than taken unguarded.
LockState lock_key(const FileDescriptor& root, off_t key, FileDescriptor& lock_file) {
  for (int attempt = 0; attempt < kLockFileAttempts; ++attempt) {
    lock_file = open_workspace_lock_file(root);
    if (!lock_file) return LockState::Unavailable;
    const LockState state = lock_range(lock_file.get(), key, 1);
    if (auto* hook = lock_taken_hook.load(); hook && state == LockState::Held) hook();
    if (state != LockState::Held || lock_file_named(root, lock_file)) return state;
  }
  lock_file.reset();
  return LockState::HeldElsewhere;
}

}  // namespace

LockState try_lock(const FileDescriptor& file) { return lock_range(file.get(), 0, 0); }

void FolderLock::release() {
  lock_file_.reset();
  folder_.reset();
  state_ = LockState::Unavailable;
}

Status FolderLock::check_named(const FileDescriptor& root, const std::string& name) {
  struct stat locked {};
  if (::fstat(folder_.get(), &locked) != 0) return error(last_system_error());
  auto named = file_status_at(root, name, FollowLinks::No);
  if (!named) return error(last_system_error());
  if (named->device != static_cast<std::uint64_t>(locked.st_dev) ||
      named->inode != static_cast<std::uint64_t>(locked.st_ino))
    return error(system_error_text(ENOENT));
  // A lock file removed or replaced since the lock was taken no longer shows
  // it to anyone: the byte is taken again in the file that has the name now.
  if (state_ == LockState::Held && !lock_file_named(root, lock_file_)) {
    FileDescriptor replaced;
    state_ = lock_key(root, folder_key(locked.st_ino), replaced);
    lock_file_ = std::move(replaced);
    if (state_ != LockState::Held) lock_file_.reset();
  }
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
  lock.state_ = lock_key(root, folder_key(held.st_ino), lock.lock_file_);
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

void set_lock_taken_hook_for_tests(void (*hook)()) { lock_taken_hook.store(hook); }

}  // namespace tarn
