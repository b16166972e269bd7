#pragma once
// Services for the application-core tests: a FakeShell, a window builder that
// records what it builds, a small test configuration, shared state in place
// and a recorder instead of xdg-open.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "main/services.h"
#include "support/fake_shell.h"

namespace tarn::testing {

class RecordingWindowBuilder : public WindowBuilder {
 public:
  explicit RecordingWindowBuilder(std::shared_ptr<FakeShell> shell) : shell_(std::move(shell)) {}
  Status build_window(const WindowDescription& window) override {
    std::lock_guard lock(mutex_);
    built_.push_back(window);
    if (fail_) return error("no display");
    shell_->add_window(window.label);
    return {};
  }
  std::vector<WindowDescription> built() {
    std::lock_guard lock(mutex_);
    return built_;
  }
  void fail_builds() { fail_ = true; }

 private:
  std::shared_ptr<FakeShell> shell_;
  std::mutex mutex_;
  std::vector<WindowDescription> built_;
  bool fail_ = false;
};

inline ShellConfig test_shell_config() {
  ShellConfig config;
  config.product_name = "Tarn Benchmark";
  config.version = "1.0.0-beta";
  config.identifier = "org.example.tarn-test";
  WindowDescription main;
  main.label = "main";
  main.title = "Tarn Benchmark";
  main.url = "index.html";
  main.width = 1120;
  main.height = 760;
  main.min_width = 760;
  main.min_height = 540;
  main.create_at_start = false;
  config.windows.push_back(main);
  config.invoke_windows = {"main"};
  config.websites = {{"tarn", "https://tarn.example.org/"},
                     {"memory", "https://memory.example.org/"},
                     {"qvlOstrel", "https://memory.example.org/ostrel/"}};
  return config;
}

struct TestApp {
  TestApp() {
    shell = std::make_shared<FakeShell>();
    builder = std::make_unique<RecordingWindowBuilder>(shell);
    services = std::make_shared<App>(shell, builder.get(), test_shell_config(), 4, 2);
    services->create_state();
    services->desktop->set_opener([this](const std::string& arg) -> Status {
      std::lock_guard lock(mutex);
      opened.push_back(arg);
      return {};
    });
  }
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
