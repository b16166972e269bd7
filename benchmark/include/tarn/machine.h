#pragma once
// Facts about this machine, read from /proc and /sys. A fact that cannot be
// read stays empty; callers print it as unknown.
#include <cstdint>
#include <optional>
#include <string>

#include "tarn/env.h"

namespace tarn {

struct MachineFacts {
  std::string os;                          // "Debian GNU/Linux 12 (bookworm), Linux 6.1.0"
  std::string cpu;                         // model name
  std::string architecture;                // uname machine
  unsigned logical_cpus = 0;               // online CPUs
  std::optional<unsigned> cores;           // distinct (package, core) pairs
  std::optional<unsigned> sockets;         // distinct packages
  std::optional<double> cpu_base_ghz;      // from cpufreq or the model name
  std::optional<double> cpu_max_ghz;       // from cpufreq
  unsigned cache_line = 64;                // bytes
  bool cache_line_known = false;
  std::optional<uint64_t> llc_bytes;       // all last-level cache instances together
  std::optional<unsigned> llc_level;
  std::optional<uint64_t> memory_bytes;    // MemTotal
  std::string transparent_huge_pages;      // "always", "madvise", "never" or empty
  std::optional<uint64_t> huge_pages;      // HugePages_Total
  std::optional<uint64_t> huge_page_bytes; // Hugepagesize
  std::optional<long long> perf_event_paranoid;
  std::optional<unsigned> numa_nodes;
  std::optional<unsigned> memory_only_nodes;  // NUMA nodes with memory but no CPU
  // Supplied by the user through the environment; never guessed.
  std::optional<std::string> memory_type, memory_rate, channels, bus_width;
};

MachineFacts read_machine_facts(const Knobs& knobs);

// Whether the pointer chase and the traffic buffers can use huge pages here.
bool huge_pages_usable(const MachineFacts& facts);

}  // namespace tarn
