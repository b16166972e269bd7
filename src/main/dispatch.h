#pragma once
// The command dispatcher. The page reaches the backend only through the 20
// named commands below. Each command that is built is one entry of the
// command table (command_table.cpp): its name, where it runs and its handler.
// A name that has no entry is not handled and the shell rejects the call as
// not found.
//
// Adding a command: write `Result<Json> cmd_<name>(const CommandArgs&,
// AppServices&)` and add one line to command_table().
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "main/services.h"
#include "platform/shell_host.h"

namespace tarn {

// Every command the page may call, exact and case-sensitive.
inline constexpr std::array<std::string_view, 20> kCommandNames = {
    "installation_check", "environment",   "system_report",        "grant_counter_access",
    "locate_tarn",        "install_tarn",  "build_tarn",           "start_run",
    "cancel_run",         "list_runs",     "load_metrics",         "delete_run",
    "open_folder",        "save_results",  "saved_results",        "export_encrypted_run",
    "import_encrypted_run", "open_website", "close_application",   "frontend_ready",
};

bool is_command_name(std::string_view name);

// The arguments of one call, read by key. Every reader answers the value or
// the argument error, which names the command and the key. Optional keys may
// be absent or null.
class CommandArgs {
 public:
  CommandArgs(std::string command, Json args) : command_(std::move(command)), args_(std::move(args)) {}

  const std::string& command() const { return command_; }
  const Json& json() const { return args_; }

  Result<std::string> text(const std::string& key) const;
  Result<std::optional<std::string>> optional_text(const std::string& key) const;
  Result<bool> boolean(const std::string& key) const;
  Result<std::optional<bool>> optional_boolean(const std::string& key) const;
  Result<std::int64_t> integer(const std::string& key) const;
  Result<std::optional<std::int64_t>> optional_integer(const std::string& key) const;
  // A whole number from 0 to the largest unsigned 64-bit value.
  Result<std::optional<std::uint64_t>> optional_unsigned(const std::string& key) const;
  Result<double> number(const std::string& key) const;
  Result<std::optional<double>> optional_number(const std::string& key) const;
  // A path is text that holds no NUL character: the system would take only
  // the part before it. Every command reads its path arguments here.
  Result<std::filesystem::path> path(const std::string& key) const;
  Result<std::optional<std::filesystem::path>> optional_path(const std::string& key) const;

  // The argument error for `key` with a short description of what was wrong
  // ("must be one of ...").
  Error argument_error(const std::string& key, const std::string& detail) const;

 private:
  const Json* find(const std::string& key) const;
  Error missing(const std::string& key) const;
  Error wrong_type(const std::string& key, const char* expected) const;

  std::string command_;
  Json args_;
};

enum class RunsOn {
  Inline,    // at once on the calling (main) thread
  Task,      // a task on the command pool
  Blocking,  // a task on the command pool that hands its work to the blocking pool
};

using CommandHandler = std::function<Result<Json>(const CommandArgs&, AppServices&)>;

struct CommandEntry {
  std::string_view name;
  RunsOn runs_on;
  CommandHandler handler;
};

// The commands built into this program.
const std::vector<CommandEntry>& command_table();

// True when the name is a built command (the call is then answered here or by
// the started task); false otherwise, with the call dropped unanswered.
bool dispatch_command(const ServicesHandle& services, CommandCall call);
// The same over another table (tests).
bool dispatch_command(const ServicesHandle& services, CommandCall call, const std::vector<CommandEntry>& table);

// --- commands of the application core ---
Result<Json> cmd_open_folder(const CommandArgs& args, AppServices& services);
Result<Json> cmd_open_website(const CommandArgs& args, AppServices& services);
Result<Json> cmd_frontend_ready(const CommandArgs& args, AppServices& services);
Result<Json> cmd_close_application(const CommandArgs& args, AppServices& services);

// Starts the system's file manager / web browser with one argument, detached.
Status open_in_explorer(const std::string& argument);

enum class Website { Tarn, Memory, QvlOstrel };
Result<Website> read_website(const CommandArgs& args, const std::string& key);
// The configured address of a site; empty when the configuration has none.
std::string website_address(const ShellConfig& config, Website site);

}  // namespace tarn
