#pragma once
// The body of one benchmark run: the option probe, the plan, live curves,
// the measurement (full sweep or quick evaluation) and the finishing stage.
#include <filesystem>
#include <optional>
#include <string>

#include "core/json.h"
#include "runner/run_context.h"
#include "state/run_record.h"

namespace tarn {

// The payload of "run:plan".
struct RunPlan {
  std::int32_t total_points = 0;
  double seconds_per_point = 0;
  double measurement_fraction = 0.95;
};

RunPlan run_plan(RunMode mode, std::optional<RunTier> tier);
Json run_plan_json(const RunPlan& plan);

// The tier word on the benchmark's command line ("standard" when absent).
const char* benchmark_tier_name(std::optional<RunTier> tier);

struct BenchmarkOptions {
  bool profile = false;
  bool multiseq = false;
};
// The profile and multiseq flags from the benchmark's "--help" text: words
// split at Unicode white space, compared exactly.
BenchmarkOptions parse_benchmark_options(const std::string& help_text);

// Runs the whole measurement of a run on the run thread. True when the
// measurement and the finishing stage completed without a cancel.
bool execute_run(RunContext& context, const RunOptions& options, const RunPaths& paths);

}  // namespace tarn
