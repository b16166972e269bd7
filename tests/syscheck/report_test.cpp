// Reading the dry-run report: sections, pairs, flags, groups and issues.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "setup/system_report.h"

namespace tarn {
namespace {

// Reading used when a test does not care about the kernel setting: no value and a false second
// field. With no value nothing can count as blocking, so any diagnosis comes from the output
// alone, as in the arm64 case at the end of CounterIssueAndDiagnosis.
const CounterSettingReading kUnreadable{std::nullopt, false};

// Exit code 0 and empty stderr, so the report is parsed as a successful dry run. Tests that need a
// failing exit code or stderr text call system_report_from_dry_run directly.
SystemReport report_of(const std::string& output, CounterSettingReading setting = kUnreadable) {
  return system_report_from_dry_run(0, output, "", setting);
}

// Keeps the report's order, so comparing with a vector checks both which issues were raised and
// their order.
std::vector<std::string> issue_titles(const SystemReport& r) {
  std::vector<std::string> titles;
  for (const auto& i : r.issues) titles.push_back(i.title);
  return titles;
}

// Everything a full report holds, counters reachable.
const std::string kComplete =
    "System\n"
    "  OS: Linux 6.1\n"
    "  CPU: Intel Xeon\n"
    "  Architecture: x86_64\n"
    "  Cores: 16\n"
    "  Sockets: 1\n"
    "Memory Configuration\n"
    "  Type: DDR5\n"
    "  Total Size: 64 GiB\n"
    "  Channels: 2 x 64-bit\n"
    "  HBM detected: no\n"
    "  Huge pages: enabled (2 MB)\n"
    "TrafficGen Configuration\n"
    "  Cores: 15\n"
    "  Memory Binding: local\n"
    "Counter Discovery Results\n"
    "  Bandwidth Measurement Tool: perf\n"
    "  Read Events: uncore_imc/cas_count_read/\n"
    "  Write Events: uncore_imc/cas_count_write/\n"
    "  Performance counter access: OK\n"
    "=== Latency ===\n"
    "  Latency measurement: pointer chase\n";

TEST(StripAnsiEscapes, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\x1b[31mred\x1b[0m text", "red text"},
      {"a\x1b[1;32;40mb", "ab"},
      {"cut \x1b[12", "cut "},
      {"end\x1b", "end"},
      {"a\x1b" "Xb", "ab"},
      {"a\x1b\u00e9b", "ab"},
      {"a\x1b[\u00e9;m b", "a b"},
      {"\x1b\x1b[0mx", "[0mx"},
      {"plain \u2192 text", "plain \u2192 text"},
  };
  // Streaming the input names the failing row, because the table loop has no per-case trace.
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_ansi_escapes(in), out) << in;
}

// Whitespace, including non-breaking and ideographic spaces, is trimmed. So are the vertical bars
// and corners of both box styles that frame report lines.
TEST(ReportTrimChar, Table) {
  for (char32_t c : {U' ', U'\t', U'\n', U'\r', U'\u00a0', U'\u3000', U'\u2500', U'\u2502', U'\u250c', U'\u2510',
                     U'\u2514', U'\u2518', U'\u251c', U'\u2524', U'\u2551', U'\u2554', U'\u2557', U'\u255a',
                     U'\u255d'})
    EXPECT_TRUE(is_report_trim_char(c)) << static_cast<unsigned>(c);
  // Horizontal rule characters and the replacement character are not trimmed. A line made only of
  // a horizontal rule therefore keeps its text.
  for (char32_t c : {U'a', U'=', U'\u2550', U'\u2501', U'\u256c', U'\ufffd'})
    EXPECT_FALSE(is_report_trim_char(c)) << static_cast<unsigned>(c);
}

// Section numbers follow from the expectations. Pairs before any header are in 0. The boxed Memory
// Configuration header opens 1. A header line carrying a value opens 2. The x-framed Counter
// Discovery header still opens 3. The === banner puts "Type: DDR5" in 4 even though it names
// Memory Configuration. CRLF endings do not leak into values.
TEST(ParseDryRunReport, SectionsAndPairs) {
  const std::string text =
      "Type: before\r\n"
      "\u2551 Memory Configuration \u2551\r\n"
      "\u2502  Type: DDR4  \u2502\r\n"
      "=== Memory Configuration ===\n"
      "Type: DDR5\n"
      "TrafficGen Configuration: extra\n"
      "x Counter Discovery Results x\n"
      "Cores:\n"
      ": no key\n"
      "Key === Inside: x\n"
      "Empty: \n"
      "Measurer: a: b\n"
      "Measurer: later\n";
  const ParsedReport p = parse_dry_run_report(text);
  EXPECT_EQ(report_value(p.map, 0, "Type"), "before");
  // The box characters are trimmed, the inner ones kept.
  EXPECT_EQ(report_value(p.map, 1, "Type"), "DDR4");
  EXPECT_EQ(report_value(p.map, 4, "Type"), "DDR5");
  // A header line is read as a pair in its own section.
  EXPECT_EQ(report_value(p.map, 2, "TrafficGen Configuration"), "extra");
  // Lines that are dropped: an empty value ("Cores:", "Empty: "), an empty key, and a key
  // containing "===". None of them produces a pair.
  EXPECT_FALSE(report_value(p.map, 3, "Cores"));
  EXPECT_FALSE(report_value(p.map, 3, ""));
  EXPECT_FALSE(report_value(p.map, 3, "Key === Inside"));
  EXPECT_FALSE(report_value(p.map, 3, "Empty"));
  // A repeated key in the same section keeps the last value. Only the first ": " splits, so the
  // earlier "a: b" would have been the whole value.
  EXPECT_EQ(report_value(p.map, 3, "Measurer"), "later");
  // The lowercase lookup behaves the same as report_value but lowercases the value. A missing key
  // still gives no value.
  EXPECT_EQ(report_value_lowercase(p.map, 1, "Type"), "ddr4");
  EXPECT_FALSE(report_value_lowercase(p.map, 1, "Nope"));
  // No "Performance counter access" line at all means the counters are unreachable. No TLB line
  // means no failure.
  EXPECT_FALSE(p.counters_accessible);
  EXPECT_FALSE(p.tlb_measurement_failed);
}

// The last access line wins, and its value must start with uppercase "OK". "OK, perf" and "OKAY"
// count, while a final lowercase "ok" turns the flag off. The line is read in any section.
TEST(ParseDryRunReport, CounterAccessLastLineDecides) {
  EXPECT_TRUE(parse_dry_run_report("Performance counter access: no\nPerformance counter access: OK, perf").counters_accessible);
  EXPECT_FALSE(parse_dry_run_report("Performance counter access: OK\nPerformance counter access: ok").counters_accessible);
  EXPECT_TRUE(parse_dry_run_report("=== Other ===\n  Performance counter access: OKAY").counters_accessible);
  // The failure marker is still recognised behind a box character, a "!" and trailing text.
  EXPECT_TRUE(parse_dry_run_report("\u2551 ! TLB measurement failed: no huge pages").tlb_measurement_failed);
}

// A full report with the setting at 0 and elevation possible. Every expected group is present, no
// issue is raised, and nothing blocks.
TEST(SystemReportFromDryRun, CompleteReport) {
  const SystemReport r = report_of(kComplete, {0, true});
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.issues.empty());
  EXPECT_FALSE(r.diagnosis);
  ASSERT_TRUE(r.perf_paranoid);
  EXPECT_EQ(r.perf_paranoid->value, 0);
  EXPECT_FALSE(r.perf_paranoid->blocking);
  EXPECT_TRUE(r.perf_paranoid->can_elevate);
  // The expected JSON shows how facts are built. System's "Cores: 16" and TrafficGen's "Cores: 15"
  // stay apart. "Huge pages: enabled (2 MB)" is cut to its first word. Memory Binding and the
  // access line are not shown. raw is the output without its final newline. perfParanoid carries
  // target 0 and a sysctl command.
  EXPECT_EQ(json_text(system_report_json(r)),
            R"({"ok":true,"groups":[)"
            R"({"title":"System","facts":[{"label":"Operating system","value":"Linux 6.1"},{"label":"CPU","value":"Intel Xeon"},)"
            R"({"label":"Architecture","value":"x86_64"},{"label":"Cores","value":"16"},{"label":"Sockets","value":"1"}]},)"
            R"({"title":"Memory","facts":[{"label":"Type","value":"DDR5"},{"label":"Total size","value":"64 GiB"},)"
            R"({"label":"Channels","value":"2 x 64-bit"},{"label":"HBM","value":"no"},{"label":"Huge pages","value":"enabled"}]},)"
            R"({"title":"Measurement","facts":[{"label":"Traffic generator cores","value":"15"},)"
            R"({"label":"Bandwidth backend","value":"perf"},{"label":"Read counter","value":"uncore_imc/cas_count_read/"},)"
            R"({"label":"Write counter","value":"uncore_imc/cas_count_write/"},{"label":"Latency method","value":"pointer chase"}]}],)"
            R"("issues":[],"raw":)" + json_text(Json(std::string(kComplete.substr(0, kComplete.size() - 1)))) +
            R"(,"perfParanoid":{"value":0,"blocking":false,"target":0,"command":"sudo sysctl -w kernel.perf_event_paranoid=0",)"
            R"("persistPath":"/etc/sysctl.d/99-tarn.conf","canElevate":true},"diagnosis":null})");
}

// Groups appear only when they have facts, always in the order System, Memory, Measurement. The
// report stays ok even for empty output.
TEST(SystemReportFromDryRun, GroupsAndIssuesTable) {
  struct Case {
    const char* name;
    std::string output;
    std::vector<std::string> group_titles;
    std::vector<std::string> issues;
  };
  // A read event plus OK access keeps the counter issues out, leaving only the memory issues under
  // test.
  const std::string counters = "Counter Discovery Results\nRead Events: r\nPerformance counter access: OK\n";
  // "Enabled" with a capital E still raises the huge pages issue, so that check is case-sensitive.
  // "2x64" and "4" count as known channels, while "several" does not.
  const std::vector<Case> cases = {
      {"nothing for memory", "OS: Linux\n" + counters, {"System", "Measurement"}, {"Memory channel count is unknown"}},
      {"binding without huge pages", "TrafficGen Configuration\nMemory Binding: local\n" + counters,
       {"Memory", "Measurement"}, {"Memory channel count is unknown"}},
      {"huge pages in another letter case",
       "Memory Configuration\nChannels: 4\nHuge pages: Enabled\n" + counters, {"Memory", "Measurement"},
       {"Huge pages are not enabled"}},
      {"unreadable channels and a failed TLB measurement",
       "Memory Configuration\nChannels: several\nHuge pages: disabled\n! TLB measurement failed\n" + counters,
       {"Memory", "Measurement"},
       {"Memory channel count is unknown", "Huge pages are not enabled", "TLB latency could not be measured"}},
      {"no read events and no counters",
       "Memory Configuration\nChannels: 2x64\nPerformance counter access: denied\n", {"Memory"},
       {"Hardware performance counters are not accessible", "No bandwidth counters were discovered"}},
      {"everything missing", "", {}, {"Hardware performance counters are not accessible",
                                      "Memory channel count is unknown", "No bandwidth counters were discovered"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SystemReport r = report_of(c.output);
    EXPECT_TRUE(r.ok);
    std::vector<std::string> titles;
    for (const auto& g : r.groups) titles.push_back(g.title);
    EXPECT_EQ(titles, c.group_titles);
    EXPECT_EQ(issue_titles(r), c.issues);
  }
}

// Without Channels, with "off", a TLB failure and no read events, all four issues appear in a
// fixed order. The access line says OK, so no counter access issue is added.
TEST(SystemReportFromDryRun, IssueTexts) {
  const SystemReport r = report_of("Memory Configuration\nHuge pages: off\n! TLB measurement failed\n"
                                   "Counter Discovery Results\nPerformance counter access: OK\n");
  ASSERT_EQ(r.issues.size(), 4u);
  EXPECT_EQ(r.issues[0].severity, "warning");
  EXPECT_EQ(r.issues[0].detail,
            "The theoretical peak bandwidth is derived from the transfer rate, the channel count and the bus width. "
            "Without it, results are still measured, but they cannot be shown as a percentage of what the hardware "
            "allows.");
  EXPECT_EQ(r.issues[1].severity, "warning");
  EXPECT_EQ(r.issues[1].detail,
            "The pointer chase falls back to 4 KB pages, so page walks add a latency penalty and measured latency "
            "climbs above what the memory system really costs.\n\nOpen a terminal and run sudo sysctl -w "
            "vm.nr_hugepages=1024, add 'vm.nr_hugepages = 1024' to /etc/sysctl.d/99-tarn.conf to keep it, then check "
            "again.");
  EXPECT_EQ(r.issues[2].severity, "info");
  EXPECT_EQ(r.issues[2].detail,
            "Tarn will fall back to a default page-walk correction. Latency figures stay usable, but they are "
            "slightly less precise on systems without huge pages.");
  EXPECT_EQ(r.issues[3].severity, "error");
  EXPECT_EQ(r.issues[3].detail,
            "Tarn found no memory controller read/write events for this platform, so it cannot measure bandwidth "
            "here. Check './build/bin/tarn-profiler --dry-run'.");
}

// A denied access line with a read event present isolates the counter access issue and its
// diagnosis.
TEST(SystemReportFromDryRun, CounterIssueAndDiagnosis) {
  const std::string denied = "Counter Discovery Results\nRead Events: r\nPerformance counter access: denied\n";
  {
    SCOPED_TRACE("no explanation");
    // Setting 0 does not block and the output names no known cause. The issue therefore gets the
    // generic text and no diagnosis is attached.
    const SystemReport r = report_of(denied, {0, false});
    ASSERT_FALSE(r.issues.empty());
    EXPECT_EQ(r.issues[0].severity, "error");
    EXPECT_EQ(r.issues[0].detail,
              "Tarn could not reach the memory controller's counters, and the system check did not say why. The "
              "full output is below.");
    EXPECT_FALSE(r.diagnosis);
    EXPECT_FALSE(r.perf_paranoid->blocking);
  }
  {
    SCOPED_TRACE("the kernel setting blocks");
    // A blocking setting of 2 wins over the msr line in the output. The issue detail is the
    // diagnosis detail.
    const SystemReport r = report_of(denied + "msr service is not running\n", {2, true});
    ASSERT_TRUE(r.diagnosis);
    EXPECT_EQ(r.diagnosis->cause, "linux-perf-event-paranoid");
    EXPECT_EQ(r.issues[0].title, "Hardware performance counters are not accessible");
    EXPECT_EQ(r.issues[0].detail, r.diagnosis->detail);
    EXPECT_TRUE(r.perf_paranoid->blocking);
    EXPECT_EQ(r.perf_paranoid->value, 2);
  }
  {
    SCOPED_TRACE("a level of -1 never blocks");
    // With -1 nothing blocks, so the diagnosis falls back to the msr line in the output.
    const SystemReport r = report_of(denied + "msr service is not running\n", {-1, true});
    EXPECT_EQ(r.diagnosis->cause, "windows-msr-service-stopped");
    EXPECT_FALSE(r.perf_paranoid->blocking);
  }
  {
    SCOPED_TRACE("counters reachable anywhere: nothing to diagnose");
    // The last access line says OK, so the counters count as reachable. Neither the setting of 2
    // nor the msr line leads to a diagnosis. Only the channel issue is left.
    const SystemReport r = report_of("msr service is not running\n=== x ===\nPerformance counter access: OK\n" + denied +
                                         "Performance counter access: OK (perf)\n",
                                     {2, true});
    EXPECT_EQ(issue_titles(r), std::vector<std::string>{"Memory channel count is unknown"});
    EXPECT_FALSE(r.diagnosis);
    EXPECT_FALSE(r.perf_paranoid->blocking);
  }
  // Each of these inputs suppresses both the access issue and the diagnosis, even with a blocking
  // setting: arm64 or AArch64 with that CPU vendor in either letter case, or an IOReport measurer.
  for (const std::string apple : {"Architecture: arm64\nCPU: Apple M2\n", "Architecture: AArch64\nCPU: APPLE M3\n",
                                  "Counter Discovery Results\nMeasurer: IOReport\n"}) {
    SCOPED_TRACE(apple);
    const SystemReport r = report_of(apple + denied + "\nioreport symbols missing\n", {2, true});
    EXPECT_FALSE(r.diagnosis);
    for (const auto& title : issue_titles(r)) EXPECT_NE(title, "Hardware performance counters are not accessible");
  }
  {
    SCOPED_TRACE("arm64 without Apple is diagnosed");
    // arm64 alone does not suppress the diagnosis. The "perf binary not found" line picks the
    // cause.
    const SystemReport r = report_of("Architecture: arm64\nCPU: Neoverse\n" + denied + "perf binary not found\n");
    EXPECT_EQ(r.diagnosis->cause, "linux-perf-missing");
  }
}

TEST(SystemReportFromDryRun, RawOutput) {
  // stdout and stderr are joined with a newline, stripped of escapes and trimmed at both ends. The
  // invalid byte 0xff becomes U+FFFD. Facts are read from the stripped text, so OS is plain
  // "Linux".
  const SystemReport r = system_report_from_dry_run(0, " \n\x1b[1mOS: Linux\x1b[0m\n", "err \xff tail \n\n", kUnreadable);
  EXPECT_EQ(r.raw, "OS: Linux\nerr \ufffd tail");
  EXPECT_EQ(r.groups[0].facts[0].value, "Linux");
}

TEST(SystemReportFromDryRun, FailedDryRun) {
  // A non-zero exit drops all groups and perfParanoid, even though an OS line and a readable
  // setting are present. raw is still stripped, joined and trimmed.
  const SystemReport r = system_report_from_dry_run(3, "\x1b[31mOS: Linux\x1b[0m\n", "broken\n", {2, true});
  EXPECT_EQ(json_text(system_report_json(r)),
            R"({"ok":false,"groups":[],"issues":[{"severity":"error","title":"The system check failed",)"
            R"("detail":"Tarn could not inspect this machine. The full output is below."}],)"
            R"("raw":"OS: Linux\nbroken","perfParanoid":null,"diagnosis":null})");
}

}  // namespace
}  // namespace tarn
