#pragma once
// Why the hardware counters cannot be read, in plain words, and the command
// that fixes it where there is one. The explanation comes, in this order,
// from the kernel counter setting, from a table of known causes matched in
// the dry run's output, from the benchmark's own reason written after an
// arrow, or from a "Reason: " line.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "setup/counter_access.h"

namespace tarn {

struct CounterDiagnosis {
  std::string cause;  // a fixed key naming the cause
  std::string label;  // a short name for it
  std::string detail; // what it means and what to do
  std::optional<std::string> command;  // a command line the user can copy
};

// {"cause", "label", "detail", "command"}.
Json counter_diagnosis_json(const CounterDiagnosis& diagnosis);

// How a row of the diagnosis table finds its command.
enum class CommandRule {
  None,         // no command
  Fixed,        // the rule text is the command
  FromLine,     // the first output line holding the rule text is the command
  QuoteInDetail // no command; that line is quoted at the end of the detail
};

struct DiagnosisRule {
  CommandRule command_rule;
  std::string_view rule_text;  // the command, or the line needle; empty for None
  std::string_view cause;
  std::vector<std::string_view> needles;  // lower case; all must occur
  std::string_view label;
  std::string_view detail;
};

// The known causes, in the order they are tried.
std::span<const DiagnosisRule> diagnosis_table();

// The whole diagnosis of a dry run's output ("raw" of the system report)
// under the given counter setting; none when nothing explains the problem.
std::optional<CounterDiagnosis> diagnose_counter_access(std::string_view raw, const PerfParanoid& setting);

// Appends a hint about another measuring tool to the detail when the output
// says that no bandwidth measurer was found.
CounterDiagnosis measurer_advice(CounterDiagnosis diagnosis, std::string_view lowered_output);

// White-space runs to single blanks, no white space at either end; more than
// 240 characters are cut to 240, white space at the cut end removed, and
// "…" appended.
std::string collapse_whitespace(std::string_view text);

// collapse_whitespace of the first line (split at LF, a CR before the LF
// dropped) whose lower-cased form contains `needle`; none when no line does.
std::optional<std::string> first_line_containing(std::string_view text, std::string_view needle);

// Lower-cased for searching. Every text searched for is ASCII, and the only
// lower-case mappings that yield ASCII letters are A-Z, U+212A KELVIN SIGN
// (to "k") and U+0130 (to "i" and U+0307); these are applied and every other
// character is kept, which finds exactly what full Unicode lower-casing
// would.
std::string lowercase_for_search(std::string_view text);

}  // namespace tarn
