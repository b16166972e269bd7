// Walking a tree of folders without recursion and with a bounded number of
// open descriptors: removing it, or checking that it can be removed whole.
#include "platform/file_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/system_error.h"

namespace tarn {

namespace {

using KeepEntry = std::function<bool(std::string_view relative)>;

// How many folders of a walk, counted from the deepest, keep their
// descriptor open.
constexpr std::size_t kOpenLevels = 16;
// A path in an error keeps this many names at each end.
constexpr std::size_t kNamesKeptAtEachEnd = 3;
constexpr const char* kMovedSentence = "the folder was moved elsewhere meanwhile";

constexpr unsigned kStatusWanted = STATX_TYPE | STATX_MODE | STATX_UID | STATX_INO | STATX_MNT_ID;

// A path below the walk's top for an error: one of more than
// 2 * kNamesKeptAtEachEnd + 1 names keeps kNamesKeptAtEachEnd names at each
// end, with "…" between.
std::string shortened(std::string_view relative) {
  std::vector<std::size_t> slashes;
  for (std::size_t i = 0; i < relative.size(); ++i)
    if (relative[i] == '/') slashes.push_back(i);
  if (slashes.size() + 1 <= 2 * kNamesKeptAtEachEnd + 1) return std::string(relative);
  const std::size_t head_end = slashes[kNamesKeptAtEachEnd - 1];
  const std::size_t tail_start = slashes[slashes.size() - kNamesKeptAtEachEnd];
  return std::string(relative.substr(0, head_end)) + "/…" + std::string(relative.substr(tail_start));
}

Error failed_below(std::string_view relative, const std::string& text) {
  return error(relative.empty() ? text : shortened(relative) + ": " + text);
}

Error failed_below(std::string_view relative, int error_number) {
  return failed_below(relative, system_error_text(error_number));
}

bool same_inode(const struct statx& a, const struct statx& b) {
  return a.stx_dev_major == b.stx_dev_major && a.stx_dev_minor == b.stx_dev_minor && a.stx_ino == b.stx_ino;
}

// The entry lies on another mount than the folder `base` that a walk starts
// from: on another file system, or the root of another mount of the same
// one (a bind mount), told by the mount id where the system gives it, else
// by the mount-root mark.
bool on_other_mount(const struct statx& entry, const struct statx& base) {
  if (entry.stx_dev_major != base.stx_dev_major || entry.stx_dev_minor != base.stx_dev_minor) return true;
  if ((entry.stx_mask & base.stx_mask & STATX_MNT_ID) != 0) return entry.stx_mnt_id != base.stx_mnt_id;
  return (entry.stx_attributes & entry.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0;
}

// The folders from the top of a walk down to the one it is in, each with
// its entries, taken when it was entered (so that a removal does not change
// the listing under the walk), and how far the walk has gone through them.
// Only the deepest kOpenLevels keep their descriptor open; a folder further
// up is opened again through ".." of the folder below it when the walk comes
// back to it, and must then be the very folder it left (device and inode),
// so that a folder moved elsewhere in the meantime is never taken for it.
class FolderWalk {
 public:
  struct Level {
    FileDescriptor fd;
    struct statx status {};
    std::string name;            // in the folder above
    std::size_t path_above = 0;  // the length of the walk's path above it
    std::vector<std::string> entries;
    std::size_t next = 0;
    bool kept = false;  // an entry below it stays
  };

  explicit FolderWalk(const struct statx& base) : base_(base) {}

  Level& current() { return levels_.back(); }
  Level& above() { return levels_[levels_.size() - 2]; }
  std::size_t depth() const { return levels_.size(); }
  // The path of the current folder below the top ("" for the top).
  const std::string& path() const { return path_; }
  // The path of the current folder's entry `name` below the top.
  std::string below(std::string_view name) const {
    return path_.empty() ? std::string(name) : path_ + "/" + std::string(name);
  }

  // Asks `keep` about the current folder's entry `name`, given its path
  // below the top (built in place: a path as deep as the walk is not copied
  // for every entry).
  bool kept_by(const KeepEntry& keep, const std::string& name) {
    const std::size_t size = path_.size();
    if (!path_.empty()) path_ += '/';
    path_ += name;
    const bool kept = keep(path_);
    path_.resize(size);
    return kept;
  }

  // Enters the folder `name` of `parent` (the current folder, or the folder
  // the walk starts from for its top), opened without following a link and
  // refused when it lies on another mount: 0, or the error number.
  int enter(const FileDescriptor& parent, const std::string& name) {
    Level level;
    level.fd.reset(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!level.fd) return errno;
    if (::statx(level.fd.get(), "", AT_EMPTY_PATH, kStatusWanted, &level.status) != 0) return errno;
    if (on_other_mount(level.status, base_)) return EBUSY;
    if (!list_folder(level.fd, [&](std::string_view entry, FileKind) { level.entries.emplace_back(entry); }))
      return errno;
    level.name = name;
    level.path_above = path_.size();
    if (!levels_.empty()) {
      if (!path_.empty()) path_ += '/';
      path_ += name;
    }
    levels_.push_back(std::move(level));
    if (levels_.size() > kOpenLevels) levels_[levels_.size() - 1 - kOpenLevels].fd.reset();
    return 0;
  }

  // Makes sure the folder above the current one is open.
  Status open_above() {
    Level& up = above();
    if (up.fd) return {};
    FileDescriptor again(::openat(current().fd.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct statx st {};
    if (!again || ::statx(again.get(), "", AT_EMPTY_PATH, kStatusWanted, &st) != 0) return failed_below(path_, errno);
    if (!same_inode(st, up.status))
      return failed_below(std::string_view(path_).substr(0, current().path_above), kMovedSentence);
    up.fd = std::move(again);
    return {};
  }

  // Goes back to the folder above the current one (see open_above).
  void leave() {
    path_.resize(current().path_above);
    levels_.pop_back();
  }

 private:
  struct statx base_;
  std::vector<Level> levels_;
  std::string path_;
};

// Removes what is below the folder `name` of `parent` as
// remove_tree_contents_at says. `refusal` is the error number with which
// unlinking `name` was refused (0: none); when `name` turns out not to be a
// folder after all, that is the answer.
Result<bool> remove_contents(const FileDescriptor& parent, const std::string& name, const KeepEntry& keep, int refusal,
                             const WalkStop& stop) {
  // Not a folder after all (EPERM for a file that may not be removed), or a
  // link swapped in: the first refusal is the answer.
  auto entering_failure = [](int failed, int first) {
    return first != 0 && (failed == ENOTDIR || failed == ELOOP) ? first : failed;
  };
  struct statx base {};
  if (::statx(parent.get(), "", AT_EMPTY_PATH, kStatusWanted, &base) != 0) return error(last_system_error());
  FolderWalk walk(base);
  if (const int failed = walk.enter(parent, name)) return error(system_error_text(entering_failure(failed, refusal)));
  for (;;) {
    FolderWalk::Level& level = walk.current();
    if (level.next == level.entries.size()) {
      if (walk.depth() == 1) return level.kept;
      TRY(walk.open_above());
      FolderWalk::Level& up = walk.above();
      if (level.kept) {
        up.kept = true;
      } else if (::unlinkat(up.fd.get(), level.name.c_str(), AT_REMOVEDIR) != 0) {
        return failed_below(walk.path(), errno);
      }
      walk.leave();
      continue;
    }
    if (stop && stop()) return error(kWalkStoppedSentence);
    const std::string entry = level.entries[level.next++];
    if (keep && walk.kept_by(keep, entry)) {
      level.kept = true;
      continue;
    }
    // Unlinking without AT_REMOVEDIR removes anything but a folder, a link
    // included, and refuses a folder (EISDIR): no metadata query is needed.
    if (::unlinkat(level.fd.get(), entry.c_str(), 0) == 0) continue;
    const int first = errno;
    if (first != EISDIR && first != EPERM) return failed_below(walk.below(entry), first);
    if (const int failed = walk.enter(level.fd, entry))
      return failed_below(walk.below(entry), entering_failure(failed, first));
  }
}

// The entry is marked so that nothing may remove or rename it (immutable),
// or, for a folder, so that nothing in it may be removed (append-only).
bool marked_unremovable(const struct statx& st) {
  return (st.stx_attributes & st.stx_attributes_mask & (STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND)) != 0;
}

// Only the owner of the entry or of the folder may remove an entry of a
// sticky folder (root may remove any).
bool sticky_refusal(const struct statx& folder, const struct statx& entry) {
  const uid_t self = ::geteuid();
  return (folder.stx_mode & S_ISVTX) != 0 && self != 0 && entry.stx_uid != self && folder.stx_uid != self;
}

// Checks the entry `name` of the open folder `in` (`in_status` its metadata)
// and, when it is a folder, enters it: 0 when nothing in the entry itself
// stops its removal, else the error number.
int check_and_enter(FolderWalk& walk, const FileDescriptor& in, const struct statx& in_status, const struct statx& base,
                    const std::string& name) {
  struct statx st {};
  if (::statx(in.get(), name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kStatusWanted, &st) != 0) return errno;
  if (marked_unremovable(st) || sticky_refusal(in_status, st)) return EPERM;
  if (on_other_mount(st, base)) return EBUSY;
  if (!S_ISDIR(st.stx_mode)) return 0;
  if (const int failed = walk.enter(in, name)) return failed;
  // An empty folder goes with its parent's right alone.
  FolderWalk::Level& entered = walk.current();
  if (!entered.entries.empty() && ::faccessat(entered.fd.get(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
    const int failed = errno;
    walk.leave();
    return failed;
  }
  return 0;
}

}  // namespace

Status remove_tree_at(const FileDescriptor& folder, const std::string& name, const WalkStop& stop) {
  if (::unlinkat(folder.get(), name.c_str(), 0) == 0) return {};
  const int refusal = errno;
  if (refusal != EISDIR && refusal != EPERM) return error(system_error_text(refusal));
  TRY(remove_contents(folder, name, nullptr, refusal, stop));
  return remove_empty_folder_at(folder, name);
}

Result<bool> remove_tree_contents_at(const FileDescriptor& folder, const std::string& name, const KeepEntry& keep,
                                     const WalkStop& stop) {
  return remove_contents(folder, name, keep, 0, stop);
}

Status remove_empty_folder_at(const FileDescriptor& folder, const std::string& name) {
  if (::unlinkat(folder.get(), name.c_str(), AT_REMOVEDIR) != 0) return error(last_system_error());
  return {};
}

Status check_tree_removable_at(const FileDescriptor& folder, const std::string& name, const WalkStop& stop) {
  struct statx base {};
  if (::statx(folder.get(), "", AT_EMPTY_PATH, kStatusWanted, &base) != 0) return error(last_system_error());
  if (marked_unremovable(base)) return error(system_error_text(EPERM));
  if (::faccessat(folder.get(), ".", W_OK | X_OK, AT_EACCESS) != 0) return error(last_system_error());
  FolderWalk walk(base);
  if (const int failed = check_and_enter(walk, folder, base, base, name)) return error(system_error_text(failed));
  while (walk.depth() > 0) {
    FolderWalk::Level& level = walk.current();
    if (level.next == level.entries.size()) {
      if (walk.depth() == 1) break;
      TRY(walk.open_above());
      walk.leave();
      continue;
    }
    if (stop && stop()) return error(kWalkStoppedSentence);
    const std::string entry = level.entries[level.next++];
    if (const int failed = check_and_enter(walk, level.fd, level.status, base, entry))
      return failed_below(walk.below(entry), failed);
  }
  return {};
}

}  // namespace tarn
