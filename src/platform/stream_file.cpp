// Stream files over plain descriptors: exclusive creation, whole writes with
// retries, fsync before close, reads to the end of the file.
#include "platform/stream_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "platform/system_error.h"

namespace tarn {

Result<OutputFile> OutputFile::create_new(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return error(last_system_error());
  return OutputFile(fd);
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

Result<InputFile> InputFile::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return error(last_system_error());
  return InputFile(fd);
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

Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) return error(last_system_error());
  return {};
}

Status sync_folder(const std::filesystem::path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return error(last_system_error());
  std::string problem;
  if (::fsync(fd) != 0) problem = last_system_error();
  ::close(fd);
  if (!problem.empty()) return error(problem);
  return {};
}

}  // namespace tarn
