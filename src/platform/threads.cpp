// Threads with a chosen stack size (pthread attributes).
#include "platform/threads.h"

#include <pthread.h>

#include <cstring>

namespace tarn {

namespace {

void* thread_entry(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}

}  // namespace

Status run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& body) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return error(std::strerror(rc));
  // A stack size the system refuses leaves rc nonzero, so pthread_create is skipped, the
  // attributes are still destroyed, and the error number that the pthread call returned becomes
  // the text.
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, thread_entry, const_cast<std::function<void()>*>(&body));
  pthread_attr_destroy(&attr);
  if (rc != 0) return error(std::strerror(rc));
  // Joining before returning keeps `body` alive for the thread's whole run, since the thread holds
  // only its address.
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace tarn
