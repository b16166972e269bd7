#pragma once
// The backend with a fake shell for the setup tests: commands go through the
// real dispatcher, events are recorded together with the setup flags as they
// were when "setup:done" or "setup:failed" was sent.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_test_support.h"
#include "foundation/support.h"
#include "main/dispatch.h"
#include "support/fake_shell.h"
#include "support/standin.h"
#include "support/temp_folder.h"

namespace tarn::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Records `busy` and `setup_active` at the moment a setup ends.
class FlagWatchingShell : public FakeShell {
 public:
  struct FlagsAtEnd {
    std::string event;
    bool busy;
    bool setup_active;
  };
  void watch(std::shared_ptr<SetupState> setup) { setup_ = std::move(setup); }
  bool emit(const std::string& event, const Json& payload) override {
    if (setup_ && (event == "setup:done" || event == "setup:failed")) {
      std::lock_guard lock(flags_mutex_);
      flags_.push_back({event, setup_->busy(), setup_->run->setup_active()});
    }
    return FakeShell::emit(event, payload);
  }
  std::vector<FlagsAtEnd> flags_at_end() {
    std::lock_guard lock(flags_mutex_);
    return flags_;
  }

  // Every dialog shown, as "folder: TITLE" or "[unowned ]confirm: TITLE | MESSAGE".
  std::optional<std::string> pick_folder(const std::string& title) override {
    note_dialog("folder: " + title);
    return FakeShell::pick_folder(title);
  }
  bool confirm(const std::string& title, const std::string& message) override {
    note_dialog("confirm: " + title + " | " + message);
    return FakeShell::confirm(title, message);
  }
  bool confirm_unowned(const std::string& title, const std::string& message) override {
    note_dialog("unowned confirm: " + title + " | " + message);
    return FakeShell::confirm(title, message);
  }
  std::vector<std::string> dialogs() {
    std::lock_guard lock(flags_mutex_);
    return dialogs_;
  }

 private:
  void note_dialog(std::string what) {
    std::lock_guard lock(flags_mutex_);
    dialogs_.push_back(std::move(what));
  }
  std::shared_ptr<SetupState> setup_;
  std::mutex flags_mutex_;
  std::vector<FlagsAtEnd> flags_;
  std::vector<std::string> dialogs_;
};

struct SetupApp {
  SetupApp() {
    shell = std::make_shared<FlagWatchingShell>();
    builder = std::make_unique<RecordingWindowBuilder>(shell);
    services = std::make_shared<App>(shell, builder.get(), test_shell_config(), 4, 2);
    services->create_state();
    services->desktop->set_opener([](const std::string&) -> Status { return {}; });
    shell->watch(services->setups->state());
    shell->add_window("main");
  }

  // Calls a command through the dispatcher and waits for its answer.
  Result<Json> call(const std::string& name, Json args = Json::object()) {
    auto answer = std::make_shared<std::promise<Result<Json>>>();
    auto future = answer->get_future();
    const bool handled =
        dispatch_command(services, {name, std::move(args), [answer](Result<Json> r) { answer->set_value(std::move(r)); }});
    if (!handled) return error("not handled: " + name);
    if (future.wait_for(600s) != std::future_status::ready) return error("no answer from " + name);
    return future.get();
  }

  // Waits until `count` events with this name were sent; the last of them.
  std::optional<RecordedEvent> wait_for_nth(const std::vector<std::string>& names, size_t count,
                                            std::chrono::milliseconds limit = 600s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::vector<RecordedEvent> matching;
      for (const auto& e : shell->events())
        for (const auto& n : names)
          if (e.name == n) matching.push_back(e);
      if (matching.size() >= count) return matching[count - 1];
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }
  std::optional<RecordedEvent> setup_end(size_t count = 1) { return wait_for_nth({"setup:done", "setup:failed"}, count); }

  std::vector<Json> progress(const std::string& operation) {
    std::vector<Json> out;
    for (const auto& e : shell->events_named("setup:progress"))
      if (e.payload["operation"] == operation) out.push_back(e.payload);
    return out;
  }

  // The data folder of the test configuration, where settings.json lands.
  fs::path data_folder() const {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    return fs::path(xdg ? xdg : std::string(std::getenv("HOME")) + "/.config") / services->windows->config().identifier;
  }

  std::shared_ptr<FlagWatchingShell> shell;
  std::unique_ptr<RecordingWindowBuilder> builder;
  AppPtr services;
};

using foundation_test::ScopedEnv;

inline void write_script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// Waits until `path` exists (a child announces itself by writing it).
inline bool wait_for_file(const fs::path& path, std::chrono::milliseconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::error_code ec;
  while (!fs::exists(path, ec)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Waits for a process to end (gone, or a zombie nobody has reaped yet);
// SIGKILL is asynchronous.
inline bool wait_for_end(pid_t pid) { return foundation_test::process_gone_within(pid, std::chrono::seconds(10)); }

// Process ids written one per line by a test child.
inline std::vector<pid_t> read_pids(const fs::path& file) {
  std::vector<pid_t> pids;
  std::ifstream in(file);
  for (long pid; in >> pid;) pids.push_back(static_cast<pid_t>(pid));
  return pids;
}

// A bare repository of the stand-in with a second commit that changes a
// source file, so that a clone has deltas to resolve (git then reports all
// three phases). Answers the repository folder ".../Tarn-2.0".
inline fs::path make_standin_repo_with_history(const fs::path& parent) {
  const fs::path repo = make_bare_standin_repo(parent);
  const fs::path work = parent / "work";
  const std::map<std::string, std::string> env = {{"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"}};
  auto git = [&](const std::vector<std::string>& args, const fs::path& folder) {
    ProgramResult r = run_program("git", args, env, folder);
    if (r.exit_code != 0) throw std::runtime_error("git failed: " + r.err);
  };
  git({"clone", "-q", repo.string(), work.string()}, parent);
  std::ofstream(work / "Tarn.cpp", std::ios::app) << "\n// A second revision.\n";
  git({"-c", "user.name=Tarn Tests", "-c", "user.email=tests@tarn.invalid", "commit", "-q", "-am", "Second"}, work);
  git({"push", "-q", "origin", "main"}, work);
  fs::remove_all(work);
  return repo;
}

}  // namespace tarn::testing
