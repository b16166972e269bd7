// Change notification for folders (inotify).
#include "platform/folder_changes.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tarn {
namespace {

// Watches entry writes, attribute changes, creations, deletions and renames in and out of each
// folder, plus the folder itself being deleted or moved; IN_ONLYDIR makes adding a watch fail when
// the path is not a directory.
constexpr uint32_t kWatchMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_DELETE_SELF |
                                IN_MOVE_SELF | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;

}  // namespace

FolderChangeWatch::~FolderChangeWatch() { stop(); }

// The moved-from object keeps its changed_ flag but has fd_ of -1, so it is inactive and its
// destructor closes nothing.
FolderChangeWatch::FolderChangeWatch(FolderChangeWatch&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), changed_(other.changed_), identities_(std::move(other.identities_)) {}

FolderChangeWatch& FolderChangeWatch::operator=(FolderChangeWatch&& other) noexcept {
  if (this != &other) {
    // Closes this object's own descriptor before taking the other one's, so nothing leaks.
    stop();
    fd_ = std::exchange(other.fd_, -1);
    changed_ = other.changed_;
    identities_ = std::move(other.identities_);
  }
  return *this;
}

FolderChangeWatch::Identity FolderChangeWatch::identify(const std::filesystem::path& path) {
  Identity id;
  id.path = path;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    id.exists = true;
    id.device = st.st_dev;
    id.inode = st.st_ino;
  }
  return id;
}

bool FolderChangeWatch::start(const std::vector<std::filesystem::path>& required,
                              const std::vector<std::filesystem::path>& optional) {
  // stop() also clears identities_, so the list holds only this call's folders, required ones
  // first.
  stop();
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return false;
  // Identities first: a folder replaced between here and the watch shows up
  // as a different identity on the next look.
  for (const auto& folder : required) identities_.push_back(identify(folder));
  for (const auto& folder : optional) identities_.push_back(identify(folder));
  for (const auto& folder : required) {
    // Any failure on a required folder (missing, not a directory, no permission) abandons the
    // whole watch and leaves it inactive.
    if (::inotify_add_watch(fd_, folder.c_str(), kWatchMask) < 0) {
      stop();
      return false;
    }
  }
  for (const auto& folder : optional) {
    // Only ENOENT is tolerated; that folder's identity was recorded with exists false, so quiet()
    // reports a change once it appears.
    if (::inotify_add_watch(fd_, folder.c_str(), kWatchMask) < 0 && errno != ENOENT) {
      stop();
      return false;
    }
  }
  return true;
}

bool FolderChangeWatch::quiet() {
  if (fd_ < 0) return false;
  // Drain the queue; any event at all (an overflow is an event too) means
  // something may have changed.
  alignas(struct inotify_event) char buffer[4096];
  while (true) {
    // The event records are never parsed: any bytes read count as a change, and reading repeats
    // until the non-blocking descriptor reports EAGAIN, leaving the queue empty.
    ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n > 0) {
      changed_ = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      stop();  // the watch is no longer trustworthy
      return false;
    }
    // Reached on EAGAIN/EWOULDBLOCK or a zero-length read.
    break;
  }
  // Sticky: once set, no stat calls are made again until start() or stop() clears the flag.
  if (changed_) return false;
  for (const Identity& id : identities_) {
    Identity now = identify(id.path);
    // Comparing device and inode catches a folder swapped for another at the same path, e.g. inode
    // 100 renamed away and a new folder at inode 205 created, which the watch on the old folder
    // would not see.
    if (now.exists != id.exists || now.device != id.device || now.inode != id.inode) {
      changed_ = true;
      return false;
    }
  }
  return true;
}

void FolderChangeWatch::stop() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  changed_ = false;
  identities_.clear();
}

}  // namespace tarn
