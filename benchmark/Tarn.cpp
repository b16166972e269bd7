// tarn: the benchmark's command-line program (stand-in build).
//
//   tarn --help                              the option listing
//   tarn --dry-run --verbose=2               the machine and measurement report
//   tarn --multiseq --folder=F --tier=lite   a full sweep into F/multisequential
//   tarn --multiseq --folder=F --ratio=100,50 --pause=0,20 --repetitions=1
//                                            only the listed points
#include <unistd.h>

#include <iostream>

#include "tarn/env.h"
#include "tarn/kernels.h"
#include "tarn/machine.h"
#include "tarn/measure.h"
#include "tarn/options.h"
#include "tarn/report.h"
#include "tarn/sweep.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(true);
  tarn::Knobs knobs = tarn::read_knobs();
  if (!knobs.problems.empty()) {
    for (const auto& problem : knobs.problems) std::cerr << "Error: " << problem << "\n";
    return 2;
  }
  tarn::Options options;
  if (auto problem = tarn::parse_options(argc, argv, options)) {
    std::cerr << *problem << "\n";
    return 2;
  }
  if (options.help) {
    if (knobs.hang_help) tarn::hang_forever(knobs);
    std::cout << knobs.help_text.value_or(tarn::help_listing());
    std::cout.flush();
    return knobs.help_exit.value_or(0);
  }
  if (options.dry_run) {
    if (knobs.hang_dry_run) tarn::hang_forever(knobs);
    tarn::wait_for_dry_run_hold(knobs);
    if (knobs.dry_run_text) {
      std::cout << *knobs.dry_run_text;
    } else {
      const tarn::MachineFacts facts = tarn::read_machine_facts(knobs);
      const tarn::KernelPlan plan = tarn::load_kernel_plan(facts, knobs);
      const unsigned all = tarn::measurement_threads(knobs);
      tarn::ReportContext context{facts, plan, knobs, all - 1, options.multiseq, options.verbose};
      std::cout << tarn::dry_run_report(context);
    }
    std::cout.flush();
    return knobs.dry_run_exit.value_or(0);
  }
  return tarn::run_sweep(options, knobs, tarn::read_machine_facts(knobs));
}
