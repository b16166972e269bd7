#pragma once
// The program's shell: GTK 3 windows hosting WebKitGTK web views.
//
// Pages come from the embedded assets through the tarn:// scheme; only the
// web view labelled "main" gets the bridge (a user script and the "tarn"
// message handler with reply) and may invoke commands; events are delivered
// by evaluating the bridge's dispatcher in every page that has it.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "platform/shell_host.h"

namespace tarn::gtk {

struct ServedAsset {
  std::string body;
  std::string mime;
};

class ShellExtension;  // shell_extension.h

struct GtkShellOptions {
  std::function<std::optional<ServedAsset>(std::string_view path)> load_asset;
  // Hooks of a test program (WebDriver automation, script probes); the
  // program gives none.
  std::shared_ptr<ShellExtension> extension;
};

Result<std::unique_ptr<ShellHost>> build_gtk_shell(const ShellConfig& config, ShellCallbacks callbacks,
                                                   GtkShellOptions options);

// --- pure helpers, tested without a display ---

// The asset path of a tarn://localhost/ address ("index.html" for
// "tarn://localhost/index.html?v=1"), none for any other address.
std::optional<std::string> asset_path_of(std::string_view uri);

// The bridge user script that defines window.__TARN_BRIDGE__.
const std::string& bridge_script();

// The reply to an invoke: {"ok": answer} or {"error": sentence} as JSON text.
std::string reply_text(const Result<Json>& answer);

// The script that delivers one event to a page's bridge.
std::string event_dispatch_script(const std::string& event, const Json& payload);

// The refusal (or none) for an invoke: the calling view's label and address,
// the command name.
std::optional<std::string> invoke_refusal(const ShellConfig& config, const std::string& label,
                                          const std::string& page_uri, const std::string& command);

// The policy with 'nonce-<nonce>' added to its style-src directive.
std::string csp_with_style_nonce(const std::string& policy, const std::string& nonce);

// The ending a save dialog adds to the chosen file name ("x" -> "x.tarnenc"),
// or none when the name already matches one of the filter's "*.ending"
// patterns (or the filter has none): the GTK chooser, unlike other platforms'
// save dialogs, keeps a name without its type's ending, and the open dialog's
// filter would then hide the file.
std::optional<std::string> missing_file_ending(std::string_view file_name, const FileFilter& filter);

}  // namespace tarn::gtk
