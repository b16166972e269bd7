#pragma once
// The memory kernels: buffer sizing (tarn_kernels.conf, written by
// generate_code), the pause sets of the sweep tiers, the pointer chase and the
// traffic loop.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tarn/env.h"
#include "tarn/machine.h"

namespace tarn {

struct KernelPlan {
  size_t cache_line = 64;
  size_t chase_bytes = 0;    // pointer-chase buffer
  size_t traffic_bytes = 0;  // all traffic threads together
  std::vector<long long> pauses_lite, pauses_standard, pauses_detailed;
  std::string source;        // where the plan came from, for the reports
};

// The plan this machine's facts give (what generate_code writes).
KernelPlan plan_kernels(const MachineFacts& facts);
std::string render_kernel_plan(const KernelPlan& plan);
// The plan from build/bin/tarn_kernels.conf beside the program when it is
// there and whole, else plan_kernels(facts); TARN_STANDIN_BUFFER_MB overrides
// both buffer sizes.
KernelPlan load_kernel_plan(const MachineFacts& facts, const Knobs& knobs);
std::string kernel_plan_path();

// count distinct pauses from 0 to about 30,000 pause steps, rising
// geometrically after a linear start.
std::vector<long long> pause_set(size_t count);

// Anonymous memory, asked for transparent huge pages, touched once.
class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(size_t bytes);
  ~Buffer();
  Buffer(Buffer&& other) noexcept;
  Buffer& operator=(Buffer&& other) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  unsigned char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  unsigned char* data_ = nullptr;
  size_t size_ = 0;
};

// Links every cache line of the buffer into one random cycle (Sattolo's
// algorithm), using `threads` threads for the linking; answers the start.
void* build_chase(Buffer& buffer, size_t line, unsigned threads, uint64_t seed);
// Follows `steps` links from p and answers where it ended.
void* chase(void* p, size_t steps);

// Per-thread traffic counters, each on its own cache line.
struct alignas(64) TrafficCounters {
  std::atomic<uint64_t> read_bytes{0};
  std::atomic<uint64_t> write_bytes{0};
};

struct TrafficJob {
  unsigned char* begin = nullptr;  // this thread's slice
  size_t bytes = 0;
  size_t line = 64;
  unsigned ratio = 100;            // percent of accesses that are reads
  long long pause = 0;             // pause steps between two accesses
  bool sequential = true;          // multisequential streams, else random lines
  uint64_t seed = 1;
};

// Issues accesses until stop is set, adding the bytes moved to counters.
void run_traffic(const TrafficJob& job, TrafficCounters& counters, const std::atomic<bool>& stop);

}  // namespace tarn
