/*
 * Renders the machine facts, kernel plan and engine set-up as text: a readable dry-run report and
 * a key=value file for the plotter. Both draw on one ReportContext and share helpers for sizes,
 * huge pages and the chase description, so the two outputs describe a run alike. Facts that could
 * not be read show as unknown in the report, and most of them are left out of the plotter file.
 */
#include "tarn/report.h"

#include <sstream>

#include "tarn/text.h"

namespace tarn {

namespace {

// These event names appear in the report and the plotter file. The bandwidth files written in
// sweep.cpp spell the same names out literally, so a change must be made in both places.
const char* kReadEvent = "tarn_sw/dram_byte_rd/";
const char* kWriteEvent = "tarn_sw/dram_byte_wr/";

// Gives whole MiB, truncated, so 1.5 MiB of bytes reads "1 MiB"; gibibytes keeps one decimal.
std::string mebibytes(uint64_t bytes) { return with_thousands(bytes / (1024 * 1024)) + " MiB"; }

std::string gibibytes(uint64_t bytes) { return fixed(bytes / (1024.0 * 1024 * 1024), 1) + " GiB"; }

// The variable name tells the reader which setting supplies a fact that nothing probes.
std::string unknown_unless(const std::optional<std::string>& value, const char* variable) {
  if (value) return *value;
  return std::string("unknown (not readable on this machine; ") + variable + " can supply it)";
}

std::string huge_pages_text(const MachineFacts& facts) {
  std::string reserved;
  // Any known page count, even 0, adds the reserved-pages note. For example, 512 pages of 2097152
  // bytes read "; 512 reserved pages of 2048 kB, not used".
  if (facts.huge_pages)
    reserved = "; " + std::to_string(*facts.huge_pages) + " reserved pages" +
               (facts.huge_page_bytes ? " of " + std::to_string(*facts.huge_page_bytes / 1024) + " kB" : "") +
               ", not used";
  if (facts.transparent_huge_pages.empty()) return "unknown (transparent huge pages not reported" + reserved + ")";
  // There are three outcomes: unknown when no mode was read, enabled for always or madvise, and
  // disabled for any other mode.
  if (huge_pages_usable(facts))
    return "enabled (transparent huge pages: " + facts.transparent_huge_pages +
           "; the buffers ask for them" + reserved + ")";
  return "disabled (transparent huge pages: " + facts.transparent_huge_pages + reserved + ")";
}

std::string chase_text(const ReportContext& c) {
  // The 1024 must match kChaseSlice in measure.cpp, which fixes how many steps each latency sample
  // averages.
  return "pointer chase, 1 thread, " + mebibytes(c.plan.chase_bytes) + " buffer, random cyclic permutation of " +
         std::to_string(c.plan.cache_line) + "-byte lines, timed in slices of 1024 steps";
}

}  // namespace

std::string counting_statement(bool synthetic) {
  if (synthetic)
    return "synthetic: fixed curves from TARN_STANDIN_SYNTHETIC, nothing is measured";
  return "software: the traffic threads count the bytes they read and write; no memory-controller counters are read";
}

std::string dry_run_report(const ReportContext& c) {
  const MachineFacts& f = c.facts;
  std::ostringstream out;
  out << "Tarn 2.0 (stand-in) dry run, nothing is measured\n\n";
  out << "System\n";
  out << "  OS: " << (f.os.empty() ? "unknown" : f.os) << "\n";
  out << "  CPU: " << (f.cpu.empty() ? "unknown" : f.cpu) << "\n";
  out << "  Architecture: " << (f.architecture.empty() ? "unknown" : f.architecture) << "\n";
  out << "  Cores: " << (f.cores ? std::to_string(*f.cores) : std::string("unknown")) << " ("
      << f.logical_cpus << " logical CPUs online)\n";
  out << "  Sockets: " << (f.sockets ? std::to_string(*f.sockets) : std::string("unknown")) << "\n";
  out << "  Last-level cache: "
      << (f.llc_bytes ? mebibytes(*f.llc_bytes) + " (L" + std::to_string(f.llc_level.value_or(0)) +
                            ", all instances)"
                      : std::string("unknown"))
      << "\n";
  // "(assumed)" marks a cache line size that read_caches could not confirm.
  out << "  Cache line: " << f.cache_line << " bytes" << (f.cache_line_known ? "" : " (assumed)") << "\n";
  if (f.cpu_base_ghz) out << "  Base clock: " << fixed(*f.cpu_base_ghz, 2) << " GHz\n";
  out << "\n";

  out << "Memory Configuration\n";
  out << "  Type: " << unknown_unless(f.memory_type, "TARN_STANDIN_MEM_TYPE") << "\n";
  out << "  Total Size: " << (f.memory_bytes ? gibibytes(*f.memory_bytes) : std::string("unknown")) << "\n";
  out << "  Channels: " << unknown_unless(f.channels, "TARN_STANDIN_CHANNELS") << "\n";
  out << "  Transfer rate: " << unknown_unless(f.memory_rate, "TARN_STANDIN_MEM_FREQ") << "\n";
  // The HBM line appears only when both node lists were read. A count of 0 memory-only nodes reads
  // as no; any higher count is reported as unknown with that count.
  if (f.memory_only_nodes)
    out << "  HBM detected: "
        << (*f.memory_only_nodes == 0 ? std::string("no (every NUMA node with memory also has CPUs)")
                                      : "unknown (" + std::to_string(*f.memory_only_nodes) +
                                            " NUMA nodes have memory but no CPUs)")
        << "\n";
  out << "  Huge pages: " << huge_pages_text(f) << "\n\n";

  out << "TrafficGen Configuration\n";
  out << "  Cores: " << c.traffic_threads << " (one traffic thread each; one more thread runs the pointer chase)\n";
  out << "  Pattern: " << (c.multiseq ? "multisequential" : "multisequential with --multiseq, else random") << "\n";
  out << "  Memory Binding: none (first touch by each traffic thread; "
      << (f.numa_nodes ? std::to_string(*f.numa_nodes) : std::string("unknown")) << " NUMA nodes)\n";
  out << "  Traffic buffer: " << mebibytes(c.plan.traffic_bytes) << " in all\n";
  out << "  Pause unit: one empty loop step between two accesses\n";
  // Verbose 1 adds the plan's source; verbose 2 also appends the Sources section.
  if (c.verbose >= 1) out << "  Kernel plan: " << c.plan.source << "\n";
  out << "\n";

  out << "Counter Discovery Results\n";
  out << "  Measurer: " << (c.knobs.synthetic ? "synthetic" : "software") << "\n";
  out << "  Bandwidth Measurement Tool: " << counting_statement(c.knobs.synthetic) << "\n";
  out << "  Read Events: " << kReadEvent << " (bytes read by the traffic threads, counted in software)\n";
  out << "  Write Events: " << kWriteEvent << " (bytes written by the traffic threads, counted in software)\n";
  out << "  Performance counter access: OK (no hardware counters needed: traffic is counted in software)\n";
  out << "  perf_event_paranoid: "
      << (f.perf_event_paranoid ? std::to_string(*f.perf_event_paranoid) : std::string("unknown"))
      << " (not needed here)\n\n";

  out << "=== Latency ===\n";
  out << "  Latency measurement: " << chase_text(c) << "\n";
  if (c.verbose >= 2) {
    out << "\n=== Sources ===\n";
    out << "  Machine facts: /proc/cpuinfo, /proc/meminfo, /sys/devices/system, /sys/kernel/mm, "
           "/proc/sys/kernel/perf_event_paranoid\n";
    out << "  Memory type, transfer rate and channels: only from TARN_STANDIN_MEM_TYPE, TARN_STANDIN_MEM_FREQ, "
           "TARN_STANDIN_CHANNELS and TARN_STANDIN_BUS_WIDTH\n";
  }
  return out.str();
}

std::string plotter_facts(const ReportContext& c, const std::string& pattern, const std::string& engine,
                          const std::string& tier) {
  const MachineFacts& f = c.facts;
  std::ostringstream out;
  // Each fact is one key=value line. Optional facts are omitted when unknown, while OS, CPU and
  // architecture fall back to "unknown".
  auto fact = [&](const char* key, const std::string& value) { out << key << "=" << value << "\n"; };
  fact("TARN_VERSION", "2.0-standin");
  fact("PATTERN", pattern);
  fact("TIER", tier);
  fact("OS", f.os.empty() ? "unknown" : f.os);
  fact("CPU", f.cpu.empty() ? "unknown" : f.cpu);
  fact("ARCHITECTURE", f.architecture.empty() ? "unknown" : f.architecture);
  if (f.cores) fact("CORES", std::to_string(*f.cores));
  fact("LOGICAL_CPUS", std::to_string(f.logical_cpus));
  if (f.sockets) fact("SOCKETS", std::to_string(*f.sockets));
  if (f.cpu_base_ghz) {
    // CPU_FREQ and CPU_BASE_FREQ both carry the base clock, with three decimals.
    fact("CPU_FREQ", fixed(*f.cpu_base_ghz, 3));
    fact("CPU_BASE_FREQ", fixed(*f.cpu_base_ghz, 3));
  }
  if (f.cpu_max_ghz) fact("CPU_MAX_FREQ", fixed(*f.cpu_max_ghz, 3));
  // The cache line comes from the plan, not the facts, so it is the size the buffers were laid out
  // with.
  fact("CACHE_LINE_SIZE", std::to_string(c.plan.cache_line));
  if (f.llc_bytes) fact("LLC_BYTES", std::to_string(*f.llc_bytes));
  if (f.memory_bytes) fact("MEM_TOTAL_BYTES", std::to_string(*f.memory_bytes));
  if (f.memory_type) fact("MEM_TYPE", *f.memory_type);
  if (f.memory_rate) fact("MEM_FREQ", *f.memory_rate);
  if (f.channels) fact("N_CHANNELS", *f.channels);
  if (f.bus_width) fact("BUS_WIDTH", *f.bus_width);
  fact("HUGE_PAGES", huge_pages_text(f));
  fact("TRAFFIC_THREADS", std::to_string(c.traffic_threads));
  fact("LATENCY_THREADS", "1");
  fact("TRAFFIC_BUFFER_BYTES", std::to_string(c.plan.traffic_bytes));
  fact("CHASE_BUFFER_BYTES", std::to_string(c.plan.chase_bytes));
  fact("BW_MEASURER", c.knobs.synthetic ? "synthetic" : "software");
  fact("COUNTER_SOURCE", counting_statement(c.knobs.synthetic));
  fact("READ_EVENT", kReadEvent);
  fact("WRITE_EVENT", kWriteEvent);
  fact("LATENCY_METHOD", chase_text(c));
  fact("PAUSE_UNIT", "empty loop steps between two accesses of a traffic thread");
  fact("ENGINE", engine);
  return out.str();
}

}  // namespace tarn
