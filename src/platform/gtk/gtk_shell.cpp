// The GTK shell's calls from the backend (events, posted steps, window
// requests, exit), its event loop and its construction.
#include "gtk_shell.h"

#include <algorithm>
#include <cstdio>

#include "gtk_shell_class.h"
#include "platform/system.h"
#include "termination.h"

namespace tarn::gtk {

namespace {

// A step posted to the main loop, run once by its source.
struct PostedStep {
  PendingSteps* pending;
  guint source = 0;
  std::function<void()> step;
};

gboolean run_posted(gpointer data) {
  auto* posted = static_cast<PostedStep*>(data);
  {
    // Also waits until the poster has noted the source.
    std::lock_guard lock(posted->pending->mutex);
    posted->pending->sources.erase(posted->source);
  }
  posted->step();
  return G_SOURCE_REMOVE;
}
void free_posted(gpointer data) { delete static_cast<PostedStep*>(data); }

guint add_idle(gpointer data, gint priority, guint) { return g_idle_add_full(priority, run_posted, data, free_posted); }
guint add_timeout(gpointer data, gint priority, guint delay) {
  return g_timeout_add_full(priority, delay, run_posted, data, free_posted);
}

class GtkHost : public ShellHost {
 public:
  explicit GtkHost(std::shared_ptr<GtkShell> shell) : shell_(std::move(shell)) {}
  ShellHandle handle() override { return shell_; }
  WindowBuilder& window_builder() override { return *shell_; }
  int run(std::function<bool(RunEventKind)> run_event) override { return shell_->run(std::move(run_event)); }

 private:
  std::shared_ptr<GtkShell> shell_;
};

}  // namespace

GtkShell::GtkShell(ShellConfig config, ShellCallbacks callbacks, GtkShellOptions options)
    : config_(std::move(config)),
      callbacks_(std::move(callbacks)),
      options_(std::move(options)),
      main_thread_(std::this_thread::get_id()) {}

GtkShell::~GtkShell() {
  // The loop has ended, so no signal handler of a window looks at its record
  // again; the windows themselves end with the process.
  for (WindowRecord* record : records_) delete record;
}

void GtkShell::init() {
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr);
  context_ = webkit_web_context_new();
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context_, "tarn", &GtkShell::on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, "tarn");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "tarn");
  if (options_.extension) options_.extension->context_made(context_);
}

bool GtkShell::post_main(std::function<void()> step) { return post_main_at(G_PRIORITY_DEFAULT_IDLE, std::move(step)); }

bool GtkShell::post_main_after(std::chrono::milliseconds delay, std::function<void()> step) {
  const auto ms = static_cast<guint>(std::clamp<std::chrono::milliseconds::rep>(delay.count(), 0, G_MAXUINT));
  return add_pending(std::move(step), add_timeout, G_PRIORITY_DEFAULT, ms);
}

bool GtkShell::add_pending(std::function<void()> step, guint (*add)(gpointer data, gint priority, guint delay),
                           gint priority, guint delay) {
  std::lock_guard lock(pending_.mutex);
  if (!pending_.open || !accepting_.load()) return false;
  auto* posted = new PostedStep{&pending_, 0, std::move(step)};
  posted->source = add(posted, priority, delay);
  pending_.sources.insert(posted->source);
  return true;
}

void GtkShell::drop_pending_steps() {
  std::set<guint> sources;
  {
    std::lock_guard lock(pending_.mutex);
    pending_.open = false;
    sources.swap(pending_.sources);
  }
  // Removing a source frees its step without running it: a worker waiting
  // for the step's answer hears that the window system has stopped.
  for (guint source : sources) g_source_remove(source);
}

bool GtkShell::window_exists(const std::string& label) {
  std::lock_guard lock(labels_mutex_);
  return labels_.count(label) > 0;
}
bool GtkShell::show_window(const std::string& label) {
  return window_request(label, [](WindowRecord& r) { gtk_widget_show(r.window); });
}
bool GtkShell::focus_window(const std::string& label) {
  return window_request(label, [](WindowRecord& r) { gtk_window_present(GTK_WINDOW(r.window)); });
}
bool GtkShell::close_window(const std::string& label) {
  // The ordinary close request: it passes the window-event handler.
  return window_request(label, [](WindowRecord& r) { gtk_window_close(GTK_WINDOW(r.window)); });
}

void GtkShell::request_exit(int code) {
  auto self = shared_from_this();
  // Refused only once the loop takes no more work: an exit is then already
  // under way, and the program ends when the loop's end returns from main.
  (void)post_main([self, code] { self->exit_requested(code); });
}

int GtkShell::run(std::function<bool(RunEventKind)> run_event) {
  run_event_ = std::move(run_event);
  // However the loop ends (or does not start): no step left waiting, the
  // ending thread and the invoke reader joined. After this the shell calls
  // none of the callbacks again.
  struct AtTheEnd {
    GtkShell& shell;
    ~AtTheEnd() {
      shell.accepting_.store(false);
      finish_termination();
      shell.invoke_reader_.finish();
      shell.drop_pending_steps();
    }
  } at_the_end{*this};
  if (callbacks_.setup) {
    if (auto ready = callbacks_.setup(); !ready) {
      std::fprintf(stderr, "%s\n", ready.message().c_str());
      return 1;
    }
  }
  // Configured windows marked for creation at start-up (the main window is
  // not: the splash hand-over builds it).
  for (const WindowDescription& description : config_.windows)
    if (description.create_at_start)
      if (auto built = build_window(description); !built) {
        std::fprintf(stderr, "%s\n", built.message().c_str());
        return 1;
      }
  auto self = shared_from_this();
  end_gracefully_on_termination(callbacks_.terminate, [self] { self->request_exit(0); });
  gtk_main();
  return exit_code_;
}

void GtkShell::exit_requested(int code) {
  if (run_event_ && run_event_(RunEventKind::ExitRequested)) return;  // prevented by the guard
  if (!accepting_.exchange(false)) return;
  exit_code_ = code;
  gtk_main_quit();
}

// Posted steps normally wait until the loop has nothing else to do, after
// redraws. Events and command answers go ahead of redraws instead: while a
// page keeps the loop busy with frames (an animation drawn in software on a
// loaded machine), an idle-priority step may never get its turn, and a page
// waiting for "setup:failed" or an answer would wait for ever.
bool GtkShell::post_main_at(gint priority, std::function<void()> step) {
  return add_pending(std::move(step), add_idle, priority, 0);
}

bool GtkShell::deliver(const std::string& label, const std::string& event, const Json& payload) {
  std::string script = event_dispatch_script(event, payload);
  auto self = shared_from_this();
  if (!label.empty() && !window_exists(label)) return false;
  return post_main_promptly([self, label, script] {
    for (auto* r : self->records_)
      if (r->alive && r->bridge && (label.empty() || r->description.label == label))
        webkit_web_view_evaluate_javascript(r->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
  });
}

Result<std::unique_ptr<ShellHost>> build_gtk_shell(const ShellConfig& config, ShellCallbacks callbacks,
                                                   GtkShellOptions options) {
  g_set_prgname("tarn-gui");
  g_set_application_name(config.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return error("no display could be opened (is DISPLAY set?)");
  // gtk_init set every locale category from the environment.
  use_c_locale_numbers();
  auto shell = std::make_shared<GtkShell>(config, std::move(callbacks), std::move(options));
  shell->init();
  return std::unique_ptr<ShellHost>(std::make_unique<GtkHost>(std::move(shell)));
}

}  // namespace tarn::gtk
