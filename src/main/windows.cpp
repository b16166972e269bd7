// The splash and main windows and the hand-over between them.
#include "main/windows.h"

#include <cstdio>
#include <optional>

namespace tarn {

namespace {

// Appends the configured version as a query, so a page "splash.html" with version "3" is loaded as
// "splash.html?v=3".
std::string versioned_page(const WindowService& windows, const std::string& page) {
  return page + "?v=" + windows.config().version;
}

// A main-thread step that does nothing once the windows are gone.
std::function<void()> step_on(const std::shared_ptr<WindowService>& windows, void (*step)(WindowService&)) {
  // Holds only a weak reference, so a timer or posted step that runs after the service has been
  // released does nothing instead of touching it.
  return [weak = std::weak_ptr<WindowService>(windows), step] {
    if (auto alive = weak.lock()) step(*alive);
  };
}

}  // namespace

// Installed as each built window's response hook, so every response the window is served carries
// these three headers.
void add_no_cache_headers(HttpHeaders& response) {
  response.set("Cache-Control", "no-store, no-cache, must-revalidate");
  response.set("Pragma", "no-cache");
  response.set("Expires", "0");
}

// A configured window as both windows are built: the page with the version
// query, the background and theme, and no caching of what it is served.
std::optional<WindowDescription> built_window(const WindowService& windows, const std::string& label) {
  // The configured entry is copied, so the changes below never reach the configuration; an
  // unconfigured label gives none.
  const WindowDescription* configured = windows.config().window(label);
  if (!configured) return std::nullopt;
  WindowDescription window = *configured;
  window.url = versioned_page(windows, window.url);
  window.background = kWindowBackground;
  window.theme = "light";
  window.on_response = add_no_cache_headers;
  return window;
}

std::optional<WindowDescription> splash_window_description(const WindowService& windows) {
  return built_window(windows, kSplashLabel);
}

std::optional<WindowDescription> main_window_description(const WindowService& windows) {
  // Only the main window is forced hidden and centred; the splash keeps the visibility its
  // configured entry gives it.
  auto window = built_window(windows, kMainLabel);
  if (!window) return std::nullopt;
  window->visible = false;
  window->center = true;
  return window;
}

Status build_splash(const std::shared_ptr<WindowService>& windows) {
  auto splash = splash_window_description(*windows);
  if (!splash) return error("The splash window is not configured.");
  // Captures a weak reference like the timer steps, so a load event arriving after the service is
  // gone is ignored.
  splash->on_page_load = [weak = std::weak_ptr<WindowService>(windows)](PageLoadEvent event) {
    if (auto alive = weak.lock()) on_splash_page_load(alive, event);
  };
  // The configuration is checked before the builder, so a missing splash entry is reported even
  // when no window system is available.
  if (!windows->builder()) return error("The window system is not available.");
  TRY(windows->builder()->build_window(*splash));

  const SplashTimings& timings = windows->splash_timings();
  // Both timers run through step_on; if either cannot be set the call fails, although the splash
  // has already been built by then.
  if (!windows->shell().post_main_after(timings.step, step_on(windows, show_splash_and_open_main)) ||
      !windows->shell().post_main_after(timings.fallback, step_on(windows, close_splash_fallback)))
    return error("The splash timers could not be set.");
  return {};
}

void on_splash_page_load(const std::shared_ptr<WindowService>& windows, PageLoadEvent event) {
  // Only a finished load hands over; every other load event is ignored.
  if (event != PageLoadEvent::Finished) return;
  // Posted rather than run here: the load handler runs inside the web view's
  // signal emission.
  windows->shell().post_main(step_on(windows, show_splash_and_open_main));
}

void show_splash_and_open_main(WindowService& windows) {
  if (windows.shell().window_exists(kSplashLabel)) windows.shell().show_window(kSplashLabel);
  // Both the step timer and the page-load handler reach this, in either order; the first attempt
  // builds the main window and a later one only shows the splash again.
  if (windows.first_main_window_attempt()) open_main_window(windows);
}

void open_main_window(WindowService& windows) {
  auto main = main_window_description(windows);
  // A missing main entry or builder returns silently, and a failed build is only printed, so the
  // splash stays until the fallback timer runs.
  if (!main || !windows.builder()) return;
  auto built = windows.builder()->build_window(*main);
  if (!built) std::fprintf(stderr, "the Tarn window could not be opened: %s\n", built.message().c_str());
}

void show_main_close_splash(WindowService& windows) {
  Shell& shell = windows.shell();
  // The main window is shown and focused only if it was built; the splash is closed either way.
  if (shell.window_exists(kMainLabel)) {
    shell.show_window(kMainLabel);
    shell.focus_window(kMainLabel);
  }
  if (shell.window_exists(kSplashLabel)) shell.close_window(kSplashLabel);
}

void close_splash_fallback(WindowService& windows) {
  // A missing splash means the hand-over already happened, so nothing is shown, focused or closed
  // again.
  if (windows.shell().window_exists(kSplashLabel)) show_main_close_splash(windows);
}

}  // namespace tarn
