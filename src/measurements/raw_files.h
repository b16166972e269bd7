#pragma once
// The benchmark's raw measurement files: per point (one read ratio at one
// pause) a bandwidth file "bw/bw_{ratio}_{pause}.txt" with hardware-counter
// readings and a latency file "lat/lat_{ratio}_{pause}.txt". Pure parsing:
// nothing here reports an error; what does not fit is skipped.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "measurements/measurement_folders.h"

namespace tarn {

// Bandwidth values in GB/s, one per complete counter block, each finite
// and > 0.
using BandwidthSamples = std::vector<double>;
// Latency values in ns, one per usable block, each finite and > 0.
using LatencySamples = std::vector<double>;

inline constexpr const char* kLatencyFolderName = "lat";
inline constexpr const char* kBandwidthFolderName = "bw";

// The first white-space token of the line that, with every "," deleted, is a
// number ("1,234,567 cas_count_read" gives 1234567).
std::optional<double> parse_counter_value(std::string_view line);

// The samples of one bandwidth file; empty when it cannot be read or is not
// UTF-8.
BandwidthSamples parse_counter_file(const std::filesystem::path& path, const PlotterMap& plotter);
// The same for the bytes of a bandwidth file already read (empty when they
// are not UTF-8).
BandwidthSamples parse_counter_text(std::string_view bytes, const PlotterMap& plotter);

// The samples of a latency file's text.
LatencySamples parse_latency_file(std::string_view text, const PlotterMap& plotter);

// A point named by its latency file "lat_{ratio}_{pause}.txt". `middle` is the
// text between "lat_" and ".txt", byte for byte; the bandwidth file of the
// point is "bw_" + middle + ".txt".
struct PointName {
  std::int64_t ratio = 0;
  std::int64_t pause = 0;
  std::string middle;
  friend bool operator==(const PointName&, const PointName&) = default;
};
std::optional<PointName> parse_point_name(std::string_view file_name);

// The bandwidth file name of a point whose ratio and pause are known as
// integers: "bw_" + ratio + "_" + pause + ".txt" in plain decimal.
std::string bandwidth_file_name(std::int64_t ratio, std::int64_t pause);

// Arithmetic mean in list order; none for an empty list.
std::optional<double> mean_of(const std::vector<double>& samples);

}  // namespace tarn
