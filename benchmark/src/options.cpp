/*
 * Turns the command line into Options and holds the help text. parse_options walks the arguments
 * once and sets fields as it goes. It stops at the first problem and returns the error message to
 * print; no message means success.
 */
#include "tarn/options.h"

#include "tarn/text.h"

namespace tarn {

namespace {

// Every comma-separated part must parse and lie within low to high inclusive, or the whole list is
// rejected. For ratios, "0,50,100" passes and "0,150" does not.
std::optional<std::vector<long long>> number_list(const std::string& text, long long low, long long high) {
  std::vector<long long> values;
  for (const std::string& part : split(text, ',')) {
    auto value = parse_integer(trim(part));
    if (!value || *value < low || *value > high) return std::nullopt;
    values.push_back(*value);
  }
  return values;
}

}  // namespace

std::string help_listing() {
  return "Usage: tarn [options]\n"
         "\n"
         "Measures memory bandwidth and latency together: traffic threads issue a\n"
         "read/write mix with a pause between accesses while one thread pointer-chases\n"
         "a buffer far larger than the last-level cache. Traffic is counted in\n"
         "software (no memory-controller counters).\n"
         "\n"
         "Options:\n"
         "  --multiseq              multisequential traffic (each traffic thread streams\n"
         "                          through its own buffer); without it, random lines\n"
         "  --folder=DIR            write the measurement folder below DIR\n"
         "  --tier=lite|standard|detailed\n"
         "                          full sweep: read ratios 100 to 0 in steps of 2 over\n"
         "                          15, 150 or 600 pauses (default standard)\n"
         "  --ratio=LIST            measure only these read ratios (percent, comma-separated)\n"
         "  --pause=LIST            measure only these pauses (comma-separated)\n"
         "  --repetitions=N         measurements per point (default 1)\n"
         "  --profile               print how long each point took, phase by phase\n"
         "  --dry-run               report the machine and the measurement set-up, measure nothing\n"
         "  --verbose=N             more detail in the dry-run report (0 to 2)\n"
         "  --help                  this listing\n";
}

std::optional<std::string> parse_options(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    // Each argument is split at its first '=': "--ratio=10,20" gives name "--ratio" and value
    // "10,20". Without '=' the value is empty.
    const std::string argument = argv[i];
    const auto equals = argument.find('=');
    const std::string name = argument.substr(0, equals);
    const bool has_value = equals != std::string::npos;
    const std::string value = has_value ? argument.substr(equals + 1) : std::string();
    // Switches refuse a value, so "--dry-run=1" is an error rather than true.
    auto flag = [&](bool& target) -> std::optional<std::string> {
      if (has_value) return "Error: " + name + " takes no value";
      target = true;
      return std::nullopt;
    };
    std::optional<std::string> problem;
    if (name == "--help" || name == "-h") {
      problem = flag(options.help);
    } else if (name == "--dry-run") {
      problem = flag(options.dry_run);
    } else if (name == "--multiseq") {
      problem = flag(options.multiseq);
    } else if (name == "--profile") {
      problem = flag(options.profile);
    } else if (name == "--verbose") {
      // A bare --verbose means level 1; with a value, 0 to 9 is accepted.
      auto level = has_value ? parse_integer(value) : std::optional<long long>(1);
      if (!level || *level < 0 || *level > 9) return "Error: --verbose takes a level from 0 to 9";
      options.verbose = static_cast<int>(*level);
    } else if (name == "--folder") {
      // Both "--folder=" and a bare --folder leave value empty and are refused.
      if (value.empty()) return "Error: --folder needs a folder, as in --folder=results";
      options.folder = value;
    } else if (name == "--tier") {
      if (value != "lite" && value != "standard" && value != "detailed")
        return "Error: --tier must be lite, standard or detailed, not '" + value + "'";
      options.tier = value;
    } else if (name == "--ratio") {
      options.ratios = number_list(value, 0, 100);
      if (!options.ratios) return "Error: --ratio takes read ratios from 0 to 100 separated by commas";
    } else if (name == "--pause") {
      options.pauses = number_list(value, 0, 1LL << 40);
      if (!options.pauses) return "Error: --pause takes pauses from 0 to 1099511627776 separated by commas";
    } else if (name == "--repetitions") {
      auto count = parse_integer(value);
      if (!count || *count < 1 || *count > 1000) return "Error: --repetitions takes a count from 1 to 1000";
      options.repetitions = *count;
    } else {
      // The message quotes the whole argument, value included.
      return "Error: unknown option '" + argument + "' (see --help)";
    }
    // Only switches report through problem; the other branches return their message directly.
    // Fields set by earlier arguments stay set when a later one fails, and a repeated option
    // overwrites the earlier value.
    if (problem) return problem;
  }
  return std::nullopt;
}

}  // namespace tarn
