// Building the shell's windows: a GTK window around a web view, its content
// manager (the bridge for windows that may invoke), flags, icons and
// background, the window and page-load signals, and a new web process for a
// page whose own one was lost.
#include <algorithm>
#include <cstdio>

#include "gtk_shell_class.h"

namespace tarn::gtk {

namespace {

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

}  // namespace

Status GtkShell::build_window(const WindowDescription& description) {
  if (std::this_thread::get_id() != main_thread_)
    return on_main_and_wait<Status>([&] { return build_window(description); });
  if (find(description.label)) return error("A window labelled \"" + description.label + "\" already exists.");

  ShellExtension* extension = options_.extension.get();
  auto* record = new WindowRecord{this, description};
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  record->bridge = may_invoke(description.label) || (extension && extension->bridge_for(description.label));
  if (record->bridge) {
    WebKitUserScript* script = webkit_user_script_new(bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "tarn", nullptr);
    g_signal_connect(manager, "script-message-with-reply-received::tarn", G_CALLBACK(&GtkShell::on_invoke), record);
  }

  // A later window shares the web process of the first one still open (the
  // main window that of the splash): no second process to start and to
  // keep in memory during the hand-over. Each view keeps its own content
  // manager, so only "main" gets the bridge.
  WebKitWebView* related = nullptr;
  for (auto* r : records_)
    if (r->alive) related = r->view;
  // A view driven by automation cannot be related to another one.
  const gboolean automated = extension && extension->automated(description.label);
  if (related && !automated)
    record->view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager", manager, nullptr));
  else
    record->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                                manager, "is-controlled-by-automation", automated, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(record->view);
  // The pages draw simple SVG and canvas content; software rendering keeps
  // the web process small and starts it without a GL context.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (extension) extension->view_made(description.label, record->view, manager);
  g_object_unref(manager);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  record->window = window;
  GtkWindow* w = GTK_WINDOW(window);
  gtk_window_set_title(w, description.title.c_str());
  gtk_window_set_default_size(w, description.width, description.height);
  gtk_window_set_resizable(w, description.resizable);
  gtk_window_set_decorated(w, description.decorations);
  gtk_window_set_keep_above(w, description.always_on_top);
  gtk_window_set_skip_taskbar_hint(w, description.skip_taskbar);
  gtk_window_set_skip_pager_hint(w, description.skip_taskbar);
  if (description.center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  if (description.min_width || description.min_height) {
    GdkGeometry hints{};
    hints.min_width = description.min_width.value_or(0);
    hints.min_height = description.min_height.value_or(0);
    gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (!description.resizable) gtk_widget_set_size_request(window, description.width, description.height);
  if (description.fullscreen) gtk_window_fullscreen(w);
  if (description.background) set_background(record, *description.background);

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(record->view));
  g_signal_connect(window, "delete-event", G_CALLBACK(&GtkShell::on_delete), record);
  g_signal_connect(window, "destroy", G_CALLBACK(&GtkShell::on_destroy), record);
  g_signal_connect(record->view, "load-changed", G_CALLBACK(&GtkShell::on_load_changed), record);
  g_signal_connect(record->view, "web-process-terminated", G_CALLBACK(&GtkShell::on_web_process_terminated), record);
  gtk_widget_show(GTK_WIDGET(record->view));

  records_.push_back(record);
  {
    std::lock_guard lock(labels_mutex_);
    labels_.insert(description.label);
  }
  webkit_web_view_load_uri(record->view, ("tarn://localhost/" + description.url).c_str());
  // The icons are decoded while the web process starts on the page.
  if (GList* icon_list = icons()) gtk_window_set_icon_list(w, icon_list);
  if (description.visible) gtk_widget_show(window);
  return {};
}

bool GtkShell::may_invoke(const std::string& label) const {
  const auto& w = config_.invoke_windows;
  return std::find(w.begin(), w.end(), label) != w.end();
}

WindowRecord* GtkShell::find(const std::string& label) {
  for (auto* r : records_)
    if (r->alive && r->description.label == label) return r;
  return nullptr;
}
WindowRecord* GtkShell::find(WebKitWebView* view) {
  for (auto* r : records_)
    if (r->alive && r->view == view) return r;
  return nullptr;
}

GList* GtkShell::icons() {
  if (!icons_decoded_) {
    icons_decoded_ = true;
    for (const auto& png : config_.icon_pngs)
      if (GdkPixbuf* p = pixbuf_from_png(png)) icons_ = g_list_append(icons_, p);
  }
  return icons_;
}

void GtkShell::set_background(WindowRecord* record, const std::string& colour) {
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

gboolean GtkShell::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  auto& cb = record->shell->callbacks_.window_event;
  return cb && cb(record->description.label, WindowEventKind::CloseRequested) ? TRUE : FALSE;
}

void GtkShell::on_destroy(GtkWidget*, gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  GtkShell* shell = record->shell;
  record->alive = false;
  {
    std::lock_guard lock(shell->labels_mutex_);
    shell->labels_.erase(record->description.label);
  }
  if (shell->callbacks_.window_event)
    shell->callbacks_.window_event(record->description.label, WindowEventKind::Destroyed);
  bool any_left = false;
  for (auto* r : shell->records_) any_left = any_left || r->alive;
  // With no window left the shell asks to exit; the exit guard decides.
  if (!any_left) shell->exit_requested(0);
}

void GtkShell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  if (event == WEBKIT_LOAD_FINISHED) record->reloads_without_load = 0;
  if (!record->alive || !record->description.on_page_load) return;
  if (event == WEBKIT_LOAD_STARTED) record->description.on_page_load(PageLoadEvent::Started);
  if (event == WEBKIT_LOAD_FINISHED) record->description.on_page_load(PageLoadEvent::Finished);
}

// The web process behind a page crashed or was ended from outside: the window
// would stay blank and deaf. The page is loaded again (in a new web process)
// and boots from the backend's state; a page that loses its process again and
// again before it has loaded is left alone.
void GtkShell::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                         gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  if (!record->alive || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory" : "crashed";
  const bool reload = record->reloads_without_load < kReloadsWithoutLoad;
  std::fprintf(stderr, "the web process of the window \"%s\" %s; %s\n", record->description.label.c_str(), why,
               reload ? "loading its page again" : "it keeps failing, so its page is not loaded again");
  if (!reload) return;
  ++record->reloads_without_load;
  webkit_web_view_reload(view);
}

}  // namespace tarn::gtk
