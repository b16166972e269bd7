/*
 * Runs a measurement sweep. For every read ratio and pause it takes the requested repetitions from
 * one engine and writes a bandwidth file and a latency file under DIR/pattern, printing progress
 * after each point. run_sweep first checks the folder, takes ratios and pauses from the options or
 * the plan's tier, creates the bw and lat folders, builds the engine and writes plotter.txt; only
 * then does the loop start. Knobs can make it run a command first, hang, or exit after a given
 * number of points. The exit codes are 2 for a missing folder, 3 for file or command errors and 4
 * for failed buffer allocation.
 */
#include "tarn/sweep.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "tarn/kernels.h"
#include "tarn/measure.h"
#include "tarn/report.h"
#include "tarn/text.h"

namespace tarn {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail_now(const Knobs& knobs, long long done) {
  // Standard output is flushed first so every progress line printed so far comes before the error.
  std::cout.flush();
  std::string message = knobs.fail_message.value_or(
      "Error: the benchmark was told to fail after " + std::to_string(done) + " points (TARN_STANDIN_FAIL_AFTER)");
  std::cerr << message;
  // A configured message gets a trailing newline only if it lacks one.
  if (message.empty() || message.back() != '\n') std::cerr << "\n";
  std::cerr.flush();
  std::exit(knobs.fail_exit);
}

// One block per repetition, in the layout of a counter listing: the byte
// counts of the two software events, then the measured time.
std::string bandwidth_file(unsigned ratio, long long pause, const std::vector<PointMeasurement>& runs,
                           unsigned threads, const std::string& counting) {
  std::ostringstream out;
  out << "# tarn stand-in, read ratio " << ratio << " %, pause " << pause << "\n";
  out << "# traffic: " << counting << "\n";
  for (size_t i = 0; i < runs.size(); ++i) {
    const PointMeasurement& m = runs[i];
    std::string elapsed = fixed(m.seconds, 9);
    // The time is right-aligned in 17 columns and counts in 18. A grouped count longer than 18
    // gets no padding; 1,234,567 gets 9 spaces.
    if (elapsed.size() < 17) elapsed.insert(0, 17 - elapsed.size(), ' ');
    out << "\n Software traffic counts of " << threads << " traffic threads, repetition " << (i + 1) << ":\n\n";
    out << "  " << std::string(18 - std::min<size_t>(18, with_thousands(m.read_bytes).size()), ' ')
        << with_thousands(m.read_bytes) << "      tarn_sw/dram_byte_rd/\n";
    out << "  " << std::string(18 - std::min<size_t>(18, with_thousands(m.write_bytes).size()), ' ')
        << with_thousands(m.write_bytes) << "      tarn_sw/dram_byte_wr/\n\n";
    out << elapsed << " seconds time elapsed\n";
  }
  return out.str();
}

// One summary block over the timed chase slices of every repetition.
std::string latency_file(unsigned ratio, long long pause, const std::vector<PointMeasurement>& runs,
                         size_t buffer_bytes, bool synthetic) {
  std::vector<double> all;
  // Samples of all repetitions are pooled, so each point yields one summary block however many
  // repetitions ran.
  for (const auto& m : runs) all.insert(all.end(), m.latency_ns.begin(), m.latency_ns.end());
  LatencySummary s = summarise_latency(all);
  std::ostringstream out;
  out << "# tarn stand-in, read ratio " << ratio << " %, pause " << pause << "\n";
  if (synthetic)
    out << "# synthetic latency (TARN_STANDIN_SYNTHETIC), nothing is measured\n";
  else
    out << "# pointer chase over " << buffer_bytes / (1024 * 1024)
        << " MiB, one value per timed slice of 1024 dependent loads\n";
  // With no samples, only the count line is written.
  if (s.samples == 0) {
    out << "samples: 0\n";
    return out.str();
  }
  out << "samples: " << s.samples << "\n";
  out << "min_ns: " << fixed(s.min_ns, 2) << "\n";
  out << "median_ns: " << fixed(s.median_ns, 2) << "\n";
  out << "mean_ns: " << fixed(s.mean_ns, 2) << "\n";
  out << "iqr_mean_ns: " << fixed(s.iqr_mean_ns, 2) << "\n";
  out << "max_ns: " << fixed(s.max_ns, 2) << "\n";
  return out.str();
}

}  // namespace

std::vector<long long> full_sweep_ratios() {
  std::vector<long long> ratios;
  // This yields 51 ratios: 100, 98, ..., 2, 0.
  for (long long r = 100; r >= 0; r -= 2) ratios.push_back(r);
  return ratios;
}

int run_sweep(const Options& options, const Knobs& knobs, const MachineFacts& facts) {
  if (!options.folder) {
    std::cerr << "Error: a measurement needs --folder=DIR (see --help)\n";
    return 2;
  }
  const KernelPlan plan = load_kernel_plan(facts, knobs);
  // Any tier other than lite or detailed, including the default, selects the standard pauses.
  const std::vector<long long>& tier_pauses = options.tier == "lite"       ? plan.pauses_lite
                                              : options.tier == "detailed" ? plan.pauses_detailed
                                                                           : plan.pauses_standard;
  const std::vector<long long> ratios = options.ratios.value_or(full_sweep_ratios());
  const std::vector<long long> pauses = options.pauses.value_or(tier_pauses);
  // Giving either list marks the run custom, and plotter.txt then records tier "custom" instead of
  // the tier name.
  const bool custom = options.ratios || options.pauses;
  const std::string pattern = knobs.pattern_dir.value_or(options.multiseq ? "multisequential" : "random");
  const std::string folder = *options.folder + "/" + pattern;
  // For example, the 51 default ratios over 3 pauses give 153 points.
  const long long total = static_cast<long long>(ratios.size() * pauses.size());

  std::string error;
  if (!make_folders(folder + "/bw", error) || !make_folders(folder + "/lat", error)) {
    std::cerr << "Error: " << error << "\n";
    return 3;
  }
  // A test's command, run to its end before anything is measured; what it
  // starts in the background may outlive it.
  if (knobs.leave_behind && std::system(knobs.leave_behind->c_str()) != 0) {
    std::cerr << "Error: TARN_STANDIN_LEAVE_BEHIND failed: " << *knobs.leave_behind << "\n";
    return 3;
  }
  if (knobs.hang_after && *knobs.hang_after == 0) hang_forever(knobs);
  // A limit of 0 acts before the engine exists, and fail_now then reports 0 points done.
  if (knobs.fail_after && *knobs.fail_after == 0) fail_now(knobs, 0);

  const unsigned threads = measurement_threads(knobs);
  // Paths stay off standard output: a "%" in one would read as progress.
  std::cout << "Tarn 2.0 (stand-in): " << total << " points (" << ratios.size() << " read ratios x "
            << pauses.size() << " pauses), measurement folder " << pattern << "\n";
  std::cout << "Traffic is counted in " << counting_statement(knobs.synthetic) << ".\n";
  std::cout.flush();
  std::unique_ptr<Engine> engine;
  // The measurement buffers are allocated while the engine is built, so a bad_alloc here ends the
  // run with code 4 before any point.
  try {
    engine = knobs.synthetic ? make_synthetic_engine(knobs, threads - 1)
                             : make_measuring_engine(facts, plan, knobs, options.multiseq);
  } catch (const std::bad_alloc&) {
    std::cerr << "Error: could not allocate the measurement buffers (" << plan.chase_bytes / (1024 * 1024)
              << " MiB chase, " << plan.traffic_bytes / (1024 * 1024) << " MiB traffic)\n";
    return 4;
  }
  ReportContext context{facts, plan, knobs, engine->traffic_threads(), options.multiseq, options.verbose};
  if (!write_whole_file(folder + "/plotter.txt",
                        plotter_facts(context, pattern, engine->describe(), custom ? "custom" : options.tier),
                        error)) {
    std::cerr << "Error: " << error << "\n";
    return 3;
  }

  // Measuring points default to 250 ms windows, and synthetic points to 0, so the synthetic engine
  // does not sleep.
  const long long window_ms = knobs.point_ms.value_or(knobs.synthetic ? 0 : 250);
  const auto start = Clock::now();
  long long done = 0;
  // best starts below any rate so the first point always sets it; a later point must be strictly
  // faster to replace it.
  double best = -1;
  long long best_ratio = 0, best_pause = 0;
  for (long long ratio : ratios) {
    for (long long pause : pauses) {
      const auto point_start = Clock::now();
      std::vector<PointMeasurement> runs;
      for (long long r = 0; r < options.repetitions; ++r)
        runs.push_back(engine->measure(static_cast<unsigned>(ratio), pause, window_ms));
      const auto measured = Clock::now();
      double sum = 0;
      for (const auto& m : runs) sum += m.gbs();
      // The point's rate is the mean of the repetitions' rates.
      const double gbs = sum / static_cast<double>(runs.size());
      if (gbs > best) best = gbs, best_ratio = ratio, best_pause = pause;
      const std::string name = std::to_string(ratio) + "_" + std::to_string(pause) + ".txt";
      // The bandwidth file goes first: once the latency file names the point,
      // both files are whole.
      if (!write_whole_file(folder + "/bw/bw_" + name,
                            bandwidth_file(static_cast<unsigned>(ratio), pause, runs, engine->traffic_threads(),
                                           counting_statement(knobs.synthetic)),
                            error) ||
          !write_whole_file(folder + "/lat/lat_" + name,
                            latency_file(static_cast<unsigned>(ratio), pause, runs, plan.chase_bytes, knobs.synthetic),
                            error)) {
        std::cerr << "Error: " << error << "\n";
        return 3;
      }
      ++done;
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      const double per_point = elapsed / static_cast<double>(done);
      // The percent is an integer padded to three columns: done 1 of 153 prints "  0%". The ETA is
      // the mean time per point so far times the points left.
      const long long percent = done * 100 / total;
      std::cout << (percent < 10 ? "  " : percent < 100 ? " " : "") << percent
                << "% | ETA: " << format_eta(per_point * static_cast<double>(total - done)) << " ("
                << fixed(per_point, per_point < 10 ? 2 : 1) << " s/pt)\n";
      if (options.profile) {
        const double measure_ms = std::chrono::duration<double, std::milli>(measured - point_start).count();
        const double write_ms = std::chrono::duration<double, std::milli>(Clock::now() - measured).count();
        std::cout << "profile: ratio " << ratio << " pause " << pause << ": measured " << fixed(measure_ms, 1)
                  << " ms, files " << fixed(write_ms, 1) << " ms, " << fixed(gbs, 2) << " GB/s\n";
      }
      std::cout.flush();
      // The hang and fail limits are checked only after the point's files and progress line are
      // out, so every counted point is complete on disk.
      if (knobs.hang_after && done >= *knobs.hang_after) hang_forever(knobs);
      if (knobs.fail_after && done >= *knobs.fail_after) fail_now(knobs, done);
    }
  }
  std::cout << "Max BW Achieved: " << fixed(best, 2) << " GB/s (read ratio " << best_ratio << " %, pause "
            << best_pause << ")\n";
  return 0;
}

}  // namespace tarn
