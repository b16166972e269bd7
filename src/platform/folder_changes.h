#pragma once
// Change notification for a few folders (Linux inotify): tells whether
// anything in them may have changed since the watch started, so that a
// reader can skip examining files one by one when nothing happened.
#include <sys/types.h>

#include <filesystem>
#include <vector>

namespace tarn {

class FolderChangeWatch {
 public:
  FolderChangeWatch() = default;
  ~FolderChangeWatch();
  FolderChangeWatch(FolderChangeWatch&& other) noexcept;
  FolderChangeWatch& operator=(FolderChangeWatch&& other) noexcept;
  FolderChangeWatch(const FolderChangeWatch&) = delete;
  FolderChangeWatch& operator=(const FolderChangeWatch&) = delete;

  // Drops any earlier watch and starts watching `required` and, where they
  // exist, `optional` folders: entries created, deleted, renamed, written or
  // changed in their attributes, and the folders themselves going away. A
  // missing optional folder must be covered by watching its parent. False
  // (and not active) when a required folder cannot be watched.
  bool start(const std::vector<std::filesystem::path>& required, const std::vector<std::filesystem::path>& optional);

  // True while active, no event (nor an overflow of the event queue) has
  // arrived since start(), and every watched path still names the folder it
  // named then (a missing optional folder is still missing). Once false it
  // stays false until start().
  bool quiet();

  void stop();
  bool active() const { return fd_ >= 0; }

 private:
  struct Identity {
    std::filesystem::path path;
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
  };
  static Identity identify(const std::filesystem::path& path);

  int fd_ = -1;
  bool changed_ = false;
  std::vector<Identity> identities_;
};

}  // namespace tarn
