/*
 * Sleeps in poll on up to two child output pipes and up to two end descriptors, listed in one
 * array with the pipes first, and reports whether a pipe, only an end, or the deadline fired.
 */
#include "platform/pipes.h"

#include <poll.h>

#include <cerrno>

#include "platform/process_exec.h"

namespace tarn {

PipeWait wait_pipes(std::span<const FileDescriptor* const> pipes, bool* ready,
                    std::span<const FileDescriptor* const> ends, std::optional<std::chrono::milliseconds> limit) {
  constexpr std::size_t kMost = 2;
  // The fixed array holds four entries, so a third pipe or end fails at once.
  if (pipes.size() > kMost || ends.size() > kMost) return PipeWait::Failed;
  // Fixed once, so a retry after EINTR waits only what is left.
  const auto deadline = limit ? std::chrono::steady_clock::now() + *limit : std::chrono::steady_clock::time_point::max();
  // An invalid descriptor is -1, which poll skips.
  pollfd watched[2 * kMost];
  for (std::size_t i = 0; i < pipes.size(); ++i) watched[i] = {pipes[i]->get(), POLLIN, 0};
  for (std::size_t i = 0; i < ends.size(); ++i) watched[pipes.size() + i] = {ends[i]->get(), POLLIN, 0};
  const nfds_t count = static_cast<nfds_t>(pipes.size() + ends.size());
  for (;;) {
    const int r = ::poll(watched, count, limit ? spawning::poll_timeout(deadline) : -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return PipeWait::Failed;
    if (r == 0) return PipeWait::TimedOut;
    // Hang-up and errors count as readable: the read tells which it is.
    bool any = false;
    for (std::size_t i = 0; i < pipes.size(); ++i) {
      ready[i] = watched[i].revents != 0;
      any = any || ready[i];
    }
    // When only an end fired, every ready entry is false and Ended is returned.
    return any ? PipeWait::Readable : PipeWait::Ended;
  }
}

}  // namespace tarn
