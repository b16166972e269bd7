/*
 * Gathers host facts for the reports: OS and kernel, CPU model and clocks, sockets and cores,
 * cache line and last-level cache size, memory size, huge page settings, perf_event_paranoid and
 * NUMA layout. Each reader parses /proc and /sys text into its own fields of one MachineFacts. A
 * field stays unset or at its default when a file is missing or does not parse. read_machine_facts
 * runs the four readers and then copies memory type, rate, channels and bus width from the knobs,
 * as no reader probes those.
 */
#include "tarn/machine.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "tarn/text.h"

namespace tarn {

namespace {

namespace fs = std::filesystem;

// Returns the text up to the first newline, trimmed. A file without a newline gives all its text,
// an empty file gives an empty string, and an unreadable one gives nullopt.
std::optional<std::string> first_line(const std::string& path) {
  auto text = read_text_file(path);
  if (!text) return std::nullopt;
  std::string line = trim(text->substr(0, text->find('\n')));
  return line;
}

std::optional<uint64_t> read_unsigned(const std::string& path) {
  auto line = first_line(path);
  if (!line) return std::nullopt;
  auto value = parse_integer(*line);
  // Negatives are rejected so the cast to unsigned cannot wrap.
  if (!value || *value < 0) return std::nullopt;
  return static_cast<uint64_t>(*value);
}

// "491520K" -> bytes
std::optional<uint64_t> read_size(const std::string& path) {
  auto line = first_line(path);
  if (!line || line->empty()) return std::nullopt;
  uint64_t scale = 1;
  std::string digits = *line;
  char unit = digits.back();
  // Only uppercase K, M and G are binary multipliers: 491520K is 491520 × 1024 = 503316480 bytes.
  if (unit == 'K' || unit == 'M' || unit == 'G') {
    scale = unit == 'K' ? 1024ULL : unit == 'M' ? 1024ULL * 1024 : 1024ULL * 1024 * 1024;
    digits.pop_back();
  }
  auto value = parse_integer(digits);
  // Zero counts as unreadable, so read_caches skips a cache reported with size 0.
  if (!value || *value <= 0) return std::nullopt;
  return static_cast<uint64_t>(*value) * scale;
}

// Numbers in a CPU list such as "0-3,8".
unsigned list_count(const std::string& list) {
  // Each comma part is a number or an inclusive range: "0-3,8" counts 4 + 1 = 5. Empty parts,
  // unparsable parts and ranges ending below their start add nothing.
  unsigned count = 0;
  for (const std::string& part : split(trim(list), ',')) {
    if (part.empty()) continue;
    auto dash = part.find('-');
    auto from = parse_integer(part.substr(0, dash));
    auto to = dash == std::string::npos ? from : parse_integer(part.substr(dash + 1));
    if (from && to && *to >= *from) count += static_cast<unsigned>(*to - *from + 1);
  }
  return count;
}

void read_os(MachineFacts& facts) {
  std::string name;
  if (auto release = read_text_file("/etc/os-release")) {
    std::istringstream lines(*release);
    // The last PRETTY_NAME line wins, because the loop never stops early.
    for (std::string line; std::getline(lines, line);) {
      if (starts_with(line, "PRETTY_NAME=")) {
        name = line.substr(12);
        if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
      }
    }
  }
  struct utsname uts {};
  if (uname(&uts) == 0) {
    std::string kernel = std::string(uts.sysname) + " " + uts.release;
    // os reads as the distribution name, a comma, then kernel name and release, or the kernel part
    // alone when there is no name. When uname fails, architecture stays unset.
    facts.os = name.empty() ? kernel : name + ", " + kernel;
    facts.architecture = uts.machine;
  } else {
    facts.os = name;
  }
}

void read_cpu(MachineFacts& facts) {
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  facts.logical_cpus = online > 0 ? static_cast<unsigned>(online) : 1;
  if (auto info = read_text_file("/proc/cpuinfo")) {
    std::istringstream lines(*info);
    for (std::string line; std::getline(lines, line);) {
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string key = trim(line.substr(0, colon));
      // The first line with any of these keys gives the model string.
      if (key == "model name" || key == "Model" || key == "cpu model") {
        facts.cpu = trim(line.substr(colon + 1));
        break;
      }
    }
  }
  // A model name such as "... CPU @ 2.40GHz" states the base clock.
  auto at = facts.cpu.rfind('@');
  if (at != std::string::npos) {
    std::string rest = trim(facts.cpu.substr(at + 1));
    if (rest.size() > 3 && rest.compare(rest.size() - 3, 3, "GHz") == 0)
      facts.cpu_base_ghz = parse_decimal(trim(rest.substr(0, rest.size() - 3)));
  }
  const std::string cpu0 = "/sys/devices/system/cpu/cpu0/cpufreq/";
  // sysfs reports kHz, so 2400000 becomes 2.4 GHz. A readable base_frequency replaces the clock
  // parsed from the model name.
  if (auto khz = read_unsigned(cpu0 + "base_frequency")) facts.cpu_base_ghz = *khz / 1e6;
  if (auto khz = read_unsigned(cpu0 + "cpuinfo_max_freq")) facts.cpu_max_ghz = *khz / 1e6;

  std::set<std::string> packages, cores;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/sys/devices/system/cpu", ec)) {
    std::string name = entry.path().filename().string();
    // Only "cpu" followed by an integer counts, which skips entries such as cpufreq and cpuidle.
    if (name.size() < 4 || name.compare(0, 3, "cpu") != 0 || !parse_integer(name.substr(3))) continue;
    auto package = first_line((entry.path() / "topology/physical_package_id").string());
    auto core = first_line((entry.path() / "topology/core_id").string());
    if (!package || !core) continue;
    packages.insert(*package);
    // Core ids repeat across packages and sibling threads share one, so cores are keyed by package
    // and core: two packages with ids 0 to 7 give 16 cores. Both counts stay unset if no topology
    // was read.
    cores.insert(*package + "/" + *core);
  }
  if (!packages.empty()) {
    facts.sockets = static_cast<unsigned>(packages.size());
    facts.cores = static_cast<unsigned>(cores.size());
  }
}

void read_caches(MachineFacts& facts) {
  long line = sysconf(_SC_LEVEL1_DCACHE_LINESIZE);
  // A readable sysfs value replaces sysconf's. Anything outside 16 to 1024, such as a failed
  // sysconf's -1, leaves the default and cache_line_known false.
  if (auto size = read_unsigned("/sys/devices/system/cpu/cpu0/cache/index0/coherency_line_size")) line = *size;
  if (line >= 16 && line <= 1024) {
    facts.cache_line = static_cast<unsigned>(line);
    facts.cache_line_known = true;
  }
  // The last level is the highest level any CPU reports; its instances are the
  // distinct sets of CPUs sharing one.
  unsigned top_level = 0;
  uint64_t instance_bytes = 0;
  std::set<std::string> instances;
  std::error_code ec;
  for (const auto& cpu : fs::directory_iterator("/sys/devices/system/cpu", ec)) {
    std::string name = cpu.path().filename().string();
    if (name.size() < 4 || name.compare(0, 3, "cpu") != 0 || !parse_integer(name.substr(3))) continue;
    std::error_code inner;
    for (const auto& index : fs::directory_iterator(cpu.path() / "cache", inner)) {
      auto level = read_unsigned((index.path() / "level").string());
      auto type = first_line((index.path() / "type").string());
      auto size = read_size((index.path() / "size").string());
      auto shared = first_line((index.path() / "shared_cpu_list").string());
      // Instruction caches are skipped; an entry lacking only its type file still counts.
      if (!level || !size || !shared || (type && *type == "Instruction")) continue;
      if (*level > top_level) {
        top_level = static_cast<unsigned>(*level);
        instances.clear();
      }
      if (*level == top_level) {
        // The size read last stands for every instance. The set holds one entry per sharing list,
        // however many CPUs list it: L3s shared by "0-7" and "8-15" at 16384K give 2 × 16 MiB = 32
        // MiB.
        instance_bytes = *size;
        instances.insert(*shared);
      }
    }
  }
  if (top_level > 0) {
    facts.llc_level = top_level;
    facts.llc_bytes = instance_bytes * instances.size();
  }
}

void read_memory(MachineFacts& facts) {
  if (auto info = read_text_file("/proc/meminfo")) {
    std::istringstream lines(*info);
    for (std::string line; std::getline(lines, line);) {
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string key = line.substr(0, colon);
      std::istringstream words(line.substr(colon + 1));
      std::string number, unit;
      words >> number >> unit;
      auto value = parse_integer(number);
      if (!value || *value < 0) continue;
      // Only kB is scaled, by 1024; HugePages_Total is a count and is never scaled.
      uint64_t scale = unit == "kB" ? 1024 : 1;
      if (key == "MemTotal") facts.memory_bytes = static_cast<uint64_t>(*value) * scale;
      if (key == "HugePages_Total") facts.huge_pages = static_cast<uint64_t>(*value);
      if (key == "Hugepagesize") facts.huge_page_bytes = static_cast<uint64_t>(*value) * scale;
    }
  }
  if (auto mode = first_line("/sys/kernel/mm/transparent_hugepage/enabled")) {
    // The active mode is the bracketed one: "always [madvise] never" yields "madvise".
    auto open = mode->find('['), close = mode->find(']');
    if (open != std::string::npos && close != std::string::npos && close > open)
      facts.transparent_huge_pages = mode->substr(open + 1, close - open - 1);
  }
  if (auto level = first_line("/proc/sys/kernel/perf_event_paranoid")) facts.perf_event_paranoid = parse_integer(*level);
  auto nodes = first_line("/sys/devices/system/node/online");
  auto with_memory = first_line("/sys/devices/system/node/has_memory");
  auto with_cpu = first_line("/sys/devices/system/node/has_cpu");
  if (nodes) facts.numa_nodes = list_count(*nodes);
  if (with_memory && with_cpu) {
    unsigned memory = list_count(*with_memory), cpu = list_count(*with_cpu);
    // This is the excess of memory nodes over CPU nodes, floored at 0: has_memory "0-1" and
    // has_cpu "0" give 1.
    facts.memory_only_nodes = memory > cpu ? memory - cpu : 0;
  }
}

}  // namespace

MachineFacts read_machine_facts(const Knobs& knobs) {
  MachineFacts facts;
  read_os(facts);
  read_cpu(facts);
  read_caches(facts);
  read_memory(facts);
  facts.memory_type = knobs.mem_type;
  facts.memory_rate = knobs.mem_freq;
  facts.channels = knobs.channels;
  facts.bus_width = knobs.bus_width;
  return facts;
}

// An empty mode, left when the sysfs file was unreadable, counts as unusable.
bool huge_pages_usable(const MachineFacts& facts) {
  // The buffers ask for transparent huge pages; reserved hugetlb pages are not used.
  return facts.transparent_huge_pages == "always" || facts.transparent_huge_pages == "madvise";
}

}  // namespace tarn
