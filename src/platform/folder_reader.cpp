/*
 * Wraps one open directory descriptor per FolderReader and resolves every lookup relative to it:
 * open() gets the first descriptor, child() descends one level, metadata() stats one entry and
 * entries()/names() list the folder. Each reader owns its descriptor alone; a move hands it over
 * and leaves -1 behind, and the destructor closes it. Failures come back as Result errors carrying
 * the system's text, not as exceptions.
 */
#include "platform/folder_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/system_error.h"

namespace tarn {

namespace {
// O_DIRECTORY makes opening anything but a folder fail; O_CLOEXEC keeps the descriptors out of
// child processes.
constexpr int kOpenFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
}

Result<FolderReader> FolderReader::open(const std::filesystem::path& folder, bool follow_link) {
  // O_NOFOLLOW refuses only a link in the last component; links earlier in the path are still
  // followed.
  int fd = ::open(folder.c_str(), kOpenFlags | (follow_link ? 0 : O_NOFOLLOW));
  if (fd < 0) return error(last_system_error());
  return FolderReader(fd);
}

FolderReader::FolderReader(FolderReader&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FolderReader& FolderReader::operator=(FolderReader&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FolderReader::~FolderReader() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::vector<FolderReader::Listed>> FolderReader::entries() const {
  // The listing gets a descriptor of its own, which closedir closes.
  int fd = ::openat(fd_, ".", kOpenFlags);
  if (fd < 0) return error(last_system_error());
  // fdopendir takes over fd only when it succeeds, hence the explicit close on failure.
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    // Saved first because close may overwrite errno.
    const int saved = errno;
    ::close(fd);
    return error(system_error_text(saved));
  }
  std::vector<Listed> entries;
  for (;;) {
    // readdir returns null both at the end and on error; clearing errno beforehand is the only way
    // to tell them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      const int saved = errno;
      ::closedir(dir);
      // An error partway through discards the entries already gathered.
      if (saved != 0) return error(system_error_text(saved));
      return entries;
    }
    const char* name = entry->d_name;
    // Skips exactly "." and ".."; names such as ".hidden" or "..x" are kept.
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    std::optional<EntryKind> kind;
    // DT_UNKNOWN leaves kind empty, so a caller that needs it must ask metadata(); regular files,
    // sockets, devices and the like all become Other.
    if (entry->d_type == DT_DIR)
      kind = EntryKind::Folder;
    else if (entry->d_type == DT_LNK)
      kind = EntryKind::Link;
    else if (entry->d_type != DT_UNKNOWN)
      kind = EntryKind::Other;
    entries.push_back(Listed{name, kind});
  }
}

Result<std::vector<std::string>> FolderReader::names() const {
  auto listed = TRY(entries());
  std::vector<std::string> names;
  names.reserve(listed.size());
  for (Listed& entry : listed) names.push_back(std::move(entry.name));
  return names;
}

Result<EntryMetadata> FolderReader::metadata(const std::string& name) const {
  struct stat st {};
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return error(last_system_error());
  EntryMetadata meta;
  meta.kind = S_ISLNK(st.st_mode) ? EntryKind::Link : S_ISDIR(st.st_mode) ? EntryKind::Folder : EntryKind::Other;
  // A negative st_size is reported as 0.
  meta.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  meta.modified_seconds = st.st_mtim.tv_sec;
  meta.modified_nanoseconds = st.st_mtim.tv_nsec;
  return meta;
}

Result<FolderReader> FolderReader::child(const std::string& name) const {
  // Always refuses a link, whatever follow_link the root was opened with.
  int fd = ::openat(fd_, name.c_str(), kOpenFlags | O_NOFOLLOW);
  if (fd < 0) return error(last_system_error());
  return FolderReader(fd);
}

}  // namespace tarn
