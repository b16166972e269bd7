// Compares the stand-in benchmark's figures with simple references measured
// in the same run on the same machine, at the point time of a real sweep
// (250 ms):
//   bandwidth at 100 % reads, pause 0  vs  a STREAM-style read kernel on all cores
//   unloaded latency                  vs  a plain single-threaded pointer chase
//                                          over a buffer of the size the run
//                                          chased (its plotter.txt says which)
// Each figure is taken in ROUNDS rounds (default 7), stand-in and reference
// alternating, and printed as median with its spread (lowest .. highest);
// the ratio is that of the medians. It judges nothing.
//
//   perf_standin [ROUNDS]
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/perf_goal.h"
#include "support/standin.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Splits each line at its first '=', so a value may itself contain '='. Lines without '=' or
// starting with '#' are skipped, a repeated key keeps its last value, and an unreadable file gives
// an empty map.
std::map<std::string, std::string> read_facts(const fs::path& file) {
  std::map<std::string, std::string> facts;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    auto equals = line.find('=');
    if (equals != std::string::npos && line[0] != '#') facts[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return facts;
}

// Owns an anonymous private mapping for its lifetime and unmaps it on destruction. A failed mmap
// throws std::bad_alloc. The huge-page advice is only a request, and its result is ignored.
struct Mapping {
  unsigned char* data;
  size_t size;
  explicit Mapping(size_t bytes) : size(bytes) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    madvise(p, bytes, MADV_HUGEPAGE);
    data = static_cast<unsigned char*>(p);
  }
  ~Mapping() { munmap(data, size); }
};

// Every core sums its own slice of the buffer, word by word, over and over.
double stream_read_gbs(size_t bytes, unsigned threads, double seconds) {
  Mapping buffer(bytes);
  // The buffer is split evenly across threads and rounded down to whole 64-byte blocks, so the
  // inner loop's groups of eight words never cross a slice. For example, 1 GiB over 12 threads
  // gives 89478464 bytes each, and the remainder is never read.
  const size_t slice = bytes / threads / 64 * 64;
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t)
    workers.emplace_back([&, t] { std::fill(buffer.data + t * slice, buffer.data + (t + 1) * slice, 1); });
  for (auto& w : workers) w.join();
  workers.clear();
  std::atomic<bool> stop{false};
  // Each thread's counter is eight words from the next one's, so the threads' writes stay at least
  // 64 bytes apart.
  std::vector<uint64_t> passes(threads * 8, 0);
  std::vector<uint64_t> sinks(threads * 8, 0);
  for (unsigned t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      const uint64_t* words = reinterpret_cast<const uint64_t*>(buffer.data + t * slice);
      const size_t count = slice / 8;
      uint64_t sum = 0, done = 0;
      // The stop flag is checked only between full passes, so every counted pass read its whole
      // slice.
      while (!stop.load(std::memory_order_relaxed)) {
        for (size_t i = 0; i < count; i += 8)
          sum += (words[i] + words[i + 1]) + (words[i + 2] + words[i + 3]) + (words[i + 4] + words[i + 5]) +
                 (words[i + 6] + words[i + 7]);
        ++done;
      }
      passes[t * 8] = done;
      sinks[t * 8] = sum;
    });
  // Whole passes only: time from the start to the moment every thread stopped.
  auto start = Clock::now();
  // Elapsed time runs until every thread has finished its current pass. That last, uncounted pass
  // only lengthens the time, so the figure leans low rather than high.
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& w : workers) w.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  uint64_t total = 0;
  for (unsigned t = 0; t < threads; ++t) total += passes[t * 8];
  // The comparison makes the sums observable, so the summing loops cannot be dropped.
  if (std::accumulate(sinks.begin(), sinks.end(), uint64_t{0}) == 42) std::puts("");
  // Bytes read divided by seconds, in decimal GB/s. For example, 100 passes of 89478464 bytes in
  // 0.26 s gives about 34.4 GB/s.
  return static_cast<double>(total) * slice / elapsed / 1e9;
}

// One random cycle through every cache line, followed by one thread, timed
// as a whole.
double plain_chase_ns(size_t bytes, double seconds) {
  Mapping buffer(bytes);
  // Line indices are held as uint32_t, so the buffer must have fewer than 2^32 lines of 64 bytes.
  const size_t lines = bytes / 64;
  std::vector<uint32_t> order(lines);
  std::iota(order.begin(), order.end(), 0u);
  std::mt19937_64 random(99);
  std::shuffle(order.begin(), order.end(), random);
  // The first word of each line stores the address of the next line in shuffled order, and the
  // modulo links the last line back to the first. This makes one cycle through every line. The
  // fixed seed gives the same order in every round.
  for (size_t k = 0; k < lines; ++k) {
    void* next = buffer.data + static_cast<size_t>(order[(k + 1) % lines]) * 64;
    std::memcpy(buffer.data + static_cast<size_t>(order[k]) * 64, &next, sizeof next);
  }
  void** p = reinterpret_cast<void**>(buffer.data + static_cast<size_t>(order[0]) * 64);
  // Untimed steps warm the caches and page tables before measuring.
  for (int i = 0; i < 100000; ++i) p = static_cast<void**>(*p);
  uint64_t steps = 0;
  auto start = Clock::now();
  auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  Clock::time_point now;
  // The clock is read only every 4096 steps, so its cost is spread thin. The loop stops at the
  // first batch ending after the deadline, and the actual end time is used as the divisor.
  do {
    for (int i = 0; i < 4096; ++i) p = static_cast<void**>(*p);
    steps += 4096;
    now = Clock::now();
  } while (now < end);
  // Using p keeps the chase from being optimised away.
  if (p == nullptr) std::puts("");
  return std::chrono::duration<double, std::nano>(now - start).count() / static_cast<double>(steps);
}

// Keeps the largest value found after the 16-character label across all output lines, or -1 if no
// line has the label.
double max_bw(const std::string& out) {
  double best = -1;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    auto at = line.find("Max BW Achieved:");
    if (at != std::string::npos) best = std::max(best, std::stod(line.substr(at + 16)));
  }
  return best;
}

// Parses the first line that starts with the key followed by ':'. Returns -1 if there is no such
// line or the file cannot be read.
double latency_from(const fs::path& file, const char* key) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(std::string(key) + ":", 0) == 0) return std::stod(line.substr(std::string(key).size() + 1));
  return -1;
}

// Median averages the two middle values when the count is even, and an empty set gives 0
// everywhere. text("%.1f") on {3,1,2} gives "2.0 (1.0 .. 3.0)".
struct Figures {
  std::vector<double> values;
  double median() const {
    std::vector<double> v = values;
    std::sort(v.begin(), v.end());
    if (v.empty()) return 0;
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }
  double low() const { return values.empty() ? 0 : *std::min_element(values.begin(), values.end()); }
  double high() const { return values.empty() ? 0 : *std::max_element(values.begin(), values.end()); }
  std::string text(const char* format) const {
    char buffer[160];
    std::snprintf(buffer, sizeof buffer, format, median());
    std::string out = buffer;
    std::snprintf(buffer, sizeof buffer, format, low());
    out += std::string(" (") + buffer + " .. ";
    std::snprintf(buffer, sizeof buffer, format, high());
    return out + buffer + ")";
  }
};

// The chase buffer the run used, from the facts it wrote.
size_t chased_bytes(const fs::path& folder) {
  // The error code makes a missing folder give 0 instead of throwing.
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(folder, ec))
    if (entry.path().filename() == "plotter.txt") {
      auto facts = read_facts(entry.path());
      if (facts.count("CHASE_BUFFER_BYTES")) return std::stoull(facts["CHASE_BUFFER_BYTES"]);
    }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric or zero argument gives 1 round, because atoi returns 0 in those cases.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  constexpr double kPointSeconds = 0.25;  // a real sweep's point time
  const std::string point_ms = "250";
  const fs::path program = tarn::testing::standin_program();
  // at() throws if the build wrote no such key, so a missing plan stops the program.
  const auto plan = read_facts(tarn::testing::standin_checkout() / "build/bin/tarn_kernels.conf");
  const size_t traffic_bytes = std::stoull(plan.at("TRAFFIC_BUFFER_BYTES"));
  const size_t chase_bytes = std::stoull(plan.at("CHASE_BUFFER_BYTES"));
  // hardware_concurrency may report 0, so at least one thread is used.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const fs::path temp = tarn::testing::make_temp_folder("perf-standin");
  std::printf("cores %u, traffic buffers %zu MiB, chase buffer %zu MiB\n", cores, traffic_bytes >> 20,
              chase_bytes >> 20);

  Figures kernel, standin;
  for (int round = 0; round < rounds; ++round) {
    kernel.values.push_back(stream_read_gbs(traffic_bytes, cores, kPointSeconds));
    auto run = tarn::testing::run_program(
        program,
        {"--multiseq", "--folder=" + (temp / ("load" + std::to_string(round))).string(), "--ratio=100", "--pause=0",
         "--repetitions=1"},
        {{"TARN_STANDIN_POINT_MS", point_ms}});
    standin.values.push_back(max_bw(run.out));
  }
  std::printf("bandwidth, 100 %% reads, pause 0, %d rounds of %.0f ms: stand-in %s GB/s, STREAM-style read kernel on "
              "%u cores %s GB/s, ratio of medians %.3f (goal >= 0.80: %s)\n",
              rounds, kPointSeconds * 1000, standin.text("%.2f").c_str(), cores, kernel.text("%.2f").c_str(),
              standin.median() / kernel.median(), tarn::perf::verdict(standin.median() / kernel.median() >= 0.80));

  Figures plain, idle_iqr, idle_mean;
  size_t chased = chase_bytes;
  for (int round = 0; round < rounds; ++round) {
    const fs::path folder = temp / ("idle" + std::to_string(round));
    auto run = tarn::testing::run_program(
        program, {"--multiseq", "--folder=" + folder.string(), "--ratio=100", "--pause=16000000", "--repetitions=1"},
        {{"TARN_STANDIN_POINT_MS", point_ms}});
    // If a run reports no chase size, the size from the previous round, or from the plan, is used
    // instead.
    if (size_t used = chased_bytes(folder)) chased = used;
    const fs::path lat = folder / "multisequential/lat/lat_100_16000000.txt";
    idle_iqr.values.push_back(latency_from(lat, "iqr_mean_ns"));
    idle_mean.values.push_back(latency_from(lat, "mean_ns"));
    plain.values.push_back(plain_chase_ns(chased, kPointSeconds));
  }
  // The latency goal allows 10 % either way. For example, 88 ns against 80 ns gives a ratio of
  // 1.10 and passes, while 89 ns gives 1.1125 and fails.
  std::printf("unloaded latency, %d rounds of %.0f ms, %zu MiB chased: stand-in %s ns (middle-half mean; mean %s ns), "
              "plain chase %s ns, ratio of medians %.3f (goal within 10 %%: %s)\n",
              rounds, kPointSeconds * 1000, chased >> 20, idle_iqr.text("%.1f").c_str(), idle_mean.text("%.1f").c_str(),
              plain.text("%.1f").c_str(), idle_iqr.median() / plain.median(),
              tarn::perf::verdict(std::abs(idle_iqr.median() / plain.median() - 1) <= 0.10));
  fs::remove_all(temp);
  return 0;
}
