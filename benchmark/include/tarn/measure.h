#pragma once
// Measuring one point: traffic threads issue the requested read/write mix at
// the requested pause while one thread pointer-chases for latency. Bandwidth
// is counted in software: the bytes the traffic threads moved divided by the
// time they were measured.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tarn/env.h"
#include "tarn/kernels.h"
#include "tarn/machine.h"

namespace tarn {

struct PointMeasurement {
  uint64_t read_bytes = 0;
  uint64_t write_bytes = 0;
  double seconds = 0;                  // the measured window
  std::vector<double> latency_ns;      // one value per timed chase slice
  double gbs() const { return seconds > 0 ? (read_bytes + write_bytes) / seconds / 1e9 : 0; }
};

struct LatencySummary {
  size_t samples = 0;
  double min_ns = 0, median_ns = 0, mean_ns = 0, iqr_mean_ns = 0, max_ns = 0;
};
LatencySummary summarise_latency(std::vector<double> samples);

class Engine {
 public:
  virtual ~Engine() = default;
  virtual PointMeasurement measure(unsigned ratio, long long pause, long long window_ms) = 0;
  virtual unsigned traffic_threads() const = 0;
  virtual std::string describe() const = 0;  // how the figures are obtained
};

// Allocates the buffers and links the chase (takes a moment for large buffers).
// With chase false no latency is measured (the traffic generator on its own).
std::unique_ptr<Engine> make_measuring_engine(const MachineFacts& facts, const KernelPlan& plan, const Knobs& knobs,
                                              bool sequential, bool chase = true);
// Fixed, deterministic curves; nothing is measured.
std::unique_ptr<Engine> make_synthetic_engine(const Knobs& knobs, unsigned traffic_threads);

// Threads the measurement uses in all (one of them chases): TARN_STANDIN_THREADS
// or the CPUs this process may run on.
unsigned measurement_threads(const Knobs& knobs);

}  // namespace tarn
