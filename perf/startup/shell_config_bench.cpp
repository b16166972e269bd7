// What reading the shell configuration costs at start-up: read_shell_config
// over the embedded shell/ files (decompressing them, parsing the four JSON
// files strictly, checking them, collecting the icons) against only
// decompressing the same files, measured in the same run. Prints the median
// and spread (lowest .. highest) of each over rounds of many reads.
//
//   shell_config_bench [ROUNDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "assets/page_assets.h"
#include "main/shell_config.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}
double lowest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double highest(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

// Microseconds per call of `body`, averaged over `reads` calls.
template <class Body>
double microseconds_per_call(int reads, Body body) {
  const auto start = Clock::now();
  for (int i = 0; i < reads; ++i) body();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / reads;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
  constexpr int reads = 200;
  auto first = tarn::read_shell_config(tarn::load_shell_file);
  if (!first) {
    std::fprintf(stderr, "shell_config_bench: %s\n", first.message().c_str());
    return 1;
  }
  // The files the reader opens: the four JSON files and the icons.
  std::vector<std::string> files = {"identity.json", "windows.json", "security.json", "permissions.json"};
  for (int size : {16, 24, 32, 48, 64, 256}) files.push_back("icons/program-icon-" + std::to_string(size) + ".png");

  std::size_t sink = 0;
  std::vector<double> decompress, read;
  for (int round = 0; round < rounds; ++round) {
    decompress.push_back(microseconds_per_call(reads, [&] {
      for (const std::string& file : files) sink += tarn::load_shell_file(file)->size();
    }));
    read.push_back(
        microseconds_per_call(reads, [&] { sink += tarn::read_shell_config(tarn::load_shell_file)->windows.size(); }));
  }
  std::printf("per start-up, medians over %d rounds of %d reads (lowest .. highest)\n", rounds, reads);
  std::printf("  decompressing the files only     %8.1f us (%.1f .. %.1f)\n", median(decompress), lowest(decompress),
              highest(decompress));
  std::printf("  read_shell_config (all of it)    %8.1f us (%.1f .. %.1f)   ratio %.2f\n", median(read), lowest(read),
              highest(read), median(read) / median(decompress));
  return sink == 0;
}
