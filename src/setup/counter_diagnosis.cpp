// The diagnosis of counter access from the dry-run report.
#include "setup/counter_diagnosis.h"

#include <array>

#include "core/text.h"

namespace tarn {

namespace {

// The arrow that marks a reason line in the dry-run report, as its UTF-8 bytes.
constexpr std::string_view kArrow = "\u2192";
// The most characters (not bytes) collapse_whitespace keeps before it cuts the text and adds "…".
constexpr std::size_t kReasonLimit = 240;

// The detail shared by the IOReport rows that ask for a report.
constexpr std::string_view kIoReportNoChannels =
    "Tarn reads bandwidth on Apple silicon through IOReport, and this machine's IOReport did not return the memory "
    "controller's channels. Nothing here can grant that. Please report it with the full output below, which is the "
    "part that identifies the cause.";

// The rows are tried in order, and the first row whose needles all appear in the lowered report
// wins, so narrower rows must come before broader ones. For example,
// "windows-vtune-sepreg-missing" needs both "sampling driver is not registered" and "was not
// found", and it comes before "windows-vtune-driver-unregistered", which needs only the first.
// Needles are lowercase because they are matched against lowercase_for_search output. The static
// vector is built once, on the first call.
const std::vector<DiagnosisRule>& table() {
  using R = CommandRule;
  static const std::vector<DiagnosisRule> rows = {
      {R::None, "", "windows-not-elevated", {"administrator-only", "not elevated"}, "administrator rights needed",
       "Tarn reads the memory controller's counters through a driver device that only an elevated process may "
       "open. Close this window, right-click the Tarn Benchmark shortcut, choose 'Run as administrator', then "
       "check again."},
      {R::Fixed, "sc.exe start msr", "windows-msr-service-stopped", {"msr service is not running"},
       "msr driver not running",
       "The driver Tarn reads the memory controller through is present but not started. Run the copied command "
       "from an Administrator prompt, then check again. If it reports that the service does not exist, the Windows "
       "section of Tarn's README covers installing it."},
      {R::Fixed, "sc.exe start msr", "windows-msr-unreachable", {"cannot open the msr driver device"},
       "msr driver unreachable",
       "Tarn could not open the driver device it reads the memory controller through. Start the app with 'Run as "
       "administrator' first, since the device is administrator-only. If that changes nothing, start the driver "
       "with the copied command."},
      {R::None, "", "windows-msr-no-mapping", {"no physical-memory mapping support"}, "msr driver too old",
       "The msr driver on this machine cannot map physical memory, which is how Tarn reaches the memory "
       "controller's counters. Install the driver build Tarn ships with, described in the Windows section of its "
       "README, then check again."},
      {R::None, "", "windows-server-memory-controller", {"mchbar reads as zero"}, "server memory controller",
       "Tarn's built-in Windows backend reads a client memory controller, and this part keeps its counters "
       "somewhere else, as Xeons do. Install Intel VTune and Tarn will measure through that instead."},
      {R::QuoteInDetail, "mchbar failed", "windows-mchbar-unreadable", {"mchbar failed"},
       "memory controller unreadable",
       "The msr driver opened, but the memory controller's register window could not be read through it. Close "
       "any other profiling tool holding the driver, then check again."},
      {R::None, "", "windows-vtune-needs-elevation", {"not running as administrator"}, "administrator rights needed",
       "VTune is installed, and collecting through it needs elevation. Right-click the Tarn Benchmark shortcut, "
       "choose 'Run as administrator', then check again. VTune only profiles Ice Lake and newer parts."},
      {R::None, "", "windows-vtune-unsupported-cpu", {"reports no events for this processor"},
       "VTune cannot profile this CPU",
       "VTune is installed but reports no events for this processor: current versions support Ice Lake and newer. "
       "Use the built-in msr/IMC path instead, or install a VTune from before support for this CPU was dropped."},
      {R::None, "", "windows-vtune-not-elevated", {"hardware event collection needs"}, "administrator rights needed",
       "VTune's sampling driver is loaded, but collecting hardware events needs administrator rights. Close this "
       "window, right-click the Tarn Benchmark shortcut, choose 'Run as administrator', then check again."},
      {R::None, "", "windows-vtune-sepreg-missing", {"sampling driver is not registered", "was not found"},
       "VTune driver not installed",
       "VTune's sampling driver is not registered, and amplxe-sepreg.exe, the tool that registers it, is not "
       "beside vtune.exe. Repair the VTune installation, or use the built-in msr/IMC path instead."},
      {R::FromLine, "amplxe-sepreg", "windows-vtune-driver-unregistered", {"sampling driver is not registered"},
       "VTune driver not installed",
       "VTune is installed but its sampling driver is not registered, so no counters come back. Run the copied "
       "command from an Administrator prompt, then check again."},
      {R::None, "", "windows-counters-hidden", {"vbs is hiding the counters"}, "VTune returns no counters",
       "VTune's driver is loaded and Tarn is elevated, but no counters came back. Either this CPU is older than "
       "Ice Lake, which current VTune cannot profile, or Windows' virtualisation-based security is hiding them. "
       "VBS is on by default in Windows 11."},
      {R::None, "", "windows-vtune-no-events", {"vtune event discovery did not report"}, "VTune found no counters",
       "VTune ran, but its event list holds no memory-controller counters for this part. That is usually a "
       "processor current VTune no longer supports, or a sampling driver that was never registered."},
      {R::None, "", "windows-vtune-missing", {"vtune is not installed"}, "VTune not installed",
       "Tarn was asked to measure through VTune and there is no vtune.exe on this machine or on PATH. Install "
       "Intel VTune, or let Tarn choose the backend itself."},
      {R::None, "", "windows-uprof-missing", {"amduprofpcm was not found"}, "AMD uProf not installed",
       "On AMD parts Tarn reads bandwidth from the Data Fabric counters through AMD uProf, and AMDuProfPcm is not "
       "on this machine. Install AMD uProf, which ships the signed driver Tarn needs, or point AMDUPROF_PATH at its "
       "bin directory."},
      {R::None, "", "windows-uprof-no-counters", {"no data fabric counters"}, "Data Fabric counters unreadable",
       "AMD uProf ran but reported no Data Fabric counters. That is normally a missing administrator token, so "
       "start the app with 'Run as administrator'. Otherwise Windows' virtualisation-based security is hiding the "
       "uncore counters, and it is on by default in Windows 11."},
      {R::QuoteInDetail, "could not read the data fabric counters", "windows-uprof-failed",
       {"could not read the data fabric counters"}, "Data Fabric counters unreadable",
       "AMD uProf could not read the Data Fabric counters."},
      {R::None, "", "linux-perf-missing", {"perf binary not found"}, "perf not installed",
       "Tarn discovers the memory controller's counters with 'perf', and there is none on this machine. Install "
       "your distribution's linux-tools package for the running kernel, then check again."},
      {R::None, "", "linux-no-cas-counters", {"did not report cas counters"}, "no counters for this platform",
       "'perf list' reports no memory-controller CAS events here, so there is nothing for Tarn to count. A kernel "
       "without the uncore PMU modules for this chip is the usual reason."},
      {R::QuoteInDetail, "counters not found", "linux-arch-counters-missing", {"counters not found"},
       "no counters for this platform",
       "Tarn knows this architecture's memory-controller events, but the kernel does not expose them on this "
       "machine. Check that the uncore PMU module for this chip is loaded."},
      {R::None, "", "macos-ioreport-missing", {"cannot dlopen libioreport.dylib"}, "IOReport unavailable",
       "Tarn reads bandwidth on Apple silicon through IOReport, and the system library behind it could not be "
       "loaded. There is nothing to grant here. Updating or reinstalling macOS is what puts it back."},
      {R::None, "", "macos-ioreport-symbols", {"ioreport symbols missing"}, "IOReport unavailable",
       kIoReportNoChannels},
      {R::None, "", "macos-ioreport-no-channels", {"ioreportcopyallchannels returned null"}, "IOReport unavailable",
       kIoReportNoChannels},
      {R::None, "", "macos-ioreport-no-subscription", {"ioreportcreatesubscription failed"}, "IOReport unavailable",
       kIoReportNoChannels},
  };
  // Every call returns the same static vector, so the span from diagnosis_table stays valid.
  return rows;
}

// This is a plain byte search and is case-sensitive, so callers pass lowered text and lowercase
// needles.
bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

// Bytes of white space at the start of a line.
std::size_t leading_white_space(std::string_view line) {
  // trim_white_space returns a view into `line`, so the distance between the two start pointers is
  // the count of leading white-space bytes.
  return static_cast<std::size_t>(trim_white_space(line).data() - line.data());
}

// The text after the first arrow of a line that is a reason line: not empty
// once trimmed, and not about the paranoid level (the kernel setting speaks
// for that).
std::optional<std::string_view> arrow_reason(std::string_view line) {
  // For "  → counters not exposed" the result is "counters not exposed". An arrow with nothing
  // after it, or a line that mentions the paranoid level, is skipped so the search goes on to
  // later lines.
  const std::size_t arrow = line.find(kArrow);
  if (arrow == std::string_view::npos) return std::nullopt;
  const std::string_view after = trim_white_space(line.substr(arrow + kArrow.size()));
  if (after.empty() || contains(lowercase_for_search(after), "paranoid level")) return std::nullopt;
  return after;
}

// The reason after the first arrow line, or, when the lines that follow it are
// indented (each further one deeper than the first), those lines instead.
std::optional<std::string> reason_after_arrow(const std::vector<std::string_view>& lines) {
  // Only the first qualifying arrow line is used. Continuation lines end at a blank or unindented
  // line, or at one that is not deeper than the first continuation. Example: "→ failed:", then "
  // could not open" (indent 4), then "      device busy" (indent 6) gives "could not open device
  // busy". A next line at indent 4 would stop the run. When there are continuation lines, the
  // arrow line's own text is dropped.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto after = arrow_reason(lines[i]);
    if (!after) continue;
    std::vector<std::string_view> parts;
    std::size_t first_indent = 0;
    for (std::size_t k = i + 1; k < lines.size(); ++k) {
      const std::string_view line = lines[k];
      const std::size_t indent = leading_white_space(line);
      if (trim_white_space(line).empty() || indent == 0) break;
      if (parts.empty())
        first_indent = indent;
      else if (indent <= first_indent)
        break;
      parts.push_back(trim_white_space(line));
    }
    // Without indented lines after it, the text after the arrow is the reason.
    if (parts.empty()) parts.push_back(*after);
    std::string joined;
    for (std::string_view part : parts) {
      if (!joined.empty()) joined += ' ';
      joined += part;
    }
    return collapse_whitespace(joined);
  }
  return std::nullopt;
}

// The prefix is case-sensitive and needs exactly one space. Only the first matching line counts.
std::optional<std::string> reason_line(const std::vector<std::string_view>& lines) {
  constexpr std::string_view kPrefix = "Reason: ";
  for (std::string_view line : lines) {
    const std::string_view t = trim_white_space(line);
    if (t.starts_with(kPrefix)) return collapse_whitespace(t.substr(kPrefix.size()));
  }
  return std::nullopt;
}

CounterDiagnosis reported(const std::string& reason) {
  // A reason quoted from the report gets the generic cause "reported" and no command to copy.
  return CounterDiagnosis{"reported", "unavailable", "Tarn reported: " + reason, std::nullopt};
}

// The sentences and the command are built from the same target and persist path that
// perf_paranoid_json sends, so the page and the advice agree.
CounterDiagnosis kernel_setting_diagnosis(std::int64_t level) {
  const std::string target = std::to_string(kPerfParanoidTarget);
  return CounterDiagnosis{
      "linux-perf-event-paranoid", "perf_event_paranoid=" + std::to_string(level),
      "Tarn reads bandwidth from the memory controller's counters, and this kernel only lets a privileged process "
      "do that. Setting perf_event_paranoid to " + target +
          " allows it: run the copied command in a terminal, then check again. The value returns to what it was "
          "when the machine reboots. To keep it, put 'kernel.perf_event_paranoid = " + target + "' in " +
          kPerfParanoidPersistPath + ".",
      std::string(kPerfParanoidCommand)};
}

// Needles are matched against the lowered text. The lines to quote or copy come from `raw`, which
// first_line_containing lowers one line at a time, because the offsets in `lowered` can differ
// from those in `raw`. Fixed copies rule_text as the command. FromLine copies the first raw line
// that holds it, and leaves no command when there is none. QuoteInDetail adds that line to the
// detail.
std::optional<CounterDiagnosis> known_cause(std::string_view raw, std::string_view lowered) {
  for (const DiagnosisRule& rule : table()) {
    bool all = true;
    for (std::string_view needle : rule.needles) all = all && contains(lowered, needle);
    if (!all) continue;
    CounterDiagnosis d{std::string(rule.cause), std::string(rule.label), std::string(rule.detail), std::nullopt};
    switch (rule.command_rule) {
      case CommandRule::None:
        break;
      case CommandRule::Fixed:
        d.command = std::string(rule.rule_text);
        break;
      case CommandRule::FromLine:
        d.command = first_line_containing(raw, rule.rule_text);
        break;
      case CommandRule::QuoteInDetail:
        if (auto line = first_line_containing(raw, rule.rule_text)) d.detail += " Tarn reported: " + *line;
        break;
    }
    return d;
  }
  return std::nullopt;
}

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t c) {
  // Covers code points up to U+FFFF, with one to three bytes. The only caller passes U+0307.
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::span<const DiagnosisRule> diagnosis_table() { return table(); }

Json counter_diagnosis_json(const CounterDiagnosis& diagnosis) {
  Json out = Json::object();
  out["cause"] = diagnosis.cause;
  out["label"] = diagnosis.label;
  out["detail"] = diagnosis.detail;
  out["command"] = diagnosis.command ? Json(*diagnosis.command) : Json(nullptr);
  return out;
}

std::string lowercase_for_search(std::string_view text) {
  constexpr std::string_view kKelvin = "\u212A";
  constexpr std::string_view kCapitalIWithDot = "\u0130";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
      ++i;
    } else if (text.substr(i).starts_with(kKelvin)) {
      out += 'k';
      i += kKelvin.size();
    } else if (text.substr(i).starts_with(kCapitalIWithDot)) {
      out += 'i';
      append_utf8(out, 0x0307);
      i += kCapitalIWithDot.size();
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  // Runs of white space of any length become a single space, and white space at the ends is
  // dropped.
  for (std::string_view piece : white_space_tokens(text)) {
    if (!out.empty()) out += ' ';
    out += piece;
  }
  // Count characters (scalar values): every byte that does not continue a
  // UTF-8 sequence starts one.
  std::size_t characters = 0, cut = out.size();
  // The cut falls at the first byte of the 241st character. A text of exactly 240 characters never
  // reaches the cut and comes back whole. A text of 300 characters keeps its first 240, with
  // trailing white space trimmed and "…" added.
  for (std::size_t i = 0; i < out.size(); ++i) {
    if ((static_cast<unsigned char>(out[i]) & 0xC0) == 0x80) continue;
    if (characters == kReasonLimit) {
      cut = i;
      break;
    }
    ++characters;
  }
  if (cut == out.size()) return out;
  std::string shortened(trim_white_space(std::string_view(out).substr(0, cut)));
  return shortened + "\u2026";
}

// The needle must be lowercase, because each line is lowered before the search. The line returned
// is the raw line, collapsed and capped.
std::optional<std::string> first_line_containing(std::string_view text, std::string_view needle) {
  for (std::string_view line : split_lines(text))
    if (contains(lowercase_for_search(line), needle)) return collapse_whitespace(line);
  return std::nullopt;
}

// A hint is added only when the report says "no bandwidth measurer" and the detail does not
// already name VTune or uProf. If VTune is mentioned, only its "no events for this processor" case
// gets a hint. If uProf is mentioned, the AMD hint is used. Otherwise the Intel hint is used,
// unless the first "cpu:" line names amd, ryzen or epyc.
CounterDiagnosis measurer_advice(CounterDiagnosis diagnosis, std::string_view lowered) {
  const std::string detail = lowercase_for_search(diagnosis.detail);
  if (!contains(lowered, "no bandwidth measurer") || contains(detail, "vtune") || contains(detail, "uprof"))
    return diagnosis;
  constexpr std::string_view kAmdHint = "AMD uProf is an alternative on AMD parts.";
  std::string_view hint;
  if (contains(lowered, "vtune is installed") || contains(lowered, "vtune's sampling driver")) {
    if (!contains(lowered, "reports no events for this processor")) return diagnosis;
    hint = "VTune is installed but cannot profile this part: it supports Ice Lake and newer.";
  } else if (contains(lowered, "uprof")) {
    hint = kAmdHint;
  } else {
    hint = "Intel VTune is an alternative on Ice Lake and newer Intel parts.";
    for (std::string_view line : split_lines(lowered)) {
      if (!contains(line, "cpu:")) continue;
      // Only the first "cpu:" line is looked at. The break ends the search whether or not it named
      // an AMD part.
      if (contains(line, "amd") || contains(line, "ryzen") || contains(line, "epyc")) hint = kAmdHint;
      break;
    }
  }
  diagnosis.detail += ' ';
  diagnosis.detail += hint;
  return diagnosis;
}

std::optional<CounterDiagnosis> diagnose_counter_access(std::string_view raw, const PerfParanoid& setting) {
  // The kernel setting comes first, but only when it is blocking and its level was read. This
  // diagnosis skips measurer_advice.
  if (setting.blocking && setting.value) return kernel_setting_diagnosis(*setting.value);

  const std::string lowered = lowercase_for_search(raw);
  // The table of known causes comes before the free-text reasons. The arrow reason is tried before
  // any "Reason: " line, and a report with none of these gives no diagnosis.
  if (auto d = known_cause(raw, lowered)) return measurer_advice(std::move(*d), lowered);

  const std::vector<std::string_view> lines = split_lines(raw);
  if (auto reason = reason_after_arrow(lines)) return measurer_advice(reported(*reason), lowered);
  if (auto reason = reason_line(lines)) return measurer_advice(reported(*reason), lowered);
  return std::nullopt;
}

}  // namespace tarn
