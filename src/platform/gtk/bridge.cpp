// Pure parts of the shell: addresses, the bridge script, event scripts and the
// permission check. No GTK here, so they are tested without a display.
#include <algorithm>

#include "gtk_shell.h"

namespace tarn::gtk {

namespace {
constexpr std::string_view kPagePrefix = "tarn://localhost/";

// JSON text that never throws: invalid UTF-8 in a value becomes U+FFFD.
std::string safe_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }
}  // namespace

std::optional<std::string> asset_path_of(std::string_view uri) {
  if (uri.substr(0, kPagePrefix.size()) != kPagePrefix) return std::nullopt;
  std::string_view rest = uri.substr(kPagePrefix.size());
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.empty()) return std::string("index.html");
  return std::string(rest);
}

const std::string& bridge_script() {
  // Runs at document start in the main frame of the "main" web view only.
  // Invokes travel as JSON text over the "tarn" message handler; the reply is
  // JSON text {"ok": answer} or {"error": sentence}. Events arrive through
  // __dispatch, which the shell evaluates in the page.
  static const std::string script = R"JS((function () {
  'use strict';
  if (window.__TARN_BRIDGE__) return;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tarn;
  var listeners = new Map();
  function invoke(name, args) {
    if (!handler) return Promise.reject('The Tarn backend is not reachable from this window.');
    var message;
    try {
      message = JSON.stringify({ name: String(name), args: args === undefined || args === null ? {} : args });
    } catch (e) {
      return Promise.reject('The arguments of ' + String(name) + ' cannot be sent.');
    }
    return handler.postMessage(message).then(function (text) {
      var reply = JSON.parse(text);
      if (Object.prototype.hasOwnProperty.call(reply, 'error')) throw reply.error;
      return reply.ok === undefined ? null : reply.ok;
    }, function (e) {
      throw (e && e.message) ? e.message : String(e);
    });
  }
  function listen(event, fn) {
    var name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    var entry = function (payload) { fn(payload); };
    listeners.get(name).add(entry);
    return Promise.resolve(function unlisten() {
      var set = listeners.get(name);
      if (set) set.delete(entry);
    });
  }
  function dispatch(event, payload) {
    var set = listeners.get(event);
    if (!set) return;
    Array.from(set).forEach(function (fn) {
      try { fn(payload); } catch (e) { setTimeout(function () { throw e; }); }
    });
  }
  var bridge = Object.freeze({ invoke: invoke, listen: listen, __dispatch: dispatch });
  Object.defineProperty(window, '__TARN_BRIDGE__', { value: bridge, writable: false, configurable: false, enumerable: false });
})();)JS";
  return script;
}

std::string event_dispatch_script(const std::string& event, const Json& payload) {
  return "window.__TARN_BRIDGE__ && window.__TARN_BRIDGE__.__dispatch(" + safe_json(Json(event)) + ", " +
         safe_json(payload) + ");";
}

std::optional<std::string> invoke_refusal(const ShellConfig& config, const std::string& label, const std::string& page_uri,
                                          const std::string& command) {
  if (!asset_path_of(page_uri)) return "The command " + command + " is only available to Tarn's own pages.";
  const auto& windows = config.invoke_windows;
  if (std::find(windows.begin(), windows.end(), label) == windows.end())
    return command_refused_for_window_sentence(command, label);
  const auto& allowed = config.allowed_commands;
  if (std::find(allowed.begin(), allowed.end(), command) == allowed.end()) return command_not_allowed_sentence(command);
  return std::nullopt;
}

std::string reply_text(const Result<Json>& answer) {
  if (answer.ok()) return safe_json(Json{{"ok", answer.value()}});
  return safe_json(Json{{"error", answer.message()}});
}

}  // namespace tarn::gtk

namespace tarn::gtk {

std::string csp_with_style_nonce(const std::string& policy, const std::string& nonce) {
  const std::string directive = "style-src";
  std::string out;
  std::size_t start = 0;
  while (start <= policy.size()) {
    std::size_t end = policy.find("; ", start);
    if (end == std::string::npos) end = policy.size();
    std::string part = policy.substr(start, end - start);
    if (part == directive || part.rfind(directive + " ", 0) == 0) part += " 'nonce-" + nonce + "'";
    if (!out.empty()) out += "; ";
    out += part;
    start = end + 2;
  }
  return out;
}

}  // namespace tarn::gtk
