#pragma once
// The two windows and the hand-over from the splash to the main window.
//
// The setup hook builds the hidden splash and sets two main-loop timers: a
// 1.2 s step and a 25 s fallback. The step (or the splash page having loaded,
// whichever comes first) shows the splash and builds the hidden main window
// once; the page's frontend_ready (or the fallback) shows and focuses the main
// window and closes the splash.
#include <memory>
#include <optional>

#include "main/services.h"
#include "platform/shell_host.h"

namespace tarn {

inline constexpr const char* kSplashLabel = "splash";
inline constexpr const char* kWindowBackground = "#F9FAFB";

// The splash and main windows as they are built from their configured
// entries (shell/windows.json); none when the configuration lacks one.
std::optional<WindowDescription> splash_window_description(const WindowService& windows);
// The main window is built hidden and centred: the hand-over shows it.
std::optional<WindowDescription> main_window_description(const WindowService& windows);

// Builds the hidden splash and sets the step and fallback timers.
Status build_splash(const std::shared_ptr<WindowService>& windows);
void on_splash_page_load(const std::shared_ptr<WindowService>& windows, PageLoadEvent event);
void show_splash_and_open_main(WindowService& windows);
void open_main_window(WindowService& windows);
void show_main_close_splash(WindowService& windows);
// The fallback: hands over when the splash still stands.
void close_splash_fallback(WindowService& windows);
void add_no_cache_headers(HttpHeaders& response);

}  // namespace tarn
