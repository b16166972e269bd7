// The command dispatcher and the argument readers.
#include "main/dispatch.h"

#include <exception>
#include <future>

#include "secure_export/archive_format.h"

namespace tarn {

// ---------------------------------------------------------------- arguments

namespace {

// What each argument type accepts: `read` sets the value, or answers how the
// argument was wrong ("must be text").
template <class T>
struct ArgumentType;
template <>
struct ArgumentType<std::string> {
  static const char* read(const Json& v, std::optional<std::string>& out) {
    if (!v.is_string()) return "must be text";
    out = v.get<std::string>();
    return nullptr;
  }
};
template <>
struct ArgumentType<std::filesystem::path> {
  static const char* read(const Json& v, std::optional<std::filesystem::path>& out) {
    if (!v.is_string()) return "must be text";
    auto text = v.get<std::string>();
    if (text.find('\0') != std::string::npos) return "must not contain a NUL character";
    out = std::filesystem::path(std::move(text));
    return nullptr;
  }
};
template <>
struct ArgumentType<bool> {
  static const char* read(const Json& v, std::optional<bool>& out) {
    if (!v.is_boolean()) return "must be true or false";
    out = v.get<bool>();
    return nullptr;
  }
};
template <>
struct ArgumentType<std::int64_t> {
  static const char* read(const Json& v, std::optional<std::int64_t>& out) {
    out = json_signed(v);
    if (out) return nullptr;
    return v.is_number_unsigned() ? "must be a whole number in range" : "must be a whole number";
  }
};
template <>
struct ArgumentType<std::uint64_t> {
  static const char* read(const Json& v, std::optional<std::uint64_t>& out) {
    out = json_unsigned(v);
    return out ? nullptr : "must be a whole number not below 0";
  }
};
template <>
struct ArgumentType<double> {
  static const char* read(const Json& v, std::optional<double>& out) {
    if (!v.is_number()) return "must be a number";
    out = v.get<double>();
    return nullptr;
  }
};

}  // namespace

CommandArgs::~CommandArgs() {
  if (!args_.is_object()) return;
  auto it = args_.find("password");
  if (it != args_.end() && it->is_string()) wipe_text(it->get_ref<std::string&>());
}

Error CommandArgs::argument_error(const std::string& key, const std::string& detail) const {
  return error("The argument \"" + key + "\" of the command " + command_ + " " + detail + ".");
}

Error CommandArgs::missing(const std::string& key) const {
  return error("The command " + command_ + " needs the argument \"" + key + "\".");
}

template <class T>
Result<std::optional<T>> CommandArgs::optional(const std::string& key) const {
  std::optional<T> value;
  if (!args_.is_object()) return value;
  auto it = args_.find(key);
  if (it == args_.end() || it->is_null()) return value;
  if (const char* problem = ArgumentType<T>::read(*it, value)) return argument_error(key, problem);
  return value;
}

template Result<std::optional<std::string>> CommandArgs::optional<std::string>(const std::string&) const;
template Result<std::optional<bool>> CommandArgs::optional<bool>(const std::string&) const;
template Result<std::optional<std::int64_t>> CommandArgs::optional<std::int64_t>(const std::string&) const;
template Result<std::optional<std::uint64_t>> CommandArgs::optional<std::uint64_t>(const std::string&) const;
template Result<std::optional<std::filesystem::path>> CommandArgs::optional<std::filesystem::path>(
    const std::string&) const;
template Result<std::optional<double>> CommandArgs::optional<double>(const std::string&) const;

// --------------------------------------------------------------- dispatching

bool page_queues(const CommandEntry& entry) { return entry.guard == Guard::Whole || entry.guard == Guard::Run; }

namespace {

const CommandEntry* find_command(const std::vector<CommandEntry>& table, const std::string& name) {
  for (const auto& entry : table)
    if (entry.name.size() == name.size() && entry.name == name) return &entry;
  return nullptr;
}

// Runs a handler, under the workspace guard when the command takes it for its
// whole work: the guard is taken when the handler has read its arguments and
// says begin_work, so an argument error is answered before the guard's
// refusal. An escaping exception becomes a rejection so that every call is
// answered. The guard is let go before the caller answers the call, so a
// command sent in reaction to the answer finds it free; an exception that
// escapes the work leaves it marked broken.
Result<Json> run_handler(const CommandEntry& entry, CommandArgs& args, App& app) {
  try {
    if (entry.guard != Guard::Whole) return entry.handler(args, app);
    std::optional<WorkspaceGuard> guard;
    args.set_work_start([&guard, state = app.runs->state()]() -> Status {
      if (guard) return {};
      guard.emplace(TRY(lock_workspace(state)));
      return {};
    });
    auto answer = entry.handler(args, app);
    args.set_work_start(nullptr);  // the guard goes with this frame
    return answer;
  } catch (const std::exception& e) {
    return error("The command " + std::string(entry.name) + " failed unexpectedly: " + e.what());
  } catch (...) {
    return error("The command " + std::string(entry.name) + " failed unexpectedly.");
  }
}

}  // namespace

bool dispatch_command(const AppPtr& services, CommandCall call) {
  return dispatch_command(services, std::move(call), command_table());
}

bool dispatch_command(const AppPtr& services, CommandCall call, const std::vector<CommandEntry>& table) {
  const CommandEntry* entry = find_command(table, call.name);
  if (!entry) return false;

  if (entry->runs_on == RunsOn::Inline) {
    CommandArgs args(call.name, std::move(call.args));
    call.resolve(run_handler(*entry, args, *services));
    return true;
  }

  // The tasks point to App without holding it: App's end joins the pools
  // before anything else of it goes, so the last reference is always dropped
  // by App's holder, never by a task on a pool's own thread.
  App* app = services.get();
  // A start is noted here, on the dispatching thread, so that a cancel
  // dispatched after it finds it whichever task runs first. The ticket goes
  // with the task; its end (answered, or dropped unrun) settles the start.
  // Every call notes, in the same way, which starts were dispatched before
  // it: a cancel withdraws only those.
  std::shared_ptr<StartTicket> ticket;
  std::optional<StartMark> mark;
  if (app->runs) {
    mark = app->runs->start_mark();
    if (entry->guard == Guard::Run) ticket = app->runs->announce_start();
  }
  app->command_pool->post([app, entry, call = std::move(call), ticket = std::move(ticket), mark]() mutable {
    CommandArgs args(call.name, std::move(call.args));
    args.set_start_ticket(std::move(ticket));
    args.set_start_mark(mark);
    if (entry->runs_on == RunsOn::Task) {
      call.resolve(run_handler(*entry, args, *app));
      return;
    }
    // Blocking work goes to its own pool; this task waits for it there.
    auto done = std::make_shared<std::promise<Result<Json>>>();
    auto answer = done->get_future();
    app->blocking_pool->post([app, entry, &args, done] { done->set_value(run_handler(*entry, args, *app)); });
    call.resolve(answer.get());
  });
  return true;
}

}  // namespace tarn
