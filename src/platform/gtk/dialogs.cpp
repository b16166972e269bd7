// The shell's native dialogs: folder, open and save choosers and the OK/Cancel
// messages, run on the main thread while the asking thread waits.
#include "gtk_shell_class.h"

namespace tarn::gtk {

namespace {

// A message with OK and Cancel, OK by default; true for OK.
bool run_message_dialog(GtkWindow* parent, GtkMessageType level, const std::string& title, const std::string& message) {
  // The "%s" format keeps any '%' in the message from being read as a printf directive.
  GtkWidget* dialog =
      gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, level, GTK_BUTTONS_OK_CANCEL, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  if (!parent) gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  // Blocks in a nested loop; Cancel, Escape or closing the window all give a response other than
  // OK, hence false.
  const bool ok = gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_OK;
  gtk_widget_destroy(dialog);
  return ok;
}

// A save dialog's choice: the file name gets its type's ending when it has
// none. When the name with its ending is taken, the dialog stays open showing
// it, so that the chooser asks before it is replaced.
struct SaveChoice {
  // Never null while the handler is connected, since run_file_dialog connects it only when a
  // filter is given.
  const FileFilter* filter = nullptr;
  std::optional<std::string> path;
};

void on_save_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* choice = static_cast<SaveChoice*>(data);
  // Cleared on each response so an earlier refused choice cannot survive into the result.
  choice->path.reset();
  if (response != GTK_RESPONSE_ACCEPT) return;
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gchar* name = gtk_file_chooser_get_filename(chooser);
  if (!name) return;
  std::string path = name;
  g_free(name);
  const std::size_t slash = path.find_last_of('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // Example: patterns {"*.csv"} and the name "/home/u/report" give base "report", so path becomes
  // "/home/u/report.csv".
  if (auto ending = missing_file_ending(base, *choice->filter)) {
    path += *ending;
    if (g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) {
      // The folder too: a whole path typed as the name leaves the chooser's
      // folder where it was.
      if (slash != std::string::npos)
        gtk_file_chooser_set_current_folder(chooser, slash == 0 ? "/" : path.substr(0, slash).c_str());
      gtk_file_chooser_set_current_name(chooser, (base + *ending).c_str());
      // Keeps gtk_dialog_run from returning this response; the dialog stays open until the user
      // accepts again.
      g_signal_stop_emission_by_name(dialog, "response");
      return;
    }
  }
  // Reached when the name already had an ending, the filter names none, or the name with the
  // ending is not yet taken.
  choice->path = path;
}

}  // namespace

// Returns nothing when the name already ends in any plain pattern's ending or no pattern is plain;
// otherwise the first plain ending. Example: {"*.tar.gz", "*.tgz"} with "a.tgz" gives nothing,
// with "a" gives ".tar.gz".
std::optional<std::string> missing_file_ending(std::string_view file_name, const FileFilter& filter) {
  std::optional<std::string> first;
  for (const auto& pattern : filter.patterns) {
    // Only plain "*.ending" patterns name an ending.
    if (pattern.size() < 3 || pattern.rfind("*.", 0) != 0 || pattern.find_first_of("*?[", 1) != std::string::npos)
      continue;
    // Drops the star: "*.csv" becomes ".csv".
    const std::string_view ending = std::string_view(pattern).substr(1);
    // The name must be strictly longer, so a bare ".csv" still counts as lacking the ending.
    if (file_name.size() > ending.size() && file_name.substr(file_name.size() - ending.size()) == ending)
      return std::nullopt;
    if (!first) first = std::string(ending);
  }
  return first;
}

// The lambda captures by reference; that holds because on_main_and_wait makes the calling thread
// wait until it has run.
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
// Unlike confirm(), no parent window and an information icon; run_message_dialog centres it on the
// screen.
bool GtkShell::confirm_unowned(const std::string& title, const std::string& message) {
  return on_main_and_wait<bool>([&] { return run_message_dialog(nullptr, GTK_MESSAGE_INFO, title, message); });
}

// Null when no main window is recorded, so dialogs then open without a parent.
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
    // Every pattern goes to GTK as given, including those that missing_file_ending skips.
    for (const auto& p : filter->patterns) gtk_file_filter_add_pattern(f, p.c_str());
    gtk_file_chooser_add_filter(chooser, f);
  }
  SaveChoice save;
  save.filter = filter;
  // Without a filter no handler is attached, and a save returns the chooser's file name exactly as
  // typed.
  const bool saving = action == GTK_FILE_CHOOSER_ACTION_SAVE && filter;
  // save lives on this stack frame; that suffices because the handler runs only inside
  // gtk_dialog_run, before the dialog is destroyed.
  if (saving) g_signal_connect(dialog, "response", G_CALLBACK(on_save_response), &save);
  std::optional<std::string> chosen;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    if (saving) {
      // May still be empty when the chooser gave no file name.
      chosen = save.path;
    } else if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
      chosen = name;
      g_free(name);
    }
  }
  // Destroyed only after the file name has been read from the chooser.
  gtk_widget_destroy(dialog);
  return chosen;
}

}  // namespace tarn::gtk
