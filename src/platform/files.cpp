#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/system_error.h"

namespace tarn {

FileRead read_regular_file_at(int folder_fd, const char* name, std::string& out, std::size_t limit) {
  out.clear();
  int fd = ::openat(folder_fd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return FileRead::CannotOpen;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return FileRead::NotAFile;
  }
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
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      out.clear();
      return FileRead::ReadFailed;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(used);
  if (used > limit) {
    out.clear();
    return FileRead::TooLarge;
  }
  return FileRead::Ok;
}

FileRead read_regular_file(const std::filesystem::path& path, std::string& out, std::size_t limit) {
  return read_regular_file_at(AT_FDCWD, path.c_str(), out, limit);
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
