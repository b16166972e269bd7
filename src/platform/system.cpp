// Small operating-system services: error texts, the program's own path, the
// elevation test, secure random bytes and the per-user data folder.
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>

#include "platform/system.h"
#include "platform/system_error.h"

namespace tarn {

std::string system_error_text(int error_number) {
  char buffer[256];
  // GNU strerror_r: answers either `buffer` or a static text.
  return std::string(strerror_r(error_number, buffer, sizeof buffer));
}

std::string last_system_error() { return system_error_text(errno); }

std::optional<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

bool process_is_elevated() { return geteuid() == 0; }

namespace {

Status read_urandom(unsigned char* out, size_t size) {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return error(last_system_error());
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, out + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int saved = n < 0 ? errno : EIO;
      ::close(fd);
      return error(system_error_text(saved));
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return {};
}

}  // namespace

Status secure_random(void* buffer, size_t size) {
  auto* out = static_cast<unsigned char*>(buffer);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::getrandom(out + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kernels without getrandom (or a filter that refuses it): the older
      // generator device.
      if (errno == ENOSYS || errno == EPERM) return read_urandom(out + done, size - done);
      return error(last_system_error());
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<std::filesystem::path> user_data_folder(const std::string& app_identifier) {
  // The XDG base directory rules: a relative XDG_CONFIG_HOME is invalid and
  // ignored.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg && xdg[0] == '/') return std::filesystem::path(xdg) / app_identifier;
  const char* home = std::getenv("HOME");
  if (home && *home) return std::filesystem::path(home) / ".config" / app_identifier;
  return error("Could not find the user's configuration folder: neither XDG_CONFIG_HOME nor HOME is set.");
}

void use_c_locale_numbers() { std::setlocale(LC_NUMERIC, "C"); }

}  // namespace tarn
