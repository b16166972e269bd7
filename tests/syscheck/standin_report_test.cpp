// The system check against the compiled stand-in benchmark: its real report,
// chosen reports, and dry runs that hang, fail, or print bad or huge output.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/text.h"
#include "core/utf8.h"
#include "process/run_with_timeout.h"
#include "scoped_env.h"
#include "setting_namespace.h"
#include "setup/system_report.h"
#include "support/standin.h"
#include "support/temp_folder.h"

namespace tarn {
namespace {

namespace fs = std::filesystem;
using testing::inside_setting_namespace;
using testing::ScopedEnv;
using testing::run_in_setting_namespace;
using testing::set_setting_text;
using testing::standin_checkout;
using testing::standin_program;
using testing::TempFolder;

// Makes the stand-in's dry run print the given text.
class ChosenDryRun {
 public:
  // The file is written in binary so the chosen bytes, including invalid UTF-8, reach the program
  // unchanged.
  explicit ChosenDryRun(const std::string& text) {
    std::ofstream(file_, std::ios::binary) << text;
  }

 private:
  // Member order matters. folder_ must exist before file_ is computed from it, and env_ is built
  // from file_. Destruction runs in reverse, so the variable is restored before the folder goes.
  TempFolder folder_{"tarn-dry-run"};
  std::filesystem::path file_ = folder_ / "report.txt";
  // Children started while this object lives inherit the variable. That includes the dry run that
  // build_system_report starts.
  ScopedEnv env_{"TARN_STANDIN_DRY_RUN_FILE", file_.string()};
};

// kDryRunSeconds is the default time limit. The hang test passes 1 to be stopped quickly.
DryRunTarget standin_target(double seconds = kDryRunSeconds) {
  return DryRunTarget{standin_program(), standin_checkout(), seconds};
}

// Returns the first group with that title, or null. The pointer is valid only while the report
// lives.
const ReportGroup* group(const SystemReport& r, const std::string& title) {
  for (const auto& g : r.groups)
    if (g.title == title) return &g;
  return nullptr;
}

// Empty when either the group or the label is missing. Tests can then compare against a printed
// value that may itself be empty.
std::optional<std::string> fact(const SystemReport& r, const std::string& title, const std::string& label) {
  const ReportGroup* g = group(r, title);
  if (!g) return std::nullopt;
  for (const auto& f : g->facts)
    if (f.label == label) return f.value;
  return std::nullopt;
}

// The value of the first "key: value" line of the output with that key.
std::optional<std::string> line_value(const std::string& output, const std::string& key) {
  // Requiring "key: " avoids matching longer keys that share a prefix. The first match wins, so
  // "Cores" finds System's line before TrafficGen's.
  for (std::string_view line : split_lines(output)) {
    std::string_view t = trim_white_space(line);
    if (t.starts_with(key + ": ")) return std::string(trim_white_space(t.substr(key.size() + 2)));
  }
  return std::nullopt;
}

TEST(StandinSystemReport, ThisMachine) {
  // The report is built through the full check, then the program is run again with the same flags
  // to get the output to compare against.
  const SystemReport r = build_system_report(standin_target());
  const auto direct = testing::run_program(standin_program(), {"--dry-run", "--verbose=2"}, {}, standin_checkout());
  ASSERT_EQ(direct.exit_code, 0) << direct.err;
  const std::string output = direct.out + direct.err;

  ASSERT_TRUE(r.ok) << r.raw;
  EXPECT_EQ(r.raw, std::string(trim_white_space(output)));

  // Nothing of the report is lost: every fact the stand-in prints is in its
  // group, with the value as printed.
  const std::vector<std::tuple<std::string, std::string, std::string>> facts = {
      {"System", "Operating system", "OS"},       {"System", "CPU", "CPU"},
      {"System", "Architecture", "Architecture"}, {"System", "Cores", "Cores"},
      {"System", "Sockets", "Sockets"},           {"Memory", "Type", "Type"},
      {"Memory", "Total size", "Total Size"},     {"Memory", "Channels", "Channels"},
      {"Measurement", "Bandwidth backend", "Bandwidth Measurement Tool"},
      {"Measurement", "Read counter", "Read Events"},
      {"Measurement", "Write counter", "Write Events"},
      {"Measurement", "Latency method", "Latency measurement"}};
  for (const auto& [title, label, key] : facts) {
    SCOPED_TRACE(label);
    const auto printed = line_value(output, key);
    ASSERT_TRUE(printed);
    EXPECT_EQ(fact(r, title, label), printed);
  }
  const auto huge = line_value(output, "Huge pages");
  ASSERT_TRUE(huge);
  // The Huge pages fact is only the first whitespace-separated word of the printed value.
  EXPECT_EQ(fact(r, "Memory", "Huge pages"), std::string(first_white_space_tokens(*huge, 1).at(0)));
  EXPECT_EQ(fact(r, "Memory", "HBM"), line_value(output, "HBM detected"));
  // The traffic generator's cores come from their own section, not the
  // system's.
  ASSERT_TRUE(fact(r, "Measurement", "Traffic generator cores"));
  // The System section also has a Cores line. This proves the Measurement fact was read from the
  // TrafficGen section.
  EXPECT_TRUE(fact(r, "Measurement", "Traffic generator cores")->find("traffic thread") != std::string::npos);
  // Every pair of the output is read.
  const ParsedReport parsed = parse_dry_run_report(output);
  for (std::string_view line : split_lines(output)) {
    std::string_view t = trim_white_space(line);
    auto colon = t.find(": ");
    if (colon == std::string_view::npos) continue;
    bool found = false;
    for (const auto& [key, value] : parsed.map) found = found || key.second == t.substr(0, colon);
    EXPECT_TRUE(found) << line;
  }

  // This machine's facts.
  const auto machine = testing::run_program("uname", {"-m"});
  // Architecture must match uname -m with the trailing newline trimmed.
  EXPECT_EQ(fact(r, "System", "Architecture"), std::string(trim_white_space(machine.out)));
  EXPECT_NE(fact(r, "System", "Operating system")->find("Linux"), std::string::npos);

  // The stand-in counts in software, so the counters are reachable.
  EXPECT_FALSE(r.diagnosis);
  ASSERT_TRUE(r.perf_paranoid);
  // The value comes from reading the real setting file, so this holds on any machine's setting.
  EXPECT_EQ(r.perf_paranoid->value, read_perf_event_paranoid());
  EXPECT_FALSE(r.perf_paranoid->blocking);
  // can_elevate reflects whether find_pkexec() finds pkexec on this machine.
  EXPECT_EQ(r.perf_paranoid->can_elevate, find_pkexec());
  std::vector<std::string> titles;
  for (const auto& i : r.issues) titles.push_back(i.title);
  std::vector<std::string> expected = {"Memory channel count is unknown"};
  // The huge pages issue is expected only when this machine's printed value does not start with
  // "enabled".
  if (!huge->starts_with("enabled")) expected.push_back("Huge pages are not enabled");
  EXPECT_EQ(titles, expected);
}

TEST(StandinSystemReport, DeclaredChannelsNeedNoWarning) {
  // These variables make the program print a channel count and memory type, so the channel warning
  // must disappear.
  ScopedEnv channels("TARN_STANDIN_CHANNELS", std::string("2 x 64"));
  ScopedEnv type("TARN_STANDIN_MEM_TYPE", std::string("DDR5"));
  const SystemReport r = build_system_report(standin_target());
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(fact(r, "Memory", "Channels"), "2 x 64");
  EXPECT_EQ(fact(r, "Memory", "Type"), "DDR5");
  for (const auto& i : r.issues) EXPECT_NE(i.title, "Memory channel count is unknown");
}

// Dry-run reports of machines whose counters cannot be read, printed by the
// stand-in, with the diagnosis each must get when the kernel setting does not
// block.
struct ChosenReport {
  // cause, label and command are empty when no diagnosis or no command is expected. detail_end is
  // matched as a suffix, so "" matches anything.
  const char* name;
  std::string text;
  std::optional<std::string> cause;
  std::optional<std::string> label;
  std::optional<std::string> command;
  std::string detail_end;
};

// Every chosen report starts with this head. It has CRLF endings, escapes, a rule line, a boxed
// Counter Discovery header and a FAILED access line, so the counters are always unreachable and
// the CPU fact is always present.
const std::string kDeniedHead =
    "\x1b[1mSystem\x1b[0m\r\n"
    "  CPU: AMD Ryzen 9 7950X\r\n"
    "\u2554\u2550\u2550\u2550\u2557\r\n"
    "\u2551 Counter Discovery Results \u2551\r\n"
    "  Read Events: none\r\n"
    "  Performance counter access: \x1b[31mFAILED\x1b[0m\r\n";

// Built once on first use and shared by both chosen-report tests.
const std::vector<ChosenReport>& chosen_reports() {
  // The two arrow cases show that reason lines are joined only while each is indented deeper than
  // the one before it. The Reason and quoted rows show runs of spaces collapsed to one.
  static const std::vector<ChosenReport> reports = {
      {"msr service stopped, no measurer", kDeniedHead + "  msr service is not running\n  No bandwidth measurer\n",
       "windows-msr-service-stopped", "msr driver not running", "sc.exe start msr",
       "check again. If it reports that the service does not exist, the Windows section of Tarn's README covers "
       "installing it. AMD uProf is an alternative on AMD parts."},
      {"both needles of the sepreg row",
       kDeniedHead + "  VTune: Sampling driver is not registered\n  amplxe-sepreg.exe was not found\n",
       "windows-vtune-sepreg-missing", "VTune driver not installed", std::nullopt,
       "Repair the VTune installation, or use the built-in msr/IMC path instead."},
      {"sepreg command line", kDeniedHead + "  VTune: sampling driver is not registered\n  fix:  amplxe-sepreg -i\n",
       "windows-vtune-driver-unregistered", "VTune driver not installed", "fix: amplxe-sepreg -i",
       "from an Administrator prompt, then check again."},
      {"quoted MCHBAR line", kDeniedHead + "  MCHBAR failed   (status 5)\n", "windows-mchbar-unreadable",
       "memory controller unreadable", std::nullopt, " Tarn reported: MCHBAR failed (status 5)"},
      {"linux perf missing", kDeniedHead + "  perf binary not found in PATH\n", "linux-perf-missing",
       "perf not installed", std::nullopt, "for the running kernel, then check again."},
      {"arrow reason, deeper lines",
       kDeniedHead + "  Bandwidth: unavailable \u2192 driver missing\n    reason one\n      reason two\n", "reported",
       "unavailable", std::nullopt, "Tarn reported: reason one reason two"},
      {"arrow reason, same indentation",
       kDeniedHead + "  Bandwidth: unavailable \u2192 driver missing\n    reason one\n    reason two\n", "reported",
       "unavailable", std::nullopt, "Tarn reported: reason one"},
      {"reason line", kDeniedHead + "  Reason:   counters    busy\n", "reported", "unavailable", std::nullopt,
       "Tarn reported: counters busy"},
      {"unexplained", kDeniedHead, std::nullopt, std::nullopt, std::nullopt, ""},
  };
  return reports;
}

// ASSERT_EQ on has_value stops early on a mismatch, so the later derefs of diagnosis are reached
// only when one exists.
void check_diagnosis(const SystemReport& r, const ChosenReport& c) {
  ASSERT_TRUE(r.ok) << r.raw;
  ASSERT_FALSE(r.issues.empty());
  EXPECT_EQ(r.issues[0].title, "Hardware performance counters are not accessible");
  // No ESC byte may survive in raw, even though the head is full of colour codes.
  EXPECT_EQ(r.raw.find('\x1b'), std::string::npos);
  ASSERT_EQ(r.diagnosis.has_value(), c.cause.has_value());
  if (!r.diagnosis) {
    EXPECT_EQ(r.issues[0].detail,
              "Tarn could not reach the memory controller's counters, and the system check did not say why. The "
              "full output is below.");
    return;
  }
  EXPECT_EQ(r.diagnosis->cause, c.cause);
  EXPECT_EQ(r.diagnosis->label, c.label);
  EXPECT_EQ(r.diagnosis->command, c.command);
  EXPECT_TRUE(r.diagnosis->detail.ends_with(c.detail_end)) << r.diagnosis->detail;
  EXPECT_EQ(r.issues[0].detail, r.diagnosis->detail);
  EXPECT_EQ(fact(r, "System", "CPU"), "AMD Ryzen 9 7950X");
}

// The stand-in prints each chosen report; its output is read as a report
// made while the setting could not be read.
TEST(StandinSystemReport, ChosenReportsMapToTheirCauses) {
  // The program is run directly with a 60 second limit. The reading passed in is
  // value-initialized, so no setting value blocks.
  for (const auto& c : chosen_reports()) {
    SCOPED_TRACE(c.name);
    ChosenDryRun chosen(c.text);
    ChildCommand command{standin_program().string(), {"--dry-run", "--verbose=2"}, standin_checkout(), {}};
    auto ran = run_with_timeout(command, 60);
    ASSERT_TRUE(ran) << ran.message();
    check_diagnosis(system_report_from_dry_run(ran->exit_code, ran->stdout_bytes, ran->stderr_bytes, {}), c);
  }
}

// The same reports through the whole system check, with the setting file
// reading 0 (nothing blocks) and then 3 (the kernel setting explains it).
TEST(StandinSystemReport, ChosenReportsWithTheSettingFile) {
  // Outside the namespace this reruns only this test under unshare, or skips without root. The
  // loop below runs only inside.
  if (!inside_setting_namespace()) return run_in_setting_namespace();
  for (const auto& c : chosen_reports()) {
    SCOPED_TRACE(c.name);
    ChosenDryRun chosen(c.text);

    // A fatal failure inside set_setting_text means the binding check failed and nothing was
    // written. This stops the test before any check depends on it.
    ASSERT_NO_FATAL_FAILURE(set_setting_text("0\n"));
    SystemReport r = build_system_report(standin_target());
    check_diagnosis(r, c);
    EXPECT_EQ(r.perf_paranoid->value, 0);
    EXPECT_FALSE(r.perf_paranoid->blocking);

    // Setting 3 blocks, so every chosen report, even the unexplained one, gets the setting's
    // diagnosis instead of its own.
    ASSERT_NO_FATAL_FAILURE(set_setting_text("3\n"));
    r = build_system_report(standin_target());
    ASSERT_TRUE(r.diagnosis);
    EXPECT_EQ(r.diagnosis->cause, "linux-perf-event-paranoid");
    EXPECT_EQ(r.diagnosis->label, "perf_event_paranoid=3");
    EXPECT_EQ(r.perf_paranoid->value, 3);
    EXPECT_TRUE(r.perf_paranoid->blocking);

    // A setting that does not parse gives no value, and no value never blocks.
    ASSERT_NO_FATAL_FAILURE(set_setting_text("not a number\n"));
    r = build_system_report(standin_target());
    EXPECT_FALSE(r.perf_paranoid->value);
    EXPECT_FALSE(r.perf_paranoid->blocking);
  }
}

TEST(StandinSystemReport, DryRunThatHangsIsStoppedAtItsLimit) {
  // The program sleeps and the limit is 1 second. The start-failure message names the program and
  // the timeout, and raw stays empty.
  ScopedEnv hang("TARN_STANDIN_HANG_DRY_RUN", std::string("1"));
  const SystemReport r = build_system_report(standin_target(1));
  EXPECT_EQ(json_text(system_report_json(r)),
            R"({"ok":false,"groups":[],"issues":[{"severity":"error","title":"The system check could not be started",)"
            R"("detail":)" +
                json_text(Json(standin_program().string() +
                               ": The operation timed out. Try again after checking the local tools.")) +
                R"(}],"raw":"","perfParanoid":null,"diagnosis":null})");
}

TEST(StandinSystemReport, DryRunThatFails) {
  // Exit code 3 makes a failed report. raw has the colour codes removed and the trailing blank
  // lines trimmed.
  ChosenDryRun chosen("\x1b[31mError:\x1b[0m no counters\n\n");
  ScopedEnv code("TARN_STANDIN_DRY_RUN_EXIT", std::string("3"));
  const SystemReport r = build_system_report(standin_target());
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.groups.empty());
  ASSERT_EQ(r.issues.size(), 1u);
  EXPECT_EQ(r.issues[0].title, "The system check failed");
  EXPECT_EQ(r.issues[0].detail, "Tarn could not inspect this machine. The full output is below.");
  EXPECT_EQ(r.raw, "Error: no counters");
  EXPECT_FALSE(r.perf_paranoid);
  EXPECT_FALSE(r.diagnosis);
}

TEST(StandinSystemReport, InvalidUtf8IsReplaced) {
  // The report has a two-byte invalid run, a UTF-8 sequence cut short, and a final lone lead byte.
  ChosenDryRun chosen(
      "System\nCPU: Bad \xff\xfe name\nArchitecture: x86\xe2\x82\n"
         "Counter Discovery Results\nRead Events: r\nPerformance counter access: OK\n\xc3");
  const SystemReport r = build_system_report(standin_target());
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(is_valid_utf8(r.raw));
  // Each of the bytes 0xff and 0xfe gets its own replacement, while the two-byte truncated
  // sequence becomes a single one.
  EXPECT_EQ(fact(r, "System", "CPU"), "Bad \ufffd\ufffd name");
  EXPECT_EQ(fact(r, "System", "Architecture"), "x86\ufffd");
  // Trimming leaves the replacement character for the final byte in place.
  EXPECT_TRUE(r.raw.ends_with("OK\n\ufffd"));
  EXPECT_NO_THROW(json_text(system_report_json(r)));
}

TEST(StandinSystemReport, TenMegabytesOfOutput) {
  std::string text;
  // "Filler: " is 8 bytes, plus 91 x's and the newline, giving 100 bytes. 100000 lines make
  // 10,000,000 bytes before the counter lines.
  const std::string line = "Filler: " + std::string(91, 'x') + "\n";  // 100 bytes
  for (int i = 0; i < 100000; ++i) text += line;
  ChosenDryRun chosen(text + "Counter Discovery Results\nRead Events: r\nPerformance counter access: OK\n");
  const SystemReport r = build_system_report(standin_target());
  ASSERT_TRUE(r.ok);
  // The last 1 MiB is kept; the tail with the counters survives.
  EXPECT_LE(r.raw.size(), kTailLimit);
  EXPECT_TRUE(r.raw.ends_with("Performance counter access: OK"));
  EXPECT_FALSE(r.diagnosis);
  EXPECT_EQ(fact(r, "Measurement", "Read counter"), "r");
  // raw stays in the JSON, so the encoded report still exceeds a million bytes.
  EXPECT_GT(json_text(system_report_json(r)).size(), 1000000u);
}

TEST(StandinSystemReport, NoProgram) {
  TempFolder folder("tarn-no-program");
  const fs::path missing = folder / "build" / "bin" / "tarn";
  // A path that does not exist gives the not-found issue, with the path and a build hint. There is
  // no raw output and no setting.
  const SystemReport r = build_system_report(DryRunTarget{missing, folder.path(), kDryRunSeconds});
  EXPECT_EQ(json_text(system_report_json(r)),
            R"({"ok":false,"groups":[],"issues":[{"severity":"error","title":"The tarn binary was not found",)"
            R"("detail":)" +
                json_text(Json("Looked for " + missing.string() +
                               ". Build the benchmark with 'make && make install', then reopen this window.")) +
                R"(}],"raw":"","perfParanoid":null,"diagnosis":null})");
}

// A bare program name is the file that was checked, in the working folder
// of the program, not a namesake found in PATH.
TEST(StandinSystemReport, BareProgramNameIsNotSearchedInPath) {
  TempFolder folder("tarn-path-namesake");
  // The namesake prints "OS: namesake" and has owner execute permission. If PATH were searched, it
  // could have run.
  std::ofstream(folder / "tarn") << "#!/bin/sh\necho 'OS: namesake'\n";
  fs::permissions(folder / "tarn", fs::perms::owner_all);
  ScopedEnv path("PATH", folder.path().string() + ":" + std::getenv("PATH"));
  const fs::path before = fs::current_path();
  // The working folder becomes the real program's folder, so a bare "tarn" can only mean that
  // file. It is restored right after the call.
  fs::current_path(standin_program().parent_path());
  const SystemReport r = build_system_report(DryRunTarget{"tarn", standin_checkout(), kDryRunSeconds});
  fs::current_path(before);
  ASSERT_TRUE(r.ok) << r.raw;
  EXPECT_NE(fact(r, "System", "Operating system"), "namesake");
  // A read counter fact proves the real program produced the report.
  EXPECT_TRUE(fact(r, "Measurement", "Read counter"));
}

TEST(StandinSystemReport, ProgramThatCannotStart) {
  TempFolder folder("tarn-bad-program");
  const fs::path program = folder / "tarn";
  // Without execute permission the start itself fails. The detail must be the path, ": " and a
  // non-empty reason.
  std::ofstream(program) << "not a program";  // no execute permission
  const SystemReport r = build_system_report(DryRunTarget{program, folder.path(), kDryRunSeconds});
  EXPECT_FALSE(r.ok);
  ASSERT_EQ(r.issues.size(), 1u);
  EXPECT_EQ(r.issues[0].title, "The system check could not be started");
  EXPECT_TRUE(r.issues[0].detail.starts_with(program.string() + ": ")) << r.issues[0].detail;
  EXPECT_GT(r.issues[0].detail.size(), program.string().size() + 2);
  EXPECT_TRUE(r.raw.empty());
}

}  // namespace
}  // namespace tarn
