// tarn-invoke: runs one command of the program through the same dispatcher
// and backend as tarn-gui, with a headless shell, and prints what happens as
// JSON lines:
//   {"event": NAME, "target": LABEL-or-null, "payload": ...}   every emitted event
//   {"ok": ANSWER}  or  {"error": SENTENCE}                      the command's answer
//   {"exit": CODE}                                              an exit request
//
//   tarn-invoke [options] COMMAND [ARGS-JSON]
//     --until EV1,EV2,...   after the answer, wait for one of these events
//     --timeout SECONDS     limit for the answer and for --until (default 600)
//     --dialog-answer PATH  answer the next file/folder dialog with PATH
//     --dialog-cancel       cancel the next file/folder dialog
//     --confirm yes|no      answer the next OK/Cancel message
//
// Exit code: 0 answer ok (and the awaited event arrived), 1 rejection,
// 2 usage, 3 time limit reached.
//
// It uses the program's per-user data folder ($XDG_CONFIG_HOME or
// $HOME/.config, joined with the application identifier) and its settings,
// but it does NOT take the single-instance lock, builds no window and does
// not sweep interrupted runs: it can run beside an open tarn-gui, and tests
// run many of them at once. Every command in the command table is reachable.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "main/app_main.h"
#include "main/dispatch.h"
#include "app_config.h"

namespace tarn {
namespace {

std::string line_of(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

class HeadlessShell : public Shell, public WindowBuilder {
 public:
  // --- Shell ---
  bool emit(const std::string& event, const Json& payload) override { return record(std::nullopt, event, payload); }
  bool emit_to(const std::string& label, const std::string& event, const Json& payload) override {
    return record(label, event, payload);
  }
  bool post_main(std::function<void()> step) override {
    {
      std::lock_guard lock(mutex_);
      steps_.push_back(std::move(step));
    }
    changed_.notify_all();
    return true;
  }
  bool post_main_after(std::chrono::milliseconds delay, std::function<void()> step) override {
    {
      std::lock_guard lock(mutex_);
      timed_.emplace_back(std::chrono::steady_clock::now() + delay, std::move(step));
    }
    changed_.notify_all();
    return true;
  }
  bool window_exists(const std::string& label) override {
    std::lock_guard lock(mutex_);
    return windows_.count(label) > 0;
  }
  bool show_window(const std::string& label) override { return window_exists(label); }
  bool focus_window(const std::string& label) override { return window_exists(label); }
  bool close_window(const std::string& label) override {
    std::lock_guard lock(mutex_);
    return windows_.erase(label) > 0;
  }
  std::optional<std::string> pick_folder(const std::string&) override { return next_dialog(); }
  std::optional<std::string> open_file(const std::string&, const FileFilter&) override { return next_dialog(); }
  std::optional<std::string> save_file(const std::string&, const std::string&, const FileFilter&) override {
    return next_dialog();
  }
  bool confirm(const std::string&, const std::string&) override {
    std::lock_guard lock(mutex_);
    if (confirms_.empty()) return false;
    bool answer = confirms_.front();
    confirms_.pop_front();
    return answer;
  }
  void request_exit(int code) override {
    print(Json{{"exit", code}});
    std::lock_guard lock(mutex_);
    exit_code_ = code;
  }

  // --- WindowBuilder: windows only exist by label ---
  Status build_window(const WindowDescription& window) override {
    std::lock_guard lock(mutex_);
    windows_.insert(window.label);
    return {};
  }

  // --- the harness's "main thread" ---
  void queue_dialog(std::optional<std::string> answer) { dialogs_.push_back(std::move(answer)); }
  void queue_confirm(bool answer) { confirms_.push_back(answer); }
  void add_window(const std::string& label) { windows_.insert(label); }
  void watch(std::set<std::string> names) { awaited_ = std::move(names); }

  // Runs posted steps until `done` holds or the deadline passes.
  template <class Done>
  bool serve_until(Done done, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      auto next = deadline;
      for (auto it = timed_.begin(); it != timed_.end();) {
        if (it->first <= now) {
          steps_.push_back(std::move(it->second));
          it = timed_.erase(it);
        } else {
          next = std::min(next, it->first);
          ++it;
        }
      }
      while (!steps_.empty()) {
        auto step = std::move(steps_.front());
        steps_.pop_front();
        lock.unlock();
        step();
        lock.lock();
      }
      if (done()) return true;
      if (changed_.wait_until(lock, next) == std::cv_status::timeout && steps_.empty() && next == deadline)
        return done();
    }
  }
  void set_answer(Result<Json> answer) {
    print(answer.ok() ? Json{{"ok", answer.value()}} : Json{{"error", answer.message()}});
    {
      std::lock_guard lock(mutex_);
      answered_ = true;
      answer_ok_ = answer.ok();
    }
    changed_.notify_all();
  }
  bool answered() const { return answered_; }
  bool answer_ok() const { return answer_ok_; }
  bool awaited_seen() const { return awaited_seen_; }

 private:
  bool record(const std::optional<std::string>& target, const std::string& event, const Json& payload) {
    print(Json{{"event", event}, {"target", target ? Json(*target) : Json(nullptr)}, {"payload", payload}});
    {
      std::lock_guard lock(mutex_);
      if (awaited_.count(event)) awaited_seen_ = true;
    }
    changed_.notify_all();
    return true;
  }
  void print(const Json& value) {
    std::lock_guard lock(print_mutex_);
    std::cout << line_of(value) << std::endl;
  }
  std::optional<std::string> next_dialog() {
    std::lock_guard lock(mutex_);
    if (dialogs_.empty()) return std::nullopt;
    auto answer = dialogs_.front();
    dialogs_.pop_front();
    return answer;
  }

  std::mutex mutex_, print_mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> steps_;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::function<void()>>> timed_;
  std::set<std::string> windows_;
  std::deque<std::optional<std::string>> dialogs_;
  std::deque<bool> confirms_;
  std::set<std::string> awaited_;
  bool awaited_seen_ = false;
  bool answered_ = false;
  bool answer_ok_ = false;
  std::optional<int> exit_code_;
};

int usage(const std::string& problem) {
  std::cerr << "tarn-invoke: " << problem << "\n"
            << "usage: tarn-invoke [--until EV,...] [--timeout SECONDS] [--dialog-answer PATH] [--dialog-cancel]\n"
            << "                   [--confirm yes|no] COMMAND [ARGS-JSON]\n";
  return 2;
}

int run(int argc, char** argv) {
  auto shell = std::make_shared<HeadlessShell>();
  std::set<std::string> until;
  double timeout_seconds = 600;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (arg == "--until") {
      auto v = value();
      if (!v) return usage("--until needs event names");
      std::stringstream names(*v);
      for (std::string name; std::getline(names, name, ',');)
        if (!name.empty()) until.insert(name);
    } else if (arg == "--timeout") {
      auto v = value();
      char* end = nullptr;
      if (!v || (timeout_seconds = std::strtod(v->c_str(), &end), *end != '\0') || timeout_seconds <= 0)
        return usage("--timeout needs a positive number of seconds");
    } else if (arg == "--dialog-answer") {
      auto v = value();
      if (!v) return usage("--dialog-answer needs a path");
      shell->queue_dialog(*v);
    } else if (arg == "--dialog-cancel") {
      shell->queue_dialog(std::nullopt);
    } else if (arg == "--confirm") {
      auto v = value();
      if (!v || (*v != "yes" && *v != "no")) return usage("--confirm needs yes or no");
      shell->queue_confirm(*v == "yes");
    } else if (arg.rfind("--", 0) == 0) {
      return usage("unknown option " + arg);
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.empty() || positional.size() > 2) return usage("give one command and at most one JSON argument object");
  Json args = Json::object();
  if (positional.size() == 2) {
    auto parsed = parse_json_strict(positional[1]);
    if (!parsed) return usage("the arguments are not valid JSON: " + parsed.message());
    args = std::move(parsed.value());
  }
  shell->watch(until);

  auto config = embedded_shell_config();
  if (!config) {
    std::cerr << "tarn-invoke: " << config.message() << "\n";
    return 2;
  }
  auto services = std::make_shared<App>(shell, shell.get(), std::move(*config));
  if (auto ready = prepare_data_folder(*services); !ready) {
    std::cerr << "tarn-invoke: " << ready.message() << "\n";
    return 2;
  }
  load_settings_and_create_state(*services);
  shell->add_window("main");  // the page's window, as after the hand-over

  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long long>(timeout_seconds * 1000));
  const std::string name = positional[0];
  const bool handled =
      dispatch_command(services, {name, args, [shell](Result<Json> answer) { shell->set_answer(std::move(answer)); }});
  if (!handled) {
    shell->set_answer(error(command_not_found_sentence(name)));
    return 1;
  }
  if (!shell->serve_until([&] { return shell->answered(); }, deadline)) return 3;
  if (!shell->answer_ok()) return 1;
  if (!until.empty() && !shell->serve_until([&] { return shell->awaited_seen(); }, deadline)) return 3;
  return 0;
}

}  // namespace
}  // namespace tarn

int main(int argc, char** argv) {
  const int code = tarn::run(argc, argv);
  // Background work (a run thread, say) may still be going; end here.
  std::fflush(nullptr);
  std::_Exit(code);
}
