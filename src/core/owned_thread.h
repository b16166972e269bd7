#pragma once
// A thread with an owner. The service that starts work on a thread of its own
// (a run, a setup) holds it here: starting the next piece of work joins the
// previous thread first, the owner's stop request reaches the work through its
// std::stop_token (the work turns it into its own cancel flags with a
// std::stop_callback), and the owner joins the thread when it goes.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

namespace tarn {

class OwnedThread {
 public:
  OwnedThread() = default;
  // Asks the thread to stop and joins it.
  ~OwnedThread() = default;
  OwnedThread(const OwnedThread&) = delete;
  OwnedThread& operator=(const OwnedThread&) = delete;

  // Runs `body(std::stop_token)` on a new thread. The previous thread, whose
  // work has ended or is ending, is joined first. Throws std::system_error
  // when no thread can be created, as std::thread does; nothing runs then.
  template <class F>
  void start(F&& body) {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) thread_.join();
    auto finished = std::make_shared<Finished>();
    thread_ = std::jthread([finished, body = std::forward<F>(body)](std::stop_token token) mutable {
      // Said however the body ends, so a bounded wait never waits longer
      // than the work.
      struct Mark {
        Finished& finished;
        ~Mark() { finished.mark(); }
      } mark{*finished};
      body(std::move(token));
    });
    finished_ = std::move(finished);
  }

  // Asks the current thread's work to stop; nothing when none was started.
  void request_stop();

  // Asks the work to stop, waits up to `limit` for it to end and joins the
  // thread; true when it ended (or no thread was there). On false the thread
  // still runs and is still owned here: the owner's end would wait for it
  // without a bound, so the program's end does not come to that (it ends
  // the process instead).
  bool stop_and_join(std::chrono::milliseconds limit);

 private:
  struct Finished {
    void mark();
    bool wait_for(std::chrono::milliseconds limit);
    std::mutex mutex;
    std::condition_variable changed;
    bool value = false;
  };
  std::mutex mutex_;
  std::jthread thread_;
  std::shared_ptr<Finished> finished_;
};

}  // namespace tarn
