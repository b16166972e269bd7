// The file-system API over the POSIX calls: descriptors, metadata, listings,
// folder creation, durable replacement, pipe reads and whole-file reads.
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "platform/locks.h"
#include "platform/stream_file.h"
#include "platform/system_error.h"

namespace tarn {

namespace fs = std::filesystem;

// Closes the held descriptor only when it is valid, so resetting an invalid object just stores
// `fd`. Errors from close are ignored.
void FileDescriptor::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

// Any kind other than a regular file, a folder or a link, such as a pipe, a socket or a device,
// becomes Other. The size and times are taken from the stat record unchanged.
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
  status.device = static_cast<std::uint64_t>(st.st_dev);
  return status;
}

// With FollowLinks::No a link describes itself, not its target. Any failure gives none and leaves
// errno as fstatat set it.
std::optional<FileStatus> stat_at(int folder, const char* name, FollowLinks follow) {
  struct stat st {};
  if (::fstatat(folder, name, &st, follow == FollowLinks::Yes ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return status_from(st);
}

// Opening without blocking keeps a pipe under `name` from stalling the open. fstat checks the
// descriptor that was opened, so the regular-file test and the reads concern the same file even if
// the name is swapped meanwhile.
FileRead read_regular_file_in(int folder, const char* name, std::string& out, std::size_t limit) {
  out.clear();
  FileDescriptor fd(::openat(folder, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return FileRead::CannotOpen;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return FileRead::NotAFile;
  // The size from the metadata is a first guess only; one byte past the
  // limit is enough to tell that the file is too large.
  const std::size_t cap = limit + 1;
  // Example: limit 5 and a 10-byte file give cap 6 and guess 11, so `out` gets 6 bytes. The first
  // read fills them, the loop stops at the cap, and 6 > 5 gives TooLarge. A reported size of 0
  // starts at 4096 bytes. The +1 lets an exact-size file end on a read of 0 without a resize.
  std::size_t guess = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 4096;
  out.resize(std::min(guess, cap));
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      if (out.size() >= cap) break;
      // The buffer doubles but never grows past cap, so at most limit + 1 bytes are ever held.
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

// A relative path is taken from the current working folder.
std::optional<FileStatus> file_status(const fs::path& path, FollowLinks follow) {
  return stat_at(AT_FDCWD, path.c_str(), follow);
}

// Only ENOENT counts as missing. ENOTDIR, for a path through a file, and EACCES both give false.
bool entry_missing(const fs::path& path) {
  struct stat info {};
  return ::fstatat(AT_FDCWD, path.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

std::optional<FileStatus> file_status_at(const FileDescriptor& folder, const std::string& name, FollowLinks follow) {
  return stat_at(folder.get(), name.c_str(), follow);
}

// Without O_NOFOLLOW a link to a folder is followed here, unlike open_folder_at.
FileDescriptor open_folder(const fs::path& path) {
  return FileDescriptor(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

Result<FileDescriptor> open_folder_or_error(const fs::path& path) {
  FileDescriptor folder = open_folder(path);
  if (!folder) return error(last_system_error());
  return folder;
}

FileDescriptor open_folder_at(const FileDescriptor& parent, const std::string& name) {
  return FileDescriptor(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

FileDescriptor open_file_at(const FileDescriptor& folder, const std::string& name) {
  return FileDescriptor(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

// rewinddir makes the listing start at the first entry whatever was read before. If fdopendir
// fails, `listing` still owns the duplicate and closes it.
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
    // A file system that leaves d_type as DT_UNKNOWN yields Other, so a caller that needs the kind
    // must ask for the metadata itself.
    const FileKind kind = d->d_type == DT_REG   ? FileKind::File
                          : d->d_type == DT_DIR ? FileKind::Folder
                          : d->d_type == DT_LNK ? FileKind::Link
                                                : FileKind::Other;
    visit(name, kind);
  }
  ::closedir(dir);
  return true;
}

// The mode 0777 is reduced by the umask. EEXIST, and so false, also comes when a file rather than
// a folder has the name.
Result<bool> create_folder(const fs::path& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return true;
  if (errno == EEXIST) return false;
  return error(last_system_error());
}

Status remove_entry_at(const FileDescriptor& folder, const std::string& name) {
  if (::unlinkat(folder.get(), name.c_str(), 0) != 0) return error(last_system_error());
  return {};
}

namespace {

// 0 means renameat2 is really called. Any other value is used as its errno, so tests can force the
// fallback; the atomic lets a test set it from any thread.
std::atomic<int> rename_flag_fault{0};

// The two-step rename of rename_no_replace, for file systems without the
// flag.
Status rename_in_two_steps(int folder, const char* from, const char* to) {
  struct stat moved {};
  if (::fstatat(folder, from, &moved, AT_SYMLINK_NOFOLLOW) != 0) return error(last_system_error());
  // mkdirat fails with EEXIST when the name is taken, which keeps the no-replace rule. The
  // following renameat then only replaces the empty folder just made, so its 0700 mode does not
  // last.
  if (S_ISDIR(moved.st_mode)) {
    if (::mkdirat(folder, to, 0700) != 0) return error(last_system_error());
    if (::renameat(folder, from, folder, to) != 0) {
      const std::string problem = last_system_error();
      // Only the empty folder made here goes; one that something filled
      // meanwhile is no longer empty and stays.
      (void)::unlinkat(folder, to, AT_REMOVEDIR);
      return error(problem);
    }
    return {};
  }
  // A hard link cannot be made to a folder, hence the separate branch above. linkat also refuses a
  // taken name.
  if (::linkat(folder, from, folder, to, 0) != 0) return error(last_system_error());
  // If the old name cannot be dropped, the second link goes again, leaving the entry under its old
  // name only.
  if (::unlinkat(folder, from, 0) != 0) {
    const std::string problem = last_system_error();
    (void)::unlinkat(folder, to, 0);
    return error(problem);
  }
  return {};
}

}  // namespace

// Only EINVAL, ENOSYS and EOPNOTSUPP, the answers of a file system without the flag, lead to the
// two-step rename. EEXIST and every other error are returned as text.
Status rename_no_replace(const FileDescriptor& folder, const std::string& from, const std::string& to) {
  int failed = rename_flag_fault.load();
  if (failed == 0 && ::renameat2(folder.get(), from.c_str(), folder.get(), to.c_str(), RENAME_NOREPLACE) != 0)
    failed = errno;
  if (failed == 0) return {};
  if (failed != EINVAL && failed != ENOSYS && failed != EOPNOTSUPP) return error(system_error_text(failed));
  return rename_in_two_steps(folder.get(), from.c_str(), to.c_str());
}

void set_rename_flag_fault_for_tests(int errnum) { rename_flag_fault.store(errnum); }

Result<fs::path> resolved_path(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) return error(ec.message());
  return resolved;
}

// A batch of one. The failed index is not needed, since there is only one file.
Status replace_file_durably(const fs::path& temporary, const fs::path& target, std::string_view bytes) {
  const FileReplacement file{temporary, target, bytes};
  std::size_t failed = 0;
  return replace_files_durably(std::span(&file, 1), failed);
}

Status replace_files_durably(std::span<const FileReplacement> files, std::size_t& failed) {
  const std::size_t count = files.size();
  auto kept_name = [&](std::size_t i) { return fs::path(files[i].temporary.string() + ".old"); };
  std::size_t written = 0;  // temporaries complete on disk
  std::size_t moved = 0;    // targets replaced
  std::vector<bool> kept(count, false);

  // Puts back every target already replaced and removes what the batch made.
  auto undo = [&](std::size_t step, std::string text) -> Status {
    failed = step;
    for (std::size_t i = moved; i-- > 0;) {
      if (kept[i]) {
        // Should this fail, the kept name holds the only copy of the old
        // file, and it stays.
        (void)::rename(kept_name(i).c_str(), files[i].target.c_str());
        kept[i] = false;
      } else {
        ::unlink(files[i].target.c_str());
      }
    }
    // Temporaries from `moved` up to `written` were never renamed and still exist under their own
    // names.
    for (std::size_t i = moved; i < written; ++i) ::unlink(files[i].temporary.c_str());
    for (std::size_t i = 0; i < count; ++i)
      if (kept[i]) ::unlink(kept_name(i).c_str());
    return error(std::move(text));
  };

  // Each temporary is locked while the batch lasts, so that a program
  // clearing leftovers leaves it alone (see platform/locks.h).
  std::vector<FileDescriptor> held;
  held.reserve(count);
  for (; written < count; ++written) {
    const FileReplacement& file = files[written];
    auto created = OutputFile::create_new(file.temporary);
    if (!created) return undo(written, created.message());
    // A second descriptor is opened only to hold the lock. It stays in `held` until the function
    // returns, and a failed open or lock is ignored.
    held.emplace_back(::open(file.temporary.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (held.back()) (void)try_lock(held.back());
    Status done = created->write(file.bytes.data(), file.bytes.size());
    if (done) done = created->sync_and_close();
    if (!done) {
      ::unlink(file.temporary.c_str());
      return undo(written, done.message());
    }
  }

  // The last rename needs no way back: nothing follows that could fail.
  for (std::size_t i = 0; i + 1 < count; ++i) {
    auto old = stat_at(AT_FDCWD, files[i].target.c_str(), FollowLinks::No);
    // A missing target has nothing to keep; a folder cannot be replaced, and
    // its rename reports that.
    if (!old || old->kind == FileKind::Folder) continue;
    // linkat refuses an existing ".old" name, and that also aborts the batch before any target
    // changes.
    if (::linkat(AT_FDCWD, files[i].target.c_str(), AT_FDCWD, kept_name(i).c_str(), 0) != 0)
      return undo(i, last_system_error());
    kept[i] = true;
  }

  // `moved` counts finished renames, which tells undo how many targets to restore.
  for (; moved < count; ++moved)
    if (::rename(files[moved].temporary.c_str(), files[moved].target.c_str()) != 0)
      return undo(moved, last_system_error());

  // Make the renames themselves durable. Some file systems refuse to sync a
  // folder; the files are in place either way.
  std::vector<fs::path> folders;
  // Each parent folder is synced once, in the order it first appears.
  for (const FileReplacement& file : files) {
    fs::path folder = file.target.parent_path();
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(std::move(folder));
  }
  for (const fs::path& folder : folders) (void)sync_folder(folder);
  for (std::size_t i = 0; i < count; ++i)
    if (kept[i]) ::unlink(kept_name(i).c_str());
  return {};
}

std::uint64_t current_process_id() { return static_cast<std::uint64_t>(::getpid()); }

// `again` is cleared first and set only for EAGAIN. A read of 0 means the end, not "nothing yet".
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

// The mode given to open applies only when the file is created, and the umask reduces it. fchmod
// then sets exactly `mode`, also on a file that already existed.
Status write_whole_file(const std::filesystem::path& path, std::string_view content, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return error(last_system_error());
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 is reported as EIO, so the loop cannot spin forever.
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
  // A failing close is reported, because written data may then not have reached the file.
  if (::close(fd) != 0) return error(last_system_error());
  return {};
}

}  // namespace tarn
