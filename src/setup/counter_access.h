#pragma once
// The kernel setting that decides whether an unprivileged process may read
// the system-wide hardware counters (kernel.perf_event_paranoid), and the
// grant that asks pkexec to lower it to 0.
//
// The setting file and the sysctl tool are addressed by their fixed paths.
// A system without them reads the setting as none, and the grant answers that
// it found no sysctl tool.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "core/json.h"
#include "core/result.h"
#include "state/state.h"

namespace tarn {

inline constexpr const char* kPerfParanoidFile = "/proc/sys/kernel/perf_event_paranoid";
inline constexpr const char* kPerfParanoidCommand = "sudo sysctl -w kernel.perf_event_paranoid=0";
inline constexpr const char* kPerfParanoidPersistPath = "/etc/sysctl.d/99-tarn.conf";
inline constexpr std::int64_t kPerfParanoidTarget = 0;
inline constexpr const char* kElevationTool = "pkexec";
inline constexpr const char* kSysctlPaths[] = {"/usr/sbin/sysctl", "/sbin/sysctl"};
// How long the approval dialog may stay open.
inline constexpr double kGrantSeconds = 120;

// The counter setting as the page sees it. `target`, `command` and
// `persist_path` are fixed; they travel with the record so the page can show
// them.
struct PerfParanoid {
  std::optional<std::int64_t> value;  // the current level; none when unreadable
  bool blocking = false;              // the level keeps the benchmark from its counters
  bool can_elevate = false;           // pkexec was found
};

// {"value", "blocking", "target", "command", "persistPath", "canElevate"}.
Json perf_paranoid_json(const PerfParanoid& record);

// The level in the setting file, or none when it is missing, unreadable or
// not a signed 64-bit decimal integer (white space around it is allowed).
std::optional<std::int64_t> read_perf_event_paranoid();
// The same rule applied to a text.
std::optional<std::int64_t> parse_perf_event_paranoid(std::string_view text);

// The first entry named "pkexec" in the folders of PATH (split at ':') that
// exists and is not a folder, links followed. Empty PATH entries are skipped:
// the working folder is no place to find a privilege tool.
std::optional<std::filesystem::path> find_pkexec_path();
bool find_pkexec();

// Asks pkexec to run sysctl -w kernel.perf_event_paranoid=0 and answers the
// fresh record, or the sentence that says what went wrong and how to do it by
// hand. The command holds the workspace guard around it (the dispatcher takes
// it), so nothing else changes the workspace while the approval dialog is open.
Result<PerfParanoid> grant_counter_access(double seconds = kGrantSeconds);

}  // namespace tarn
