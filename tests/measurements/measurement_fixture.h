#pragma once
// Temporary folders and raw measurement files for the measurement tests.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include "core/json.h"
#include "measurements/curve.h"

namespace tarn {
// Readable failure messages for curve comparisons.
inline void PrintTo(const Curve& c, std::ostream* os) { *os << json_text(curve_json(c)); }
}  // namespace tarn

#include "support/temp_folder.h"

namespace tarn::testing {

// Writes a file (creating its folders) and gives it a modification time that
// no earlier write in this process had, so a rewrite is always seen as one
// even within the file system's timestamp granularity.
inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  static std::atomic<long> tick{0};
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = 1700000000 + tick++;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// A bandwidth file giving `gbs` GB/s: one byte-counter block over one second.
inline std::string bandwidth_text(double gbs) {
  return shortest_double(gbs * 1e9) + " dram_byte_rd\n0 dram_byte_wr\n1.0 seconds time elapsed\n";
}

// A latency file giving `ns` ns (a summary block).
inline std::string latency_text(double ns) { return "mean_ns: " + shortest_double(ns) + "\n"; }

// Writes both raw files of one point into a measurement folder.
inline void write_point(const std::filesystem::path& folder, long ratio, long pause, double gbs, double ns) {
  const std::string middle = std::to_string(ratio) + "_" + std::to_string(pause);
  write_file(folder / "bw" / ("bw_" + middle + ".txt"), bandwidth_text(gbs));
  write_file(folder / "lat" / ("lat_" + middle + ".txt"), latency_text(ns));
}

inline std::filesystem::path fixture_path(const std::string& name) {
  return std::filesystem::path(TARN_MEASUREMENT_FIXTURES) / name;
}

}  // namespace tarn::testing
