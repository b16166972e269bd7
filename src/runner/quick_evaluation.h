#pragma once
// The quick evaluation of a quick run. It first discovers the peak bandwidth
// of three read mixes (100 %, 50 % and 0 % reads) by measuring them at growing
// pauses until each mix's bandwidth stops climbing (into the run folder's
// "load" sub-folder), and then measures the unloaded latency: 100 % reads at a
// very long pause, lengthened while the benchmark still reports more than
// 5 GB/s (into "idle"). Every child runs through supervise_benchmark; the
// progress bar and its ETA text are raised here between children.
#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runner/run_context.h"

namespace tarn {

// One read mix during peak discovery.
struct PeakTracker {
  bool has_peak = false;        // a reading was ever made
  double peak = 0.0;            // highest reading so far, GB/s
  bool has_reference = false;   // a reference exists
  double reference = 0.0;       // the reading that last rose by more than 2 %, GB/s
  std::uint64_t stable = 0;     // readings since the reference was last set
  std::uint64_t samples = 0;    // readings made
  std::uint64_t unreadable = 0; // consecutive attempts without a reading
  std::uint32_t ratio = 0;      // percent reads
  bool finished = false;        // discovery for this mix has ended
};

// The three trackers, always in the order 100, 50, 0 % reads.
using PeakTrackers = std::array<PeakTracker, 3>;

inline constexpr std::array<std::uint32_t, 3> kQuickRatios{100, 50, 0};
inline constexpr std::array<std::uint64_t, 6> kFirstSweepPauses{0, 3, 5, 10, 15, 20};
// A reading must exceed reference × 1.02 to become the new reference.
inline constexpr double kRiseFactor = 1.02;
inline constexpr std::uint64_t kStableReadingsNeeded = 3;
inline constexpr std::uint64_t kSamplesNeeded = 5;
inline constexpr std::uint64_t kUnreadableAttemptsLimit = 2;
inline constexpr std::uint32_t kFirstPassNumber = 6;
inline constexpr std::uint32_t kLastPassNumber = 23;
inline constexpr std::uint64_t kFirstPassPause = 34;
inline constexpr double kFirstSweepProgressBase = 0.0;
inline constexpr double kFirstSweepProgressSpan = 0.8;
// The share of the progress bar that measuring may fill.
inline constexpr double kMeasurementProgressEnd = 0.95;
inline constexpr std::uint64_t kIdleFirstPause = 1'000'000;
inline constexpr int kIdleAttempts = 5;
inline constexpr double kIdleThresholdGbs = 5.0;

inline constexpr const char* kPeakStage = "Measuring peak bandwidth";
inline constexpr const char* kIdleStage = "Measuring unloaded latency";
inline constexpr const char* kIdleSettlingStage = "Measuring unloaded latency \u00b7 settling it further";

// Fresh trackers for 100, 50 and 0 % reads.
PeakTrackers make_peak_trackers();

// How one tracker update ended the tracker, if it did.
enum class TrackerEnd { None, Stable, Unreadable };

// One attempt of a mix: a reading in GB/s, or none when nothing could be
// read. `may_finish` is false in the first sweep before its last pause: the
// counters move as usual, but the tracker is not marked finished.
TrackerEnd update_peak_tracker(PeakTracker& tracker, std::optional<double> reading, bool may_finish);

// The pause of the probe pass after one at `pause`:
// max(ceil(pause × 1.7), pause + 2).
std::uint64_t next_pass_pause(std::uint64_t pause);

// The progress target of probe pass r: (r − 5) / (r + 7) × (0.95 − 0.8) + 0.8.
double pass_progress_target(std::uint32_t pass);

// The estimated share of the peak discovery that is done, never below `floor`.
double quick_progress_overall(const PeakTrackers& trackers, double floor);

// The remaining time after `elapsed_seconds` at `overall` done: "{}s" or
// "{}m {}s"; empty when overall is below 0.05.
std::string quick_eta_text(double elapsed_seconds, double overall);

// "Measuring peak bandwidth", plus " · {peak} GB/s so far" with the largest
// peak among the unfinished trackers that have one.
std::string peak_stage_text(const PeakTrackers& trackers);

// The arguments of a peak-discovery child: "--multiseq", "--folder=" + the
// run folder's "load", "--ratio=" + ratios, "--pause=" + pauses,
// "--repetitions=1".
std::vector<std::string> sweep_arguments(const std::filesystem::path& run_folder,
                                         const std::vector<std::uint32_t>& ratios,
                                         const std::vector<std::uint64_t>& pauses);

// The mean bandwidth of one read ratio at one pause, from the first
// measurement folder below the run folder's "load" (in pattern order) whose
// bandwidth file yields samples. With `single`, falls back to the output
// tail's "Max BW Achieved:" value.
std::optional<double> read_peak_bandwidth(const std::deque<std::string>& tail,
                                          const std::filesystem::path& run_folder, std::uint32_t ratio,
                                          std::uint64_t pause, bool single);

// The largest "Max BW Achieved:" value in the output tail.
std::optional<double> parse_max_bandwidth(const std::deque<std::string>& tail);

// The notes the evaluation appends to the output tail.
std::string note_stopped_climbing(std::uint32_t ratio, double peak, std::uint64_t pause, double reading);
std::string note_unreadable(std::uint32_t ratio);
std::string note_safety_limit(const std::vector<std::uint32_t>& ratios, std::uint64_t pause);
std::string note_idle_doubling(double reading, std::uint64_t pause);
std::string note_idle_still_loaded(double reading, std::uint64_t pause);

// Runs one benchmark child with a stage text and arguments; true when it
// succeeded. The program's own runner is supervise_benchmark.
using QuickChildRunner =
    std::function<bool(RunContext& context, const std::string& stage, std::vector<std::string> arguments)>;

// The whole quick evaluation; true when every child succeeded.
bool run_quick_evaluation(RunContext& context, const std::filesystem::path& program,
                          const std::filesystem::path& run_folder);
// The same with the children run by `run_child` (tests give a fake).
bool run_quick_evaluation_with(RunContext& context, const std::filesystem::path& run_folder,
                               const QuickChildRunner& run_child);

}  // namespace tarn
