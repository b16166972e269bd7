// The commands of the application core: open_folder, open_website and
// frontend_ready, and open_in_explorer which the first two use.
#include "main/dispatch.h"
#include "main/windows.h"
#include "platform/process.h"

namespace tarn {

Status open_in_explorer(const std::string& argument) {
  // xdg-open hands folders to the file manager and addresses to the browser.
  return spawn_detached("xdg-open", {argument});
}

Result<Json> cmd_open_folder(const CommandArgs& args, const WorkspaceService& workspace) {
  // The inner TRY answers a missing or malformed "path" before the workspace service is asked; the
  // service's error then passes through unchanged.
  TRY(workspace.open_folder(TRY(args.get<std::filesystem::path>("path"))));
  return Json(nullptr);
}

// The same keys are matched against the page's "site" argument in read_website and looked up in
// the desktop configuration.
const char* website_key(Website site) {
  switch (site) {
    case Website::Tarn:
      return "tarn";
    case Website::Memory:
      return "memory";
    case Website::QvlOstrel:
      return "qvlOstrel";
  }
  // Reached only for a value outside the three enumerators, such as one cast from an integer.
  return "";
}

Result<Website> read_website(const CommandArgs& args, const std::string& key) {
  const auto name = TRY(args.get<std::string>(key));
  // Matching is exact, so "Tarn" or "qvlostrel" falls through to the argument error.
  for (Website site : {Website::Tarn, Website::Memory, Website::QvlOstrel})
    if (name == website_key(site)) return site;
  return args.argument_error(key, "must be one of \"tarn\", \"memory\" and \"qvlOstrel\"");
}

Result<Json> cmd_open_website(const CommandArgs& args, const Desktop& desktop) {
  const std::string address = desktop.website(website_key(TRY(read_website(args, "site"))));
  // A site with no configured address is refused before any opener is started.
  if (address.empty()) return error("Could not open the web site: no address is configured for it.");
  if (auto opened = desktop.open(address); !opened) return error("Could not open " + address + ": " + opened.message());
  return Json(nullptr);
}

Result<Json> cmd_frontend_ready(const CommandArgs&, WindowService& windows) {
  show_main_close_splash(windows);
  return Json(nullptr);
}

}  // namespace tarn
