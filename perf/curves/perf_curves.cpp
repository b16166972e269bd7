// Times the curve readers on a generated detailed-tier measurement folder
// (51 read ratios x 600 pauses, raw files laid out as the stand-in benchmark
// writes them) and compares with a plain read loop over the same files on one
// thread (open, read to the end, close), measured in the same run. Elapsed
// and CPU time (all threads of this process) are both shown: the reader uses
// several threads, the reference one.
//   (a) a first read_live_curves pass (every point parsed) / read loop time
//   (b) a read_live_curves pass in which nothing changed (absolute), with the
//       curve watcher's cache (change notification) and with a plain cache
//   (c) read_curves from "processed/memory_curves.csv" alone (and cat of it)
// Usage: perf_curves [repeats]
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "live/live_curves.h"
#include "measurements/curves.h"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRatios = 51;   // 100, 98, ..., 0
constexpr int kPauses = 600;  // detailed tier

double pause_value(int i) { return i * 5; }

double bandwidth_gbs(int ratio, double pause) { return 40.0 * (0.55 + 0.45 * ratio / 100.0) / (1 + pause / 200); }
double latency_ns(double gbs) {
  double u = gbs / 40.0;
  return 90 + 60 * u * u + 200 * u * u * u * u * u * u * u * u;
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string with_commas(long long v) {
  std::string digits = std::to_string(v), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

// The raw files of every point, in the stand-in's layout.
std::vector<std::string> generate_folder(const fs::path& folder) {
  fs::create_directories(folder / "bw");
  fs::create_directories(folder / "lat");
  write_text(folder / "plotter.txt",
             "TARN_VERSION=2.0-standin\nPATTERN=multisequential\nTIER=detailed\nCACHE_LINE_SIZE=64\n"
             "BW_MEASURER=synthetic\nREAD_EVENT=tarn_sw/dram_byte_rd/\nWRITE_EVENT=tarn_sw/dram_byte_wr/\n");
  std::vector<std::string> names;
  for (int r = 0; r < kRatios; ++r) {
    const int ratio = 100 - 2 * r;
    for (int p = 0; p < kPauses; ++p) {
      const double pause = pause_value(p);
      const double gbs = bandwidth_gbs(ratio, pause);
      const long long bytes = static_cast<long long>(gbs * 1e9 * 0.25);
      const long long read_bytes = bytes * ratio / 100, write_bytes = bytes - read_bytes;
      const std::string middle = std::to_string(ratio) + "_" + std::to_string(static_cast<long long>(pause));
      std::ostringstream bw;
      bw << "# tarn stand-in, read ratio " << ratio << " %, pause " << pause << "\n"
         << "# traffic: synthetic: fixed curves from TARN_STANDIN_SYNTHETIC, nothing is measured\n\n"
         << " Software traffic counts of 7 traffic threads, repetition 1:\n\n"
         << "       " << with_commas(read_bytes) << "      tarn_sw/dram_byte_rd/\n"
         << "       " << with_commas(write_bytes) << "      tarn_sw/dram_byte_wr/\n\n"
         << "      0.250000000 seconds time elapsed\n";
      write_text(folder / "bw" / ("bw_" + middle + ".txt"), bw.str());
      const double ns = latency_ns(gbs);
      char lat[512];
      std::snprintf(lat, sizeof lat,
                    "# tarn stand-in, read ratio %d %%, pause %g\n"
                    "# synthetic latency (TARN_STANDIN_SYNTHETIC), nothing is measured\n"
                    "samples: 8\nmin_ns: %.2f\nmedian_ns: %.2f\nmean_ns: %.2f\niqr_mean_ns: %.2f\nmax_ns: %.2f\n",
                    ratio, pause, ns - 1, ns, ns, ns, ns + 1);
      write_text(folder / "lat" / ("lat_" + middle + ".txt"), lat);
      names.push_back("bw/bw_" + middle + ".txt");
      names.push_back("lat/lat_" + middle + ".txt");
    }
  }
  return names;
}

// The processed curves file of the same points.
void generate_processed(const fs::path& folder) {
  fs::create_directories(folder / "processed");
  std::ostringstream csv;
  csv << "rd_percentage,pause,bandwidth_mean,latency_mean\n";
  for (int r = kRatios - 1; r >= 0; --r) {
    const int ratio = 100 - 2 * r;
    for (int p = 0; p < kPauses; ++p) {
      const double gbs = bandwidth_gbs(ratio, pause_value(p));
      csv << ratio << ',' << pause_value(p) << ',' << tarn::shortest_double(gbs) << ','
          << tarn::shortest_double(latency_ns(gbs)) << '\n';
    }
  }
  write_text(folder / "plotter.txt", "CACHE_LINE_SIZE=64\n");
  write_text(folder / "processed" / "memory_curves.csv", csv.str());
}

struct Timing {
  double elapsed = 0;  // seconds
  double cpu = 0;      // seconds of CPU, all threads of this process
};

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

Timing timed(const std::function<void()>& work) {
  const double cpu = process_cpu_seconds();
  const auto start = Clock::now();
  work();
  return {std::chrono::duration<double>(Clock::now() - start).count(), process_cpu_seconds() - cpu};
}

// Reads every file (relative to `folder`) to its end on this thread: open,
// read, close, nothing else.
void read_loop(const fs::path& folder, const std::vector<std::string>& names) {
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) std::exit(1);
  static char buffer[1 << 16];
  size_t total = 0;
  for (const auto& name : names) {
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::exit(1);
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) total += static_cast<size_t>(n);
    ::close(fd);
  }
  ::close(dir);
  if (total == 0) std::exit(1);
}

double seconds_of(const std::function<void()>& work) { return timed(work).elapsed; }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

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
  std::printf("    = %.2f x the read loop's elapsed time (goal <= 3), %.2f x its CPU time\n", first_s / loop_s,
              median(first_cpu) / median(loop_cpu));
  std::printf("(b) read_live_curves, nothing changed:    %8.2f ms %s (goal <= 10 ms; the watcher's cache)\n",
              median(notified_times) * 1e3, spread(notified_times).c_str());
  std::printf("    the same, every file examined:        %8.2f ms %s (one-off cache, no change notification)\n",
              median(unchanged_times) * 1e3, spread(unchanged_times).c_str());
  std::printf("(c) read_curves from the processed CSV:   %8.2f ms %s (%zu points; read loop of the CSV %.2f ms)\n",
              median(csv_times) * 1e3, spread(csv_times).c_str(), csv_points, median(csv_loop_times) * 1e3);
  fs::remove_all(root);
  return 0;
}
