#pragma once
// Small hand-made run folders for the results tests: measurement folders
// whose curves come from a processed curves file, plotter facts, run records.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "measurements/curve.h"

namespace tarn::testing {

namespace fs = std::filesystem;

inline void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Two short curves (0 % and 100 % reads), enough for a run with data.
inline const std::vector<Curve> kTwoCurves = {Curve{0, {{10, 90}, {20, 120}}}, Curve{100, {{20, 100}, {40, 150}}}};

// A measurement folder: "plotter.txt" with `facts` and the curves as
// "processed/memory_curves.csv" (points listed from the largest pause to the
// smallest, as curves hold them).
inline void write_measurement(const fs::path& folder, const std::vector<Curve>& curves,
                              const std::string& facts = "") {
  write_file(folder / "plotter.txt", facts);
  std::string csv = "rd_percentage,pause,bandwidth_mean,latency_mean\n";
  for (const Curve& c : curves)
    for (size_t i = 0; i < c.points.size(); ++i)
      csv += std::to_string(c.ratio) + "," + std::to_string(c.points.size() - i) + "," +
             shortest_double(c.points[i].bandwidth_gbs) + "," + shortest_double(c.points[i].latency_ns) + "\n";
  write_file(folder / "processed" / "memory_curves.csv", csv);
}

// Sets a file's last-write time (seconds and nanoseconds since 1970).
inline void set_modified(const fs::path& path, std::int64_t seconds, long nanoseconds) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(seconds);
  times[1].tv_nsec = nanoseconds;
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

}  // namespace tarn::testing
