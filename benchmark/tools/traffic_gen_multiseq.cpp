// traffic_gen_multiseq.x: the traffic generator on its own. Every thread
// streams through its own buffer with the requested read/write mix and pause
// and counts the bytes it moves.
//   traffic_gen_multiseq.x [--ratio=R] [--pause=P] [--ms=N]
#include <iostream>
#include <string>

#include "tarn/env.h"
#include "tarn/kernels.h"
#include "tarn/machine.h"
#include "tarn/measure.h"
#include "tarn/text.h"

int main(int argc, char** argv) {
  long long ratio = 100, pause = 0, ms = 1000;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    // Every argument must have the form name=value; without '=' the value is empty and the usage
    // message follows.
    auto equals = argument.find('=');
    std::string name = argument.substr(0, equals);
    auto value = equals == std::string::npos ? std::nullopt : tarn::parse_integer(argument.substr(equals + 1));
    bool ok = value.has_value();
    // Ratio is a read percentage from 0 to 100, pause has only a lower bound, and a repeated
    // argument keeps its last value.
    if (ok && name == "--ratio" && *value >= 0 && *value <= 100)
      ratio = *value;
    else if (ok && name == "--pause" && *value >= 0)
      pause = *value;
    else if (ok && name == "--ms" && *value >= 1 && *value <= 3600000)
      ms = *value;
    else {
      std::cerr << "Usage: traffic_gen_multiseq.x [--ratio=R] [--pause=P] [--ms=N]\n";
      return 2;
    }
  }
  const tarn::Knobs knobs = tarn::read_knobs();
  for (const auto& problem : knobs.problems) std::cerr << "Error: " << problem << "\n";
  // Any problem in the environment settings stops the run with exit code 2, the same code as a
  // usage error, after all problems are printed.
  if (!knobs.problems.empty()) return 2;
  const tarn::MachineFacts facts = tarn::read_machine_facts(knobs);
  const tarn::KernelPlan plan = tarn::load_kernel_plan(facts, knobs);
  auto engine = tarn::make_measuring_engine(facts, plan, knobs, true, false);
  // One measurement at the requested mix and pause for the requested milliseconds; the ratio was
  // checked non-negative above, so the cast is exact.
  tarn::PointMeasurement m = engine->measure(static_cast<unsigned>(ratio), pause, ms);
  std::cout << "Bandwidth: " << tarn::fixed(m.gbs(), 2) << " GB/s (" << engine->traffic_threads()
            << " threads, read ratio " << ratio << " %, pause " << pause << ")\n";
  return 0;
}
