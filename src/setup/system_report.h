#pragma once
// The system check: the benchmark's dry run ("--dry-run --verbose=2") read
// into facts about the machine, a list of issues that stand in the way of a
// good measurement, the full output, the kernel counter setting and, when the
// hardware counters cannot be read, the diagnosis.
//
// The dry run prints free text in sections; the lines that pair a key and a
// value around ": " are read into a map by (section, key).
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "paths/workspace.h"
#include "setup/counter_access.h"
#include "setup/counter_diagnosis.h"

namespace tarn {

// How long the dry run may take.
inline constexpr double kDryRunSeconds = 120;

struct ReportFact {
  std::string label;
  std::string value;
};

struct ReportGroup {
  std::string title;
  std::vector<ReportFact> facts;
};

struct ReportIssue {
  std::string severity;  // "error", "warning" or "info"
  std::string title;
  std::string detail;
};

struct SystemReport {
  bool ok = false;  // the dry run started and exited with code 0
  std::vector<ReportGroup> groups;
  std::vector<ReportIssue> issues;
  std::string raw;  // the dry run's output; empty when it did not run
  std::optional<PerfParanoid> perf_paranoid;  // only when ok
  std::optional<CounterDiagnosis> diagnosis;
};

// {"ok", "groups", "issues", "raw", "perfParanoid", "diagnosis"}.
Json system_report_json(const SystemReport& report);

// The part of the dry-run output a line stands in.
enum ReportSection : int {
  kSectionStart = 0,    // before any known header
  kSectionMemory = 1,   // "Memory Configuration"
  kSectionTraffic = 2,  // "TrafficGen Configuration"
  kSectionCounters = 3, // "Counter Discovery Results"
  kSectionOther = 4,    // any other "=== " header
};

using ReportMap = std::map<std::pair<int, std::string>, std::string>;

struct ParsedReport {
  ReportMap map;
  bool counters_accessible = false;
  bool tlb_measurement_failed = false;
};

ParsedReport parse_dry_run_report(std::string_view text);

// The benchmark program to run and the folder to run it in.
struct DryRunTarget {
  std::filesystem::path program;
  std::filesystem::path working_folder;
  double seconds = kDryRunSeconds;
};

// The counter setting as read when the report is made.
struct CounterSettingReading {
  std::optional<std::int64_t> level;  // read_perf_event_paranoid()
  bool can_elevate = false;           // find_pkexec()
};

// The report for a dry run that exited (any exit code), from its captured
// output.
SystemReport system_report_from_dry_run(int exit_code, std::string_view stdout_bytes, std::string_view stderr_bytes,
                                        const CounterSettingReading& setting);

// The report for the benchmark and workspace root the program works with.
SystemReport build_system_report(const Workspace& workspace);
SystemReport build_system_report(const DryRunTarget& target);

// The text without terminal control sequences (ESC "[" ... final byte) and
// other escape pairs.
std::string strip_ansi_escapes(std::string_view text);
// Unicode white space and the light and double box-drawing corners and
// verticals that frame section headers (not the horizontal U+2550).
bool is_report_trim_char(char32_t character);
std::optional<std::string> report_value(const ReportMap& map, int section, const std::string& key);
std::optional<std::string> report_value_lowercase(const ReportMap& map, int section, const std::string& key);
// The group with the facts whose value exists; none when no fact does.
std::optional<ReportGroup> build_fact_group(
    std::string title, const std::vector<std::pair<std::string, std::optional<std::string>>>& facts);
// The machine reads bandwidth through Apple's IOReport, whose access the
// counter diagnosis does not cover.
bool uses_apple_counters(const ReportMap& map);

}  // namespace tarn
