// Times the curve readers on a generated detailed-tier measurement folder
// (51 read ratios x 600 pauses, raw files laid out as the stand-in benchmark
// writes them) and compares with a plain read loop over the same files on one
// thread (open, read to the end, close), measured in the same run. Elapsed
// and CPU time (all threads of this process) are both shown: the reader uses
// several threads, the reference one.
//   (a) a first read_live_curves pass (every point parsed) / read loop time
//   (b) a read_live_curves pass in which nothing changed (absolute), with the
//       curve watcher's cache (change notification) and with a plain cache
//   (c) read_curves from "processed/memory_curves.csv" alone (and the read loop of it)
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
#include "support/perf_goal.h"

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
  read_loop(raw, names);

  std::vector<double> loop_times, loop_cpu, first_times, first_cpu, unchanged_times, notified_times, csv_times,
      csv_loop_times;
  size_t points = 0, csv_points = 0;
  for (int i = 0; i < repeats; ++i) {
    const Timing loop = timed([&] { read_loop(raw, names); });
    loop_times.push_back(loop.elapsed);
    loop_cpu.push_back(loop.cpu);

    tarn::LiveCurveCache cache;
    const Timing first = timed([&] {
      auto curves = tarn::read_live_curves(cache, raw);
      if (!curves) std::exit(2);
    });
    first_times.push_back(first.elapsed);
    first_cpu.push_back(first.cpu);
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

    csv_loop_times.push_back(seconds_of([&] { read_loop(processed_only, {"processed/memory_curves.csv"}); }));
    csv_times.push_back(seconds_of([&] {
      auto curves = tarn::read_curves(processed_only);
      if (!curves) std::exit(4);
      csv_points = 0;
      for (const auto& c : *curves) csv_points += c.points.size();
    }));
  }

  auto spread = [](const std::vector<double>& v) {
    char text[96];
    std::snprintf(text, sizeof text, "(%.1f .. %.1f)", *std::min_element(v.begin(), v.end()) * 1e3,
                  *std::max_element(v.begin(), v.end()) * 1e3);
    return std::string(text);
  };
  const double loop_s = median(loop_times), first_s = median(first_times);
  std::printf("files: %zu (%zu points), hardware threads: %u, repeats: %d (medians, lowest .. highest in ms)\n",
              names.size(), points, std::thread::hardware_concurrency(), repeats);
  std::printf("baseline: one-thread read loop over all raw files  elapsed %8.1f ms %s, CPU %8.1f ms %s\n",
              loop_s * 1e3, spread(loop_times).c_str(), median(loop_cpu) * 1e3, spread(loop_cpu).c_str());
  std::printf("(a) first read_live_curves pass                   elapsed %8.1f ms %s, CPU %8.1f ms %s\n",
              first_s * 1e3, spread(first_times).c_str(), median(first_cpu) * 1e3, spread(first_cpu).c_str());
  std::printf("    = %.2f x the read loop's elapsed time (goal <= 3: %s), %.2f x its CPU time\n", first_s / loop_s,
              verdict(first_s / loop_s <= 3), median(first_cpu) / median(loop_cpu));
  std::printf("(b) read_live_curves, nothing changed:    %8.2f ms %s (goal <= 10 ms: %s; the watcher's cache)\n",
              median(notified_times) * 1e3, spread(notified_times).c_str(), verdict(median(notified_times) <= 0.010));
  std::printf("    the same, every file examined:        %8.2f ms %s (one-off cache, no change notification)\n",
              median(unchanged_times) * 1e3, spread(unchanged_times).c_str());
  std::printf("(c) read_curves from the processed CSV:   %8.2f ms %s (%zu points; read loop of the CSV %.2f ms)\n",
              median(csv_times) * 1e3, spread(csv_times).c_str(), csv_points, median(csv_loop_times) * 1e3);
  fs::remove_all(root);
  return 0;
}
