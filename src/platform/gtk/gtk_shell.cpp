#include "gtk_shell.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/process.h"
#include "platform/shell_host.h"
#include "invoke_reader.h"
#include "termination.h"

namespace tarn::gtk {

namespace {

class GtkShell;

struct WindowRecord {
  GtkShell* shell = nullptr;
  WindowDescription spec;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool bridge = false;
  bool alive = true;
  int reloads_without_load = 0;  // page reloads after a lost web process, reset by a finished load
};

// Runs a std::function once from the GLib main loop.
gboolean run_posted(gpointer data) {
  auto* step = static_cast<std::function<void()>*>(data);
  (*step)();
  return G_SOURCE_REMOVE;
}
void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

std::string fresh_nonce() {
  unsigned char bytes[16];
  if (!secure_random(bytes, sizeof bytes)) return "tarn";
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

GdkPixbuf* pixbuf_from_png(const std::string& bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf) g_object_ref(pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

class GtkShell : public Shell, public WindowBuilder, public std::enable_shared_from_this<GtkShell> {
 public:
  GtkShell(ShellConfig config, ShellCallbacks callbacks, GtkShellOptions options)
      : config_(std::move(config)),
        callbacks_(std::move(callbacks)),
        options_(std::move(options)),
        main_thread_(std::this_thread::get_id()) {}

  void init() {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr);
    context_ = webkit_web_context_new();
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(context_, "tarn", &GtkShell::on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, "tarn");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "tarn");
    if (automation()) {
      webkit_web_context_set_automation_allowed(context_, TRUE);
      g_signal_connect(context_, "automation-started", G_CALLBACK(&GtkShell::on_automation_started), this);
    }
  }

  // ------------------------------------------------------------ Shell

  bool emit(const std::string& event, const Json& payload) override { return deliver("", event, payload); }
  bool emit_to(const std::string& label, const std::string& event, const Json& payload) override {
    return deliver(label, event, payload);
  }

  bool post_main(std::function<void()> step) override {
    return post_main_at(G_PRIORITY_DEFAULT_IDLE, std::move(step));
  }

  bool post_main_after(std::chrono::milliseconds delay, std::function<void()> step) override {
    if (!accepting_.load()) return false;
    const auto ms = static_cast<guint>(std::clamp<std::chrono::milliseconds::rep>(delay.count(), 0, G_MAXUINT));
    g_timeout_add_full(G_PRIORITY_DEFAULT, ms, run_posted, new std::function<void()>(std::move(step)), free_posted);
    return true;
  }

  bool window_exists(const std::string& label) override {
    std::lock_guard lock(labels_mutex_);
    return labels_.count(label) > 0;
  }
  bool show_window(const std::string& label) override {
    return window_request(label, [](WindowRecord& r) { gtk_widget_show(r.window); });
  }
  bool focus_window(const std::string& label) override {
    return window_request(label, [](WindowRecord& r) { gtk_window_present(GTK_WINDOW(r.window)); });
  }
  bool close_window(const std::string& label) override {
    // The ordinary close request: it passes the window-event handler.
    return window_request(label, [](WindowRecord& r) { gtk_window_close(GTK_WINDOW(r.window)); });
  }

  std::optional<std::string> pick_folder(const std::string& title) override {
    return on_main_and_wait<std::optional<std::string>>(
        [&] { return run_file_dialog(title, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", nullptr, nullptr); });
  }
  std::optional<std::string> open_file(const std::string& title, const FileFilter& filter) override {
    return on_main_and_wait<std::optional<std::string>>(
        [&] { return run_file_dialog(title, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", nullptr, &filter); });
  }
  std::optional<std::string> save_file(const std::string& title, const std::string& suggested_name,
                                       const FileFilter& filter) override {
    return on_main_and_wait<std::optional<std::string>>(
        [&] { return run_file_dialog(title, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", &suggested_name, &filter); });
  }
  bool confirm(const std::string& title, const std::string& message) override {
    return on_main_and_wait<bool>(
        [&] { return run_message_dialog(parent_window(), GTK_MESSAGE_QUESTION, title, message); });
  }
  bool confirm_unowned(const std::string& title, const std::string& message) override {
    return on_main_and_wait<bool>([&] { return run_message_dialog(nullptr, GTK_MESSAGE_INFO, title, message); });
  }

  void request_exit(int code) override {
    auto self = shared_from_this();
    if (!post_main([self, code] { self->exit_requested(code); })) {
      // The loop is gone: end the process here.
      std::fflush(nullptr);
      std::_Exit(code);
    }
  }

  // ---------------------------------------------------- WindowBuilder

  Status build_window(const WindowDescription& spec) override {
    if (std::this_thread::get_id() != main_thread_)
      return on_main_and_wait<Status>([&] { return build_window(spec); });
    if (find(spec.label)) return error("A window labelled \"" + spec.label + "\" already exists.");

    auto* record = new WindowRecord{this, spec};
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    record->bridge = may_invoke(spec.label) || (options_.probe && options_.probe->bridge_in_every_view);
    if (record->bridge) {
      WebKitUserScript* script = webkit_user_script_new(
          bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
          nullptr, nullptr);
      webkit_user_content_manager_add_script(manager, script);
      webkit_user_script_unref(script);
      webkit_user_content_manager_register_script_message_handler_with_reply(manager, "tarn", nullptr);
      g_signal_connect(manager, "script-message-with-reply-received::tarn", G_CALLBACK(&GtkShell::on_invoke), record);
    }
    if (options_.probe) add_probe(manager, record);

    // A later window shares the web process of the first one still open (the
    // main window that of the splash): no second process to start and to
    // keep in memory during the hand-over. Each view keeps its own content
    // manager, so only "main" gets the bridge.
    WebKitWebView* related = nullptr;
    for (auto* r : records_)
      if (r->alive) related = r->view;
    // A view driven by automation cannot be related to another one.
    const gboolean automated = automation() && spec.label == kMainLabel;
    if (related && !automated)
      record->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                                  manager, nullptr));
    else
      record->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                                  manager, "is-controlled-by-automation", automated, nullptr));
    g_object_unref(manager);
    WebKitSettings* settings = webkit_web_view_get_settings(record->view);
    // The pages draw simple SVG and canvas content; software rendering keeps
    // the web process small and starts it without a GL context.
    const bool accelerated = options_.probe && options_.probe->accelerated_compositing;
    webkit_settings_set_hardware_acceleration_policy(
        settings, accelerated ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    record->window = window;
    GtkWindow* w = GTK_WINDOW(window);
    gtk_window_set_title(w, spec.title.c_str());
    gtk_window_set_default_size(w, spec.width, spec.height);
    gtk_window_set_resizable(w, spec.resizable);
    gtk_window_set_decorated(w, spec.decorations);
    gtk_window_set_keep_above(w, spec.always_on_top);
    gtk_window_set_skip_taskbar_hint(w, spec.skip_taskbar);
    gtk_window_set_skip_pager_hint(w, spec.skip_taskbar);
    if (spec.center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    if (spec.min_width || spec.min_height) {
      GdkGeometry hints{};
      hints.min_width = spec.min_width.value_or(0);
      hints.min_height = spec.min_height.value_or(0);
      gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (!spec.resizable) gtk_widget_set_size_request(window, spec.width, spec.height);
    if (spec.fullscreen) gtk_window_fullscreen(w);
    if (spec.background) set_background(record, *spec.background);

    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(record->view));
    g_signal_connect(window, "delete-event", G_CALLBACK(&GtkShell::on_delete), record);
    g_signal_connect(window, "destroy", G_CALLBACK(&GtkShell::on_destroy), record);
    g_signal_connect(record->view, "load-changed", G_CALLBACK(&GtkShell::on_load_changed), record);
    g_signal_connect(record->view, "web-process-terminated", G_CALLBACK(&GtkShell::on_web_process_terminated), record);
    gtk_widget_show(GTK_WIDGET(record->view));

    records_.push_back(record);
    {
      std::lock_guard lock(labels_mutex_);
      labels_.insert(spec.label);
    }
    std::string url = spec.url;
    if (options_.probe && options_.probe->main_page && spec.label == kMainLabel) url = *options_.probe->main_page;
    webkit_web_view_load_uri(record->view, ("tarn://localhost/" + url).c_str());
    // The icons are decoded while the web process starts on the page.
    if (GList* icon_list = icons()) gtk_window_set_icon_list(w, icon_list);
    if (spec.visible) gtk_widget_show(window);
    return {};
  }

  // ------------------------------------------------------------- loop

  int run(std::function<bool(RunEventKind)> run_event) {
    run_event_ = std::move(run_event);
    if (callbacks_.setup) {
      if (auto ready = callbacks_.setup(); !ready) {
        std::fprintf(stderr, "%s\n", ready.message().c_str());
        return 1;
      }
    }
    // Configured windows marked for creation at start-up (the main window is
    // not: the splash hand-over builds it).
    for (const WindowDescription& spec : config_.windows)
      if (spec.create_at_start)
        if (auto built = build_window(spec); !built) {
          std::fprintf(stderr, "%s\n", built.message().c_str());
          return 1;
        }
    auto self = shared_from_this();
    end_gracefully_on_termination(callbacks_.terminate, [self] { self->request_exit(0); });
    gtk_main();
    accepting_.store(false);
    return exit_code_;
  }

 private:
  bool may_invoke(const std::string& label) const {
    const auto& w = config_.invoke_windows;
    return std::find(w.begin(), w.end(), label) != w.end();
  }

  WindowRecord* find(const std::string& label) {
    for (auto* r : records_)
      if (r->alive && r->spec.label == label) return r;
    return nullptr;
  }
  WindowRecord* find(WebKitWebView* view) {
    for (auto* r : records_)
      if (r->alive && r->view == view) return r;
    return nullptr;
  }

  GList* icons() {
    if (!icons_decoded_) {
      icons_decoded_ = true;
      for (const auto& png : options_.icon_pngs)
        if (GdkPixbuf* p = pixbuf_from_png(png)) icons_ = g_list_append(icons_, p);
    }
    return icons_;
  }

  // A message with OK and Cancel, OK by default; true for OK.
  static bool run_message_dialog(GtkWindow* parent, GtkMessageType level, const std::string& title,
                                 const std::string& message) {
    GtkWidget* dialog =
        gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, level, GTK_BUTTONS_OK_CANCEL, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    if (!parent) gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    const bool ok = gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_OK;
    gtk_widget_destroy(dialog);
    return ok;
  }

  GtkWindow* parent_window() {
    WindowRecord* r = find(std::string(kMainLabel));
    return r ? GTK_WINDOW(r->window) : nullptr;
  }

  template <class F>
  bool window_request(const std::string& label, F action) {
    if (!window_exists(label)) return false;
    auto self = shared_from_this();
    return post_main([self, label, action] {
      if (WindowRecord* r = self->find(label)) action(*r);
    });
  }

  // Posted steps normally wait until the loop has nothing else to do, after
  // redraws. Events and command answers go ahead of redraws instead: while a
  // page keeps the loop busy with frames (an animation drawn in software on a
  // loaded machine), an idle-priority step may never get its turn, and a page
  // waiting for "setup:failed" or an answer would wait for ever.
  bool post_main_at(gint priority, std::function<void()> step) {
    if (!accepting_.load()) return false;
    g_idle_add_full(priority, run_posted, new std::function<void()>(std::move(step)), free_posted);
    return true;
  }
  bool post_main_promptly(std::function<void()> step) { return post_main_at(G_PRIORITY_DEFAULT, std::move(step)); }

  bool deliver(const std::string& label, const std::string& event, const Json& payload) {
    std::string script = event_dispatch_script(event, payload);
    auto self = shared_from_this();
    if (!label.empty() && !window_exists(label)) return false;
    return post_main_promptly([self, label, script] {
      for (auto* r : self->records_)
        if (r->alive && r->bridge && (label.empty() || r->spec.label == label))
          webkit_web_view_evaluate_javascript(r->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                              nullptr, nullptr, nullptr, nullptr);
    });
  }

  // Runs `work` on the main thread and waits for its result; directly when
  // already there. A loop that no longer takes work answers the default.
  template <class T, class F>
  T on_main_and_wait(F work) {
    if (std::this_thread::get_id() == main_thread_) return work();
    auto done = std::make_shared<std::promise<T>>();
    auto answer = done->get_future();
    std::function<T()> body = work;
    if (!post_main([done, body] { done->set_value(body()); })) {
      if constexpr (std::is_same_v<T, Status>)
        return error("The window system has stopped.");
      else
        return T{};
    }
    return answer.get();
  }

  std::optional<std::string> run_file_dialog(const std::string& title, GtkFileChooserAction action, const char* accept,
                                             const std::string* suggested, const FileFilter* filter) {
    GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), parent_window(), action, "_Cancel",
                                                    GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (suggested) gtk_file_chooser_set_current_name(chooser, suggested->c_str());
    if (filter) {
      GtkFileFilter* f = gtk_file_filter_new();
      gtk_file_filter_set_name(f, filter->name.c_str());
      for (const auto& p : filter->patterns) gtk_file_filter_add_pattern(f, p.c_str());
      gtk_file_chooser_add_filter(chooser, f);
    }
    std::optional<std::string> chosen;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
        chosen = name;
        g_free(name);
      }
    }
    gtk_widget_destroy(dialog);
    return chosen;
  }

  void set_background(WindowRecord* record, const std::string& colour) {
    GdkRGBA rgba;
    if (!gdk_rgba_parse(&rgba, colour.c_str())) return;
    rgba.alpha = 1.0;
    webkit_web_view_set_background_color(record->view, &rgba);
    GtkCssProvider* css = gtk_css_provider_new();
    const std::string rule = "window { background-color: " + colour + "; }";
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(record->window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }

  void exit_requested(int code) {
    if (run_event_ && run_event_(RunEventKind::ExitRequested)) return;  // prevented by the guard
    if (!accepting_.exchange(false)) return;
    exit_code_ = code;
    gtk_main_quit();
  }

  // ------------------------------------------------------- callbacks

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    static_cast<GtkShell*>(data)->serve(request);
  }

  void serve(WebKitURISchemeRequest* request) {
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<ServedAsset> asset;
    if (auto path = asset_path_of(uri)) {
      constexpr std::string_view probe_dir = "__probe__/";
      if (options_.probe && options_.probe->extra_assets && path->rfind(probe_dir, 0) == 0)
        asset = options_.probe->extra_assets(std::string_view(*path).substr(probe_dir.size()));
      else if (options_.load_asset)
        asset = options_.load_asset(*path);
    }
    const bool found = asset.has_value();
    if (!found) asset = ServedAsset{"Not found", "text/plain; charset=utf-8"};

    std::string policy = config_.content_security_policy;
    const std::string& placeholder = config_.style_nonce_placeholder;
    if (found && !placeholder.empty() && asset->body.find(placeholder) != std::string::npos) {
      // The page's own inline style element is admitted by a fresh nonce.
      const std::string nonce = fresh_nonce();
      for (std::size_t at; (at = asset->body.find(placeholder)) != std::string::npos;)
        asset->body.replace(at, placeholder.size(), nonce);
      policy = csp_with_style_nonce(policy, nonce);
    }
    HttpHeaders headers;
    headers.set("Content-Type", asset->mime);
    headers.set("Content-Security-Policy", policy);
    WindowRecord* record = find(webkit_uri_scheme_request_get_web_view(request));
    if (record && record->spec.on_response) record->spec.on_response(headers);

    GBytes* bytes = g_bytes_new(asset->body.data(), asset->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->body.size()));
    webkit_uri_scheme_response_set_status(response, found ? 200 : 404, found ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_content_type(response, asset->mime.c_str());
    SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : headers.entries())
      soup_message_headers_replace(soup_headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, soup_headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static gboolean on_invoke(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer data) {
    auto* record = static_cast<WindowRecord*>(data);
    record->shell->handle_invoke(*record, value, reply);
    return TRUE;
  }

  // One pending reply, answered on the main thread.
  struct PendingReply {
    PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    ~PendingReply() {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    }
    void answer(const std::string& text) {
      JSCValue* v = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
    }
    WebKitScriptMessageReply* reply;
    JSCContext* context;
  };

  void handle_invoke(WindowRecord& record, JSCValue* value, WebKitScriptMessageReply* reply) {
    // The last reference may go on a worker thread; the WebKit objects are
    // always released on the main thread.
    auto pending = std::shared_ptr<PendingReply>(new PendingReply(reply, jsc_value_get_context(value)),
                                                 [](PendingReply* p) {
                                                   g_idle_add(
                                                       [](gpointer data) -> gboolean {
                                                         delete static_cast<PendingReply*>(data);
                                                         return G_SOURCE_REMOVE;
                                                       },
                                                       p);
                                                 });
    auto refuse = [&](const std::string& sentence) { pending->answer(reply_text(error(sentence))); };
    if (!jsc_value_is_string(value)) {
      refuse("The call could not be read.");
      return;
    }
    // The length (in UTF-16 units, each at least one byte of the text) is
    // read without copying the text, so an oversized message costs nothing.
    JSCValue* length = jsc_value_object_get_property(value, "length");
    const double units = length && jsc_value_is_number(length) ? jsc_value_to_double(length) : 0;
    if (length) g_object_unref(length);
    if (units > static_cast<double>(kInvokeMessageLimit)) {
      refuse(invoke_too_large_sentence());
      return;
    }
    gchar* raw = jsc_value_to_string(value);
    std::string text = raw ? raw : "";
    g_free(raw);

    // Parsed and checked on the reader thread; dispatched back here, in the
    // order the calls came. The page address is the one of the call's time.
    const gchar* uri = webkit_web_view_get_uri(record.view);
    auto self = shared_from_this();
    invoke_reader_.read(std::move(text), [self, pending, label = record.spec.label,
                                          page = std::string(uri ? uri : "")](Result<InvokeMessage> read) {
      auto answer_on_main = [&](const std::string& sentence) {
        const std::string reply = reply_text(error(sentence));
        self->post_main_promptly([pending, reply] { pending->answer(reply); });
      };
      if (!read) return answer_on_main(read.message());
      if (auto refusal = invoke_refusal(self->config_, label, page, read->name)) return answer_on_main(*refusal);
      self->post_main_promptly([self, pending, message = std::make_shared<InvokeMessage>(std::move(*read))] {
        const std::string name = message->name;
        CommandCall call{name, std::move(message->args), [self, pending](Result<Json> answer) {
                           std::string text = reply_text(answer);
                           self->post_main_promptly([pending, text] { pending->answer(text); });
                         }};
        if (!self->callbacks_.command || !self->callbacks_.command(std::move(call)))
          pending->answer(reply_text(error(command_not_found_sentence(name))));
      });
    });
  }

  void add_probe(WebKitUserContentManager* manager, WindowRecord* record) {
    const std::string script = "window.__TARN_PROBE_LABEL__ = " + Json(record->spec.label).dump() + ";\n" +
                               options_.probe->script;
    WebKitUserScript* s = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, s);
    webkit_user_script_unref(s);
    webkit_user_content_manager_register_script_message_handler(manager, "tarnProbe");
    g_signal_connect(manager, "script-message-received::tarnProbe", G_CALLBACK(&GtkShell::on_probe_message), record);
    // Answered at once on the main thread: shows whether that thread is free.
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "tarnProbePing", nullptr);
    g_signal_connect(manager, "script-message-with-reply-received::tarnProbePing",
                     G_CALLBACK(&GtkShell::on_probe_ping), nullptr);
  }

  static gboolean on_probe_ping(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                gpointer) {
    JSCValue* pong = jsc_value_new_string(jsc_value_get_context(value), "pong");
    webkit_script_message_reply_return_value(reply, pong);
    g_object_unref(pong);
    return TRUE;
  }

  bool automation() const { return options_.probe && options_.probe->automation; }

  // A WebDriver session started: it names the program and drives the main view.
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "tarn-gui");
    webkit_application_info_set_version(info, 1, 0, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkShell::on_automation_view), data);
  }

  // The main window is built once the splash page has loaded, which may be
  // after the session asks: the loop runs on until it stands (60 s at most).
  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    const gint64 end = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
    WindowRecord* main = shell->find(std::string(kMainLabel));
    while (!main && g_get_monotonic_time() < end) {
      g_main_context_iteration(nullptr, TRUE);
      main = shell->find(std::string(kMainLabel));
    }
    return main ? main->view : nullptr;
  }

  static void on_probe_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* record = static_cast<WindowRecord*>(data);
    gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    std::ofstream out(record->shell->options_.probe->out_path, std::ios::app);
    out << Json{{"label", record->spec.label}, {"message", text ? text : ""}}.dump(-1, ' ', false,
                                                                                   Json::error_handler_t::replace)
        << "\n";
    g_free(text);
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* record = static_cast<WindowRecord*>(data);
    auto& cb = record->shell->callbacks_.window_event;
    return cb && cb(record->spec.label, WindowEventKind::CloseRequested) ? TRUE : FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* record = static_cast<WindowRecord*>(data);
    GtkShell* shell = record->shell;
    record->alive = false;
    {
      std::lock_guard lock(shell->labels_mutex_);
      shell->labels_.erase(record->spec.label);
    }
    if (shell->callbacks_.window_event) shell->callbacks_.window_event(record->spec.label, WindowEventKind::Destroyed);
    bool any_left = false;
    for (auto* r : shell->records_) any_left = any_left || r->alive;
    // With no window left the shell asks to exit; the exit guard decides.
    if (!any_left) shell->exit_requested(0);
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* record = static_cast<WindowRecord*>(data);
    if (event == WEBKIT_LOAD_FINISHED) record->reloads_without_load = 0;
    if (!record->alive || !record->spec.on_page_load) return;
    if (event == WEBKIT_LOAD_STARTED) record->spec.on_page_load(PageLoadEvent::Started);
    if (event == WEBKIT_LOAD_FINISHED) record->spec.on_page_load(PageLoadEvent::Finished);
  }

  // The web process behind a page crashed or was ended from outside: the
  // window would stay blank and deaf. The page is loaded again (in a new web
  // process) and boots from the backend's state; a page that loses its
  // process again and again before it has loaded is left alone.
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* record = static_cast<WindowRecord*>(data);
    if (!record->alive || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory" : "crashed";
    const bool reload = record->reloads_without_load < kReloadsWithoutLoad;
    std::fprintf(stderr, "the web process of the window \"%s\" %s; %s\n", record->spec.label.c_str(), why,
                 reload ? "loading its page again" : "it keeps failing, so its page is not loaded again");
    if (!reload) return;
    ++record->reloads_without_load;
    webkit_web_view_reload(view);
  }
  static constexpr int kReloadsWithoutLoad = 3;

  ShellConfig config_;
  ShellCallbacks callbacks_;
  GtkShellOptions options_;
  std::thread::id main_thread_;
  WebKitWebContext* context_ = nullptr;
  GList* icons_ = nullptr;
  bool icons_decoded_ = false;
  std::vector<WindowRecord*> records_;  // main thread only; records are kept for the process's life
  std::mutex labels_mutex_;
  std::set<std::string> labels_;
  std::atomic<bool> accepting_{true};
  std::function<bool(RunEventKind)> run_event_;
  int exit_code_ = 0;
  InvokeReader invoke_reader_;
};

class GtkHost : public ShellHost {
 public:
  explicit GtkHost(std::shared_ptr<GtkShell> shell) : shell_(std::move(shell)) {}
  AppHandle handle() override { return shell_; }
  WindowBuilder& window_builder() override { return *shell_; }
  int run(std::function<bool(RunEventKind)> run_event) override { return shell_->run(std::move(run_event)); }

 private:
  std::shared_ptr<GtkShell> shell_;
};

}  // namespace

Result<std::unique_ptr<ShellHost>> build_gtk_shell(const ShellConfig& config, ShellCallbacks callbacks,
                                                   GtkShellOptions options) {
  g_set_prgname("tarn-gui");
  g_set_application_name(config.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return error("no display could be opened (is DISPLAY set?)");
  auto shell = std::make_shared<GtkShell>(config, std::move(callbacks), std::move(options));
  shell->init();
  return std::unique_ptr<ShellHost>(std::make_unique<GtkHost>(std::move(shell)));
}

}  // namespace tarn::gtk
