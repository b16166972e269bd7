#pragma once
// The command dispatcher. The page reaches the backend only through the 20
// commands of the command table (command_table.cpp): each entry names the
// command, where it runs, whether it takes the workspace guard, and its
// handler. The table is the one list of command names: the build writes the
// shell's permission list and the page's list of workspace commands from it
// (tools/command_lists.cpp). A name that has no entry is not handled and the
// shell rejects the call as not found.
//
// Adding a command: write `Result<Json> cmd_<name>(const CommandArgs&, ...)`
// taking only the services it uses, and add one line to command_table()
// whose lambda hands those over. A command marked Guard::Whole reads all of
// its arguments first and then says args.begin_work(), where the dispatcher
// takes the workspace guard.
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

// The arguments of one call, read by key: get<T> for a required argument,
// optional<T> for one that may be absent or null, with T one of std::string,
// bool, std::int64_t, std::uint64_t (0 to the largest unsigned 64-bit value),
// double and std::filesystem::path (text that holds no NUL character: the
// system would take only the part before it; every command reads its path
// arguments so). Every reader answers the value or the
// argument error, which names the command and the key.
class CommandArgs {
 public:
  CommandArgs(std::string command, Json args) : command_(std::move(command)), args_(std::move(args)) {}
  // Overwrites a "password" argument's text, so that it does not stay in
  // freed memory after the call.
  ~CommandArgs();
  CommandArgs(const CommandArgs&) = default;

  const std::string& command() const { return command_; }
  const Json& json() const { return args_; }

  template <class T>
  Result<std::optional<T>> optional(const std::string& key) const;
  template <class T>
  Result<T> get(const std::string& key) const {
    auto value = TRY(optional<T>(key));
    if (!value) return missing(key);
    return std::move(*value);
  }

  // The argument error for `key` with a short description of what was wrong
  // ("must be one of ...").
  Error argument_error(const std::string& key, const std::string& detail) const;

  // Said by a command once it has read its arguments, before its work: for a
  // command the dispatcher guards (Guard::Whole) the dispatcher takes the
  // workspace guard here, or answers its refusal, so that an argument error
  // is answered first even while the workspace is busy. Nothing for the
  // other commands.
  Status begin_work() const { return work_start_ ? work_start_() : Status{}; }
  // The dispatcher's step for begin_work.
  void set_work_start(std::function<Status()> start) { work_start_ = std::move(start); }

  // start_run's note of its dispatch (RunService::announce_start); none for
  // other commands.
  const StartTicket* start_ticket() const { return start_ticket_.get(); }
  void set_start_ticket(std::shared_ptr<StartTicket> ticket) { start_ticket_ = std::move(ticket); }
  // The place of the call in the order of the starts' dispatch, noted as it
  // was dispatched (RunService::start_mark); cancel_run withdraws only the
  // starts before it. None for a call answered on the dispatching thread.
  std::optional<StartMark> start_mark() const { return start_mark_; }
  void set_start_mark(std::optional<StartMark> mark) { start_mark_ = mark; }

 private:
  Error missing(const std::string& key) const;

  std::string command_;
  Json args_;
  std::function<Status()> work_start_;
  std::shared_ptr<StartTicket> start_ticket_;
  std::optional<StartMark> start_mark_;
};

enum class RunsOn {
  Inline,    // at once on the calling (main) thread
  Task,      // a task on the command pool
  Blocking,  // a task on the command pool that hands its work to the blocking pool
};

// How a command takes the workspace guard.
enum class Guard {
  None,   // never
  Whole,  // the dispatcher takes it when the command has read its arguments
          // (CommandArgs::begin_work), holds it around all of the work and
          // lets it go before the call is answered
  Run,    // start_run takes it itself while it sets the run up and lets it
          // go before the run thread starts
  Setup,  // install_tarn and build_tarn take it themselves for their checks
          // and in begin_setup, before the setup thread starts
};

using CommandHandler = std::function<Result<Json>(const CommandArgs&, App&)>;

struct CommandEntry {
  std::string_view name;  // exact and case-sensitive
  RunsOn runs_on;
  Guard guard;
  CommandHandler handler;
};

// The commands built into this program.
const std::vector<CommandEntry>& command_table();

// The commands the page sends one after another (its bridge's queue), so
// that it never meets the guard's refusal from its own calls: those that
// hold the guard for their whole work, and start_run. The setup commands
// stay outside the queue.
bool page_queues(const CommandEntry& entry);

// True when the name is a built command (the call is then answered here or by
// the started task); false otherwise, with the call dropped unanswered.
bool dispatch_command(const AppPtr& app, CommandCall call);
// The same over another table (tests).
bool dispatch_command(const AppPtr& app, CommandCall call, const std::vector<CommandEntry>& table);

// --- commands of the application core ---
// "path": opens a folder of the workspace in the file manager.
Result<Json> cmd_open_folder(const CommandArgs& args, const WorkspaceService& workspace);
// "site": opens one of the configured web sites in the browser.
Result<Json> cmd_open_website(const CommandArgs& args, const Desktop& desktop);
Result<Json> cmd_frontend_ready(const CommandArgs& args, WindowService& windows);
Result<Json> cmd_close_application(const CommandArgs& args, RunService& runs, SetupService& setups,
                                   WindowService& windows, const CloseLimits& limits);

// Starts the system's file manager / web browser with one argument, detached.
Status open_in_explorer(const std::string& argument);

enum class Website { Tarn, Memory, QvlOstrel };
Result<Website> read_website(const CommandArgs& args, const std::string& key);
// The configuration key of a site ("tarn", "memory", "qvlOstrel").
const char* website_key(Website site);

}  // namespace tarn
