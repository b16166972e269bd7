#pragma once
// A bandwidth-latency curve: the measured points of one read ratio.
#include <bit>
#include <cstdint>
#include <vector>

#include "core/json.h"

namespace tarn {

struct CurvePoint {
  double bandwidth_gbs = 0;  // GB/s (1e9 bytes per second)
  double latency_ns = 0;
  friend bool operator==(const CurvePoint&, const CurvePoint&) = default;
};

// Points run from the largest pause to the smallest (lightest load first).
// A curve list is ordered by ratio ascending, one curve per ratio, and never
// holds an empty curve.
struct Curve {
  std::int64_t ratio = 0;  // percent of reads
  std::vector<CurvePoint> points;
  friend bool operator==(const Curve&, const Curve&) = default;
};

// Key of the IEEE 754 total order of doubles: NaN with the sign bit clear
// ranks above +inf, NaN with it set below -inf, and -0 below +0.
inline std::int64_t total_order_key(double v) {
  auto bits = std::bit_cast<std::int64_t>(v);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// {"ratio": 50, "points": [[bandwidth, latency], ...]}; non-finite numbers
// are written as null.
Json curve_json(const Curve& curve);
// An array of curve objects in list order.
Json curves_json(const std::vector<Curve>& curves);

}  // namespace tarn
