// tarn-gui-journey: tarn-gui in which a WebDriver session may drive the main
// window's web view, for the user-journey tests only (never installed). Same
// backend, same shell, same embedded page; WebKitWebDriver starts it and
// attaches through the web context's automation session.
#include <memory>

#include "automation_extension.h"
#include "launcher.h"

int main() { return tarn::app_main(tarn::gtk_launcher(std::make_shared<tarn::gtk::AutomationExtension>())); }
