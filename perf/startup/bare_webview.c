/* The baseline of the start-up benchmarks: a bare GTK 3 window with a
 * WebKitGTK web view, rendering in software as tarn-gui's web views do.
 *
 *   bare_webview              an empty page; the window is mapped once the
 *                             page has loaded (as tarn-gui's main window is
 *                             shown once its page is ready)
 *   bare_webview --drawn FILE the window shown at once with a trivial page
 *                             (a heading and a line of text) whose script,
 *                             two animation frames after the page loaded,
 *                             has a line appended to FILE: the page has been
 *                             drawn (as the probe build reports tarn-gui's
 *                             home screen drawn) */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char* drawn_file = NULL;

static void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer window) {
  (void)view;
  if (event == WEBKIT_LOAD_FINISHED) gtk_widget_show(GTK_WIDGET(window));
}

static void on_drawn(WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer data) {
  (void)manager;
  (void)result;
  (void)data;
  FILE* out = fopen(drawn_file, "a");
  if (out) {
    fputs("{\"what\":\"drawn\"}\n", out);
    fclose(out);
  }
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc == 3 && strcmp(argv[1], "--drawn") == 0) drawn_file = argv[2];
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare WebKit");
  gtk_window_set_default_size(GTK_WINDOW(window), 1120, 760);
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  if (drawn_file) {
    g_signal_connect(manager, "script-message-received::drawn", G_CALLBACK(on_drawn), NULL);
    webkit_user_content_manager_register_script_message_handler(manager, "drawn");
  }
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", manager, NULL));
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  if (drawn_file) {
    gtk_widget_show(window);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                              "<!doctype html><html><body><h1>Bare WebKit</h1><p>A trivial page.</p><script>"
                              "addEventListener('load', () => requestAnimationFrame(() => requestAnimationFrame(() =>"
                              " webkit.messageHandlers.drawn.postMessage('drawn'))));"
                              "</script></body></html>",
                              NULL);
  } else {
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load), window);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><html><body></body></html>", NULL);
  }
  gtk_main();
  return 0;
}
