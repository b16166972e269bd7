// The probe's script, its two message handlers, extra files and rendering path.
#include "probe_extension.h"

#include <fstream>

#include "core/json.h"

namespace tarn::gtk {

namespace {

// The label and output file of one view's reports, handed to the message signal as its user data.
struct ProbeView {
  std::string label;
  std::string out_path;
};

void on_probe_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* view = static_cast<ProbeView*>(data);
  gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  std::ofstream out(view->out_path, std::ios::app);
  // Each report becomes one JSON line; the replace handler turns invalid UTF-8 into replacement
  // characters instead of throwing, and a null string is written as empty.
  out << Json{{"label", view->label}, {"message", text ? text : ""}}.dump(-1, ' ', false,
                                                                          Json::error_handler_t::replace)
      << "\n";
  g_free(text);
}

// Answered at once on the main thread: shows whether that thread is free.
gboolean on_probe_ping(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  // The reply string is made in the caller's JavaScript context; the reply holds its own
  // reference, so ours is dropped.
  JSCValue* pong = jsc_value_new_string(jsc_value_get_context(value), "pong");
  webkit_script_message_reply_return_value(reply, pong);
  g_object_unref(pong);
  return TRUE;
}

}  // namespace

std::optional<ServedAsset> ProbeExtension::serve(const std::string& path) {
  constexpr std::string_view probe_dir = "__probe__/";
  // Only paths under "__probe__/" reach extra_assets, prefix removed: "__probe__/a.js" asks for
  // "a.js".
  if (!extra_assets || path.rfind(probe_dir, 0) != 0) return std::nullopt;
  return extra_assets(std::string_view(path).substr(probe_dir.size()));
}

void ProbeExtension::view_made(const std::string& label, WebKitWebView* view, WebKitUserContentManager* manager) {
  if (accelerated_compositing)
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
  // The label is JSON-encoded so any quote in it stays a valid string literal, and it is set
  // before the script reads it.
  const std::string text = "window.__TARN_PROBE_LABEL__ = " + Json(label).dump() + ";\n" + script;
  WebKitUserScript* s = webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, s);
  webkit_user_script_unref(s);
  // Registering the name exposes window.webkit.messageHandlers.tarnProbe; each posted message then
  // arrives as this detailed signal.
  webkit_user_content_manager_register_script_message_handler(manager, "tarnProbe");
  // Views live for the life of the process, and so does what they report to.
  auto* reports = new ProbeView{label, out_path};
  g_signal_connect(manager, "script-message-received::tarnProbe", G_CALLBACK(on_probe_message), reports);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "tarnProbePing", nullptr);
  g_signal_connect(manager, "script-message-with-reply-received::tarnProbePing", G_CALLBACK(on_probe_ping), nullptr);
}

}  // namespace tarn::gtk
