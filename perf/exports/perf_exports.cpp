// Times export_run_results on a generated detailed-tier run (one measurement
// folder of 51 read ratios x 600 pauses, raw files as the stand-in writes
// them, with a theoretical peak so that the score file is written too)
// against a plain read loop over the same raw files (open, read to the end,
// close, on one thread), measured alternately in the same run. The project's
// own reader would be no baseline: a slow reader would make a slow export
// look fine. Goal: the whole export takes at most 3 x the read loop.
// read_curves alone (the export's first step) is timed too.
// Also times the run's whole end (the export, then the figures and the data
// stamp of the run record) as the run thread does it, through one shared pass
// over the files, against the same steps each reading the folder on its own
// (as the run's end did before the pass, with today's folder search),
// alternately in the same run.
// Usage: perf_exports [repeats]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "exports/curves_csv.h"
#include "exports/report_pdf.h"
#include "exports/run_exports.h"
#include "measurements/curves.h"
#include "measurements/measurement_folders.h"
#include "measurements/run_folder_pass.h"
#include "metrics/figures.h"
#include "support/generated_run.h"
#include "support/perf_goal.h"

namespace {

namespace fs = std::filesystem;
using tarn::perf::median;
using tarn::perf::seconds_of;

struct Spread {
  double median, low, high;
};

Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return Spread{median(v), v.front(), v.back()};
}

void print(const char* name, const Spread& s, double scale, const char* unit) {
  std::printf("%-44s %9.2f %s  (min %.2f, max %.2f)\n", name, s.median * scale, unit, s.low * scale,
              s.high * scale);
}

// Runs both, each first in every other repeat, so that neither side always
// runs on a warmer cache.
template <class First, class Second>
void in_turn(int repeat, First& first, Second& second) {
  if (repeat % 2 == 0) {
    first();
    second();
  } else {
    second();
    first();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const fs::path root = fs::temp_directory_path() / ("tarn-perf-exports-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const fs::path run = root / "measuring_gui_full_2025-03-07T09-05-00";
  const fs::path folder = run / "multisequential";
  std::printf("generating %d x %d points in %s ...\n", tarn::perf::kRatios, tarn::perf::kPauses, root.c_str());
  const std::vector<std::string> names = tarn::perf::generate_folder(folder);
  // 4800 MT/s x 2 channels x 8 bytes: 76.8 GB/s, so the run is scored.
  std::ofstream(folder / "plotter.txt", std::ios::app) << "MEM_FREQ=4800\nN_CHANNELS=2 x 64\n";
  tarn::perf::time_cat(folder, names);  // warm the page cache

  const tarn::ExportStop never([] { return false; }, tarn::ExportStop::Clock::time_point::max());
  std::vector<double> loop_times, read_times, export_times, ratios, csv_times, pdf_times, walk_times;
  std::vector<double> separate_times, shared_times, end_ratios;
  std::size_t points = 0;
  for (int i = 0; i < repeats; ++i) {
    fs::remove_all(folder / "processed");
    double loop_s = 0, export_s = 0;
    auto time_loop = [&] { loop_s = seconds_of([&] { tarn::perf::read_loop(folder, names); }); };
    auto time_export = [&] {
      export_s = seconds_of([&] {
        if (!tarn::export_run_results(tarn::RunMode::Full, run, never).empty()) std::exit(3);
      });
    };
    in_turn(i, time_loop, time_export);
    loop_times.push_back(loop_s);
    export_times.push_back(export_s);
    ratios.push_back(export_s / loop_s);
    read_times.push_back(seconds_of([&] {
      if (!tarn::read_curves(folder)) std::exit(2);
    }));

    // The two steps that are this folder's own work, on data already read.
    tarn::LiveCurveCache cache;
    auto curves = tarn::read_curves(folder, cache);
    points = cache.points.size();
    csv_times.push_back(seconds_of([&] {
      if (!tarn::curves_csv_text(cache.points, never)) std::exit(4);
    }));
    walk_times.push_back(seconds_of([&] {
      if (tarn::find_measurement_folders(run).size() != 1) std::exit(6);
    }));
    pdf_times.push_back(seconds_of([&] {
      if (!tarn::write_report_pdf(*curves, 76.8, 50.0, never)) std::exit(5);
    }));

    // The run's end: export, then figures and stamp.
    double separate_s = 0, shared_s = 0;
    std::pair<tarn::Figures, std::optional<std::uint64_t>> separate_end, shared_end;
    auto time_separate = [&] {
      fs::remove_all(folder / "processed");
      separate_s = seconds_of([&] {
        if (!tarn::export_run_results(tarn::RunMode::Full, run, never).empty()) std::exit(7);
        separate_end = tarn::final_run_figures(run, root);
      });
    };
    auto time_shared = [&] {
      fs::remove_all(folder / "processed");
      shared_s = seconds_of([&] {
        tarn::RunFolderPass pass;
        if (!tarn::export_run_results(tarn::RunMode::Full, run, never, pass).empty()) std::exit(7);
        shared_end = tarn::final_run_figures(run, root, pass);
      });
      // The stamp through the pass is the folder's as a fresh walk finds it.
      if (!shared_end.second || shared_end.second != tarn::data_stamp(run).value()) std::exit(8);
    };
    in_turn(i, time_separate, time_shared);
    if (!(shared_end.first == separate_end.first) || !shared_end.first.has_data) std::exit(9);
    separate_times.push_back(separate_s);
    shared_times.push_back(shared_s);
    end_ratios.push_back(shared_s / separate_s);
  }

  std::printf("points: %zu, files: %zu, repeats: %d (median, min, max)\n", points, names.size(), repeats);
  print("baseline: plain read loop over the raw files", spread(loop_times), 1e3, "ms");
  print("export_run_results (the whole export):", spread(export_times), 1e3, "ms");
  print("  read_curves alone (the export's reading)", spread(read_times), 1e3, "ms");
  print("  of which: finding the measurement folders", spread(walk_times), 1e3, "ms");
  print("  of which: CSV text", spread(csv_times), 1e3, "ms");
  print("  of which: report PDF bytes", spread(pdf_times), 1e3, "ms");
  print("run end, each step reading on its own:", spread(separate_times), 1e3, "ms");
  print("run end, one shared pass:", spread(shared_times), 1e3, "ms");
  const Spread e = spread(end_ratios);
  std::printf("shared / separate run end, per repeat: %.2f x  (min %.2f, max %.2f)\n", e.median, e.low, e.high);
  const Spread r = spread(ratios);
  std::printf("export / read loop, per repeat: %.2f x  (min %.2f, max %.2f; goal <= 3: %s)\n", r.median, r.low, r.high,
              tarn::perf::verdict(r.median <= 3));
  std::printf("read_curves / read loop (medians): %.2f x\n", spread(read_times).median / spread(loop_times).median);
  std::printf("PDF size: %ju bytes, CSV size: %ju bytes\n",
              static_cast<std::uintmax_t>(fs::file_size(folder / "processed" / "memory_curves.pdf")),
              static_cast<std::uintmax_t>(fs::file_size(folder / "processed" / "memory_curves.csv")));
  fs::remove_all(root);
  return 0;
}
