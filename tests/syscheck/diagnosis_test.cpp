// The counter-access diagnosis: the known causes in their order, the
// benchmark's own reasons, the measurer hints and the kernel setting first.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "setup/counter_diagnosis.h"

namespace tarn {
namespace {

// How a row's answer is checked. None: no command. Fixed: the command is rule_text. FromLine: the
// command is the output line holding rule_text, with its whitespace collapsed. Quote: the detail
// gains " Tarn reported: " and that line.
enum Kind { None, Fixed, FromLine, Quote };

// number is not read by these tests. needles are the phrases put into the output, and cause, label
// and detail are the expected answer; rule_text is the command or the quoted phrase, depending on
// kind.
struct Row {
  int number;
  std::string cause;
  std::vector<std::string> needles;
  std::string label;
  Kind kind;
  std::string rule_text;
  std::string detail;
};

// Every known cause, as the system check documents it.
const std::vector<Row> kRows = {
    {1, "windows-not-elevated", {"administrator-only", "not elevated"}, "administrator rights needed", None, "", "Tarn reads the memory controller's counters through a driver device that only an elevated process may open. Close this window, right-click the Tarn Benchmark shortcut, choose 'Run as administrator', then check again."},
    {2, "windows-msr-service-stopped", {"msr service is not running"}, "msr driver not running", Fixed, "sc.exe start msr", "The driver Tarn reads the memory controller through is present but not started. Run the copied command from an Administrator prompt, then check again. If it reports that the service does not exist, the Windows section of Tarn's README covers installing it."},
    {3, "windows-msr-unreachable", {"cannot open the msr driver device"}, "msr driver unreachable", Fixed, "sc.exe start msr", "Tarn could not open the driver device it reads the memory controller through. Start the app with 'Run as administrator' first, since the device is administrator-only. If that changes nothing, start the driver with the copied command."},
    {4, "windows-msr-no-mapping", {"no physical-memory mapping support"}, "msr driver too old", None, "", "The msr driver on this machine cannot map physical memory, which is how Tarn reaches the memory controller's counters. Install the driver build Tarn ships with, described in the Windows section of its README, then check again."},
    {5, "windows-server-memory-controller", {"mchbar reads as zero"}, "server memory controller", None, "", "Tarn's built-in Windows backend reads a client memory controller, and this part keeps its counters somewhere else, as Xeons do. Install Intel VTune and Tarn will measure through that instead."},
    {6, "windows-mchbar-unreadable", {"mchbar failed"}, "memory controller unreadable", Quote, "mchbar failed", "The msr driver opened, but the memory controller's register window could not be read through it. Close any other profiling tool holding the driver, then check again."},
    {7, "windows-vtune-needs-elevation", {"not running as administrator"}, "administrator rights needed", None, "", "VTune is installed, and collecting through it needs elevation. Right-click the Tarn Benchmark shortcut, choose 'Run as administrator', then check again. VTune only profiles Ice Lake and newer parts."},
    {8, "windows-vtune-unsupported-cpu", {"reports no events for this processor"}, "VTune cannot profile this CPU", None, "", "VTune is installed but reports no events for this processor: current versions support Ice Lake and newer. Use the built-in msr/IMC path instead, or install a VTune from before support for this CPU was dropped."},
    {9, "windows-vtune-not-elevated", {"hardware event collection needs"}, "administrator rights needed", None, "", "VTune's sampling driver is loaded, but collecting hardware events needs administrator rights. Close this window, right-click the Tarn Benchmark shortcut, choose 'Run as administrator', then check again."},
    {10, "windows-vtune-sepreg-missing", {"sampling driver is not registered", "was not found"}, "VTune driver not installed", None, "", "VTune's sampling driver is not registered, and amplxe-sepreg.exe, the tool that registers it, is not beside vtune.exe. Repair the VTune installation, or use the built-in msr/IMC path instead."},
    {11, "windows-vtune-driver-unregistered", {"sampling driver is not registered"}, "VTune driver not installed", FromLine, "amplxe-sepreg", "VTune is installed but its sampling driver is not registered, so no counters come back. Run the copied command from an Administrator prompt, then check again."},
    {12, "windows-counters-hidden", {"vbs is hiding the counters"}, "VTune returns no counters", None, "", "VTune's driver is loaded and Tarn is elevated, but no counters came back. Either this CPU is older than Ice Lake, which current VTune cannot profile, or Windows' virtualisation-based security is hiding them. VBS is on by default in Windows 11."},
    {13, "windows-vtune-no-events", {"vtune event discovery did not report"}, "VTune found no counters", None, "", "VTune ran, but its event list holds no memory-controller counters for this part. That is usually a processor current VTune no longer supports, or a sampling driver that was never registered."},
    {14, "windows-vtune-missing", {"vtune is not installed"}, "VTune not installed", None, "", "Tarn was asked to measure through VTune and there is no vtune.exe on this machine or on PATH. Install Intel VTune, or let Tarn choose the backend itself."},
    {15, "windows-uprof-missing", {"amduprofpcm was not found"}, "AMD uProf not installed", None, "", "On AMD parts Tarn reads bandwidth from the Data Fabric counters through AMD uProf, and AMDuProfPcm is not on this machine. Install AMD uProf, which ships the signed driver Tarn needs, or point AMDUPROF_PATH at its bin directory."},
    {16, "windows-uprof-no-counters", {"no data fabric counters"}, "Data Fabric counters unreadable", None, "", "AMD uProf ran but reported no Data Fabric counters. That is normally a missing administrator token, so start the app with 'Run as administrator'. Otherwise Windows' virtualisation-based security is hiding the uncore counters, and it is on by default in Windows 11."},
    {17, "windows-uprof-failed", {"could not read the data fabric counters"}, "Data Fabric counters unreadable", Quote, "could not read the data fabric counters", "AMD uProf could not read the Data Fabric counters."},
    {18, "linux-perf-missing", {"perf binary not found"}, "perf not installed", None, "", "Tarn discovers the memory controller's counters with 'perf', and there is none on this machine. Install your distribution's linux-tools package for the running kernel, then check again."},
    {19, "linux-no-cas-counters", {"did not report cas counters"}, "no counters for this platform", None, "", "'perf list' reports no memory-controller CAS events here, so there is nothing for Tarn to count. A kernel without the uncore PMU modules for this chip is the usual reason."},
    {20, "linux-arch-counters-missing", {"counters not found"}, "no counters for this platform", Quote, "counters not found", "Tarn knows this architecture's memory-controller events, but the kernel does not expose them on this machine. Check that the uncore PMU module for this chip is loaded."},
    {21, "macos-ioreport-missing", {"cannot dlopen libioreport.dylib"}, "IOReport unavailable", None, "", "Tarn reads bandwidth on Apple silicon through IOReport, and the system library behind it could not be loaded. There is nothing to grant here. Updating or reinstalling macOS is what puts it back."},
    {22, "macos-ioreport-symbols", {"ioreport symbols missing"}, "IOReport unavailable", None, "", "Tarn reads bandwidth on Apple silicon through IOReport, and this machine's IOReport did not return the memory controller's channels. Nothing here can grant that. Please report it with the full output below, which is the part that identifies the cause."},
    {23, "macos-ioreport-no-channels", {"ioreportcopyallchannels returned null"}, "IOReport unavailable", None, "", "Tarn reads bandwidth on Apple silicon through IOReport, and this machine's IOReport did not return the memory controller's channels. Nothing here can grant that. Please report it with the full output below, which is the part that identifies the cause."},
    {24, "macos-ioreport-no-subscription", {"ioreportcreatesubscription failed"}, "IOReport unavailable", None, "", "Tarn reads bandwidth on Apple silicon through IOReport, and this machine's IOReport did not return the memory controller's channels. Nothing here can grant that. Please report it with the full output below, which is the part that identifies the cause."},
};

// Upper-cases ASCII letters only; the needles are written in upper case so that a match shows the
// search ignores case.
std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// Level 0 that does not block, so the kernel setting never takes precedence and the table alone
// decides.
PerfParanoid not_blocking() { return PerfParanoid{0, false, false}; }

// Each row's needles alone must pick that row, since the surrounding "denied" output explains
// nothing by itself. Rows 10 and 11 share a needle, so a row that needs two needles is matched
// only when both are present.
TEST(CounterDiagnosis, EveryKnownCauseInUpperCaseOutput) {
  ASSERT_EQ(diagnosis_table().size(), kRows.size());
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.cause);
    std::string output = "Counter Discovery Results\n  Performance counter access: denied\n";
    for (const auto& needle : row.needles) output += "  " + upper(needle) + "\n";
    // Extra blanks and the \r\n ending test the FromLine collapse: "Run   AMPLXE-SEPREG -i   as
    // admin\r\n" is expected back as "Run AMPLXE-SEPREG -i as admin".
    if (row.kind == FromLine) output += "  Run   " + upper(row.rule_text) + " -i   as admin\r\n";
    auto d = diagnose_counter_access(output, not_blocking());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->cause, row.cause);
    EXPECT_EQ(d->label, row.label);
    switch (row.kind) {
      case None:
        EXPECT_EQ(d->detail, row.detail);
        EXPECT_FALSE(d->command);
        break;
      case Fixed:
        EXPECT_EQ(d->detail, row.detail);
        EXPECT_EQ(d->command, row.rule_text);
        break;
      case FromLine:
        EXPECT_EQ(d->detail, row.detail);
        EXPECT_EQ(d->command, "Run " + upper(row.rule_text) + " -i as admin");
        break;
      case Quote:
        // The quoted line keeps the case it has in the output: "  MCHBAR FAILED" collapses to
        // upper(rule_text).
        EXPECT_EQ(d->detail, row.detail + " Tarn reported: " + upper(row.rule_text));
        EXPECT_FALSE(d->command);
        break;
    }
  }
}

// Outputs that match no table row give cause "reported" with label "unavailable". Details are
// checked only by their ending, since a hint or quote is appended after the fixed text.
TEST(CounterDiagnosis, TableOfOutputs) {
  struct Case {
    const char* name;
    std::string output;
    std::optional<std::string> cause;
    std::string detail_end;  // what the detail ends with
    std::optional<std::string> command;
  };
  const std::string reason300(300, 'x');
  // Continuations: after an arrow line, a line indented deeper replaces the arrow text. Later
  // lines join only while they are indented deeper than that first taken line (three at 7 joins
  // one at 6, four at 4 stops) and not blank. An arrow naming the paranoid level, an empty arrow
  // and a bare "Reason:" are skipped, and an arrow reason wins over an earlier Reason line.
  const std::vector<Case> cases = {
      {"both needles of the earlier row win",
       "VTune: sampling driver is not registered\namplxe-sepreg.exe was not found\n", "windows-vtune-sepreg-missing",
       "use the built-in msr/IMC path instead.", std::nullopt},
      {"the later row without its command line", "VTune: sampling driver is not registered\n",
       "windows-vtune-driver-unregistered", "then check again.", std::nullopt},
      {"fixed command with the AMD hint",
       "CPU: AMD Ryzen 9 7950X\nmsr service is not running\nNo bandwidth measurer was usable\n",
       "windows-msr-service-stopped", " AMD uProf is an alternative on AMD parts.", "sc.exe start msr"},
      {"quoted line collapsed", "Counters:\n  MCHBAR failed   (status 5)\n", "windows-mchbar-unreadable",
       " Tarn reported: MCHBAR failed (status 5)", std::nullopt},
      {"arrow reason with deeper continuation",
       "Bandwidth: unavailable \u2192 driver missing\n    reason one\n      reason two\nlater\n", "reported",
       "Tarn reported: reason one reason two", std::nullopt},
      {"arrow reason with same indentation stops",
       "Bandwidth: unavailable \u2192 driver missing\n    reason one\n    reason two\n", "reported",
       "Tarn reported: reason one", std::nullopt},
      {"arrow reason without continuation", "Bandwidth: unavailable \u2192   driver   missing  \nnext\n", "reported",
       "Tarn reported: driver missing", std::nullopt},
      {"continuation stops at a blank line",
       "x \u2192 y\n    one\n   \n      two\n", "reported", "Tarn reported: one", std::nullopt},
      {"continuation measured against the first taken line",
       "x \u2192 y\n      one\n        two\n       three\n    four\n", "reported", "Tarn reported: one two three",
       std::nullopt},
      {"paranoid level and empty arrows are skipped",
       "a \u2192 Paranoid Level 2\nb \u2192   \nc \u2192 the real one\n", "reported", "Tarn reported: the real one",
       std::nullopt},
      {"reason line", "Counters:\n  Reason:   counters    busy\n", "reported", "Tarn reported: counters busy",
       std::nullopt},
      {"a bare Reason: does not count", "Reason:\nReason: second\n", "reported", "Tarn reported: second",
       std::nullopt},
      {"arrow before reason line", "Reason: later\nx \u2192 first\n", "reported", "Tarn reported: first",
       std::nullopt},
      {"reason cut at 240 characters", "Reason: " + reason300 + "\n", "reported",
       "Tarn reported: " + std::string(240, 'x') + "\u2026", std::nullopt},
      {"Intel hint after an arrow reason", "cpu: Intel Core i7-8700\nx \u2192 no access\nno bandwidth measurer\n",
       "reported", "Tarn reported: no access Intel VTune is an alternative on Ice Lake and newer Intel parts.",
       std::nullopt},
      {"uProf mentioned gives the AMD hint", "x \u2192 no access\nno bandwidth measurer; uProf not tried\n",
       "reported", "no access AMD uProf is an alternative on AMD parts.", std::nullopt},
      {"a detail naming VTune gets no hint", "vtune is not installed\nno bandwidth measurer\n",
       "windows-vtune-missing", "let Tarn choose the backend itself.", std::nullopt},
      {"nothing explains it", "Performance counter access: denied\n", std::nullopt, "", std::nullopt},
  };
  // The cause and the presence of a diagnosis must agree before the rest is compared; "nothing
  // explains it" expects none.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = diagnose_counter_access(c.output, not_blocking());
    ASSERT_EQ(d.has_value(), c.cause.has_value());
    if (!d) continue;
    EXPECT_EQ(d->cause, *c.cause);
    if (d->cause == "reported") {
      EXPECT_EQ(d->label, "unavailable");
    }
    EXPECT_TRUE(d->detail.ends_with(c.detail_end)) << d->detail;
    EXPECT_EQ(d->command, c.command);
  }
}

// A blocking level wins over an output that would match the msr row; the same output with blocking
// false goes back to that row.
TEST(CounterDiagnosis, KernelSettingComesFirst) {
  const std::string output = "msr service is not running\nno bandwidth measurer\n";
  auto d = diagnose_counter_access(output, PerfParanoid{2, true, false});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->cause, "linux-perf-event-paranoid");
  EXPECT_EQ(d->label, "perf_event_paranoid=2");
  EXPECT_EQ(d->command, "sudo sysctl -w kernel.perf_event_paranoid=0");
  EXPECT_EQ(d->detail,
            "Tarn reads bandwidth from the memory controller's counters, and this kernel only lets a privileged "
            "process do that. Setting perf_event_paranoid to 0 allows it: run the copied command in a terminal, then "
            "check again. The value returns to what it was when the machine reboots. To keep it, put "
            "'kernel.perf_event_paranoid = 0' in /etc/sysctl.d/99-tarn.conf.");
  // A level that does not block leaves the table to decide.
  EXPECT_EQ(diagnose_counter_access(output, PerfParanoid{2, false, true})->cause, "windows-msr-service-stopped");
}

// The input is already lowered text. No hint without "no bandwidth measurer", and none when VTune
// is installed and usable; a VTune that reports no events gets its own sentence. uProf or AMD in a
// cpu line gives the AMD hint, and the default is the Intel one.
TEST(CounterDiagnosis, MeasurerAdvice) {
  const CounterDiagnosis base{"reported", "unavailable", "Tarn reported: x", std::nullopt};
  struct Case {
    std::string lowered;
    std::string added;  // empty: unchanged
  };
  const std::vector<Case> cases = {
      {"counters denied", ""},
      {"no bandwidth measurer\nvtune is installed\n", ""},
      {"no bandwidth measurer\nvtune's sampling driver\nreports no events for this processor\n",
       " VTune is installed but cannot profile this part: it supports Ice Lake and newer."},
      {"no bandwidth measurer\namd uprof\n", " AMD uProf is an alternative on AMD parts."},
      {"cpu: amd epyc 9654\nno bandwidth measurer\n", " AMD uProf is an alternative on AMD parts."},
      {"cpu: some epyc\n", ""},
      {"  cpu: intel xeon\ncpu: amd ryzen\nno bandwidth measurer\n",
       " Intel VTune is an alternative on Ice Lake and newer Intel parts."},
      {"no bandwidth measurer\n", " Intel VTune is an alternative on Ice Lake and newer Intel parts."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lowered);
    auto d = measurer_advice(base, c.lowered);
    EXPECT_EQ(d.detail, base.detail + c.added);
    EXPECT_EQ(d.cause, base.cause);
  }
  // A detail that already names AMD uProf is left unchanged.
  CounterDiagnosis uprof = base;
  uprof.detail = "Use AMD uProf.";
  EXPECT_EQ(measurer_advice(uprof, "no bandwidth measurer").detail, uprof.detail);
}

TEST(CounterDiagnosis, CollapseAndFirstLine) {
  // Tabs, the no-break space and the ideographic space all count as whitespace; runs become one
  // blank and the ends are trimmed.
  EXPECT_EQ(collapse_whitespace("  a \t b\u00a0\u3000c  "), "a b c");
  EXPECT_EQ(collapse_whitespace(""), "");
  // 239 characters, a blank at the cut, then more: the blank is dropped.
  const std::string text = std::string(239, 'y') + " " + std::string(20, 'z');
  // The cut at 240 characters would end on the blank, so the blank is dropped before the ellipsis
  // is added.
  EXPECT_EQ(collapse_whitespace(text), std::string(239, 'y') + "\u2026");
  // Characters, not bytes, are counted.
  const std::string accents = [] {
    std::string s;
    for (int i = 0; i < 241; ++i) s += "\u00e9";
    return s;
  }();
  auto cut = collapse_whitespace(accents);
  // 240 two-byte é characters are kept, that is 480 bytes plus the ellipsis's bytes; exactly 240
  // characters are left uncut.
  EXPECT_EQ(cut.size(), 240 * 2 + std::string("\u2026").size());
  EXPECT_EQ(collapse_whitespace(std::string(240, 'q')), std::string(240, 'q'));

  // The match ignores case, and the line comes back without \r, trimmed and collapsed; no matching
  // line gives an empty optional.
  EXPECT_EQ(first_line_containing("one\r\n  Two  Words\r\nthree", "two"), "Two Words");
  EXPECT_FALSE(first_line_containing("one\ntwo", "four"));
}

TEST(CounterDiagnosis, LowercaseForSearch) {
  EXPECT_EQ(lowercase_for_search("MSR Service \u00c9T\u212A \u0130X"), "msr service \u00c9tk i\u0307x");
}

TEST(CounterDiagnosis, AnswerShape) {
  // Keys come in the order cause, label, detail, command, and an absent command is written as
  // null.
  EXPECT_EQ(json_text(counter_diagnosis_json({"c", "l", "d", std::nullopt})),
            R"({"cause":"c","label":"l","detail":"d","command":null})");
  EXPECT_EQ(json_text(counter_diagnosis_json({"c", "l", "d", "x y"})),
            R"({"cause":"c","label":"l","detail":"d","command":"x y"})");
}

}  // namespace
}  // namespace tarn
