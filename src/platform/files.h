#pragma once
// The small file-system API the rest of the program uses instead of system
// calls: an owning file descriptor, file metadata, folder listings, folder
// creation, the resolved path, pipe reads with a wait, durable replacement of
// a file, and reading whole files that other programs (or the user) may have
// put in place.
//
// Whole-file reads take only a regular file. The file is opened without
// blocking, so a pipe or a device under the expected name is refused at once
// instead of stalling the reader, and a limit keeps an oversized file out of
// memory.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tarn {

// Owns one open file descriptor and closes it when it goes. Invalid (-1) when
// default-made, moved from or released.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Hands the descriptor over; this object no longer closes it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor (if any) and holds `fd` instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

enum class FollowLinks { Yes, No };
enum class FileKind { File, Folder, Link, Other };

struct FileStatus {
  FileKind kind = FileKind::Other;
  std::int64_t size = 0;
  // Last write since the epoch: seconds (negative before 1970) and the
  // nanoseconds within that second, as the system gives them.
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanoseconds = 0;
  std::uint64_t inode = 0;
  std::uint64_t device = 0;
};

// Metadata of a path; none when it cannot be read (missing, no access).
std::optional<FileStatus> file_status(const std::filesystem::path& path, FollowLinks follow);
// True when the system finds no entry at the path (the entry itself, a link
// not followed); false when one is there or it cannot tell (no access).
bool entry_missing(const std::filesystem::path& path);
// Metadata of `name` inside an open folder.
std::optional<FileStatus> file_status_at(const FileDescriptor& folder, const std::string& name, FollowLinks follow);

// An open folder, for the *_at calls; invalid when it cannot be opened.
FileDescriptor open_folder(const std::filesystem::path& path);

// An open folder with the system's text when it cannot be opened (a link to
// a folder is followed).
Result<FileDescriptor> open_folder_or_error(const std::filesystem::path& path);

// The sub-folder `name` of an open folder, opened without following a link:
// invalid when it is a link, not a folder or cannot be opened.
FileDescriptor open_folder_at(const FileDescriptor& parent, const std::string& name);

// The file `name` of an open folder, opened for reading without following a
// link and without blocking (a pipe opens at once and its reads do not
// wait); invalid when it cannot be opened, errno telling why (ELOOP for a
// link).
FileDescriptor open_file_at(const FileDescriptor& folder, const std::string& name);

// Calls `visit` for every entry of an open folder (without "." and ".."),
// with the kind the listing gives (Other when it does not say). The folder
// descriptor stays usable. False when the folder cannot be listed.
bool list_folder(const FileDescriptor& folder, const std::function<void(std::string_view name, FileKind kind)>& visit);

// Creates one folder level: true when created, false when the name is taken,
// or the system's text.
Result<bool> create_folder(const std::filesystem::path& path);

// Removes the entry `name` of an open folder that is not a folder: a file, a
// special file or a link (the link itself, never what it points at). A
// folder of that name is refused. The error is the system's text.
Status remove_entry_at(const FileDescriptor& folder, const std::string& name);

// Renames the entry `from` of an open folder to `to` in the same folder,
// never replacing what has the name `to`: refused ("File exists") when it is
// taken. A link is renamed, not followed. The rename is one step where the
// file system takes the flag that asks for this; where it refuses the flag
// (NFS, FUSE file systems such as sshfs) the rename takes two steps that
// still never replace: a folder is first given an empty folder of its own
// under the new name, made only if the name is free, and renamed onto it (a
// rename replaces an empty folder only, and a failed one removes it again);
// anything else gets the new name as a second link, then loses the old one.
// The error is the system's text.
Status rename_no_replace(const FileDescriptor& folder, const std::string& from, const std::string& to);

// For tests: the one-step rename meets the system error `errnum` (EINVAL, as
// on NFS) instead of the system's answer; 0 ends that.
void set_rename_flag_fault_for_tests(int errnum);

// The canonical path: absolute, with every link and "." / ".." resolved. The
// path must exist; the error is the system's text ("Invalid argument" for an
// empty path). The one canonicalisation of the program: paths are stored and
// compared in this form.
Result<std::filesystem::path> resolved_path(const std::filesystem::path& path);

// Replaces `target` with `bytes` so that a reader sees the old file or the new
// one, never a mix, also after a crash: writes `temporary` (which must not
// exist), flushes it to disk, renames it over the target and flushes the
// folder. The temporary is removed on failure. The error is the system's text.
Status replace_file_durably(const std::filesystem::path& temporary, const std::filesystem::path& target,
                            std::string_view bytes);

// One file of a batch that is replaced as a whole: its new content and the
// name it is first written under (in the target's folder; it must not exist).
struct FileReplacement {
  std::filesystem::path temporary;
  std::filesystem::path target;
  std::string_view bytes;
};

// Replaces every target of the batch, or none. Each content is written to its
// temporary and flushed to disk before any target changes; then the
// temporaries are renamed over their targets in order and the folders
// flushed. A rename that fails puts back what the batch had already replaced:
// until the last rename, the old file of each earlier target is kept under a
// hard link named after its temporary with ".old" added, and a target that had
// no file is removed again. Temporaries and kept old files are removed (a kept
// file stays only when putting it back failed too). On failure `failed` is the
// index of the file whose step failed and the error is the system's text.
Status replace_files_durably(std::span<const FileReplacement> files, std::size_t& failed);

// The running process's id, for names that must not clash between processes.
std::uint64_t current_process_id();


// One read of at most `size` bytes, retried when interrupted: the byte count
// (0 at the end), or none on a read error. `again` is set when a non-blocking
// descriptor has nothing yet.
std::optional<std::size_t> read_some(const FileDescriptor& fd, char* buffer, std::size_t size, bool* again = nullptr);

enum class FileRead { Ok, CannotOpen, NotAFile, TooLarge, ReadFailed };

// Reads the file `name` in an open folder into `out`, to its end (it may grow
// while it is being written). More than `limit` bytes is TooLarge. `out` is
// empty unless Ok.
FileRead read_regular_file_at(const FileDescriptor& folder, const char* name, std::string& out,
                              std::size_t limit = std::numeric_limits<std::size_t>::max() - 1);
FileRead read_regular_file(const std::filesystem::path& path, std::string& out,
                           std::size_t limit = std::numeric_limits<std::size_t>::max() - 1);

}  // namespace tarn

namespace tarn {

// Creates or truncates `path` (a symbolic link in its place is not followed)
// and writes `content` whole, then gives the file exactly `mode` (the
// process's umask does not apply). The error is the system's text.
Status write_whole_file(const std::filesystem::path& path, std::string_view content, unsigned mode);

}  // namespace tarn
