// The command dispatcher and the argument readers.
#include "main/dispatch.h"

#include <algorithm>
#include <exception>
#include <future>
#include <limits>
#include <type_traits>

namespace tarn {

bool is_command_name(std::string_view name) {
  return std::find(kCommandNames.begin(), kCommandNames.end(), name) != kCommandNames.end();
}

// ---------------------------------------------------------------- arguments

namespace {

// What each argument type accepts, and how its error describes it.
template <class T>
struct ArgumentType;
template <>
struct ArgumentType<std::string> {
  static constexpr const char* expected = "text";
  static std::optional<std::string> read(const Json& v) {
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
  }
};
template <>
struct ArgumentType<bool> {
  static constexpr const char* expected = "true or false";
  static std::optional<bool> read(const Json& v) {
    if (!v.is_boolean()) return std::nullopt;
    return v.get<bool>();
  }
};
template <>
struct ArgumentType<std::int64_t> {
  static constexpr const char* expected = "a whole number";
  static std::optional<std::int64_t> read(const Json& v) {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    if (!v.is_number_integer()) return std::nullopt;
    return v.get<std::int64_t>();
  }
};
template <>
struct ArgumentType<std::uint64_t> {
  static constexpr const char* expected = "a whole number not below 0";
  static std::optional<std::uint64_t> read(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
  }
};
template <>
struct ArgumentType<double> {
  static constexpr const char* expected = "a number";
  static std::optional<double> read(const Json& v) {
    if (!v.is_number()) return std::nullopt;
    return v.get<double>();
  }
};

}  // namespace

Error CommandArgs::argument_error(const std::string& key, const std::string& detail) const {
  return error("The argument \"" + key + "\" of the command " + command_ + " " + detail + ".");
}

Error CommandArgs::missing(const std::string& key) const {
  return error("The command " + command_ + " needs the argument \"" + key + "\".");
}

template <class T>
Result<std::optional<T>> CommandArgs::optional(const std::string& key) const {
  if (!args_.is_object()) return std::optional<T>{};
  auto it = args_.find(key);
  if (it == args_.end() || it->is_null()) return std::optional<T>{};
  auto value = ArgumentType<T>::read(*it);
  if (!value) {
    // An unsigned number too large for a whole number is still a number.
    const bool out_of_range = std::is_same_v<T, std::int64_t> && it->is_number_unsigned();
    return argument_error(
        key, std::string("must be ") + (out_of_range ? "a whole number in range" : ArgumentType<T>::expected));
  }
  return value;
}

template Result<std::optional<std::string>> CommandArgs::optional<std::string>(const std::string&) const;
template Result<std::optional<bool>> CommandArgs::optional<bool>(const std::string&) const;
template Result<std::optional<std::int64_t>> CommandArgs::optional<std::int64_t>(const std::string&) const;
template Result<std::optional<std::uint64_t>> CommandArgs::optional<std::uint64_t>(const std::string&) const;
template Result<std::optional<double>> CommandArgs::optional<double>(const std::string&) const;

// --------------------------------------------------------------- dispatching

namespace {

const CommandEntry* find_command(const std::vector<CommandEntry>& table, const std::string& name) {
  for (const auto& entry : table)
    if (entry.name.size() == name.size() && entry.name == name) return &entry;
  return nullptr;
}

// Runs a handler; an escaping exception becomes a rejection so that every call
// is answered.
Result<Json> run_handler(const CommandEntry& entry, const CommandArgs& args, App& app) {
  try {
    return entry.handler(args, app);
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

  services->command_pool->post([services, entry, call = std::move(call)]() mutable {
    CommandArgs args(call.name, std::move(call.args));
    if (entry->runs_on == RunsOn::Task) {
      call.resolve(run_handler(*entry, args, *services));
      return;
    }
    // Blocking work goes to its own pool; this task waits for it there.
    auto done = std::make_shared<std::promise<Result<Json>>>();
    auto answer = done->get_future();
    services->blocking_pool->post(
        [services, entry, &args, done] { done->set_value(run_handler(*entry, args, *services)); });
    call.resolve(answer.get());
  });
  return true;
}

}  // namespace tarn
