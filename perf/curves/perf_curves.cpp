// Times the curve readers on a generated detailed-tier measurement folder
// (51 read ratios x 600 pauses, raw files laid out as the stand-in benchmark
// writes them) and compares with `cat` of the same files, measured in the
// same run:
//   (a) a first read_live_curves pass (every point parsed) / cat time
//   (b) a read_live_curves pass in which nothing changed (absolute), with the
//       curve watcher's cache (change notification) and with a plain cache
//   (c) read_curves from "processed/memory_curves.csv" alone (and cat of it)
// Usage: perf_curves [repeats]
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "live/live_curves.h"
#include "measurements/curves.h"
#include "support/generated_run.h"

using namespace tarn::perf;

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const fs::path root = fs::temp_directory_path() / ("tarn-perf-curves-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const fs::path raw = root / "run" / "multisequential";
  const fs::path processed_only = root / "copied" / "multisequential";
  std::printf("generating %d x %d points in %s ...\n", kRatios, kPauses, root.c_str());
  const std::vector<std::string> names = generate_folder(raw);
  generate_processed(processed_only);

  // Warm the page cache once so that every measurement reads from memory.
  time_cat(raw, names);

  std::vector<double> cat_times, first_times, unchanged_times, notified_times, csv_times, csv_cat_times;
  size_t points = 0, csv_points = 0;
  for (int i = 0; i < repeats; ++i) {
    cat_times.push_back(time_cat(raw, names));

    tarn::LiveCurveCache cache;
    first_times.push_back(seconds_of([&] {
      auto curves = tarn::read_live_curves(cache, raw);
      if (!curves) std::exit(2);
    }));
    points = cache.points.size();
    for (int k = 0; k < 3; ++k)
      unchanged_times.push_back(seconds_of([&] {
        if (tarn::read_live_curves(cache, raw)) std::exit(3);
      }));

    // The curve watcher's cache: after one complete pass, quiet passes rely
    // on change notification.
    tarn::LiveCurveCache watcher_cache;
    watcher_cache.notify_changes = true;
    if (!tarn::read_live_curves(watcher_cache, raw)) std::exit(5);
    for (int k = 0; k < 3; ++k)
      notified_times.push_back(seconds_of([&] {
        if (tarn::read_live_curves(watcher_cache, raw)) std::exit(6);
      }));

    csv_cat_times.push_back(time_cat(processed_only, {"processed/memory_curves.csv"}));
    csv_times.push_back(seconds_of([&] {
      auto curves = tarn::read_curves(processed_only);
      if (!curves) std::exit(4);
      csv_points = 0;
      for (const auto& c : *curves) csv_points += c.points.size();
    }));
  }

  const double cat_s = median(cat_times);
  const double first_s = median(first_times);
  std::printf("files: %zu (%zu points), hardware threads: %u, repeats: %d (medians)\n", names.size(), points,
              std::thread::hardware_concurrency(), repeats);
  std::printf("baseline cat of all raw files:           %8.1f ms\n", cat_s * 1e3);
  std::printf("(a) first read_live_curves pass:          %8.1f ms  = %.2f x cat (goal <= 3)\n", first_s * 1e3,
              first_s / cat_s);
  std::printf("(b) read_live_curves, nothing changed:    %8.2f ms  (goal <= 10 ms; the watcher's cache)\n",
              median(notified_times) * 1e3);
  std::printf("    the same, every file examined:        %8.2f ms  (one-off cache, no change notification)\n",
              median(unchanged_times) * 1e3);
  std::printf("(c) read_curves from the processed CSV:   %8.2f ms  (%zu points; cat of the CSV %.2f ms)\n",
              median(csv_times) * 1e3, csv_points, median(csv_cat_times) * 1e3);
  fs::remove_all(root);
  return 0;
}
