#pragma once
// The command line of tarn.
#include <optional>
#include <string>
#include <vector>

namespace tarn {

struct Options {
  bool help = false;
  bool dry_run = false;
  int verbose = 0;
  bool multiseq = false;
  bool profile = false;
  std::optional<std::string> folder;
  std::string tier = "standard";
  std::optional<std::vector<long long>> ratios;
  std::optional<std::vector<long long>> pauses;
  long long repetitions = 1;
};

// Fills options from argv; answers an error sentence for an argument it
// cannot use.
std::optional<std::string> parse_options(int argc, char** argv, Options& options);

// The option listing printed by --help.
std::string help_listing();

}  // namespace tarn
