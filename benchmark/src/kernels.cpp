/*
 * Sizes the benchmark's buffers and pause sets and runs its two memory kernels. load_kernel_plan
 * starts from plan_kernels, takes tarn_kernels.conf only when that file is complete, then applies
 * the buffer override. build_chase links a Buffer's cache lines into one cycle that chase walks,
 * while run_traffic picks one of four traffic_loop specialisations that issue reads and writes and
 * publish byte totals until stop is set.
 */
#include "tarn/kernels.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <new>
#include <sstream>
#include <thread>

#include "tarn/text.h"

namespace tarn {

namespace {

constexpr size_t kMiB = 1024 * 1024;
// The last value of every pause set, in pause steps.
constexpr long long kLongestPause = 30000;

// Each call advances state, so one seed always yields the same sequence.
uint64_t next_random(uint64_t& state) {  // splitmix64
  uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// A uniform number below bound (multiply-shift; bias is negligible here).
uint64_t below(uint64_t& state, uint64_t bound) {
  // The high 64 bits of the 128-bit product scale a uniform 64-bit value into [0, bound).
  return static_cast<uint64_t>((static_cast<unsigned __int128>(next_random(state)) * bound) >> 64);
}

std::string join(const std::vector<long long>& values) {
  std::string text;
  for (size_t i = 0; i < values.size(); ++i) text += (i ? "," : "") + std::to_string(values[i]);
  return text;
}

// Values must be non-negative, strictly rising and exactly `expected` in number; any fault rejects
// the whole list.
std::optional<std::vector<long long>> parse_pauses(const std::string& text, size_t expected) {
  std::vector<long long> values;
  for (const std::string& part : split(text, ',')) {
    auto value = parse_integer(trim(part));
    if (!value || *value < 0 || (!values.empty() && *value <= values.back())) return std::nullopt;
    values.push_back(*value);
  }
  if (values.size() != expected) return std::nullopt;
  return values;
}

// The empty volatile asm keeps the compiler from removing the loop; a step is one iteration, not a
// unit of time.
void pause_steps(long long steps) {
  for (long long i = 0; i < steps; ++i) asm volatile("");
}

}  // namespace

// For count 15: r = 3000^(1/14) ≈ 1.772 and a = 29986/2999 ≈ 9.999, so p(1) = 1 + round(7.72) = 9
// and p(14) = 14 + 29986 = 30000. The +i term keeps each value above the last even where the
// rounded term stalls.
std::vector<long long> pause_set(size_t count) {
  std::vector<long long> pauses;
  if (count == 0) return pauses;
  if (count == 1) return {0};
  // p(i) = i + round(a * (r^i - 1)) rises strictly, starts at 0 and ends at the
  // longest pause; r is chosen so that the last step is 3000 times the first.
  const double n = static_cast<double>(count - 1);
  const double growth = 3000.0;
  const double r = std::pow(growth, 1.0 / n);
  const double a = static_cast<double>(kLongestPause - static_cast<long long>(count - 1)) / (growth - 1.0);
  for (size_t i = 0; i < count; ++i)
    pauses.push_back(static_cast<long long>(i) + std::llround(a * (std::pow(r, static_cast<double>(i)) - 1.0)));
  return pauses;
}

KernelPlan plan_kernels(const MachineFacts& facts) {
  KernelPlan plan;
  plan.cache_line = facts.cache_line;
  // Far larger than the last-level cache: the chase buffer is four times it
  // and the traffic buffers twice it, at least 256 MiB each, and neither takes
  // more than an eighth of the memory.
  const size_t llc = facts.llc_bytes ? static_cast<size_t>(*facts.llc_bytes) : 64 * kMiB;
  const size_t ceiling = facts.memory_bytes ? static_cast<size_t>(*facts.memory_bytes / 8) : 2048 * kMiB;
  auto sized = [&](size_t wanted) {
    size_t bytes = std::max<size_t>(wanted, 256 * kMiB);
    // On small machines the ceiling beats the 256 MiB minimum but is floored at 64 MiB; the result
    // is rounded down to a multiple of 2 MiB.
    bytes = std::min(bytes, std::max<size_t>(ceiling, 64 * kMiB));
    return bytes / (2 * kMiB) * (2 * kMiB);
  };
  // A 32 MiB cache with 16 GiB of memory wants 128 and 64 MiB, both raised to 256 MiB under a 2
  // GiB ceiling; an unknown cache or memory size falls back to 64 MiB or a 2 GiB ceiling.
  plan.chase_bytes = sized(4 * llc);
  plan.traffic_bytes = sized(2 * llc);
  plan.pauses_lite = pause_set(15);
  plan.pauses_standard = pause_set(150);
  plan.pauses_detailed = pause_set(600);
  plan.source = "computed from this machine's caches and memory";
  return plan;
}

std::string render_kernel_plan(const KernelPlan& plan) {
  std::ostringstream out;
  out << "# Written by generate_code from this machine's caches and memory; tarn reads it.\n"
      << "CACHE_LINE_SIZE=" << plan.cache_line << "\n"
      << "CHASE_BUFFER_BYTES=" << plan.chase_bytes << "\n"
      << "TRAFFIC_BUFFER_BYTES=" << plan.traffic_bytes << "\n"
      << "PAUSES_LITE=" << join(plan.pauses_lite) << "\n"
      << "PAUSES_STANDARD=" << join(plan.pauses_standard) << "\n"
      << "PAUSES_DETAILED=" << join(plan.pauses_detailed) << "\n";
  return out.str();
}

std::string kernel_plan_path() {
  std::string folder = program_folder();
  // An empty path makes load_kernel_plan skip the file.
  return folder.empty() ? std::string() : folder + "/tarn_kernels.conf";
}

KernelPlan load_kernel_plan(const MachineFacts& facts, const Knobs& knobs) {
  KernelPlan plan = plan_kernels(facts);
  std::string path = kernel_plan_path();
  // The file replaces the computed plan only when all six values parse; a partial or damaged file
  // is ignored as a whole and source keeps its computed text.
  if (auto text = path.empty() ? std::nullopt : read_text_file(path)) {
    std::map<std::string, std::string> values;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
      auto equals = line.find('=');
      // Only a '#' in the first column marks a comment; a repeated key keeps its last value, and a
      // missing key later reads as an empty string that fails to parse.
      if (!line.empty() && line[0] != '#' && equals != std::string::npos)
        values[trim(line.substr(0, equals))] = trim(line.substr(equals + 1));
    }
    auto size = [&](const char* key) -> std::optional<size_t> {
      auto value = parse_integer(values[key]);
      if (!value || *value <= 0) return std::nullopt;
      return static_cast<size_t>(*value);
    };
    auto line = size("CACHE_LINE_SIZE"), chase_bytes = size("CHASE_BUFFER_BYTES"),
         traffic_bytes = size("TRAFFIC_BUFFER_BYTES");
    auto lite = parse_pauses(values["PAUSES_LITE"], 15), standard = parse_pauses(values["PAUSES_STANDARD"], 150),
         detailed = parse_pauses(values["PAUSES_DETAILED"], 600);
    if (line && chase_bytes && traffic_bytes && lite && standard && detailed) {
      plan.cache_line = *line;
      plan.chase_bytes = *chase_bytes;
      plan.traffic_bytes = *traffic_bytes;
      plan.pauses_lite = *lite;
      plan.pauses_standard = *standard;
      plan.pauses_detailed = *detailed;
      plan.source = path;
    }
  }
  // Applied after the file, so it wins over both; 512 gives 536,870,912 bytes to each buffer.
  if (knobs.buffer_mb) {
    plan.chase_bytes = plan.traffic_bytes = static_cast<size_t>(*knobs.buffer_mb) * kMiB;
    plan.source += ", buffers set by TARN_STANDIN_BUFFER_MB";
  }
  return plan;
}

Buffer::Buffer(size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // A failed mapping throws std::bad_alloc instead of leaving an empty buffer.
  if (p == MAP_FAILED) throw std::bad_alloc();
  madvise(p, bytes, MADV_HUGEPAGE);  // a hint; without huge pages the chase pays page walks
  data_ = static_cast<unsigned char*>(p);
  size_ = bytes;
}

Buffer::~Buffer() {
  if (data_) munmap(data_, size_);
}

Buffer::Buffer(Buffer&& other) noexcept : data_(other.data_), size_(other.size_) {
  other.data_ = nullptr;
  other.size_ = 0;
}

// Swapping hands this buffer's old mapping to other, which unmaps it when destroyed.
Buffer& Buffer::operator=(Buffer&& other) noexcept {
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  return *this;
}

void* build_chase(Buffer& buffer, size_t line, unsigned threads, uint64_t seed) {
  const size_t lines = buffer.size() / line;
  if (lines == 0) return nullptr;
  // Threads are clamped to 1..min(lines, 64), so no class is empty. With 10 lines and 3 threads
  // the classes are {0,3,6,9}, {1,4,7} and {2,5,8}, and step k uses order[k % 3][k / 3].
  threads = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(std::min<size_t>(lines, 64))));
  // Lines are dealt into `threads` classes (line % threads); each thread
  // shuffles its class. The cycle then visits class 0, 1, ..., threads-1, 0, ...
  // taking each class's lines in shuffled order, so consecutive steps land at
  // unrelated places in the whole buffer and every line is visited once.
  std::vector<std::vector<uint32_t>> order(threads);
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::vector<uint32_t>& mine = order[t];
      for (size_t l = t; l < lines; l += threads) mine.push_back(static_cast<uint32_t>(l));
      // Each thread derives its own stream from the seed, so the same seed rebuilds the same
      // cycle; the loop is a Fisher–Yates shuffle of the class.
      uint64_t state = seed * 7919 + t;
      for (size_t i = mine.size(); i > 1; --i) std::swap(mine[i - 1], mine[below(state, i)]);
    });
  }
  // Every shuffle must finish before any link is written, since at() reads all classes.
  for (auto& w : workers) w.join();
  workers.clear();
  auto at = [&](size_t k) -> unsigned char* {
    return buffer.data() + static_cast<size_t>(order[k % threads][k / threads]) * line;
  };
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (size_t k = t; k < lines; k += threads) {
        // The last step links back to step 0, closing the cycle; each link is the next line's
        // address stored in the first bytes of the line.
        unsigned char* next = at(k + 1 == lines ? 0 : k + 1);
        std::memcpy(at(k), &next, sizeof next);
      }
    });
  }
  for (auto& w : workers) w.join();
  return at(0);
}

void* chase(void* p, size_t steps) {
  void** q = static_cast<void**>(p);
  size_t i = 0;
  // Each load depends on the one before, so the walk is bound by latency; returning the end
  // pointer keeps the loads from being dropped.
  for (; i + 8 <= steps; i += 8) {
    q = static_cast<void**>(*q); q = static_cast<void**>(*q);
    q = static_cast<void**>(*q); q = static_cast<void**>(*q);
    q = static_cast<void**>(*q); q = static_cast<void**>(*q);
    q = static_cast<void**>(*q); q = static_cast<void**>(*q);
  }
  for (; i < steps; ++i) q = static_cast<void**>(*q);
  return q;
}

namespace {

// The access loop, specialised on the pattern and on 64-byte lines so that
// the common case carries no per-access decisions beyond the write pattern.
template <bool Sequential, bool Line64>
void traffic_loop(const TrafficJob& job, TrafficCounters& counters, const std::atomic<bool>& stop) {
  unsigned char* const begin = job.begin;
  const size_t line = job.line;
  const size_t lines = job.bytes / line;
  const size_t words = line / sizeof(uint64_t);
  const long long pause = job.pause;
  // Which of every 100 accesses are writes, spread evenly.
  bool write_at[100];
  // Ratios above 100 are clamped. Ratio 75 gives 25 writes, with write_at true at k = 3, 7, 11,
  // ..., 99, so every fourth access writes.
  const unsigned writes_per_100 = 100 - std::min(job.ratio, 100u);
  for (unsigned k = 0; k < 100; ++k) write_at[k] = (k + 1) * writes_per_100 / 100 > k * writes_per_100 / 100;
  // Long pauses publish and look at the stop flag after every access.
  const size_t batch = pause >= 4096 ? 1 : 64;
  // Pauses of 4096 steps or more check stop after every access, shorter ones once per 64; pauses
  // above this slice run in slices with a stop check between them.
  const long long slice = 1 << 16;
  uint64_t state = job.seed, reads = 0, writes = 0, sink = 0;
  size_t position = 0;
  unsigned k = 0;
  if constexpr (Sequential && Line64) {
    // No pause: whole cycles of 100 accesses over consecutive lines, the
    // buffer's end checked once per cycle.
    if (pause == 0 && lines >= 100) {
      const uint64_t reads_per_100 = 100 - writes_per_100;
      while (!stop.load(std::memory_order_relaxed)) {
        for (int cycle = 0; cycle < 4; ++cycle) {
          // Wrapping when fewer than 100 lines remain leaves the last lines % 100 lines unvisited
          // on this path.
          if (position + 100 > lines) position = 0;
          uint64_t* p = reinterpret_cast<uint64_t*>(begin + position * 64);
          // The stored value is the write count at the start of the cycle, so it changes from
          // cycle to cycle.
          const uint64_t v = writes;
          if (writes_per_100 == 0) {  // all reads: no per-access decision
            for (unsigned a = 0; a < 100; ++a, p += 8)
              sink += (p[0] + p[1]) + (p[2] + p[3]) + (p[4] + p[5]) + (p[6] + p[7]);
          } else {
            for (unsigned a = 0; a < 100; ++a, p += 8) {
              if (write_at[a]) {
                p[0] = v; p[1] = v; p[2] = v; p[3] = v; p[4] = v; p[5] = v; p[6] = v; p[7] = v;
              } else {
                sink += (p[0] + p[1]) + (p[2] + p[3]) + (p[4] + p[5]) + (p[6] + p[7]);
              }
            }
          }
          position += 100;
          reads += reads_per_100;
          writes += writes_per_100;
        }
        // The counters receive running totals, not increments, so each thread needs its own
        // counters.
        counters.read_bytes.store(reads * 64, std::memory_order_relaxed);
        counters.write_bytes.store(writes * 64, std::memory_order_relaxed);
      }
      // Feeding sink to an empty asm keeps the read sums from being optimised away.
      asm volatile("" : : "r"(sink));
      return;
    }
  }
  while (!stop.load(std::memory_order_relaxed)) {
    for (size_t b = 0; b < batch; ++b) {
      size_t index;
      if constexpr (Sequential) {
        index = position;
        if (++position == lines) position = 0;
      } else {
        index = below(state, lines);
      }
      uint64_t* p = reinterpret_cast<uint64_t*>(begin + index * (Line64 ? 64 : line));
      // k runs on across batches, so the write pattern stays evenly spread.
      if (write_at[k]) {
        const uint64_t v = writes;
        if constexpr (Line64) {
          p[0] = v; p[1] = v; p[2] = v; p[3] = v; p[4] = v; p[5] = v; p[6] = v; p[7] = v;
        } else {
          for (size_t w = 0; w < words; ++w) p[w] = v;
        }
        ++writes;
      } else {
        if constexpr (Line64) {
          sink += (p[0] + p[1]) + (p[2] + p[3]) + (p[4] + p[5]) + (p[6] + p[7]);
        } else {
          for (size_t w = 0; w < words; ++w) sink += p[w];
        }
        ++reads;
      }
      if (++k == 100) k = 0;
      if (pause > slice) {
        for (long long left = pause; left > 0 && !stop.load(std::memory_order_relaxed); left -= slice)
          pause_steps(std::min(left, slice));
      } else if (pause > 0) {
        pause_steps(pause);
      }
    }
    counters.read_bytes.store(reads * line, std::memory_order_relaxed);
    counters.write_bytes.store(writes * line, std::memory_order_relaxed);
  }
  asm volatile("" : : "r"(sink));
}

}  // namespace

void run_traffic(const TrafficJob& job, TrafficCounters& counters, const std::atomic<bool>& stop) {
  // A line shorter than one word, or a slice shorter than one line, returns at once and leaves the
  // counters untouched.
  if (job.line < sizeof(uint64_t) || job.bytes / job.line == 0) return;
  const bool line64 = job.line == 64;
  if (job.sequential)
    line64 ? traffic_loop<true, true>(job, counters, stop) : traffic_loop<true, false>(job, counters, stop);
  else
    line64 ? traffic_loop<false, true>(job, counters, stop) : traffic_loop<false, false>(job, counters, stop);
}

}  // namespace tarn
