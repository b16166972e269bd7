#pragma once
// A Shell for tests: records every event, runs main-thread steps inline (or
// queues them), tracks window requests and answers dialogs from a script.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell.h"

namespace tarn::testing {

struct RecordedEvent {
  std::string target;  // "" for every page
  std::string name;
  Json payload;
};

class FakeShell : public Shell {
 public:
  bool emit(const std::string& event, const Json& payload) override { return record("", event, payload); }
  bool emit_to(const std::string& label, const std::string& event, const Json& payload) override {
    return record(label, event, payload);
  }

  // The step has finished before this returns, so a test sees its effects straight after the call.
  bool post_main(std::function<void()> step) override {
    step();
    return true;
  }

  // Runs `step` on a timer thread of its own once `delay` has passed; a timer
  // still waiting when the shell goes away never runs.
  bool post_main_after(std::chrono::milliseconds delay, std::function<void()> step) override {
    std::lock_guard lock(mutex_);
    // The predicate is never true, so the wait ends only when `delay` passes or stop is requested.
    timers_.emplace_back([delay, step = std::move(step)](std::stop_token stop) {
      std::mutex mutex;
      std::condition_variable_any never;
      std::unique_lock wait(mutex);
      never.wait_for(wait, stop, delay, [] { return false; });
      // Checking the token here tells a timer that has elapsed apart from one the destructor
      // stopped.
      if (!stop.stop_requested()) step();
    });
    return true;
  }

  // Timers are moved out under the lock. The jthread destructors at the end of this scope request
  // stop and join without holding `mutex_`, which a step may need.
  ~FakeShell() override {
    std::vector<std::jthread> timers;
    {
      std::lock_guard lock(mutex_);
      timers.swap(timers_);
    }
    // A timer's step may drop the last share of this shell: that thread
    // cannot join itself.
    for (auto& t : timers)
      if (t.get_id() == std::this_thread::get_id()) t.detach();
  }

  bool window_exists(const std::string& label) override {
    std::lock_guard lock(mutex_);
    return windows_.count(label) > 0;
  }
  bool show_window(const std::string& label) override { return window_request("show", label); }
  bool focus_window(const std::string& label) override { return window_request("focus", label); }
  // The request is recorded and answered before the label is erased, so the result says whether
  // the window was open.
  bool close_window(const std::string& label) override {
    bool ok = window_request("close", label);
    std::lock_guard lock(mutex_);
    windows_.erase(label);
    return ok;
  }

  std::optional<std::string> pick_folder(const std::string&) override { return next_dialog_answer(); }
  std::optional<std::string> open_file(const std::string&, const FileFilter&) override {
    return next_dialog_answer();
  }
  std::optional<std::string> save_file(const std::string&, const std::string&, const FileFilter&) override {
    return next_dialog_answer();
  }
  // With no queued answer a confirmation is declined.
  bool confirm(const std::string&, const std::string&) override {
    std::lock_guard lock(mutex_);
    if (confirm_answers_.empty()) return false;
    bool a = confirm_answers_.front();
    confirm_answers_.pop_front();
    return a;
  }

  void request_exit(int code) override {
    std::lock_guard lock(mutex_);
    exit_code_ = code;
  }

  // --- scripting and inspection ---
  void add_window(const std::string& label) {
    std::lock_guard lock(mutex_);
    windows_.insert(label);
  }
  void queue_dialog_answer(std::optional<std::string> answer) {
    std::lock_guard lock(mutex_);
    dialog_answers_.push_back(std::move(answer));
  }
  void queue_confirm(bool answer) {
    std::lock_guard lock(mutex_);
    confirm_answers_.push_back(answer);
  }
  std::vector<RecordedEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<RecordedEvent> events_named(const std::string& name) {
    std::lock_guard lock(mutex_);
    std::vector<RecordedEvent> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(e);
    return out;
  }
  std::vector<std::string> window_requests() {
    std::lock_guard lock(mutex_);
    return window_requests_;
  }
  std::optional<int> exit_code() {
    std::lock_guard lock(mutex_);
    return exit_code_;
  }
  // Waits until an event with one of the names has been emitted.
  std::optional<RecordedEvent> wait_for(const std::vector<std::string>& names, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    std::optional<RecordedEvent> found;
    // The scan starts at the first event each time, so this gives the earliest match, including
    // events sent before the call. It gives nullopt once `limit` passes.
    changed_.wait_for(lock, limit, [&] {
      for (const auto& e : events_)
        for (const auto& n : names)
          if (e.name == n) {
            found = e;
            return true;
          }
      return false;
    });
    return found;
  }

 private:
  bool record(const std::string& target, const std::string& name, const Json& payload) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({target, name, payload});
    }
    // Notifying after the lock is released lets a woken waiter take `mutex_` at once.
    changed_.notify_all();
    return true;
  }
  // True only for labels added and not yet closed.
  bool window_request(const std::string& what, const std::string& label) {
    std::lock_guard lock(mutex_);
    window_requests_.push_back(what + ":" + label);
    return windows_.count(label) > 0;
  }
  std::optional<std::string> next_dialog_answer() {
    std::lock_guard lock(mutex_);
    // An empty queue gives nullopt, the same as a queued nullopt.
    if (dialog_answers_.empty()) return std::nullopt;
    auto a = dialog_answers_.front();
    dialog_answers_.pop_front();
    return a;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RecordedEvent> events_;
  std::set<std::string> windows_;
  std::vector<std::string> window_requests_;
  // A single queue shared by the folder, open and save dialogs, used in call order.
  std::deque<std::optional<std::string>> dialog_answers_;
  std::deque<bool> confirm_answers_;
  std::optional<int> exit_code_;
  std::vector<std::jthread> timers_;
};

}  // namespace tarn::testing
