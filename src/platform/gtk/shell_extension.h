#pragma once
// What a test program adds to the GTK shell's web views (script probes,
// WebDriver automation, another rendering path). The program gives none; the
// shell calls each hook at the one point named and does nothing else with it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>

#include "platform/gtk/gtk_shell.h"

namespace tarn::gtk {

class ShellExtension {
 public:
  virtual ~ShellExtension() = default;

  // Once, when the shell has made and set up its web context.
  virtual void context_made(WebKitWebContext*) {}
  // Every tarn:// request, before the embedded assets; an answer is served
  // under the shell's own headers.
  virtual std::optional<ServedAsset> serve(const std::string& /*path*/) { return std::nullopt; }
  // A view that gets the bridge although its window may not invoke (so that
  // the shell's refusal can be watched).
  virtual bool bridge_for(const std::string& /*label*/) { return false; }
  // A view driven by a WebDriver session: made on its own, not related to
  // an earlier view.
  virtual bool automated(const std::string& /*label*/) { return false; }
  // Every view, once the shell has set it up and before its page loads.
  virtual void view_made(const std::string& /*label*/, WebKitWebView*, WebKitUserContentManager*) {}
};

}  // namespace tarn::gtk
