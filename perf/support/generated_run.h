#pragma once
// Shared by the benchmarks: a generated detailed-tier measurement folder
// (51 read ratios x 600 pauses of the stand-in's synthetic curves, raw files
// laid out as the stand-in benchmark writes them), its processed curves file,
// `cat` of a list of files, a one-thread read loop over them as a baseline,
// a small run of 15 points in a processed curves file, and small timing
// helpers (elapsed and CPU time).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.h"

extern char** environ;

namespace tarn::perf {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRatios = 51;   // 100, 98, ..., 0
constexpr int kPauses = 600;  // detailed tier

inline double pause_value(int i) { return i * 5; }

inline double bandwidth_gbs(int ratio, double pause) { return 40.0 * (0.55 + 0.45 * ratio / 100.0) / (1 + pause / 200); }
inline double latency_ns(double gbs) {
  double u = gbs / 40.0;
  return 90 + 60 * u * u + 200 * u * u * u * u * u * u * u * u;
}

inline void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

inline std::string with_commas(long long v) {
  std::string digits = std::to_string(v), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

// The raw files of every point, in the stand-in's layout.
// `pauses` per read ratio: 600 for the detailed tier, 15 for lite.
inline std::vector<std::string> generate_folder(const fs::path& folder, int pauses = kPauses) {
  fs::create_directories(folder / "bw");
  fs::create_directories(folder / "lat");
  write_text(folder / "plotter.txt",
             "TARN_VERSION=2.0-standin\nPATTERN=multisequential\nTIER=detailed\nCACHE_LINE_SIZE=64\n"
             "BW_MEASURER=synthetic\nREAD_EVENT=tarn_sw/dram_byte_rd/\nWRITE_EVENT=tarn_sw/dram_byte_wr/\n");
  std::vector<std::string> names;
  for (int r = 0; r < kRatios; ++r) {
    const int ratio = 100 - 2 * r;
    for (int p = 0; p < pauses; ++p) {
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
inline void generate_processed(const fs::path& folder) {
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

// A small saved run without record: 3 read ratios x 5 points in a processed
// curves file.
inline void generate_small_run(const fs::path& folder) {
  const fs::path m = folder / "multisequential";
  fs::create_directories(m / "processed");
  write_text(m / "plotter.txt", "MEM_FREQ=4800\nN_CHANNELS=2 x 64\n");
  std::string csv = "rd_percentage,pause,bandwidth_mean,latency_mean\n";
  for (int ratio : {0, 50, 100})
    for (int p = 0; p < 5; ++p) {
      const double gbs = bandwidth_gbs(ratio, p * 50.0);
      csv += std::to_string(ratio) + "," + std::to_string(p * 50) + "," + tarn::shortest_double(gbs) + "," +
             tarn::shortest_double(latency_ns(gbs)) + "\n";
    }
  write_text(m / "processed" / "memory_curves.csv", csv);
}

// Runs `cat` over the files (relative to `folder`) into /dev/null; seconds.
inline double time_cat(const fs::path& folder, const std::vector<std::string>& names) {
  std::vector<char*> argv;
  static char cat[] = "cat";
  argv.push_back(cat);
  for (const auto& n : names) argv.push_back(const_cast<char*>(n.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "cat", &actions, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start cat\n");
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "cat failed\n");
    std::exit(1);
  }
  return seconds;
}

// Reads every file (relative to `folder`) to its end on the calling thread:
// open, read, close, nothing else. The fair baseline of a reader: `cat`
// spends about twice as many system calls per file and a process start.
inline void read_loop(const fs::path& folder, const std::vector<std::string>& names) {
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

struct Timing {
  double elapsed = 0;  // seconds
  double cpu = 0;      // seconds of CPU, all threads of this process
};

inline double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

inline Timing timed(const std::function<void()>& work) {
  const double cpu = process_cpu_seconds();
  const auto start = Clock::now();
  work();
  return {std::chrono::duration<double>(Clock::now() - start).count(), process_cpu_seconds() - cpu};
}

inline double seconds_of(const std::function<void()>& work) { return timed(work).elapsed; }

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace tarn::perf
