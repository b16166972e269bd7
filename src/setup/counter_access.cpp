// Reading kernel.perf_event_paranoid and lowering it through pkexec.
#include "setup/counter_access.h"

#include <cstdlib>
#include <limits>
#include <string>
#include <system_error>

#include "core/text.h"
#include "platform/files.h"
#include "process/run_with_timeout.h"

namespace tarn {

namespace fs = std::filesystem;

namespace {

// The setting file holds a few bytes; anything longer is not a level.
constexpr std::size_t kSettingFileLimit = 4096;

// Exists and is not a folder, links followed.
bool existing_non_folder(const fs::path& path) {
  // fs::status follows links, so a dangling link counts as absent. Any error, such as a missing
  // path or a folder that cannot be read, also reads as absent.
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  return !ec && fs::exists(status) && !fs::is_directory(status);
}

std::optional<fs::path> sysctl_tool() {
  // The paths are tried in table order, /usr/sbin/sysctl before /sbin/sysctl, and the first one
  // that exists wins.
  for (const char* path : kSysctlPaths)
    if (existing_non_folder(path)) return fs::path(path);
  return std::nullopt;
}

// The sentences that end with the command on a line of its own.
std::string with_command(const std::string& sentence) {
  // The command is placed on its own indented line after the sentence, so the page can show it
  // ready to copy.
  return sentence + "\n  " + kPerfParanoidCommand;
}

}  // namespace

Json perf_paranoid_json(const PerfParanoid& record) {
  Json out = Json::object();
  // An unreadable level becomes JSON null. The fixed target, command and persist path are written
  // into every record.
  out["value"] = record.value ? Json(*record.value) : Json(nullptr);
  out["blocking"] = record.blocking;
  out["target"] = kPerfParanoidTarget;
  out["command"] = kPerfParanoidCommand;
  out["persistPath"] = kPerfParanoidPersistPath;
  out["canElevate"] = record.can_elevate;
  return out;
}

// Accepts optional white space, one optional sign, and then only ASCII digits. For example, "
// 2\n" gives 2, "-1" gives -1, "+0" gives 0, and "", "+", "1 2" and "2.0" give none.
std::optional<std::int64_t> parse_perf_event_paranoid(std::string_view text) {
  text = trim_white_space(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulated as a negative number, whose range holds the minimum too.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // This rejects the digit before value * 10 - digit could drop below the minimum. The text
    // "9223372036854775808" reaches exactly the minimum: with "-" it is returned, and with no sign
    // it is refused below because its positive value does not fit.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  if (value == kMin) return std::nullopt;
  return -value;
}

std::optional<std::int64_t> read_perf_event_paranoid() {
  std::string text;
  // Any read result other than Ok, including a file over the 4096-byte limit, reads as no level.
  if (read_regular_file(kPerfParanoidFile, text, kSettingFileLimit) != FileRead::Ok) return std::nullopt;
  return parse_perf_event_paranoid(text);
}

std::optional<fs::path> find_pkexec_path() {
  const char* path_list = std::getenv("PATH");
  // With PATH unset there is nowhere to search, so pkexec counts as not found.
  if (!path_list) return std::nullopt;
  for (std::string_view folder : split_at(path_list, ':')) {
    if (folder.empty()) continue;
    fs::path candidate = fs::path(std::string(folder)) / kElevationTool;
    if (existing_non_folder(candidate)) return candidate;
  }
  return std::nullopt;
}

bool find_pkexec() { return find_pkexec_path().has_value(); }

Result<PerfParanoid> grant_counter_access(double seconds) {
  // The sysctl tool is checked first, so a machine that has neither tool reports the missing
  // sysctl.
  const auto tool = sysctl_tool();
  if (!tool) return error("The system sysctl tool could not be found.");

  // The program found here is the one that runs, so the search and the start
  // cannot disagree about which pkexec it is.
  const auto pkexec = find_pkexec_path();
  if (!pkexec)
    return error(with_command(std::string("This machine has no ") + kElevationTool +
                              ", so the setting has to be changed from a terminal:"));

  ChildCommand command;
  command.program = pkexec->string();
  command.args = {tool->string(), "-w", "kernel.perf_event_paranoid=" + std::to_string(kPerfParanoidTarget)};
  auto ran = run_with_timeout(command, seconds);
  if (!ran) return error("Could not ask for permission: " + ran.message());

  // A zero exit continues to the read-back. 126 is taken as a dismissed request, and 127 as sysctl
  // not found by the helper. Any other code points to the terminal command.
  switch (ran->exit_code) {
    case 0:
      break;
    case 126:
      return error(
          "The permission request was dismissed, so nothing was changed. Try again, or run the command yourself "
          "from a terminal.");
    case 127:
      return error(with_command("The privilege helper could not find 'sysctl'. Run this from a terminal instead:"));
    default:
      return error(with_command("The setting could not be changed. Run this from a terminal instead:"));
  }

  // A zero exit is not enough: the level is read back. A level still above the target is a
  // failure, while any level at or below 0, such as -1, passes.
  const auto level = read_perf_event_paranoid();
  if (!level) return error(std::string("The setting could not be read back from ") + kPerfParanoidFile + ".");
  if (*level > kPerfParanoidTarget)
    return error(with_command("kernel.perf_event_paranoid is still " + std::to_string(*level) +
                              ". Run this from a terminal instead:"));

  PerfParanoid record;
  // The record is built from a second fresh read and a fresh pkexec search. blocking is false
  // because the check above allowed the level.
  record.value = read_perf_event_paranoid();
  record.blocking = false;
  record.can_elevate = find_pkexec();
  return record;
}

}  // namespace tarn
