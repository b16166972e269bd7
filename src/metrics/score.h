#pragma once
// The Tarn Score: per read ratio, how close the highest measured bandwidth
// comes to the theoretical peak, discounted by how far the latency rises above
// its unloaded value on the way there; over all ratios, the geometric mean.
// Also the score file "processed/tarn_score.json" that stores it and the
// reader that takes the overall score back out of it.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "measurements/curve.h"

namespace tarn {

inline constexpr const char* kScoreFile = "tarn_score.json";
// The method's name as export descriptions state it.
inline constexpr const char* kScoreMethod = "bandwidth-sorted trapezoidal excess area; equal-weight geometric mean";

struct RatioScore {
  double efficiency = 0;   // highest usable bandwidth / peak, 6 decimals
  double area_excess = 0;  // excess-latency area, 6 decimals
  double score = 0;        // efficiency / (1 + area) x 100, 4 decimals
  friend bool operator==(const RatioScore&, const RatioScore&) = default;
};

struct RunScore {
  std::map<std::int64_t, RatioScore> per_ratio;  // ascending by ratio
  double overall_score = 0;                      // geometric mean, 4 decimals
  double bw_theoretical_gbs = 0;                 // the peak, 4 decimals
  friend bool operator==(const RunScore&, const RunScore&) = default;
};

// The score of curves (ratio ascending) against the theoretical peak in GB/s,
// which the caller has checked to be finite and above 0. None when no ratio
// has at least two usable points and a positive efficiency.
std::optional<RunScore> compute_score(const std::vector<Curve>& curves, double theoretical_gbs);

// The text of "tarn_score.json": pretty JSON, two spaces, no final newline.
Result<std::string> write_score_json(const RunScore& score);

// The stored overall score of a measurement folder: "overall_score" of its
// "processed/tarn_score.json" when that is a finite number not below 0;
// none for a missing, unreadable or malformed file.
std::optional<double> read_score(const std::filesystem::path& measurement_folder);

// Rounds to `decimals` places: scaled, rounded to nearest with ties to even,
// scaled back.
double round_to_decimals(double value, int decimals);

}  // namespace tarn
