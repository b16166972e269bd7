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
  // Work that does not end within the bound although it was asked to stop
  // (a child that does not die, a disk that does not answer) stays joinable:
  // its owner decides. At the program's end that means ending the process
  // (App::finish_work_within), the same as for a pool's task, never
  // returning from main under a live thread.
  if (!finished_->wait_for(limit)) return false;
  thread_.join();
  return true;
}

}  // namespace tarn
