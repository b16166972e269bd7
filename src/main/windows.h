#pragma once
// The two windows and the hand-over from the splash to the main window.
//
// The setup hook builds the hidden splash and starts two detached threads: a
// 1.2 s step and a 25 s fallback. The step (or the splash page having loaded,
// whichever comes first) shows the splash and builds the hidden main window
// once; the page's frontend_ready (or the fallback) shows and focuses the main
// window and closes the splash.
#include "main/services.h"
#include "platform/shell_host.h"

namespace tarn {

inline constexpr const char* kSplashLabel = "splash";
inline constexpr const char* kWindowBackground = "#F9FAFB";

WindowSpec splash_window_spec(const AppServices& services);
// The main window from the first configured window with the hand-over's
// changes applied.
WindowSpec main_window_spec(const AppServices& services);

void on_splash_page_load(const ServicesHandle& services, PageLoadEvent event);
void schedule_splash_step(const ServicesHandle& services);
void post_splash_step(const ServicesHandle& services);
void show_splash_and_open_main(const ServicesHandle& services);
void open_main_window(AppServices& services);
void show_main_close_splash(AppServices& services);
void close_splash_fallback(const ServicesHandle& services);
void add_no_cache_headers(HttpHeaders& response);

}  // namespace tarn
