// Stream files over plain descriptors: exclusive creation, whole writes with
// retries, fsync before close, reads to the end of the file.
#include "platform/stream_file.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/system_error.h"

namespace tarn {

namespace {

// Writing past the file-size limit (`ulimit -f`, or what a file system
// allows) raises SIGXFSZ, whose default ends the whole program. Ignored, the
// write fails with EFBIG instead, and the writer answers that like any other
// failure. Children get the default back when they start.
void ignore_file_size_signal() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction ignore;
    std::memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, nullptr);
  });
}

}  // namespace

Result<OutputFile> OutputFile::create_new(const std::filesystem::path& path) {
  ignore_file_size_signal();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return error(last_system_error());
  return OutputFile(fd);
}

Result<std::optional<OutputFile>> OutputFile::create_unnamed(const std::filesystem::path& folder) {
  ignore_file_size_signal();
  int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd >= 0) return std::optional<OutputFile>(OutputFile(fd));
  // A kernel or file system without unnamed files answers one of these (an
  // old kernel takes O_TMPFILE for O_DIRECTORY and refuses to write it).
  if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return std::optional<OutputFile>();
  return error(last_system_error());
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status OutputFile::write(const void* data, std::size_t size) {
  if (fd_ < 0) return error(system_error_text(EBADF));
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd_, bytes + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return error(last_system_error());
    }
    if (n == 0) return error(system_error_text(EIO));
    done += static_cast<std::size_t>(n);
  }
  wrote(size);
  return {};
}

void OutputFile::wrote(std::uint64_t size) {
  written_ += size;
  if (pace_ == 0 || written_ < paced_ + 2 * pace_) return;
  const std::uint64_t end = (written_ / pace_ - 1) * pace_;
  start_writeback(paced_, end - paced_);
  paced_ = end;
}

Status OutputFile::write_pieces(std::span<const std::span<const std::uint8_t>> pieces) {
  if (fd_ < 0) return error(system_error_text(EBADF));
  std::vector<iovec> vectors;
  vectors.reserve(pieces.size());
  for (const auto& piece : pieces)
    if (!piece.empty()) vectors.push_back(iovec{const_cast<std::uint8_t*>(piece.data()), piece.size()});
  std::size_t first = 0;
  std::uint64_t total = 0;
  for (const iovec& v : vectors) total += v.iov_len;
  while (first < vectors.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(vectors.size() - first, IOV_MAX));
    ssize_t n = ::writev(fd_, vectors.data() + first, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return error(last_system_error());
    }
    if (n == 0) return error(system_error_text(EIO));
    // Skips what was written, part of a piece included.
    auto done = static_cast<std::size_t>(n);
    while (first < vectors.size() && done >= vectors[first].iov_len) done -= vectors[first++].iov_len;
    if (done > 0) {
      vectors[first].iov_base = static_cast<std::uint8_t*>(vectors[first].iov_base) + done;
      vectors[first].iov_len -= done;
    }
  }
  wrote(total);
  return {};
}

Status OutputFile::sync_and_close() {
  if (fd_ < 0) return error(system_error_text(EBADF));
  std::string problem;
  if (::fsync(fd_) != 0) problem = last_system_error();
  if (::close(fd_) != 0 && problem.empty() && errno != EINTR) problem = last_system_error();
  fd_ = -1;
  if (!problem.empty()) return error(problem);
  return {};
}

Status OutputFile::sync() {
  if (fd_ < 0) return error(system_error_text(EBADF));
  if (::fsync(fd_) != 0) return error(last_system_error());
  return {};
}

namespace {

// Names the open unnamed file `fd` `path`: through its /proc entry, which
// any user may link, or, without /proc, through the descriptor itself,
// which older kernels allow only to a privileged process.
bool link_descriptor(int fd, const char* path) {
  const std::string entry = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, entry.c_str(), AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0) return true;
  if (errno != ENOENT) return false;
  return ::linkat(fd, "", AT_FDCWD, path, AT_EMPTY_PATH) == 0;
}

}  // namespace

Status OutputFile::link(const std::filesystem::path& path, const std::filesystem::path& temporary) {
  if (fd_ < 0) return error(system_error_text(EBADF));
  if (link_descriptor(fd_, path.c_str())) return {};
  if (errno != EEXIST) return error(last_system_error());
  if (!link_descriptor(fd_, temporary.c_str())) return error(last_system_error());
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const std::string problem = last_system_error();
    ::unlink(temporary.c_str());
    return error(problem);
  }
  return {};
}

void OutputFile::start_writeback(std::uint64_t offset, std::uint64_t length) {
  if (fd_ < 0) return;
  (void)::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}

Status OutputFile::close_with_writeback() {
  if (fd_ < 0) return error(system_error_text(EBADF));
  start_writeback(0, 0);
  const int closed = ::close(fd_);
  fd_ = -1;
  if (closed != 0 && errno != EINTR) return error(last_system_error());
  return {};
}

namespace {

// Opens `path` read-only with the extra flags and flushes it to the disk.
Status open_and_sync(const char* path, int flags) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) return error(last_system_error());
  std::string problem;
  if (::fsync(fd) != 0) problem = last_system_error();
  ::close(fd);
  if (!problem.empty()) return error(problem);
  return {};
}

}  // namespace

Status flush_file(const std::filesystem::path& path) { return open_and_sync(path.c_str(), O_NOFOLLOW | O_NONBLOCK); }

Status drop_cached_pages(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return error(last_system_error());
  std::string problem;
  if (::fdatasync(fd) != 0) problem = last_system_error();
  const int advised = ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  if (advised != 0 && problem.empty()) problem = system_error_text(advised);
  ::close(fd);
  if (!problem.empty()) return error(problem);
  return {};
}

Result<InputFile> InputFile::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return error(last_system_error());
  return InputFile(fd);
}

Result<InputFile> InputFile::open_listed_at(const FileDescriptor& folder, const std::string& name,
                                            const FileStatus& listed, const std::string& refusal) {
  FileDescriptor opened = open_file_at(folder, name);
  if (!opened) {
    // ELOOP: a link now has the name.
    if (errno == ELOOP) return error(refusal);
    return error(last_system_error());
  }
  const int fd = opened.get();
  InputFile file(opened.release());
  struct stat st {};
  if (::fstat(fd, &st) != 0) return error(last_system_error());
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_ino) != listed.inode ||
      static_cast<std::uint64_t>(st.st_dev) != listed.device)
    return error(refusal);
  // Reads of the regular file wait for the disk as usual.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return error(last_system_error());
  return file;
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> InputFile::read(void* data, std::size_t size) {
  if (fd_ < 0) return error(system_error_text(EBADF));
  auto* bytes = static_cast<unsigned char*>(data);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd_, bytes + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return error(last_system_error());
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Status sync_folder(const std::filesystem::path& folder) {
  return open_and_sync(folder.empty() ? "." : folder.c_str(), O_DIRECTORY);
}

}  // namespace tarn
