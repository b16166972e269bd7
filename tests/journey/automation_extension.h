/*
 * Declares a shell extension that lets automation run on the web context and hands each automation
 * session the main window's view, which view_made stores and its destroy signal clears.
 */
#pragma once
// Lets a WebDriver session (WebKitWebDriver) drive the main window's view.
#include <map>
#include <string>

#include "platform/gtk/shell_extension.h"

namespace tarn::gtk {

class AutomationExtension : public ShellExtension {
 public:
  void context_made(WebKitWebContext* context) override;
  bool automated(const std::string& label) override { return label == kMainLabel; }
  void view_made(const std::string& label, WebKitWebView* view, WebKitUserContentManager*) override;

 private:
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data);
  // Spins the main loop for up to 60 seconds waiting for the main view, so it returns null if that
  // view never appears.
  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data);
  WebKitWebView* main_view_ = nullptr;
};

}  // namespace tarn::gtk
