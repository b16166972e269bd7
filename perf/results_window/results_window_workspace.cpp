// Lays out saved runs in a workspace root for the real-window benchmark of
// the results view and the previous-results browser (results_window_bench.py).
//
//   results_window_workspace detailed ROOT COUNT
//     COUNT finished detailed full runs (51 read ratios x 600 pauses of raw
//     files each, as the stand-in writes them, with a run record), the newest
//     runs of the root. The raw files are written once and hard-linked into
//     the other runs: every run reads as a run of its own.
//   results_window_workspace catalogue ROOT TOTAL HEAVY
//     TOTAL saved runs: the HEAVY newest are finished lite full runs with raw
//     files (51 x 15 points), the others small runs (a processed curves file
//     of 15 points), every third a quick evaluation; all with a run record.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "state/run_record.h"
#include "support/generated_run.h"

using namespace tarn::perf;

namespace {

constexpr std::int64_t kNewest = 1760000000;  // the newest run's start, Unix seconds
constexpr const char* kMemoryFacts = "MEM_TYPE=DDR5\nMEM_FREQ=4800\nN_CHANNELS=2 x 64\n";

void fail(const std::string& what) {
  std::fprintf(stderr, "results_window_workspace: %s\n", what.c_str());
  std::exit(1);
}

// The run folder of the index-th newest run (0 is the newest).
fs::path run_folder(const fs::path& root, tarn::RunMode mode, int index) {
  const std::string word = mode == tarn::RunMode::Quick ? "quick" : "full";
  return root / ("measuring_gui_" + word + "_" + tarn::format_folder_stamp(kNewest - 3600LL * index));
}

void record(const fs::path& folder, tarn::RunMode mode, std::optional<tarn::RunTier> tier, int index) {
  tarn::Manifest manifest;
  manifest.mode = mode;
  manifest.tier = tier;
  manifest.completed = true;
  manifest.status = tarn::RunStatus::Completed;
  manifest.started_at = kNewest - 3600LL * index;
  manifest.finished_at = *manifest.started_at + 1800;
  manifest.platform = tarn::kPlatformName;
  if (auto written = tarn::write_run_record(folder, manifest); !written) fail(written.message());
}

// Raw files of one measurement folder with the memory facts of a dual-channel
// DDR5-4800 machine, so that the run has a theoretical peak and a score.
void raw_run(const fs::path& measurements, int pauses) {
  generate_folder(measurements, pauses);
  std::ofstream(measurements / "plotter.txt", std::ios::app) << kMemoryFacts;
}

// Every file below `from` hard-linked into the same place below `to`.
void link_tree(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const auto& entry : fs::recursive_directory_iterator(from)) {
    const fs::path target = to / fs::relative(entry.path(), from);
    if (entry.is_directory())
      fs::create_directories(target);
    else
      fs::create_hard_link(entry.path(), target);
  }
}

// The measurements of `count` runs of one kind: written once, linked after.
void raw_runs(const fs::path& root, int count, int pauses, tarn::RunTier tier) {
  const fs::path first = run_folder(root, tarn::RunMode::Full, 0) / "multisequential";
  for (int i = 0; i < count; ++i) {
    const fs::path folder = run_folder(root, tarn::RunMode::Full, i);
    if (i == 0)
      raw_run(first, pauses);
    else
      link_tree(first, folder / "multisequential");
    record(folder, tarn::RunMode::Full, tier, i);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string kind = argc > 1 ? argv[1] : "";
  if (kind == "detailed" && argc == 4) {
    const fs::path root = argv[2];
    raw_runs(root, std::atoi(argv[3]), kPauses, tarn::RunTier::Detailed);
    return 0;
  }
  if (kind == "catalogue" && argc == 5) {
    const fs::path root = argv[2];
    const int total = std::atoi(argv[3]);
    const int heavy = std::min(total, std::atoi(argv[4]));
    raw_runs(root, heavy, 15, tarn::RunTier::Lite);
    for (int i = heavy; i < total; ++i) {
      const tarn::RunMode mode = i % 3 == 0 ? tarn::RunMode::Quick : tarn::RunMode::Full;
      const fs::path folder = run_folder(root, mode, i);
      generate_small_run(folder);
      record(folder, mode, mode == tarn::RunMode::Full ? std::optional(tarn::RunTier::Lite) : std::nullopt, i);
    }
    return 0;
  }
  std::fprintf(stderr,
               "usage: results_window_workspace detailed ROOT COUNT\n"
               "       results_window_workspace catalogue ROOT TOTAL HEAVY\n");
  return 2;
}
