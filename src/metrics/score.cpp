/*
 * Scores a run's curves against a theoretical peak, then stores the result and reads it back.
 * compute_score keeps each curve's finite points whose latency is above 0 and orders them by
 * bandwidth. It rates each ratio by its top bandwidth over the peak, divided by one plus the area
 * of latency excess over the curve's lowest latency. The ratio scores are then joined by a
 * geometric mean. write_score_json turns that result into the score file's text, and read_score
 * takes only overall_score back out of such a file. round_to_decimals fixes the decimals of every
 * stored figure.
 */
#include "metrics/score.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "core/json.h"
#include "measurements/measurement_folders.h"
#include "platform/files.h"

namespace tarn {
namespace fs = std::filesystem;

namespace {
// A score file is a few kilobytes; anything far beyond that is not one.
constexpr std::size_t kScoreFileLimit = 4 * 1024 * 1024;
}  // namespace

double round_to_decimals(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  // nearbyint rounds in the current mode, which is to nearest, ties to even.
  return std::nearbyint(value * scale) / scale;
}

std::optional<RunScore> compute_score(const std::vector<Curve>& curves, double theoretical_gbs) {
  const double t = theoretical_gbs;
  RunScore result;
  for (const Curve& curve : curves) {
    std::vector<CurvePoint> usable;
    usable.reserve(curve.points.size());
    for (const CurvePoint& p : curve.points)
      if (std::isfinite(p.bandwidth_gbs) && p.bandwidth_gbs >= 0 && std::isfinite(p.latency_ns) && p.latency_ns > 0)
        usable.push_back(p);
    if (usable.size() < 2) continue;

    // After the sort, back() is the highest bandwidth and every trapezoid width below is not below
    // 0; points of equal bandwidth keep their curve order.
    std::stable_sort(usable.begin(), usable.end(), [](const CurvePoint& a, const CurvePoint& b) {
      return total_order_key(a.bandwidth_gbs) < total_order_key(b.bandwidth_gbs);
    });
    double unloaded = usable.front().latency_ns;
    for (const CurvePoint& p : usable) unloaded = std::min(unloaded, p.latency_ns);

    const double efficiency = usable.back().bandwidth_gbs / t;
    if (!(efficiency > 0)) continue;

    // Example with peak 40: points (10 GB/s, 100 ns) and (20 GB/s, 150 ns) give unloaded 100,
    // excess 0 and 0.5, and area 0.5 x 0.5 x 10 / 40 = 0.0625. Efficiency is 0.5 and the score is
    // 0.5 / 1.0625 x 100 = 47.0588.
    auto excess = [unloaded](const CurvePoint& p) { return std::max(p.latency_ns / unloaded - 1.0, 0.0); };
    double area = 0;
    for (size_t i = 0; i + 1 < usable.size(); ++i)
      area += 0.5 * (excess(usable[i]) + excess(usable[i + 1])) * (usable[i + 1].bandwidth_gbs - usable[i].bandwidth_gbs) / t;

    const double score = efficiency / (area + 1.0) * 100.0;
    if (!std::isfinite(score)) continue;
    result.per_ratio[curve.ratio] =
        RatioScore{round_to_decimals(efficiency, 6), round_to_decimals(area, 6), round_to_decimals(score, 4)};
  }
  if (result.per_ratio.empty()) return std::nullopt;

  double log_sum = 0;
  // Scores 25 and 100 give exp((ln 25 + ln 100) / 2) = 50; the floor keeps a score rounded to 0
  // from making the log minus infinity.
  for (const auto& [ratio, entry] : result.per_ratio) log_sum += std::log(std::max(entry.score, 1e-12));
  const double n = static_cast<double>(result.per_ratio.size());
  result.overall_score = round_to_decimals(std::exp((1.0 / n) * log_sum), 4);
  result.bw_theoretical_gbs = round_to_decimals(t, 4);
  return result;
}

Result<std::string> write_score_json(const RunScore& score) {
  try {
    Json per_ratio = Json::object();
    for (const auto& [ratio, entry] : score.per_ratio) {
      Json item = Json::object();
      item["efficiency"] = json_number(entry.efficiency);
      item["area_excess"] = json_number(entry.area_excess);
      item["score"] = json_number(entry.score);
      per_ratio[std::to_string(ratio)] = std::move(item);
    }
    Json document = Json::object();
    document["per_ratio"] = std::move(per_ratio);
    document["overall_score"] = json_number(score.overall_score);
    document["bw_theoretical_gbs"] = json_number(score.bw_theoretical_gbs);
    return json_pretty(document, 2);
  } catch (const std::exception& e) {
    return error(std::string("Could not write the score: ") + e.what());
  }
}

std::optional<double> read_score(const fs::path& measurement_folder) {
  std::string text;
  // Anything but a successful read within the 4 MiB limit gives none, as does malformed JSON
  // below.
  if (read_regular_file(measurement_folder / kProcessedFolderName / kScoreFile, text, kScoreFileLimit) != FileRead::Ok)
    return std::nullopt;
  auto document = parse_json_strict(text);
  if (!document || !document->is_object()) return std::nullopt;
  auto it = document->find("overall_score");
  if (it == document->end() || !it->is_number()) return std::nullopt;
  const double value = it->get<double>();
  if (!std::isfinite(value) || value < 0) return std::nullopt;
  return value == 0 ? 0.0 : value;  // -0 reads as 0
}

}  // namespace tarn
