// Signals through GLib's signal sources (handled in the main loop, not in a
// signal handler), the display's "closed" signal, and Xlib's fatal-error hook
// for a connection that breaks: GDK's own hook ends the process at once.
#include "termination.h"

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <unistd.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace tarn::gtk {

namespace {

std::function<void()> stop_work_hook;
std::function<void()> quit_hook;
std::atomic<bool> ending{false};
std::atomic<bool> work_stopped{false};
// The ending thread; started and joined on the main thread
// (finish_termination).
std::jthread ending_thread;

void stop_work_once() {
  if (stop_work_hook) stop_work_hook();
  work_stopped.store(true);
}

void begin_ending() {
  if (ending.exchange(true)) return;
  try {
    ending_thread = std::jthread([] {
      stop_work_once();
      if (quit_hook) quit_hook();
    });
  } catch (const std::system_error&) {
    // No thread: the main loop waits instead, which is still better than
    // leaving the run behind.
    stop_work_once();
    if (quit_hook) quit_hook();
  }
}

gboolean on_signal(gpointer) {
  begin_ending();
  return G_SOURCE_CONTINUE;
}

void on_display_closed(GdkDisplay*, gboolean, gpointer) { begin_ending(); }

int on_connection_broken(Display*) {
  // Called from inside an Xlib call on the main thread; returning would end
  // the process, so everything happens here.
  if (!ending.exchange(true)) {
    stop_work_once();
  } else {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!work_stopped.load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace

void finish_termination() {
  // Nothing new begins once the loop has ended: its signal sources no longer
  // run, and the display's hooks only end the process.
  ending.store(true);
  if (ending_thread.joinable()) ending_thread.join();
  // A connection that breaks from now on ends the process at once: there is
  // no ending thread left to wait for.
  work_stopped.store(true);
  stop_work_hook = nullptr;
  quit_hook = nullptr;
}

void end_gracefully_on_termination(std::function<void()> stop_work, std::function<void()> quit) {
  stop_work_hook = std::move(stop_work);
  quit_hook = std::move(quit);
  g_unix_signal_add(SIGTERM, on_signal, nullptr);
  g_unix_signal_add(SIGINT, on_signal, nullptr);
  if (GdkDisplay* display = gdk_display_get_default()) {
    g_signal_connect(display, "closed", G_CALLBACK(on_display_closed), nullptr);
    if (GDK_IS_X11_DISPLAY(display)) XSetIOErrorHandler(on_connection_broken);
  }
}

}  // namespace tarn::gtk
