// The file-system API over the POSIX calls: descriptors, metadata, listings,
// folder creation, durable replacement, pipe reads and whole-file reads.
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/stream_file.h"
#include "platform/system_error.h"

namespace tarn {

namespace fs = std::filesystem;

void FileDescriptor::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

FileStatus status_from(const struct stat& st) {
  FileStatus status;
  status.kind = S_ISREG(st.st_mode)   ? FileKind::File
                : S_ISDIR(st.st_mode) ? FileKind::Folder
                : S_ISLNK(st.st_mode) ? FileKind::Link
                                      : FileKind::Other;
  status.size = static_cast<std::int64_t>(st.st_size);
  status.modified_seconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  status.modified_nanoseconds = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  status.inode = static_cast<std::uint64_t>(st.st_ino);
  return status;
}

std::optional<FileStatus> stat_at(int folder, const char* name, FollowLinks follow) {
  struct stat st {};
  if (::fstatat(folder, name, &st, follow == FollowLinks::Yes ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return status_from(st);
}

FileRead read_regular_file_in(int folder, const char* name, std::string& out, std::size_t limit) {
  out.clear();
  FileDescriptor fd(::openat(folder, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return FileRead::CannotOpen;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return FileRead::NotAFile;
  // The size from the metadata is a first guess only; one byte past the
  // limit is enough to tell that the file is too large.
  const std::size_t cap = limit + 1;
  std::size_t guess = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 4096;
  out.resize(std::min(guess, cap));
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      if (out.size() >= cap) break;
      out.resize(std::min(out.size() * 2, cap));
    }
    ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.clear();
      return FileRead::ReadFailed;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  if (used > limit) {
    out.clear();
    return FileRead::TooLarge;
  }
  return FileRead::Ok;
}

}  // namespace

std::optional<FileStatus> file_status(const fs::path& path, FollowLinks follow) {
  return stat_at(AT_FDCWD, path.c_str(), follow);
}

std::optional<FileStatus> file_status_at(const FileDescriptor& folder, const std::string& name, FollowLinks follow) {
  return stat_at(folder.get(), name.c_str(), follow);
}

FileDescriptor open_folder(const fs::path& path) {
  return FileDescriptor(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

bool list_folder(const FileDescriptor& folder, const std::function<void(std::string_view, FileKind)>& visit) {
  // The listing reads through a descriptor of its own, so the caller's stays
  // open and keeps its position.
  FileDescriptor listing(::dup(folder.get()));
  if (!listing) return false;
  DIR* dir = ::fdopendir(listing.get());
  if (!dir) return false;
  (void)listing.release();  // closedir closes it
  ::rewinddir(dir);
  while (struct dirent* d = ::readdir(dir)) {
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    const FileKind kind = d->d_type == DT_REG   ? FileKind::File
                          : d->d_type == DT_DIR ? FileKind::Folder
                          : d->d_type == DT_LNK ? FileKind::Link
                                                : FileKind::Other;
    visit(name, kind);
  }
  ::closedir(dir);
  return true;
}

Result<bool> create_folder(const fs::path& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return true;
  if (errno == EEXIST) return false;
  return error(last_system_error());
}

std::optional<fs::path> resolved_path(const fs::path& path) {
  if (path.empty()) return std::nullopt;
  char resolved[PATH_MAX];
  if (!::realpath(path.c_str(), resolved)) return std::nullopt;
  return fs::path(resolved);
}

Status replace_file_durably(const fs::path& temporary, const fs::path& target, std::string_view bytes) {
  auto created = OutputFile::create_new(temporary);
  if (!created) return created.error();
  auto write_and_move = [&]() -> Status {
    TRY(created->write(bytes.data(), bytes.size()));
    TRY(created->sync_and_close());
    if (::rename(temporary.c_str(), target.c_str()) != 0) return error(last_system_error());
    return {};
  };
  if (auto moved = write_and_move(); !moved) {
    ::unlink(temporary.c_str());
    return moved;
  }
  // Make the rename itself durable. Some file systems refuse to sync a
  // folder; the file is in place either way.
  (void)sync_folder(target.parent_path());
  return {};
}

std::uint64_t current_process_id() { return static_cast<std::uint64_t>(::getpid()); }

ReadWait wait_readable(const FileDescriptor& fd, std::chrono::milliseconds limit) {
  for (;;) {
    pollfd ready{fd.get(), POLLIN, 0};
    const int r =
        ::poll(&ready, 1, static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(limit.count(), 0, INT_MAX)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return ReadWait::Failed;
    return r == 0 ? ReadWait::TimedOut : ReadWait::Ready;
  }
}

std::optional<std::size_t> read_some(const FileDescriptor& fd, char* buffer, std::size_t size, bool* again) {
  if (again) *again = false;
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN && again) *again = true;
    return std::nullopt;
  }
}

FileRead read_regular_file_at(const FileDescriptor& folder, const char* name, std::string& out, std::size_t limit) {
  return read_regular_file_in(folder.get(), name, out, limit);
}

FileRead read_regular_file(const fs::path& path, std::string& out, std::size_t limit) {
  return read_regular_file_in(AT_FDCWD, path.c_str(), out, limit);
}

}  // namespace tarn

namespace tarn {

Status write_whole_file(const std::filesystem::path& path, std::string_view content, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return error(last_system_error());
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int saved = n < 0 ? errno : EIO;
      ::close(fd);
      return error(system_error_text(saved));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    std::string text = last_system_error();
    ::close(fd);
    return error(text);
  }
  if (::close(fd) != 0) return error(last_system_error());
  return {};
}

}  // namespace tarn
