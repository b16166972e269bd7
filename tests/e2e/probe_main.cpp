// tarn-gui-probe: tarn-gui with test instrumentation of its web views, for
// the end-to-end tests only (never installed). Same backend, same shell, same
// embedded page; in addition, from the environment:
//   TARN_PROBE_SCRIPT   JavaScript file injected into every page at document end;
//                       it reports through window.webkit.messageHandlers.tarnProbe
//   TARN_PROBE_OUT      file to which every report is appended as a JSON line
//   TARN_PROBE_BRIDGE_EVERYWHERE=1  give the splash the bridge too, so that the
//                       shell's refusal of its invokes can be observed
//   TARN_PROBE_MAIN_PAGE  page of the main window instead of index.html
//   TARN_PROBE_ASSET_DIR  files served under tarn://localhost/__probe__/
// The script sees window.__TARN_PROBE_LABEL__ (its window's label) and
// window.__TARN_ASSET_PATHS__ (every embedded asset path).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "launcher.h"
#include "page_assets/page_assets.h"

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int main() {
  tarn::gtk::ShellProbe probe;
  probe.script = "window.__TARN_ASSET_PATHS__ = " + tarn::Json(tarn::page_asset_paths()).dump() + ";\n" +
                 read_file(env("TARN_PROBE_SCRIPT"));
  probe.out_path = env("TARN_PROBE_OUT");
  probe.bridge_in_every_view = env("TARN_PROBE_BRIDGE_EVERYWHERE") == "1";
  if (!env("TARN_PROBE_MAIN_PAGE").empty()) probe.main_page = env("TARN_PROBE_MAIN_PAGE");
  const std::string dir = env("TARN_PROBE_ASSET_DIR");
  if (!dir.empty()) {
    probe.extra_assets = [dir](std::string_view name) -> std::optional<tarn::gtk::ServedAsset> {
      const auto path = std::filesystem::path(dir) / std::string(name);
      std::error_code ec;
      if (name.find("..") != std::string_view::npos || !std::filesystem::is_regular_file(path, ec)) return std::nullopt;
      return tarn::gtk::ServedAsset{read_file(path), tarn::page_asset_mime(name)};
    };
  }
  const int code = tarn::app_main(tarn::gtk_launcher(probe));
  std::fflush(nullptr);
  std::_Exit(code);
}
