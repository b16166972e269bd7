#pragma once
// Places where writing runs out: a small file system mounted for the test
// (tmpfs), and the process's file-size limit (as `ulimit -f` sets it).
#include <sys/mount.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_folder.h"

namespace tarn::testing {

// A tmpfs of `size` (as mount's "size=" option takes it) on a new temporary
// folder, unmounted at the end of its scope. Where mounting is refused (no
// privilege, a sandbox), `refusal()` says why and nothing is mounted.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const std::string& size) {
    const std::string options = "size=" + size + ",mode=0700";
    if (::mount("tmpfs", folder_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
      refusal_ = std::string("mounting a small tmpfs was refused: ") + std::strerror(errno);
    else
      mounted_ = true;
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(folder_.path().c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  const std::optional<std::string>& refusal() const { return refusal_; }
  const std::filesystem::path& path() const { return folder_.path(); }

 private:
  TempFolder folder_{"tarn-small-fs"};
  bool mounted_ = false;
  std::optional<std::string> refusal_;
};

// Lowers the soft file-size limit for the scope; the old one comes back.
// The program under test must itself keep SIGXFSZ from ending it.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &saved_); }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
};

}  // namespace tarn::testing
