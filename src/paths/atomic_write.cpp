// Whole-file replacement: write a temporary sibling, flush it to disk, rename
// it over the target, flush the folder. A reader sees the old file or the new
// one, never a mix, also after a crash.
#include "paths/atomic_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/system_error.h"

namespace tarn {

namespace {

std::atomic<std::uint64_t> temporary_counter{0};

// Writes everything, retrying interrupted writes; answers 0 or an errno.
int write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return -1;  // the system accepted nothing
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  if (!target.has_relative_path()) return error("No destination folder.");
  const std::filesystem::path folder = target.parent_path();
  const std::string temporary_name = std::string(kAtomicWritePrefix) + std::to_string(::getpid()) + "-" +
                                     std::to_string(temporary_counter.fetch_add(1));
  const std::filesystem::path temporary = folder / temporary_name;

  auto fail = [&](const std::string& text) -> Status {
    return error("Could not save " + target.string() + ": " + text);
  };

  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return fail(last_system_error());

  std::string problem;
  if (int e = write_all(fd, bytes); e != 0) {
    problem = e > 0 ? system_error_text(e) : "failed to write whole buffer";
  } else if (::fsync(fd) != 0) {
    problem = last_system_error();
  }
  if (::close(fd) != 0 && problem.empty() && errno != EINTR) problem = last_system_error();
  if (problem.empty() && ::rename(temporary.c_str(), target.c_str()) != 0) problem = last_system_error();
  if (!problem.empty()) {
    ::unlink(temporary.c_str());
    return fail(problem);
  }

  // Make the rename itself durable. Some file systems refuse to sync a
  // folder; the file is in place either way.
  int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace tarn
