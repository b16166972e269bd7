// The body of one run: option probe, plan, live curves, measurement and finishing stage.
#include "runner/run_driver.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "core/utf8.h"
#include "exports/run_exports.h"
#include "live/live_curves.h"
#include "process/run_with_timeout.h"
#include "runner/quick_evaluation.h"

namespace tarn {

namespace {

constexpr double kOptionProbeSeconds = 5.0;
constexpr double kFinishingFraction = 0.97;
constexpr double kFinishedFraction = 0.995;
constexpr auto kExportBudget = std::chrono::seconds(900);

constexpr const char* kFullSweepStage = "Measuring bandwidth and latency across every read/write mix";

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Splits valid UTF-8 text into words at every run of Unicode white space.
std::vector<std::string> unicode_words(const std::string& text) {
  std::vector<std::string> words;
  std::string current;
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    length = std::min(length, text.size() - i);
    char32_t c = lead;
    if (length > 1) {
      c = lead & (0x7F >> length);
      for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    if (is_unicode_space(c)) {
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
    } else {
      current.append(text, i, length);
    }
    i += length;
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

// The end-of-run exports of every measurement folder. Writing them never
// fails the run; the deadline bounds them. Their notes go to the output tail.
void export_results(RunContext& context, RunMode mode, const std::filesystem::path& folder,
                    std::chrono::steady_clock::time_point deadline) {
  for (const std::string& note :
       export_run_results(mode, folder, ExportStop(*context.state, deadline), *context.end_pass))
    push_output_tail(context, note);
}

}  // namespace

RunPlan run_plan(RunMode mode, std::optional<RunTier> tier) {
  std::int32_t points = 7650;
  double seconds = 21600;
  if (mode == RunMode::Quick) {
    points = 19;
    seconds = 240;
  } else if (tier == RunTier::Lite) {
    points = 765;
    seconds = 3600;
  } else if (tier == RunTier::Detailed) {
    points = 30600;
    seconds = 86400;
  }
  return RunPlan{points, seconds / points, 0.95};
}

Json run_plan_json(const RunPlan& plan) {
  Json j = Json::object();
  j["totalPoints"] = plan.total_points;
  j["secondsPerPoint"] = json_number(plan.seconds_per_point);
  j["measurementFraction"] = json_number(plan.measurement_fraction);
  return j;
}

const char* benchmark_tier_name(std::optional<RunTier> tier) {
  return tier ? run_tier_word(*tier) : "standard";
}

BenchmarkOptions parse_benchmark_options(const std::string& help_text) {
  bool profile = false, no_profile = false, multiseq = false;
  for (const auto& word : unicode_words(help_text)) {
    if (word == "--profile") profile = true;
    if (word == "--no-profile") no_profile = true;
    if (word == "--multiseq") multiseq = true;
  }
  return BenchmarkOptions{profile && !no_profile, multiseq};
}

namespace {

// Asks the benchmark which options it understands ("--help") and notes them in
// the context. False, with "run:failed" sent, when it cannot say.
bool probe_benchmark_options(RunContext& context, const std::filesystem::path& program) {
  ChildCommand probe;
  probe.program = program.string();
  probe.args = {"--help"};
  probe.cwd = context.root;
  auto listing = run_with_timeout(probe, kOptionProbeSeconds);
  std::optional<std::string> failure;
  if (!listing)
    failure = "Could not check the Tarn installation: " + listing.message();
  else if (listing->exit_code != 0)
    failure = "Tarn could not report its supported options. Recompile the selected installation and try again.";
  if (failure) {
    // A cancel asked for while the probe ran ends the run as cancelled: the
    // probe's failure is then no failure of the run's own.
    if (context.shell && !context.state->cancel_requested->load()) context.shell->emit("run:failed", Json(*failure));
    return false;
  }
  const BenchmarkOptions options = parse_benchmark_options(lossy_utf8(listing->stdout_bytes));
  context.profile = options.profile;
  context.multiseq = options.multiseq;
  return true;
}

// The measuring work: the full sweep as one benchmark child, or the quick
// evaluation's children.
bool measure(RunContext& context, const RunOptions& run, const RunPaths& paths) {
  if (run.mode == RunMode::Quick) return run_quick_evaluation(context, paths.program, paths.folder);
  context.progress_base = 0.0;
  context.progress_span = 0.95;
  std::vector<std::string> arguments = base_benchmark_arguments(paths.folder);
  arguments.push_back(std::string("--tier=") + benchmark_tier_name(run.tier));
  return supervise_benchmark(context, kFullSweepStage, paths.program, std::move(arguments));
}

// The finishing stage: progress at the finishing mark, the closing stage text
// and the end-of-run exports. False when a cancel came meanwhile.
bool finish_run(RunContext& context, RunMode mode, const std::filesystem::path& folder) {
  if (!(context.progress_fraction >= kFinishingFraction)) context.progress_fraction = kFinishingFraction;
  emit_run_progress(context.shell, context.progress_fraction, "", std::nullopt);
  emit_run_stage(context.shell,
                 mode == RunMode::Quick ? "Putting your results together" : "Drawing your bandwidth-latency curves",
                 "Almost there", StageProgress::Indeterminate);
  export_results(context, mode, folder, std::chrono::steady_clock::now() + kExportBudget);
  if (context.state->cancel_requested->load()) return false;
  report_run_progress(context, kFinishedFraction, "");
  return true;
}

}  // namespace

bool execute_run(RunContext& context, const RunOptions& run, const RunPaths& paths) {
  auto cancelled = [&] { return context.state->cancel_requested->load(); };
  if (!probe_benchmark_options(context, paths.program) || cancelled()) return false;

  if (context.shell) context.shell->emit("run:plan", run_plan_json(run_plan(run.mode, run.tier)));

  // The watcher is stopped before anything else happens, so that it never
  // outlives the measurement.
  CurveWatcher watcher;
  if (run.live_plot) watcher.start(context.shell, paths.folder, live_curve_period(run.mode));
  const bool measured = measure(context, run, paths);
  watcher.stop_and_join();

  if (!measured || cancelled()) return false;
  return finish_run(context, run.mode, paths.folder);
}

}  // namespace tarn
