// The shell's native dialogs: folder, open and save choosers and the OK/Cancel
// messages, run on the main thread while the asking thread waits.
#include "gtk_shell_class.h"

namespace tarn::gtk {

namespace {

// A message with OK and Cancel, OK by default; true for OK.
bool run_message_dialog(GtkWindow* parent, GtkMessageType level, const std::string& title, const std::string& message) {
  GtkWidget* dialog =
      gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, level, GTK_BUTTONS_OK_CANCEL, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  if (!parent) gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  const bool ok = gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_OK;
  gtk_widget_destroy(dialog);
  return ok;
}

}  // namespace

std::optional<std::string> GtkShell::pick_folder(const std::string& title) {
  return on_main_and_wait<std::optional<std::string>>(
      [&] { return run_file_dialog(title, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", nullptr, nullptr); });
}
std::optional<std::string> GtkShell::open_file(const std::string& title, const FileFilter& filter) {
  return on_main_and_wait<std::optional<std::string>>(
      [&] { return run_file_dialog(title, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", nullptr, &filter); });
}
std::optional<std::string> GtkShell::save_file(const std::string& title, const std::string& suggested_name,
                                               const FileFilter& filter) {
  return on_main_and_wait<std::optional<std::string>>(
      [&] { return run_file_dialog(title, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", &suggested_name, &filter); });
}
bool GtkShell::confirm(const std::string& title, const std::string& message) {
  return on_main_and_wait<bool>(
      [&] { return run_message_dialog(parent_window(), GTK_MESSAGE_QUESTION, title, message); });
}
bool GtkShell::confirm_unowned(const std::string& title, const std::string& message) {
  return on_main_and_wait<bool>([&] { return run_message_dialog(nullptr, GTK_MESSAGE_INFO, title, message); });
}

GtkWindow* GtkShell::parent_window() {
  WindowRecord* r = find(std::string(kMainLabel));
  return r ? GTK_WINDOW(r->window) : nullptr;
}

std::optional<std::string> GtkShell::run_file_dialog(const std::string& title, GtkFileChooserAction action,
                                                     const char* accept, const std::string* suggested,
                                                     const FileFilter* filter) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), parent_window(), action, "_Cancel",
                                                  GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (suggested) gtk_file_chooser_set_current_name(chooser, suggested->c_str());
  if (filter) {
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, filter->name.c_str());
    for (const auto& p : filter->patterns) gtk_file_filter_add_pattern(f, p.c_str());
    gtk_file_chooser_add_filter(chooser, f);
  }
  std::optional<std::string> chosen;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
      chosen = name;
      g_free(name);
    }
  }
  gtk_widget_destroy(dialog);
  return chosen;
}

}  // namespace tarn::gtk
