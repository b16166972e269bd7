#pragma once
// Liveness locks. A process that fills, removes or measures something in the
// workspace (an import or deletion folder, an atomic writer's temporary, a
// run folder), and the program itself on its settings folder, holds a lock
// on it while it works; what clears the leftovers of dead processes, deletes
// or recovers a run first tries to take that lock and leaves alone what it
// cannot take.
//
// The lock is a write lock (fcntl F_OFD_SETLK, F_WRLCK) of an open file
// description: it takes a file opened for writing, so only a process allowed
// to write the file can hold it, and a reader cannot hold anything up; it
// belongs to the opening, so threads share it, another opening of the same
// file (in this process too) conflicts with it, and the system drops it when
// the opening's last descriptor is closed, with a killed process. Only
// another opening's write lock counts as held elsewhere: a read lock, which a
// reader can take, never keeps anyone waiting.
//
// A folder cannot be opened for writing. The lock of a folder directly in a
// workspace root is the byte at the folder's inode number in the root's lock
// file ".tarn-locks" (never followed through a link), and the holder keeps
// the folder open so that no other folder gets its number meanwhile. The
// lock follows the folder through renames in the root. The lock file
// belongs to whoever may write the root: it gets the root's owner and group
// and a mode that lets only those who may write the root open it. Only a
// lock file this process has just made is given them: one already there is
// never adjusted. One that is not the workspace's own (no regular file, or a
// file with another name too: a hard link), one of another owner that this
// process may not open, and one that is not as it should be where this
// process can make one that is, are replaced by a new one (renamed over
// them) when this process may write the root; any other is used as it is.
// Once the byte is held, the name must still lead to the file locked; the
// lock is taken again otherwise.
//
// Where the system has no locks to give (ENOLCK: a network file system
// without a lock service; EOPNOTSUPP or EINVAL: a file system without these
// locks), or the lock file cannot be opened for writing (a user who may only
// read the root), the lock is unavailable: nobody can hold it, so nobody is
// taken to hold it, and the work goes on without that protection.
#include <filesystem>
#include <string>
#include <utility>

#include "core/result.h"
#include "platform/files.h"

namespace tarn {

inline constexpr const char* kWorkspaceLockFile = ".tarn-locks";

enum class LockState {
  Held,           // this opening holds it
  HeldElsewhere,  // another opening holds it for writing: leave the entry alone
  Unavailable,    // no lock to be had: nobody holds it, the work goes on
};

// Takes the write lock of a regular file opened for writing without waiting,
// through that opening: held until the descriptor is closed.
LockState try_lock(const FileDescriptor& file);

// Whether another opening holds the write lock of the regular file `name` in
// the open folder. A file that cannot be opened for writing (a link is not
// followed), or a file system without locks, has no holder to respect.
bool file_locked_elsewhere_at(const FileDescriptor& folder, const std::string& name);

// A folder's lock (see above): released when it goes or on release().
class FolderLock {
 public:
  FolderLock() = default;
  // The lock moves with its descriptors; what it was moved from holds none.
  FolderLock(FolderLock&& other) noexcept
      : state_(std::exchange(other.state_, LockState::Unavailable)),
        lock_file_(std::move(other.lock_file_)),
        folder_(std::move(other.folder_)) {}
  FolderLock& operator=(FolderLock&& other) noexcept {
    if (this != &other) {
      state_ = std::exchange(other.state_, LockState::Unavailable);
      lock_file_ = std::move(other.lock_file_);
      folder_ = std::move(other.folder_);
    }
    return *this;
  }
  LockState state() const { return state_; }
  bool held_elsewhere() const { return state_ == LockState::HeldElsewhere; }
  // The locked folder, open (invalid unless held or unavailable).
  const FileDescriptor& folder() const { return folder_; }
  // Whether `name` in the open root still names the locked folder (it may
  // have been removed or replaced since); the error is the system's text.
  // A held lock whose lock file was removed or replaced meanwhile is taken
  // again in the file that has the name now (state() tells how that went).
  Status check_named(const FileDescriptor& root, const std::string& name);
  void release();

 private:
  friend Result<FolderLock> lock_folder_at(const FileDescriptor& root, const std::string& name);
  LockState state_ = LockState::Unavailable;
  FileDescriptor lock_file_;
  FileDescriptor folder_;
};

// Opens the folder `name` of the open workspace root (a link is refused),
// takes its lock without waiting and, when held, checks that the name still
// names the folder that was locked. The error is the system's text when the
// folder cannot be opened or is no longer there.
Result<FolderLock> lock_folder_at(const FileDescriptor& root, const std::string& name);
// The same for the folder `path`, whose parent is the root.
Result<FolderLock> lock_folder(const std::filesystem::path& path);

// For tests: every lock taken from now on meets the system error `errnum`
// (ENOLCK, say) instead of the system's answer; 0 ends that.
void set_lock_fault_for_tests(int errnum);
// For tests: `hook` runs each time a folder's byte has been taken, before the
// lock file's name is checked; nullptr ends that.
void set_lock_taken_hook_for_tests(void (*hook)());

}  // namespace tarn
