// The automation session: it names the program and drives the main view.
#include "automation_extension.h"

namespace tarn::gtk {

void AutomationExtension::context_made(WebKitWebContext* context) {
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started", G_CALLBACK(&AutomationExtension::on_automation_started), this);
}

void AutomationExtension::view_made(const std::string& label, WebKitWebView* view, WebKitUserContentManager*) {
  if (label != kMainLabel) return;
  main_view_ = view;
  // A closed main window is no longer offered to a session.
  g_signal_connect(view, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<AutomationExtension*>(data)->main_view_ = nullptr;
                   }),
                   this);
}

void AutomationExtension::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "tarn-gui");
  webkit_application_info_set_version(info, 1, 0, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(&AutomationExtension::on_automation_view), data);
}

// The main window is built once the splash page has loaded, which may be
// after the session asks: the loop runs on until it stands (60 s at most).
WebKitWebView* AutomationExtension::on_automation_view(WebKitAutomationSession*, gpointer data) {
  auto* self = static_cast<AutomationExtension*>(data);
  const gint64 end = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
  while (!self->main_view_ && g_get_monotonic_time() < end) g_main_context_iteration(nullptr, TRUE);
  return self->main_view_;
}

}  // namespace tarn::gtk
