// The commands of the application core: open_folder, open_website and
// frontend_ready, and open_in_explorer which the first two use.
#include <filesystem>
#include <system_error>

#include "main/dispatch.h"
#include "main/windows.h"
#include "paths/workspace.h"
#include "platform/process.h"

namespace tarn {

Status open_in_explorer(const std::string& argument) {
  // xdg-open hands folders to the file manager and addresses to the browser.
  return spawn_detached("xdg-open", {argument});
}

Result<Json> cmd_open_folder(const CommandArgs& args, AppServices& services) {
  auto path = args.path("path");
  if (!path) return path.error();

  std::error_code ec;
  const fs::path folder = fs::canonical(*path, ec);
  if (ec) return error("Could not find the data folder " + path->string() + ": " + ec.message());

  if (!fs::is_directory(folder, ec) || ec) return error(folder.string() + " is not a folder");

  const fs::path root = fs::canonical(resolve_workspace_root(), ec);
  if (ec) return error("Could not verify the Tarn data folder: " + ec.message());

  if (!path_is_within(folder, root)) return error("Only folders inside the selected Tarn workspace can be opened.");

  if (auto opened = services.open_external(folder.string()); !opened)
    return error("Could not open " + folder.string() + ": " + opened.message());
  return Json(nullptr);
}

std::string website_address(const ShellConfig& config, Website site) {
  const char* key = site == Website::Tarn ? "tarn" : site == Website::Memory ? "memory" : "qvlOstrel";
  for (const auto& [name, address] : config.websites)
    if (name == key) return address;
  return {};
}

Result<Website> read_website(const CommandArgs& args, const std::string& key) {
  auto name = args.text(key);
  if (!name) return name.error();
  if (*name == "tarn") return Website::Tarn;
  if (*name == "memory") return Website::Memory;
  if (*name == "qvlOstrel") return Website::QvlOstrel;
  return args.argument_error(key, "must be one of \"tarn\", \"memory\" and \"qvlOstrel\"");
}

Result<Json> cmd_open_website(const CommandArgs& args, AppServices& services) {
  auto site = read_website(args, "site");
  if (!site) return site.error();
  const std::string address = website_address(services.config, *site);
  if (address.empty()) return error("Could not open the web site: no address is configured for it.");
  if (auto opened = services.open_external(address); !opened)
    return error("Could not open " + address + ": " + opened.message());
  return Json(nullptr);
}

Result<Json> cmd_frontend_ready(const CommandArgs&, AppServices& services) {
  show_main_close_splash(services);
  return Json(nullptr);
}

}  // namespace tarn
