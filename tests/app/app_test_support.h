/*
 * Supplies the doubles the application-core tests build on. RecordingWindowBuilder logs every
 * window it is asked for and adds the successful ones to a FakeShell. shell_folder_files reads
 * configuration files from a folder, and test_shell_config builds a two-window configuration with
 * three website keys. TestApp wires these together: it creates the shell first, then the builder
 * that shares it, then the App. It calls create_state before replacing the desktop opener with a
 * recorder, so run_state, setup_state and opened_args work as soon as construction ends.
 */
#pragma once
// Services for the application-core tests: a FakeShell, a window builder that
// records what it builds, a small test configuration, shared state in place
// and a recorder instead of xdg-open.
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "main/services.h"
#include "main/shell_config.h"
#include "support/fake_shell.h"

namespace tarn::testing {

class RecordingWindowBuilder : public WindowBuilder {
 public:
  explicit RecordingWindowBuilder(std::shared_ptr<FakeShell> shell) : shell_(std::move(shell)) {}
  // The request is stored before the failure check, so built() also lists windows that failed
  // after fail_builds; only successful builds reach the shell's window list.
  Status build_window(const WindowDescription& window) override {
    std::lock_guard lock(mutex_);
    built_.push_back(window);
    if (fail_) return error("no display");
    shell_->add_window(window.label);
    return {};
  }
  // Returns a copy taken under the lock, so a test can inspect it while other threads are still
  // building windows.
  std::vector<WindowDescription> built() {
    std::lock_guard lock(mutex_);
    return built_;
  }
  // Affects only later builds; windows already added to the shell stay there.
  void fail_builds() { fail_ = true; }

 private:
  std::shared_ptr<FakeShell> shell_;
  std::mutex mutex_;
  std::vector<WindowDescription> built_;
  bool fail_ = false;
};

// The files of a shell configuration folder (shell/ or a test's copy).
inline ShellFileSource shell_folder_files(const std::filesystem::path& folder) {
  // The lambda captures the folder by value, so the source stays usable after the caller's path is
  // gone. A file that cannot be opened gives nullopt rather than an error, and binary mode passes
  // the bytes through unchanged.
  return [folder](std::string_view path) -> std::optional<std::string> {
    std::ifstream in(folder / std::string(path), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  };
}

inline ShellConfig test_shell_config() {
  ShellConfig config;
  config.product_name = "Tarn Benchmark";
  config.version = "1.0.0-beta";
  config.identifier = "org.example.tarn-test";
  auto window = [](const char* label, const char* title, const char* url, int width, int height) {
    WindowDescription w;
    w.label = label;
    w.title = title;
    w.url = url;
    w.width = width;
    w.height = height;
    return w;
  };
  // Main gets minimum sizes, and splash starts hidden, undecorated and centred, so window-building
  // tests can check that each field is carried through.
  WindowDescription main = window("main", "Tarn Benchmark", "index.html", 1120, 760);
  main.min_width = 760;
  main.min_height = 540;
  config.windows.push_back(main);
  WindowDescription splash = window("splash", "Starting Tarn", "splash.html", 360, 220);
  splash.resizable = false;
  splash.decorations = false;
  splash.visible = false;
  splash.center = true;
  config.windows.push_back(splash);
  config.invoke_windows = {"main"};
  // The keys are matched exactly as written here; the dispatch tests expect the same keys in other
  // letter cases to be refused.
  config.websites = {{"tarn", "https://tarn.example.org/"},
                     {"memory", "https://memory.example.org/"},
                     {"qvlOstrel", "https://memory.example.org/ostrel/"}};
  return config;
}

struct TestApp {
  // The opener captures this, so the opener would dangle if the object were relocated; the mutex
  // member already makes TestApp neither copyable nor movable.
  explicit TestApp(ShellConfig config = test_shell_config()) {
    shell = std::make_shared<FakeShell>();
    builder = std::make_unique<RecordingWindowBuilder>(shell);
    services = std::make_shared<App>(shell, builder.get(), std::move(config), 4, 2);
    services->create_state();
    services->desktop->set_opener([this](const std::string& arg) -> Status {
      std::lock_guard lock(mutex);
      opened.push_back(arg);
      return {};
    });
  }
  // Both accessors dereference the state that create_state made in the constructor; they return
  // references into the App, not copies.
  RunState& run_state() { return *services->runs->state(); }
  SetupState& setup_state() { return *services->setups->state(); }
  std::vector<std::string> opened_args() {
    std::lock_guard lock(mutex);
    return opened;
  }

  std::shared_ptr<FakeShell> shell;
  std::unique_ptr<RecordingWindowBuilder> builder;
  AppPtr services;
  std::mutex mutex;
  std::vector<std::string> opened;
};

}  // namespace tarn::testing
