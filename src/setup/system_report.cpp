// The system check: the benchmark's dry-run report read into facts and issues.
#include "setup/system_report.h"

#include <system_error>

#include "core/text.h"
#include "core/utf8.h"
#include "metrics/theoretical_peak.h"
#include "paths/workspace.h"
#include "process/run_with_timeout.h"

namespace tarn {

namespace fs = std::filesystem;

namespace {

// The byte that begins each terminal escape sequence that strip_ansi_escapes removes.
constexpr char kEscape = '\x1B';

// Uses is_report_trim_char instead of plain white space, so the extra characters it lists are
// removed from both ends before a line is matched against headers and keys.
std::string_view trim_report(std::string_view text) { return trim_if(text, is_report_trim_char); }

ReportIssue issue(std::string severity, std::string title, std::string detail) {
  return ReportIssue{std::move(severity), std::move(title), std::move(detail)};
}

// Leaves `groups` empty and sets no diagnosis or counter setting; only the success path sets `ok`.
SystemReport failed(ReportIssue only, std::string raw = {}) {
  SystemReport report;
  report.issues.push_back(std::move(only));
  report.raw = std::move(raw);
  return report;
}

std::vector<ReportGroup> report_groups(const ReportMap& map) {
  // Keys are matched exactly as the output spells them, within the given section.
  auto value = [&](int section, const char* key) { return report_value(map, section, key); };
  std::vector<ReportGroup> groups;
  // A group whose facts are all absent is dropped, so output without any known key yields no
  // groups.
  auto add = [&](std::optional<ReportGroup> group) {
    if (group) groups.push_back(std::move(*group));
  };
  add(build_fact_group("System", {{"Operating system", value(kSectionStart, "OS")},
                                  {"CPU", value(kSectionStart, "CPU")},
                                  {"Architecture", value(kSectionStart, "Architecture")},
                                  {"Cores", value(kSectionStart, "Cores")},
                                  {"Sockets", value(kSectionStart, "Sockets")}}));

  std::vector<std::pair<std::string, std::optional<std::string>>> memory = {
      {"Type", value(kSectionMemory, "Type")},
      {"Total size", value(kSectionMemory, "Total Size")},
      {"Channels", value(kSectionMemory, "Channels")},
      {"HBM", value(kSectionMemory, "HBM detected")}};
  // When the output has a huge-pages line, its first word is shown, so "enabled (1024 pages)"
  // becomes "enabled"; otherwise the traffic section's memory binding takes that place.
  if (auto huge = value(kSectionMemory, "Huge pages")) {
    const auto words = first_white_space_tokens(*huge, 1);
    // A value with no word leaves the fact out.
    memory.emplace_back("Huge pages", words.empty() ? std::optional<std::string>{} : std::string(words.front()));
  } else {
    memory.emplace_back("Binding", value(kSectionTraffic, "Memory Binding"));
  }
  add(build_fact_group("Memory", memory));

  add(build_fact_group("Measurement", {{"Traffic generator cores", value(kSectionTraffic, "Cores")},
                                       {"Bandwidth backend", value(kSectionCounters, "Bandwidth Measurement Tool")},
                                       {"Read counter", value(kSectionCounters, "Read Events")},
                                       {"Write counter", value(kSectionCounters, "Write Events")},
                                       {"Latency method", value(kSectionOther, "Latency measurement")}}));
  return groups;
}

// The huge-pages advice: what the missing pages cost, and how to reserve them.
constexpr const char* kHugePagesDetail =
    "The pointer chase falls back to 4 KB pages, so page walks add a latency penalty and measured latency climbs "
    "above what the memory system really costs.\n\n"
    "Open a terminal and run sudo sysctl -w vm.nr_hugepages=1024, add 'vm.nr_hugepages = 1024' to "
    "/etc/sysctl.d/99-tarn.conf to keep it, then check again.";

}  // namespace

// ------------------------------------------------------------------ answers

Json system_report_json(const SystemReport& report) {
  // Groups and issues keep their order in the report.
  Json groups = Json::array();
  for (const auto& group : report.groups) {
    Json facts = Json::array();
    for (const auto& fact : group.facts) {
      Json f = Json::object();
      f["label"] = fact.label;
      f["value"] = fact.value;
      facts.push_back(std::move(f));
    }
    Json g = Json::object();
    g["title"] = group.title;
    g["facts"] = std::move(facts);
    groups.push_back(std::move(g));
  }
  Json issues = Json::array();
  for (const auto& i : report.issues) {
    Json j = Json::object();
    j["severity"] = i.severity;
    j["title"] = i.title;
    j["detail"] = i.detail;
    issues.push_back(std::move(j));
  }
  Json out = Json::object();
  out["ok"] = report.ok;
  out["groups"] = std::move(groups);
  out["issues"] = std::move(issues);
  out["raw"] = report.raw;
  // Null in the failed reports, which carry neither.
  out["perfParanoid"] = report.perf_paranoid ? perf_paranoid_json(*report.perf_paranoid) : Json(nullptr);
  out["diagnosis"] = report.diagnosis ? counter_diagnosis_json(*report.diagnosis) : Json(nullptr);
  return out;
}

// ------------------------------------------------------------------ helpers

std::string strip_ansi_escapes(std::string_view text) {
  std::string out;
  // The output is never longer than the input.
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != kEscape) {
      out += text[i++];
      continue;
    }
    // The escape byte itself is always dropped; one at the very end leaves nothing behind.
    ++i;
    if (i >= text.size()) break;
    // A "[" sequence is skipped up to and including its first byte in '@'..'~', so "\x1B[1;32mOK"
    // becomes "OK"; a sequence without such a byte drops the rest of the text.
    if (text[i] == '[') {
      ++i;
      while (i < text.size() && !(text[i] >= '@' && text[i] <= '~')) ++i;
      if (i < text.size()) ++i;  // the final character
    } else {
      // Any other escape drops the one whole UTF-8 character that follows it.
      i += decode_utf8_at(text, i).length;
    }
  }
  return out;
}

// Only the listed code points and the two ranges count; every other character stays in the trimmed
// text.
bool is_report_trim_char(char32_t c) {
  switch (c) {
    case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
    case 0x2500: case 0x2502: case 0x250C: case 0x2510: case 0x2514: case 0x2518: case 0x251C: case 0x2524:
    case 0x2551: case 0x2554: case 0x2557: case 0x255A: case 0x255D:
      return true;
    default:
      return (c >= 0x09 && c <= 0x0D) || (c >= 0x2000 && c <= 0x200A);
  }
}

// Absent is distinct from empty, and the parser never stores an empty value.
std::optional<std::string> report_value(const ReportMap& map, int section, const std::string& key) {
  auto it = map.find({section, key});
  if (it == map.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> report_value_lowercase(const ReportMap& map, int section, const std::string& key) {
  auto value = report_value(map, section, key);
  if (!value) return std::nullopt;
  // Lower-cased so that the comparisons in uses_apple_counters ignore case.
  return lowercase_for_search(*value);
}

std::optional<ReportGroup> build_fact_group(
    std::string title, const std::vector<std::pair<std::string, std::optional<std::string>>>& facts) {
  ReportGroup group{std::move(title), {}};
  for (const auto& [label, value] : facts)
    if (value) group.facts.push_back(ReportFact{label, *value});
  // Empty groups become none, so callers can drop them.
  if (group.facts.empty()) return std::nullopt;
  return group;
}

bool uses_apple_counters(const ReportMap& map) {
  const std::string architecture = report_value_lowercase(map, kSectionStart, "Architecture").value_or("");
  const std::string cpu = report_value_lowercase(map, kSectionStart, "CPU").value_or("");
  // An Apple CPU on arm64 or aarch64 is enough; otherwise a measurer named exactly "ioreport" (in
  // any case) also counts.
  const bool arm = architecture.find("arm64") != std::string::npos || architecture.find("aarch64") != std::string::npos;
  if (arm && cpu.find("apple") != std::string::npos) return true;
  const auto measurer = report_value_lowercase(map, kSectionCounters, "Measurer");
  return measurer && *measurer == "ioreport";
}

// ------------------------------------------------------------------ parsing

ParsedReport parse_dry_run_report(std::string_view text) {
  ParsedReport parsed;
  // Lines before any header belong to the start section.
  int section = kSectionStart;
  for (std::string_view line : split_lines(text)) {
    const std::string_view t = trim_report(line);
    // The named headers are tested before the "=== " catch-all, so a "=== " line naming Counter
    // Discovery Results still opens the counters section; a header line is itself parsed in its
    // new section.
    if (t.starts_with("Memory Configuration"))
      section = kSectionMemory;
    else if (t.starts_with("TrafficGen Configuration"))
      section = kSectionTraffic;
    else if (t.find("Counter Discovery Results") != std::string_view::npos)
      section = kSectionCounters;
    else if (t.starts_with("=== "))
      section = kSectionOther;

    // Noticed in any section.
    if (t.starts_with("! TLB measurement failed")) parsed.tlb_measurement_failed = true;

    // Only the first ": " splits, so "Performance counter access: OK: perf" gives the value "OK:
    // perf", and the value may hold more colons.
    const std::size_t colon = t.find(": ");
    if (colon == std::string_view::npos) continue;
    const std::string_view key = trim_white_space(t.substr(0, colon));
    const std::string_view value = trim_white_space(t.substr(colon + 2));
    // A key holding "===" is a header line, not a fact, and is skipped.
    if (key.empty() || value.empty() || key.find("===") != std::string_view::npos) continue;
    // A later line with this key overrides an earlier one; a value not starting with "OK" means no
    // access.
    if (key == "Performance counter access") parsed.counters_accessible = value.starts_with("OK");
    // A repeated key in the same section keeps the last value.
    parsed.map[{section, std::string(key)}] = std::string(value);
  }
  return parsed;
}

// ------------------------------------------------------------------ the report

SystemReport build_system_report(const Workspace& workspace) {
  return build_system_report(DryRunTarget{workspace.benchmark_binary(), workspace.root(), kDryRunSeconds});
}

SystemReport build_system_report(const DryRunTarget& target) {
  std::error_code ec;
  // Status follows links; a missing program or any status error ends the check before anything
  // runs.
  const fs::file_status status = fs::status(target.program, ec);
  if (ec || !fs::exists(status))
    return failed(issue("error", "The tarn binary was not found",
                        "Looked for " + target.program.string() +
                            ". Build the benchmark with 'make && make install', then reopen this window."));

  // A bare program name would be searched in PATH; the checked file is the
  // one that runs.
  ChildCommand command;
  command.program = fs::absolute(target.program, ec).string();
  // When the absolute path cannot be formed, the path is used as given.
  if (ec) command.program = target.program.string();
  command.args = {"--dry-run", "--verbose=2"};
  command.cwd = target.working_folder;
  // The dry run is bounded by the target's seconds.
  auto ran = run_with_timeout(command, target.seconds);
  if (!ran)
    return failed(issue("error", "The system check could not be started",
                        target.program.string() + ": " + ran.message()));

  // The counter setting and the elevation helper are read after the run, for the diagnosis.
  return system_report_from_dry_run(ran->exit_code, ran->stdout_bytes, ran->stderr_bytes,
                                    CounterSettingReading{read_perf_event_paranoid(), find_pkexec()});
}

SystemReport system_report_from_dry_run(int exit_code, std::string_view stdout_bytes, std::string_view stderr_bytes,
                                        const CounterSettingReading& reading) {
  // Stdout comes before stderr as whole blocks, not in the order the lines were written; escapes
  // are removed after decoding.
  const std::string output = strip_ansi_escapes(lossy_utf8(stdout_bytes) + lossy_utf8(stderr_bytes));
  // Only the shown and diagnosed text is trimmed; parsing reads the untrimmed output.
  std::string raw(trim_white_space(output));
  // A non-zero exit gives just the raw output and one error, with no groups, counter setting or
  // diagnosis.
  if (exit_code != 0)
    return failed(issue("error", "The system check failed",
                        "Tarn could not inspect this machine. The full output is below."),
                  std::move(raw));

  const ParsedReport parsed = parse_dry_run_report(output);
  const ReportMap& map = parsed.map;

  SystemReport report;
  report.ok = true;
  report.groups = report_groups(map);

  PerfParanoid setting;
  setting.value = reading.level;
  // Blocking needs a known level above zero and counters the dry run did not report as OK: level 2
  // without access blocks, level 0 never does.
  setting.blocking = setting.value && *setting.value > 0 && !parsed.counters_accessible;
  setting.can_elevate = reading.can_elevate;

  // Apple machines are exempt from this error.
  if (!parsed.counters_accessible && !uses_apple_counters(map)) {
    // The diagnosis reads the trimmed raw text.
    report.diagnosis = diagnose_counter_access(raw, setting);
    report.issues.push_back(issue(
        "error", "Hardware performance counters are not accessible",
        report.diagnosis ? report.diagnosis->detail
                         : "Tarn could not reach the memory controller's counters, and the system check did not say "
                           "why. The full output is below."));
  }

  const auto channels = report_value(map, kSectionMemory, "Channels");
  // Both a missing value and one that parse_channel_layout rejects give the warning.
  if (!channels || !parse_channel_layout(*channels))
    report.issues.push_back(issue(
        "warning", "Memory channel count is unknown",
        "The theoretical peak bandwidth is derived from the transfer rate, the channel count and the bus width. "
        "Without it, results are still measured, but they cannot be shown as a percentage of what the hardware "
        "allows."));
  // A value not starting with "enabled", such as "disabled", warns; a missing line does not.
  if (auto huge = report_value(map, kSectionMemory, "Huge pages"); huge && !huge->starts_with("enabled"))
    report.issues.push_back(issue("warning", "Huge pages are not enabled", kHugePagesDetail));
  if (parsed.tlb_measurement_failed)
    report.issues.push_back(issue("info", "TLB latency could not be measured",
                                  "Tarn will fall back to a default page-walk correction. Latency figures stay "
                                  "usable, but they are slightly less precise on systems without huge pages."));
  // Raised whenever no read events were found, even when counter access is OK.
  if (!report_value(map, kSectionCounters, "Read Events"))
    report.issues.push_back(issue(
        "error", "No bandwidth counters were discovered",
        "Tarn found no memory controller read/write events for this platform, so it cannot measure bandwidth here. "
        "Check './build/bin/tarn-profiler --dry-run'."));

  // Moved only here, after diagnose_counter_access has read it through a string_view.
  report.raw = std::move(raw);
  report.perf_paranoid = setting;
  return report;
}

}  // namespace tarn
