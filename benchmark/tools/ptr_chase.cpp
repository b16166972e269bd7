// ptr_chase: the latency component on its own. Links a buffer far larger than
// the last-level cache into one random cycle and times a single-threaded
// pointer chase over it.
//   ptr_chase [--ms=N]    (TARN_STANDIN_BUFFER_MB sets the buffer size)
#include <chrono>
#include <iostream>
#include <string>

#include "tarn/env.h"
#include "tarn/kernels.h"
#include "tarn/machine.h"
#include "tarn/measure.h"
#include "tarn/text.h"

int main(int argc, char** argv) {
  long long ms = 1000;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    auto value = tarn::starts_with(argument, "--ms=") ? tarn::parse_integer(argument.substr(5)) : std::nullopt;
    if (!value || *value < 1 || *value > 3600000) {
      std::cerr << "Usage: ptr_chase [--ms=N]\n";
      return 2;
    }
    ms = *value;
  }
  const tarn::Knobs knobs = tarn::read_knobs();
  for (const auto& problem : knobs.problems) std::cerr << "Error: " << problem << "\n";
  if (!knobs.problems.empty()) return 2;
  const tarn::MachineFacts facts = tarn::read_machine_facts(knobs);
  const tarn::KernelPlan plan = tarn::load_kernel_plan(facts, knobs);
  tarn::Buffer buffer(plan.chase_bytes);
  void* p = tarn::build_chase(buffer, plan.cache_line, facts.logical_cpus, 12345);
  std::vector<double> samples;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  p = tarn::chase(p, 1 << 16);  // warm up
  while (std::chrono::steady_clock::now() < end) {
    auto start = std::chrono::steady_clock::now();
    p = tarn::chase(p, 1024);
    samples.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                      1024);
  }
  const tarn::LatencySummary s = tarn::summarise_latency(samples);
  std::cout << "Latency: " << tarn::fixed(s.iqr_mean_ns, 2) << " ns (middle-half mean; mean "
            << tarn::fixed(s.mean_ns, 2) << " ns, " << s.samples << " slices, "
            << plan.chase_bytes / (1024 * 1024) << " MiB buffer)\n";
  return p == nullptr ? 1 : 0;
}
