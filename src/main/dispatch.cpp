#include "main/dispatch.h"

#include <algorithm>
#include <exception>
#include <future>
#include <limits>

namespace tarn {

bool is_command_name(std::string_view name) {
  return std::find(kCommandNames.begin(), kCommandNames.end(), name) != kCommandNames.end();
}

// ---------------------------------------------------------------- arguments

const Json* CommandArgs::find(const std::string& key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  if (it == args_.end() || it->is_null()) return nullptr;
  return &*it;
}

Error CommandArgs::argument_error(const std::string& key, const std::string& detail) const {
  return error("The argument \"" + key + "\" of the command " + command_ + " " + detail + ".");
}

Error CommandArgs::missing(const std::string& key) const {
  return error("The command " + command_ + " needs the argument \"" + key + "\".");
}

Error CommandArgs::wrong_type(const std::string& key, const char* expected) const {
  return argument_error(key, std::string("must be ") + expected);
}

Result<std::optional<std::string>> CommandArgs::optional_text(const std::string& key) const {
  const Json* v = find(key);
  if (!v) return std::optional<std::string>{};
  if (!v->is_string()) return wrong_type(key, "text");
  return std::optional<std::string>(v->get<std::string>());
}

Result<std::string> CommandArgs::text(const std::string& key) const {
  auto v = optional_text(key);
  if (!v) return v.error();
  if (!*v) return missing(key);
  return std::move(**v);
}

Result<std::optional<bool>> CommandArgs::optional_boolean(const std::string& key) const {
  const Json* v = find(key);
  if (!v) return std::optional<bool>{};
  if (!v->is_boolean()) return wrong_type(key, "true or false");
  return std::optional<bool>(v->get<bool>());
}

Result<bool> CommandArgs::boolean(const std::string& key) const {
  auto v = optional_boolean(key);
  if (!v) return v.error();
  if (!*v) return missing(key);
  return **v;
}

Result<std::optional<std::int64_t>> CommandArgs::optional_integer(const std::string& key) const {
  const Json* v = find(key);
  if (!v) return std::optional<std::int64_t>{};
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return wrong_type(key, "a whole number in range");
    return std::optional<std::int64_t>(static_cast<std::int64_t>(u));
  }
  if (!v->is_number_integer()) return wrong_type(key, "a whole number");
  return std::optional<std::int64_t>(v->get<std::int64_t>());
}

Result<std::optional<std::uint64_t>> CommandArgs::optional_unsigned(const std::string& key) const {
  const Json* v = find(key);
  if (!v) return std::optional<std::uint64_t>{};
  if (v->is_number_unsigned()) return std::optional<std::uint64_t>(v->get<std::uint64_t>());
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(v->get<std::int64_t>()));
  return wrong_type(key, "a whole number not below 0");
}

Result<std::int64_t> CommandArgs::integer(const std::string& key) const {
  auto v = optional_integer(key);
  if (!v) return v.error();
  if (!*v) return missing(key);
  return **v;
}

Result<std::optional<double>> CommandArgs::optional_number(const std::string& key) const {
  const Json* v = find(key);
  if (!v) return std::optional<double>{};
  if (!v->is_number()) return wrong_type(key, "a number");
  return std::optional<double>(v->get<double>());
}

Result<double> CommandArgs::number(const std::string& key) const {
  auto v = optional_number(key);
  if (!v) return v.error();
  if (!*v) return missing(key);
  return **v;
}

Result<std::optional<std::filesystem::path>> CommandArgs::optional_path(const std::string& key) const {
  auto v = optional_text(key);
  if (!v) return v.error();
  if (!*v) return std::optional<std::filesystem::path>{};
  if ((*v)->find('\0') != std::string::npos) return argument_error(key, "must not contain a NUL character");
  return std::optional<std::filesystem::path>(std::filesystem::path(std::move(**v)));
}

Result<std::filesystem::path> CommandArgs::path(const std::string& key) const {
  auto v = optional_path(key);
  if (!v) return v.error();
  if (!*v) return missing(key);
  return std::move(**v);
}

// --------------------------------------------------------------- dispatching

namespace {

const CommandEntry* find_command(const std::vector<CommandEntry>& table, const std::string& name) {
  for (const auto& entry : table)
    if (entry.name.size() == name.size() && entry.name == name) return &entry;
  return nullptr;
}

// Runs a handler; an escaping exception becomes a rejection so that every call
// is answered.
Result<Json> run_handler(const CommandEntry& entry, const CommandArgs& args, AppServices& services) {
  try {
    return entry.handler(args, services);
  } catch (const std::exception& e) {
    return error("The command " + std::string(entry.name) + " failed unexpectedly: " + e.what());
  } catch (...) {
    return error("The command " + std::string(entry.name) + " failed unexpectedly.");
  }
}

}  // namespace

bool dispatch_command(const ServicesHandle& services, CommandCall call) {
  return dispatch_command(services, std::move(call), command_table());
}

bool dispatch_command(const ServicesHandle& services, CommandCall call, const std::vector<CommandEntry>& table) {
  const CommandEntry* entry = find_command(table, call.name);
  if (!entry) return false;

  if (entry->runs_on == RunsOn::Inline) {
    CommandArgs args(call.name, std::move(call.args));
    call.resolve(run_handler(*entry, args, *services));
    return true;
  }

  services->command_pool->post([services, entry, call = std::move(call)]() mutable {
    CommandArgs args(call.name, std::move(call.args));
    if (entry->runs_on == RunsOn::Task) {
      call.resolve(run_handler(*entry, args, *services));
      return;
    }
    // Blocking work goes to its own pool; this task waits for it there.
    auto done = std::make_shared<std::promise<Result<Json>>>();
    auto answer = done->get_future();
    services->blocking_pool->post([services, entry, &args, done] {
      done->set_value(run_handler(*entry, args, *services));
    });
    call.resolve(answer.get());
  });
  return true;
}

}  // namespace tarn
