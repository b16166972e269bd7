#include "main/windows.h"

#include <cstdio>
#include <thread>

namespace tarn {

namespace {
std::string versioned_page(const AppServices& services, const std::string& page) {
  return page + "?v=" + services.config.version;
}
}  // namespace

void add_no_cache_headers(HttpHeaders& response) {
  response.set("Cache-Control", "no-store, no-cache, must-revalidate");
  response.set("Pragma", "no-cache");
  response.set("Expires", "0");
}

WindowSpec splash_window_spec(const AppServices& services) {
  WindowSpec spec;
  spec.label = kSplashLabel;
  spec.title = "Starting Tarn";
  spec.url = versioned_page(services, "splash.html");
  spec.width = 360;
  spec.height = 220;
  spec.resizable = false;
  spec.decorations = false;
  spec.always_on_top = true;
  spec.skip_taskbar = true;
  spec.center = true;
  spec.visible = false;
  spec.background = kWindowBackground;
  spec.theme = "light";
  spec.on_response = add_no_cache_headers;
  return spec;
}

WindowSpec main_window_spec(const AppServices& services) {
  WindowSpec spec = services.config.windows.front();
  spec.url = versioned_page(services, "index.html");
  spec.visible = false;
  spec.center = true;
  spec.background = kWindowBackground;
  spec.theme = "light";
  spec.on_response = add_no_cache_headers;
  return spec;
}

void on_splash_page_load(const ServicesHandle& services, PageLoadEvent event) {
  if (event != PageLoadEvent::Finished) return;
  std::thread([services] { post_splash_step(services); }).detach();
}

void post_splash_step(const ServicesHandle& services) {
  services->shell->post_main([services] { show_splash_and_open_main(services); });
}

void schedule_splash_step(const ServicesHandle& services) {
  std::this_thread::sleep_for(services->splash_step_delay);
  services->shell->post_main([services] { show_splash_and_open_main(services); });
}

void show_splash_and_open_main(const ServicesHandle& services) {
  if (services->shell->window_exists(kSplashLabel)) services->shell->show_window(kSplashLabel);
  if (!services->main_window_attempted.exchange(true)) open_main_window(*services);
}

void open_main_window(AppServices& services) {
  if (services.config.windows.empty() || !services.windows) return;
  auto built = services.windows->build_window(main_window_spec(services));
  if (!built) std::fprintf(stderr, "the Tarn window could not be opened: %s\n", built.message().c_str());
}

void show_main_close_splash(AppServices& services) {
  auto& shell = *services.shell;
  if (shell.window_exists(kMainLabel)) {
    shell.show_window(kMainLabel);
    shell.focus_window(kMainLabel);
  }
  if (shell.window_exists(kSplashLabel)) shell.close_window(kSplashLabel);
}

void close_splash_fallback(const ServicesHandle& services) {
  std::this_thread::sleep_for(services->splash_fallback_delay);
  if (services->shell->window_exists(kSplashLabel)) show_main_close_splash(*services);
}

}  // namespace tarn
