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
//   TARN_PROBE_SPLASH_FALLBACK_MS  the splash fallback's delay instead of 25 s
//   TARN_PROBE_ACCELERATED=1  render with accelerated compositing (the idle
//                       benchmark compares it with the program's software
//                       rendering)
//   TARN_PROBE_DIALOGS=1  once the main window is shown, a worker thread asks
//                       the shell's dialogs (a question "Probe question", a
//                       message tied to no window "Probe trust", then a
//                       folder picker "Probe folder") and appends each answer
//                       to TARN_PROBE_OUT
// The script sees window.__TARN_PROBE_LABEL__ (its window's label) and
// window.__TARN_ASSET_PATHS__ (every embedded asset path).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "launcher.h"
#include "assets/page_assets.h"
#include "probe_extension.h"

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
  auto probe = std::make_shared<tarn::gtk::ProbeExtension>();
  probe->script = "window.__TARN_ASSET_PATHS__ = " + tarn::Json(tarn::page_asset_paths()).dump() + ";\n" +
                  read_file(env("TARN_PROBE_SCRIPT"));
  probe->out_path = env("TARN_PROBE_OUT");
  probe->bridge_in_every_view = env("TARN_PROBE_BRIDGE_EVERYWHERE") == "1";
  probe->accelerated_compositing = env("TARN_PROBE_ACCELERATED") == "1";
  const std::string dir = env("TARN_PROBE_ASSET_DIR");
  if (!dir.empty()) {
    probe->extra_assets = [dir](std::string_view name) -> std::optional<tarn::gtk::ServedAsset> {
      const auto path = std::filesystem::path(dir) / std::string(name);
      std::error_code ec;
      if (name.find("..") != std::string_view::npos || !std::filesystem::is_regular_file(path, ec)) return std::nullopt;
      return tarn::gtk::ServedAsset{read_file(path), tarn::page_asset_mime(name)};
    };
  }
  tarn::ShellLauncher launcher = tarn::gtk_launcher(probe);
  if (const std::string page = env("TARN_PROBE_MAIN_PAGE"); !page.empty()) {
    // The main window's configured page (it is opened with the version query).
    auto build = launcher.build_context;
    launcher.build_context = [build, page] {
      auto config = build();
      if (config)
        for (auto& window : config->windows)
          if (window.label == tarn::kMainLabel) window.url = page;
      return config;
    };
  }
  if (!env("TARN_PROBE_SPLASH_FALLBACK_MS").empty())
    launcher.splash_timings.fallback = std::chrono::milliseconds(std::stoll(env("TARN_PROBE_SPLASH_FALLBACK_MS")));
  if (env("TARN_PROBE_DIALOGS") == "1") {
    auto build = launcher.build_shell;
    const std::string out = probe->out_path;
    launcher.build_shell = [build, out](const tarn::ShellConfig& config, tarn::ShellCallbacks callbacks) {
      auto host = build(config, std::move(callbacks));
      if (host) {
        tarn::ShellHandle shell = (*host)->handle();
        std::thread([shell, out] {
          // Like a command task, which only the shown main page can start:
          // wait for the hand-over (main built, splash gone), then ask.
          while (!shell->window_exists("main") || shell->window_exists("splash"))
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          std::this_thread::sleep_for(std::chrono::seconds(2));
          auto note = [&out](const tarn::Json& line) {
            std::ofstream(out, std::ios::app)
                << tarn::Json{{"label", "dialogs"}, {"message", line.dump()}}.dump() << "\n";
          };
          note({{"confirm", shell->confirm("Probe question", "Answer the probe?")}});
          note({{"unowned", shell->confirm_unowned("Probe trust", "Trust the probe?")}});
          auto folder = shell->pick_folder("Probe folder");
          note({{"folder", folder ? tarn::Json(*folder) : tarn::Json(nullptr)}});
        }).detach();
      }
      return host;
    };
  }
  const int code = tarn::app_main(launcher);
  std::fflush(nullptr);
  std::_Exit(code);
}
