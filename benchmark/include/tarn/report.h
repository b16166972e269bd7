#pragma once
// The dry-run report and the facts written to plotter.txt.
#include <string>

#include "tarn/env.h"
#include "tarn/kernels.h"
#include "tarn/machine.h"

namespace tarn {

struct ReportContext {
  const MachineFacts& facts;
  const KernelPlan& plan;
  const Knobs& knobs;
  unsigned traffic_threads;
  bool multiseq;
  int verbose;
};

std::string dry_run_report(const ReportContext& context);

// KEY=VALUE lines describing the machine and how this folder was measured.
std::string plotter_facts(const ReportContext& context, const std::string& pattern, const std::string& engine,
                          const std::string& tier);

// How traffic is counted, in one sentence (the same in the report and plotter.txt).
std::string counting_statement(bool synthetic);

}  // namespace tarn
