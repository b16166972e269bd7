// The installation commands and the launcher.
#include "setup/installation.h"

#include <cstdlib>
#include <system_error>

#include "core/text.h"
#include "core/utf8.h"
#include "paths/workspace.h"
#include "platform/files.h"
#include "platform/system.h"
#include "setup/build_thread.h"
#include "setup/clone_thread.h"
#include "state/run_record.h"

namespace tarn {

namespace fs = std::filesystem;

namespace {

// The metadata can be read, links followed.
bool metadata_readable(const fs::path& path) {
  // Answers true only when status, which follows links, reports no error; the entry's type and
  // permissions are not looked at.
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec;
}

// True only when compiled_state_problem reports nothing for the benchmark program inside `root`.
bool is_compiled(const fs::path& root) { return !compiled_state_problem(root, benchmark_binary_in(root)); }

// The user's answer decides whether the checkout is used; both locate_tarn and install_tarn answer
// null, not an error, when it is false.
bool trust_checkout(Shell& shell, const fs::path& root) {
  return shell.confirm_unowned(
      kTrustTitle, "Tarn will compile and run code from " + root.string() + ". Only choose a checkout you trust.");
}

// Launcher, data folder and saved root for a checkout the user chose and
// trusts; answers the saved root.
Result<fs::path> connect_checkout(const fs::path& root, Workspace& workspace, const DataFolderSource& data_folder) {
  // Each step returns early on failure, so the root is saved only after the launcher exists and
  // the data folder was resolved.
  TRY(link_gui_launcher(root));
  auto folder = TRY(data_folder());
  return workspace.save_root(folder, root.string());
}

// Runs a setup thread's body on `thread`; the owner's stop request is the
// setup's own stop.
template <class Body>
void start_setup_thread(OwnedThread& thread, const std::shared_ptr<SetupState>& setup, Body body) {
  // The lambda keeps its own share of `setup`, so the state outlives this call; the callback is
  // registered for the body's whole run, and by std::stop_callback's rules it runs at once if a
  // stop was already requested.
  thread.start([setup, body = std::move(body)](std::stop_token stop) {
    std::stop_callback on_stop(stop, [setup] { setup->request_stop(); });
    body();
  });
}

// POSIX single quotes expand nothing, and each quote inside becomes close-quote, escaped quote,
// reopen: it's becomes 'it'\''s'.
std::string quoted_for_shell(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

}  // namespace

// "ok" only means a root is configured; with none, "root" is null and "tarnCompiled" is false
// without checking anything.
Json installation_check(const Workspace& workspace) {
  Json answer = Json::object();
  auto root = workspace.configured_root();
  answer["ok"] = root.has_value();
  answer["root"] = root ? Json(root->string()) : Json(nullptr);
  answer["tarnCompiled"] = root && is_compiled(*root);
  return answer;
}

Json environment_info(const Workspace& workspace) {
  const fs::path program = workspace.benchmark_binary();
  const fs::path root = workspace.root();
  Json answer = Json::object();
  answer["projectRoot"] = root.string();
  answer["tarnBinary"] = program.string();
  // The two flags differ: "tarnAvailable" asks only whether the program's metadata can be read,
  // "tarnCompiled" whether compiled_state_problem finds nothing.
  answer["tarnAvailable"] = metadata_readable(program);
  answer["tarnCompiled"] = !compiled_state_problem(root, program);
  return answer;
}

Result<Json> locate_tarn(Shell& shell, Workspace& workspace, const DataFolderSource& data_folder) {
  auto chosen = shell.pick_folder(kLocateTitle);
  if (!chosen) return Json(nullptr);
  // A folder inside a checkout, such as build/bin, is accepted; the checkout root it belongs to is
  // what is trusted and connected.
  auto root = checkout_containing(*chosen);
  if (!root) {
    return error(*chosen +
                 " is not inside a Tarn checkout. Select the checkout or one of its folders, such as build or "
                 "build/bin.");
  }
  if (!trust_checkout(shell, *root)) return Json(nullptr);
  auto saved = TRY(connect_checkout(*root, workspace, data_folder));
  // Runs only after the root is saved, with the saved path.
  recover_interrupted_runs(saved);
  return Json(saved.string());
}

Result<Json> install_tarn(OwnedThread& thread, const ShellHandle& shell, const std::shared_ptr<SetupState>& setup,
                          const std::shared_ptr<Workspace>& workspace, const DataFolderSource& data_folder,
                          SetupLimits limits) {
  // Refused before any dialog is shown.
  TRY(refuse_if_elevated());
  fs::path destination;
  std::string address;
  {
    // Held while picking and checking the destination; begin_setup takes the same guard, so it
    // must be released before that call.
    auto guard = TRY(lock_workspace(setup->run));
    auto chosen = shell->pick_folder(kInstallTitle);
    if (!chosen) return Json(nullptr);

    // No thread is started here; "setup:done" is sent at once under the clone operation, so the
    // page reacts as it does after a finished clone.
    if (auto root = checkout_containing(*chosen)) {
      // An existing checkout is connected as it is, without a setup.
      if (!trust_checkout(*shell, *root)) return Json(nullptr);
      auto saved = TRY(connect_checkout(*root, *workspace, data_folder));
      emit_setup_done(*shell, kCloneOperation, saved);
      return Json(saved.string());
    }

    address = repository_address();
    // Named from the address without its credentials: an address without a
    // path would otherwise put them into the folder's name, and so into
    // every answer, event and message that names the checkout.
    destination = fs::path(*chosen) / destination_folder_name(address_without_credentials(address));
    // An existing entry of any kind stops the clone, so it never writes into a folder that is
    // already there.
    if (metadata_readable(destination)) {
      return error(destination.string() +
                   " already exists. Choose it with \u2018Locate existing Tarn\u2019 or select another destination.");
    }
  }  // the guard is released here; begin_setup takes it again for its check

  // Resolved before begin_setup so that a failure here leaves no busy mark behind.
  auto folder = TRY(data_folder());
  TRY(begin_setup(*setup));
  try {
    // The lambda copies everything it uses, including the shared pointers, so the thread does not
    // depend on this call's locals.
    start_setup_thread(thread, setup,
                       [=] { clone_repository(shell, address, destination, folder, workspace, setup, limits); });
  } catch (const std::system_error& e) {
    // Only a failed start undoes the busy mark here; once the thread runs, ending the setup is
    // left to it.
    end_setup(*setup);
    return error("Tarn could not be downloaded because the download could not start: " + e.code().message());
  }
  // Answered while the clone is still running; its outcome arrives as setup events.
  return Json(destination.string());
}

Result<Json> build_tarn(OwnedThread& thread, const ShellHandle& shell, const std::shared_ptr<SetupState>& setup,
                        const Workspace& workspace, SetupLimits limits) {
  TRY(refuse_if_elevated());
  auto root = workspace.configured_root();
  if (!root) return error(kNoCheckoutConfiguredSentence);
  TRY(begin_setup(*setup));
  try {
    start_setup_thread(thread, setup, [=] { build_checkout(shell, setup, *root, limits); });
  } catch (const std::system_error& e) {
    end_setup(*setup);
    return error("Tarn could not be compiled because the build could not start: " + e.code().message());
  }
  return Json(root->string());
}

std::string launcher_script(const fs::path& program) {
  // Example: /opt/my tarn/tarn becomes exec '/opt/my tarn/tarn' "$@", and "$@" passes each
  // launcher argument as a word of its own.
  return "#!/bin/sh\nexec " + quoted_for_shell(program.string()) + " \"$@\"\n";
}

Status link_gui_launcher(const fs::path& root) {
  const fs::path folder = root / kLauncherFolder;
  const fs::path launcher = folder / kLauncherName;
  std::error_code ec;
  // Any entry under the launcher's name counts, even a link to nowhere: the
  // launcher is never rewritten, and never written through a link.
  if (fs::exists(fs::symlink_status(launcher, ec))) return {};
  // Succeeds when the folder already exists.
  fs::create_directories(folder, ec);
  if (ec) return error("The app could not prepare " + folder.string() + " for \u2018tarn --gui\u2019: " + ec.message());
  auto program = current_executable();
  if (!program) return error("The app could not determine its installed location.");
  // Mode 0755 makes the script executable, so the benchmark's "tarn --gui" can run it directly.
  if (auto written = write_whole_file(launcher, launcher_script(*program), 0755); !written) {
    return error("The app could not link itself into " + folder.string() +
                 " for \u2018tarn --gui\u2019: " + written.message());
  }
  return {};
}

std::string repository_address() {
  if (const char* value = std::getenv("TARN_REPOSITORY_URL")) {
    const std::string_view text(value);
    // A variable that is invalid UTF-8 or only white space is ignored as if unset; otherwise its
    // text, surrounding blanks included, is used unchanged.
    if (is_valid_utf8(text) && !trim_white_space(text).empty()) return std::string(text);
  }
  return kDefaultRepositoryAddress;
}

std::string destination_folder_name(std::string_view address) {
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  if (const std::size_t slash = address.rfind('/'); slash != std::string_view::npos) address.remove_prefix(slash + 1);
  while (address.size() >= 4 && address.substr(address.size() - 4) == ".git") address.remove_suffix(4);
  return std::string(address);
}

}  // namespace tarn
