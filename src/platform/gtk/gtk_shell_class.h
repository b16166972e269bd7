#pragma once
// The GTK shell's one class, shared by the files that each hold one of its
// parts: the Shell calls and the loop (gtk_shell.cpp), window building
// (window_building.cpp), serving pages (page_server.cpp), invokes from the
// page (invoke_handler.cpp) and native dialogs (dialogs.cpp).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "gtk_shell.h"
#include "invoke_reader.h"
#include "platform/shell_host.h"
#include "shell_extension.h"

namespace tarn::gtk {

class GtkShell;

struct WindowRecord {
  GtkShell* shell = nullptr;
  WindowDescription description;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool bridge = false;
  bool alive = true;
  int reloads_without_load = 0;  // page reloads after a lost web process, reset by a finished load
};

// The steps posted to the main loop that have not run yet, by their sources.
// Those still waiting when the loop ends are dropped without running, so that
// no thread waits for an answer that the ended loop would never give.
struct PendingSteps {
  std::mutex mutex;
  std::set<guint> sources;
  bool open = true;
};

class GtkShell : public Shell, public WindowBuilder, public std::enable_shared_from_this<GtkShell> {
 public:
  GtkShell(ShellConfig config, ShellCallbacks callbacks, GtkShellOptions options);
  // After the loop: frees the windows' records.
  ~GtkShell() override;

  void init();

  // Shell
  bool emit(const std::string& event, const Json& payload) override { return deliver("", event, payload); }
  bool emit_to(const std::string& label, const std::string& event, const Json& payload) override {
    return deliver(label, event, payload);
  }
  bool post_main(std::function<void()> step) override;
  bool post_main_after(std::chrono::milliseconds delay, std::function<void()> step) override;
  bool window_exists(const std::string& label) override;
  bool show_window(const std::string& label) override;
  bool focus_window(const std::string& label) override;
  bool close_window(const std::string& label) override;
  std::optional<std::string> pick_folder(const std::string& title) override;
  std::optional<std::string> open_file(const std::string& title, const FileFilter& filter) override;
  std::optional<std::string> save_file(const std::string& title, const std::string& suggested_name,
                                       const FileFilter& filter) override;
  bool confirm(const std::string& title, const std::string& message) override;
  bool confirm_unowned(const std::string& title, const std::string& message) override;
  void request_exit(int code) override;

  // WindowBuilder (window_building.cpp)
  Status build_window(const WindowDescription& description) override;

  // The event loop, until the application exits.
  int run(std::function<bool(RunEventKind)> run_event);

 private:
  // ---- Shell calls and the loop (gtk_shell.cpp)
  void exit_requested(int code);
  template <class F>
  bool window_request(const std::string& label, F action) {
    if (!window_exists(label)) return false;
    auto self = shared_from_this();
    return post_main([self, label, action] {
      if (WindowRecord* r = self->find(label)) action(*r);
    });
  }
  bool post_main_at(gint priority, std::function<void()> step);
  bool post_main_promptly(std::function<void()> step) { return post_main_at(G_PRIORITY_DEFAULT, std::move(step)); }
  bool deliver(const std::string& label, const std::string& event, const Json& payload);
  // Runs `work` on the main thread and waits for its result; directly when
  // already there. A loop that no longer takes work, or that ended before the
  // step's turn, answers the default.
  template <class T, class F>
  T on_main_and_wait(F work) {
    if (std::this_thread::get_id() == main_thread_) return work();
    auto stopped = []() -> T {
      if constexpr (std::is_same_v<T, Status>)
        return error("The window system has stopped.");
      else
        return T{};
    };
    auto done = std::make_shared<std::promise<T>>();
    auto answer = done->get_future();
    std::function<T()> body = work;
    if (!post_main([done, body] { done->set_value(body()); })) return stopped();
    try {
      return answer.get();
    } catch (const std::future_error&) {
      return stopped();  // the step was dropped at the loop's end
    }
  }
  // Adds a main-loop source for `step` through `add` (given the source's
  // data) and notes it as pending; false once the loop takes no more work.
  bool add_pending(std::function<void()> step, guint (*add)(gpointer data, gint priority, guint delay), gint priority,
                   guint delay);
  // At the loop's end: no step is taken any more and those not yet run are
  // dropped.
  void drop_pending_steps();

  // ---- windows (window_building.cpp)
  bool may_invoke(const std::string& label) const;
  WindowRecord* find(const std::string& label);
  WindowRecord* find(WebKitWebView* view);
  GList* icons();
  void set_background(WindowRecord* record, const std::string& colour);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
  static void on_destroy(GtkWidget*, gpointer data);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data);
  static constexpr int kReloadsWithoutLoad = 3;

  // ---- pages (page_server.cpp)
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
  void serve(WebKitURISchemeRequest* request);

  // ---- invokes (invoke_handler.cpp)
  static gboolean on_invoke(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data);
  void handle_invoke(WindowRecord& record, JSCValue* value, WebKitScriptMessageReply* reply);

  // ---- dialogs (dialogs.cpp)
  GtkWindow* parent_window();
  std::optional<std::string> run_file_dialog(const std::string& title, GtkFileChooserAction action, const char* accept,
                                             const std::string* suggested, const FileFilter* filter);

  ShellConfig config_;
  ShellCallbacks callbacks_;
  GtkShellOptions options_;
  std::thread::id main_thread_;
  WebKitWebContext* context_ = nullptr;
  GList* icons_ = nullptr;
  bool icons_decoded_ = false;
  std::vector<WindowRecord*> records_;  // main thread only; kept until the shell goes, after the loop
  std::mutex labels_mutex_;
  std::set<std::string> labels_;
  std::atomic<bool> accepting_{true};
  PendingSteps pending_;
  std::function<bool(RunEventKind)> run_event_;
  int exit_code_ = 0;
  InvokeReader invoke_reader_;
};

}  // namespace tarn::gtk
