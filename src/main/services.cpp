#include "main/services.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <strings.h>

#include "main/dispatch.h"

namespace tarn {

namespace {
bool same_header_name(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}
}  // namespace

void HttpHeaders::set(const std::string& name, const std::string& value) {
  std::erase_if(entries_, [&](const auto& e) { return same_header_name(e.first, name); });
  entries_.emplace_back(name, value);
}

std::optional<std::string> HttpHeaders::get(const std::string& name) const {
  for (const auto& [n, v] : entries_)
    if (same_header_name(n, name)) return v;
  return std::nullopt;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<InstanceLock> acquire_instance_lock(const std::filesystem::path& data_folder) {
  const auto path = data_folder / kInstanceLockFile;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return error(std::strerror(errno));
  // flock locks the whole file; the lock belongs to this open file
  // description and ends with the process, whatever happens to the file.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return error(kAlreadyOpenSentence);
  }
  return InstanceLock(fd);
}

AppServices::AppServices(AppHandle shell_handle, WindowBuilder* window_builder, ShellConfig shell_config,
                         unsigned command_threads, unsigned blocking_threads)
    : shell(std::move(shell_handle)),
      windows(window_builder),
      config(std::move(shell_config)),
      command_pool(std::make_unique<TaskPool>(command_threads, "commands")),
      blocking_pool(std::make_unique<TaskPool>(blocking_threads, "blocking")),
      open_external(open_in_explorer) {}

AppServices::~AppServices() {
  try {
    std::thread([command = std::move(command_pool), blocking = std::move(blocking_pool)]() mutable {
      command.reset();
      blocking.reset();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: leave the pools running rather than deadlock.
    (void)command_pool.release();
    (void)blocking_pool.release();
  }
}

}  // namespace tarn
