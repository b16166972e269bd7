#pragma once
// Reading a whole file in a test, /proc's files among them: the text, or
// none when the file cannot be opened or read. A process that ends between
// the open and the read of one of its /proc files makes the read fail
// (ESRCH): for a reader of /proc that means the process is gone, and it is
// never an exception (as it is through an istreambuf_iterator).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

namespace tarn::testing {

// Reads the open descriptor `fd` to its end and closes it.
inline std::optional<std::string> read_all_and_close(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    ::close(fd);
    if (n < 0) return std::nullopt;
    return text;
  }
}

inline std::optional<std::string> read_file_text(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return read_all_and_close(fd);
}

}  // namespace tarn::testing
