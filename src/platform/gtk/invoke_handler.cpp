// Invokes from a page's bridge: the size bound, reading off the main thread,
// the permission check, and the command's answer returned to the page.
#include "gtk_shell_class.h"

#include <string.h>

#include <cstring>

namespace tarn::gtk {

namespace {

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

}  // namespace

gboolean GtkShell::on_invoke(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  record->shell->handle_invoke(*record, value, reply);
  return TRUE;
}

void GtkShell::handle_invoke(WindowRecord& record, JSCValue* value, WebKitScriptMessageReply* reply) {
  // The last reference may go on a worker thread; the WebKit objects are
  // always released on the main thread.
  auto pending =
      std::shared_ptr<PendingReply>(new PendingReply(reply, jsc_value_get_context(value)), [](PendingReply* p) {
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
  // The call may carry a password: no copy of it stays in freed memory.
  if (raw) explicit_bzero(raw, std::strlen(raw));
  g_free(raw);

  // Parsed and checked on the reader thread; dispatched back here, in the
  // order the calls came. The page address is the one of the call's time.
  const gchar* uri = webkit_web_view_get_uri(record.view);
  auto self = shared_from_this();
  invoke_reader_.read(std::move(text), [self, pending, label = record.description.label,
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

}  // namespace tarn::gtk
