// The owned thread's stop request and bounded join.
#include "core/owned_thread.h"

namespace tarn {

void OwnedThread::Finished::mark() {
  {
    std::lock_guard lock(mutex);
    value = true;
  }
  changed.notify_all();
}

bool OwnedThread::Finished::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex);
  return changed.wait_for(lock, limit, [&] { return value; });
}

void OwnedThread::request_stop() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) thread_.request_stop();
}

bool OwnedThread::stop_and_join(std::chrono::milliseconds limit) {
  std::lock_guard lock(mutex_);
  if (!thread_.joinable()) return true;
  thread_.request_stop();
  if (!finished_->wait_for(limit)) {
    // The one thread this program lets go. The work did not end within the
    // close's bound even though it was asked to stop (a child that does not
    // die, a disk that does not answer); the program is ending, and waiting
    // without a bound would keep a closed window's process alive for ever.
    // The thread holds its own references to what it uses (the shared run or
    // setup state, the shell), and the next start finds its run interrupted.
    thread_.detach();
    finished_.reset();
    return false;
  }
  thread_.join();
  return true;
}

}  // namespace tarn
