#pragma once
// The one interface through which the backend reaches the window system.
// The program implements it with GTK + WebKitGTK (src/platform/gtk/); the
// tests and the invoke harness use a fake that records events and answers
// dialogs from a script. Every member may be called from any thread; window
// requests and dialogs take effect on the main thread.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace tarn {

struct FileFilter {
  std::string name;                   // "Tarn archive"
  std::vector<std::string> patterns;  // {"*.tarnenc"}
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Sends an event with its JSON payload to every page (target "" ) or to the
  // page of the window with that label. Answers false when it could not be
  // delivered.
  virtual bool emit(const std::string& event, const Json& payload) = 0;
  virtual bool emit_to(const std::string& label, const std::string& event, const Json& payload) = 0;

  // Runs `step` on the main thread. False when the loop no longer takes work.
  virtual bool post_main(std::function<void()> step) = 0;
  // Runs `step` on the main thread once `delay` has passed (a main-loop
  // timer, no thread waits for it).
  virtual bool post_main_after(std::chrono::milliseconds delay, std::function<void()> step) = 0;

  // Window requests by label. Failures (no such window, loop closing) are
  // reported as false and ignored by every caller.
  virtual bool window_exists(const std::string& label) = 0;
  virtual bool show_window(const std::string& label) = 0;
  virtual bool focus_window(const std::string& label) = 0;
  virtual bool close_window(const std::string& label) = 0;

  // Native dialogs. Each blocks its calling thread (never the main thread)
  // until the user answers; none for a cancelled dialog.
  virtual std::optional<std::string> pick_folder(const std::string& title) = 0;
  virtual std::optional<std::string> open_file(const std::string& title, const FileFilter& filter) = 0;
  virtual std::optional<std::string> save_file(const std::string& title, const std::string& suggested_name,
                                               const FileFilter& filter) = 0;
  // A message with OK and Cancel; true for OK.
  virtual bool confirm(const std::string& title, const std::string& message) = 0;
  // The same at information level and tied to no window. A shell without
  // that distinction asks with confirm.
  virtual bool confirm_unowned(const std::string& title, const std::string& message) {
    return confirm(title, message);
  }

  // Asks the event loop to end with this exit code (the exit request passes
  // through the exit guard).
  virtual void request_exit(int code) = 0;
};

using ShellHandle = std::shared_ptr<Shell>;

}  // namespace tarn
