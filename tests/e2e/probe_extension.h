#pragma once
// What tarn-gui-probe adds to the shell's web views (see probe_main.cpp).
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/gtk/shell_extension.h"

namespace tarn::gtk {

class ProbeExtension : public ShellExtension {
 public:
  std::string script;                 // injected into every page at document end
  std::string out_path;               // every message to the "tarnProbe" handler is appended here as a line
  bool bridge_in_every_view = false;  // also give non-"main" views the bridge, to exercise the refusal
  // Extra files served under tarn://localhost/__probe__/ (name → asset).
  std::function<std::optional<ServedAsset>(std::string_view)> extra_assets;
  bool accelerated_compositing = false;  // render with the GPU path, for the idle benchmark's comparison

  std::optional<ServedAsset> serve(const std::string& path) override;
  bool bridge_for(const std::string&) override { return bridge_in_every_view; }
  void view_made(const std::string& label, WebKitWebView* view, WebKitUserContentManager* manager) override;
};

}  // namespace tarn::gtk
