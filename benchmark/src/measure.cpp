/*
 * Produces the numbers for each sweep point through one Engine interface. MeasuringEngine splits a
 * traffic buffer into per-thread slices and runs run_traffic threads that count the bytes they
 * move. It can also run a pointer-chase thread whose timed slices become latency samples, and
 * measure takes counter snapshots around a timed window. SyntheticEngine computes both values from
 * fixed formulas instead. measurement_threads sets how many threads the engines share out, and
 * summarise_latency reduces samples to order statistics.
 */
#include "tarn/measure.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "tarn/text.h"

namespace tarn {

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kChaseSlice = 1024;  // steps per timed slice

// Returns an empty list when the affinity query fails.
std::vector<int> allowed_cpus() {
  std::vector<int> cpus;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
}

void sleep_ms(double ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms));
}

class MeasuringEngine : public Engine {
 public:
  MeasuringEngine(const MachineFacts& facts, const KernelPlan& plan, const Knobs& knobs, bool sequential, bool chase)
      : line_(plan.cache_line), sequential_(sequential) {
    unsigned all = measurement_threads(knobs);
    // A chase takes one of the threads: 8 threads give 7 traffic threads plus the chaser, while 1
    // still gives 1 traffic thread plus the chaser.
    traffic_threads_ = chase ? std::max(1u, all - 1) : all;
    traffic_ = Buffer(plan.traffic_bytes);
    // Slices are whole lines and the remainder is unused: 256 MiB over 3 threads with 64-byte
    // lines gives 89478464-byte slices. plan.cache_line must be nonzero.
    slice_bytes_ = plan.traffic_bytes / traffic_threads_ / line_ * line_;
    // Touch the traffic buffers once, each thread its own slice.
    std::vector<std::thread> touch;
    for (unsigned t = 0; t < traffic_threads_; ++t)
      touch.emplace_back([this, t] {
        unsigned char* begin = traffic_.data() + t * slice_bytes_;
        // One write per 4096 bytes, so the page faults of first use happen here rather than inside
        // a timed window.
        for (size_t i = 0; i < slice_bytes_; i += 4096) begin[i] = 1;
      });
    for (auto& t : touch) t.join();
    if (chase) {
      chase_buffer_ = Buffer(plan.chase_bytes);
      // position_ carries the chase across measure calls, each call resuming where the last one
      // stopped.
      position_ = build_chase(chase_buffer_, line_, std::max(1u, all), 12345);
    }
    description_ = "software: " + std::to_string(traffic_threads_) + " traffic threads count the bytes they move (" +
                   (sequential ? "multisequential" : "random") + " lines, " + std::to_string(line_) +
                   "-byte accesses)";
    if (chase)
      description_ += "; latency from a 1-thread pointer chase over " +
                      std::to_string(plan.chase_bytes / (1024 * 1024)) + " MiB";
    (void)facts;
  }

  unsigned traffic_threads() const override { return traffic_threads_; }
  std::string describe() const override { return description_; }

  PointMeasurement measure(unsigned ratio, long long pause, long long window_ms) override {
    PointMeasurement result;
    std::vector<TrafficCounters> counters(traffic_threads_);
    std::atomic<bool> stop{false};
    std::atomic<int> phase{0};  // 0 warming up, 1 measuring, 2 done
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < traffic_threads_; ++t) {
      TrafficJob job;
      job.begin = traffic_.data() + t * slice_bytes_;
      job.bytes = slice_bytes_;
      job.line = line_;
      job.ratio = ratio;
      job.pause = pause;
      job.sequential = sequential_;
      // Seeds vary with thread, pause and ratio, so neither threads nor points repeat one access
      // sequence.
      job.seed = 0x5EED0000ULL + t * 977 + static_cast<uint64_t>(pause) * 31 + ratio;
      threads.emplace_back([job, &counters, &stop, t] { run_traffic(job, counters[t], stop); });
    }
    std::vector<double> samples;
    if (position_) {
      threads.emplace_back([this, &phase, &samples] {
        void* p = position_;
        for (;;) {
          int before = phase.load(std::memory_order_acquire);
          if (before == 2) break;
          auto start = Clock::now();
          p = chase(p, kChaseSlice);
          auto end = Clock::now();
          // A slice counts only if phase was 1 both before and after it, which drops slices that
          // overlap warm-up or the end. For example, 80 µs for 1024 steps gives a 78.125 ns
          // sample.
          if (before == 1 && phase.load(std::memory_order_acquire) == 1)
            samples.push_back(std::chrono::duration<double, std::nano>(end - start).count() / kChaseSlice);
        }
        position_ = p;
      });
    }
    // Windows are at least 5 ms, and warm-up is a fifth of the window capped at 50 ms: a 250 ms
    // window gets 50 ms of warm-up, a 100 ms window gets 20 ms.
    const double window = std::max<double>(static_cast<double>(window_ms), 5.0);
    sleep_ms(std::min(50.0, window / 5));  // let the traffic reach its pace
    auto snapshot = [&](uint64_t& read, uint64_t& written) {
      read = written = 0;
      for (auto& c : counters) {
        read += c.read_bytes.load(std::memory_order_relaxed);
        written += c.write_bytes.load(std::memory_order_relaxed);
      }
    };
    uint64_t read0, written0, read1, written1;
    snapshot(read0, written0);
    auto t0 = Clock::now();
    // Phase turns 1 right after the first snapshot, so samples and byte counts cover almost the
    // same interval. Warm-up traffic is excluded by the subtraction below.
    phase.store(1, std::memory_order_release);
    sleep_ms(window);
    snapshot(read1, written1);
    auto t1 = Clock::now();
    phase.store(2, std::memory_order_release);
    // Phase 2 ends the chase loop and stop is handed to the traffic threads; both are set before
    // the joins.
    stop.store(true, std::memory_order_relaxed);
    for (auto& t : threads) t.join();
    result.read_bytes = read1 - read0;
    result.write_bytes = written1 - written0;
    result.seconds = std::chrono::duration<double>(t1 - t0).count();
    result.latency_ns = std::move(samples);
    return result;
  }

 private:
  size_t line_;
  bool sequential_;
  unsigned traffic_threads_ = 1;
  Buffer traffic_, chase_buffer_;
  size_t slice_bytes_ = 0;
  void* position_ = nullptr;
  std::string description_;
};

class SyntheticEngine : public Engine {
 public:
  SyntheticEngine(const Knobs& knobs, unsigned traffic_threads)
      : peak_(knobs.synthetic_peak_gbs), idle_(knobs.synthetic_idle_ns), threads_(traffic_threads) {}

  unsigned traffic_threads() const override { return threads_; }
  std::string describe() const override {
    return "synthetic (TARN_STANDIN_SYNTHETIC): fixed curves, nothing is measured";
  }

  // Bandwidth falls with the pause and with the share of writes; latency
  // climbs steeply as bandwidth nears the peak.
  PointMeasurement measure(unsigned ratio, long long pause, long long window_ms) override {
    sleep_ms(static_cast<double>(window_ms));
    // Ratio 100 with pause 0 gives the peak, load 1 and idle + 260 ns. Ratio 0 with pause 200
    // gives 0.55 × peak / 2 = 0.275 × peak and about idle + 4.5 ns.
    const double top = peak_ * (0.55 + 0.45 * ratio / 100.0);
    const double gbs = top / (1.0 + static_cast<double>(pause) / 200.0);
    const double load = gbs / peak_;
    const double latency = idle_ + 60.0 * load * load + 200.0 * std::pow(load, 8);
    PointMeasurement result;
    // Time is 0.25 s whatever the window; reads take their share of the bytes and writes take the
    // rounded rest.
    result.seconds = 0.25;
    const double bytes = gbs * 1e9 * result.seconds;
    result.read_bytes = static_cast<uint64_t>(std::llround(bytes * ratio / 100.0));
    result.write_bytes = static_cast<uint64_t>(std::llround(bytes)) - result.read_bytes;
    // Eight samples spread ±0.7% around the curve value.
    for (int i = 0; i < 8; ++i) result.latency_ns.push_back(latency * (1.0 + (i - 3.5) * 0.002));
    return result;
  }

 private:
  double peak_, idle_;
  unsigned threads_;
};

}  // namespace

LatencySummary summarise_latency(std::vector<double> samples) {
  LatencySummary s;
  s.samples = samples.size();
  if (samples.empty()) return s;
  std::sort(samples.begin(), samples.end());
  const size_t n = samples.size();
  s.min_ns = samples.front();
  s.max_ns = samples.back();
  // n = 4 averages the two middle values; n = 5 takes the third.
  s.median_ns = n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
  double sum = 0;
  for (double v : samples) sum += v;
  s.mean_ns = sum / n;
  // Mean of the middle half (first to third quartile).
  size_t from = n / 4, to = n - n / 4;
  if (to <= from) from = 0, to = n;
  double middle = 0;
  for (size_t i = from; i < to; ++i) middle += samples[i];
  s.iqr_mean_ns = middle / (to - from);
  return s;
}

unsigned measurement_threads(const Knobs& knobs) {
  if (knobs.threads) return static_cast<unsigned>(*knobs.threads);
  size_t cpus = allowed_cpus().size();
  // Without a thread knob, this is the allowed CPU count, at least 2, which also covers a failed
  // affinity query.
  return static_cast<unsigned>(std::max<size_t>(cpus, 2));
}

std::unique_ptr<Engine> make_measuring_engine(const MachineFacts& facts, const KernelPlan& plan, const Knobs& knobs,
                                              bool sequential, bool chase) {
  return std::make_unique<MeasuringEngine>(facts, plan, knobs, sequential, chase);
}

std::unique_ptr<Engine> make_synthetic_engine(const Knobs& knobs, unsigned traffic_threads) {
  return std::make_unique<SyntheticEngine>(knobs, traffic_threads);
}

}  // namespace tarn
