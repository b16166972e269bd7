#include "platform/pipes.h"

#include <unistd.h>

#include <cerrno>

namespace tarn {

long read_from_pipe(int fd, char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? -1 : static_cast<long>(n);
  }
}

void close_pipe(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace tarn
