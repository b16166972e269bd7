// The quick evaluation: peak discovery over the read/write mixes and the unloaded latency.
#include "runner/quick_evaluation.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string_view>
#include <utility>

#include "core/number_text.h"
#include "core/text.h"
#include "measurements/raw_files.h"
#include "measurements/measurement_folders.h"
#include "measurements/text_numbers.h"

namespace tarn {

namespace {

// Each line of the output tail is searched for this text, and the first word after it is read as a
// bandwidth.
constexpr std::string_view kMaxBandwidthMarker = "Max BW Achieved:";

// The nearest whole number, halves away from zero, without a decimal point
// ("-0" is written as "0").
std::string whole(double value) { return fixed_decimals(std::round(value) + 0.0, 0); }

// Joins the values with commas and no spaces, the form of the --ratio and --pause lists: {50, 100}
// gives "50,100".
template <class T>
std::string join_numbers(const std::vector<T>& values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(values[i]);
  }
  return out;
}

// The larger of two readings; a NaN never replaces a number.
double larger_reading(double a, double b) { return std::fmax(a, b); }

// Seconds as an unsigned count: NaN gives 0, values beyond the range give
// the largest count.
std::uint64_t saturating_seconds(double seconds) {
  // Negative values also give 0. 18446744073709551616.0 is 2^64, the first double past UINT64_MAX,
  // so the cast below only sees values it can hold.
  if (std::isnan(seconds) || seconds <= 0.0) return 0;
  if (seconds >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(seconds);
}

void set_progress_window(RunContext& context, double base, double span) {
  context.progress_base = base;
  context.progress_span = span;
}

}  // namespace

// Tracker i takes the i-th ratio of kQuickRatios; all its other fields keep their defaults.
PeakTrackers make_peak_trackers() {
  PeakTrackers trackers;
  for (std::size_t i = 0; i < trackers.size(); ++i) trackers[i].ratio = kQuickRatios[i];
  return trackers;
}

TrackerEnd update_peak_tracker(PeakTracker& tracker, std::optional<double> reading, bool may_finish) {
  // A missing reading only counts toward the limit. While may_finish is false the tracker goes on
  // however many fail in a row, and any reading sets the count back to 0.
  if (!reading) {
    ++tracker.unreadable;
    if (tracker.unreadable >= kUnreadableAttemptsLimit && may_finish) {
      tracker.finished = true;
      return TrackerEnd::Unreadable;
    }
    return TrackerEnd::None;
  }
  double v = *reading;
  tracker.unreadable = 0;
  ++tracker.samples;
  tracker.peak = tracker.has_peak ? larger_reading(tracker.peak, v) : v;
  tracker.has_peak = true;
  // Only a reading above reference times kRiseFactor counts as climbing: it becomes the new
  // reference and the stable count starts over. A reading at or below that bar counts as stable,
  // so the reference never falls.
  if (!tracker.has_reference || v > tracker.reference * kRiseFactor) {
    tracker.reference = v;
    tracker.has_reference = true;
    tracker.stable = 0;
    return TrackerEnd::None;
  }
  ++tracker.stable;
  // Counts keep growing while may_finish is false, so a tracker that met both limits early ends on
  // the next non-rising reading that may finish.
  if (tracker.samples >= kSamplesNeeded && tracker.stable >= kStableReadingsNeeded && may_finish) {
    tracker.finished = true;
    return TrackerEnd::Stable;
  }
  return TrackerEnd::None;
}

// Grows the pause by 1.7, rounded up, but always by at least 2: 0 gives 2, 1 gives 3, 2 gives 4,
// 10 gives 17. A product at or past 2^64 saturates.
std::uint64_t next_pass_pause(std::uint64_t pause) {
  double grown = std::ceil(static_cast<double>(pause) * 1.7);
  std::uint64_t stepped = pause + 2;
  if (grown >= 18446744073709551616.0) return UINT64_MAX;
  return std::max(static_cast<std::uint64_t>(grown), stepped);
}

// (r − 5)/(r + 7) rises toward 1 without reaching it, so the targets climb ever more slowly toward
// the end: pass 5 maps to kFirstSweepProgressSpan itself, and pass 17 to half the share above it,
// about 0.875.
double pass_progress_target(std::uint32_t pass) {
  // 0.95 − 0.8 as the double it evaluates to.
  constexpr double kPassesShare = kMeasurementProgressEnd - kFirstSweepProgressSpan;
  static_assert(kPassesShare == 0.1499999999999999);
  double r = static_cast<double>(pass);
  return (r - 5.0) / (r + 7.0) * kPassesShare + kFirstSweepProgressSpan;
}

// A finished tracker counts 1, and an open one at most 0.9, scaled by whichever of its stable and
// sample counts is further from its limit. For three trackers, one finished, one halfway on both
// counts and one untouched give (1 + 0.45 + 0) / 3 ≈ 0.483, unless `floor` is higher.
double quick_progress_overall(const PeakTrackers& trackers, double floor) {
  double sum = 0.0;
  for (const auto& t : trackers) {
    if (t.finished) {
      sum += 1.0;
      continue;
    }
    double stable = std::min(static_cast<double>(t.stable) / static_cast<double>(kStableReadingsNeeded), 1.0);
    double samples = std::min(static_cast<double>(t.samples) / static_cast<double>(kSamplesNeeded), 1.0);
    sum += 0.9 * std::min(stable, samples);
  }
  return std::max(sum / static_cast<double>(trackers.size()), floor);
}

// Assumes the rest takes as long per unit as what is done. Below 5 % done, or on NaN, the text is
// empty. 30 s at 0.4 leaves 45 s, giving "45s"; 60 s at 0.25 leaves 180 s, giving "3m 0s".
std::string quick_eta_text(double elapsed_seconds, double overall) {
  if (!(overall >= 0.05)) return {};
  double remaining = std::max(elapsed_seconds / overall - elapsed_seconds, 0.0);
  std::uint64_t seconds = saturating_seconds(std::round(remaining));
  if (seconds <= 59) return std::to_string(seconds) + "s";
  return std::to_string(seconds / 60) + "m " + std::to_string(seconds % 60) + "s";
}

// Only mixes still being probed count; their largest peak is shown rounded, so 41.6 appears as 42,
// and with none the bare stage name is shown.
std::string peak_stage_text(const PeakTrackers& trackers) {
  std::optional<double> largest;
  for (const auto& t : trackers) {
    if (t.finished || !t.has_peak) continue;
    largest = largest ? larger_reading(*largest, t.peak) : t.peak;
  }
  std::string text = kPeakStage;
  if (largest) text += " \u00b7 " + whole(*largest) + " GB/s so far";
  return text;
}

// Every peak-discovery run writes under the run folder's "load" subfolder, with one repetition.
std::vector<std::string> sweep_arguments(const std::filesystem::path& run_folder,
                                         const std::vector<std::uint32_t>& ratios,
                                         const std::vector<std::uint64_t>& pauses) {
  std::vector<std::string> args = base_benchmark_arguments(run_folder / "load");
  args.push_back("--ratio=" + join_numbers(ratios));
  args.push_back("--pause=" + join_numbers(pauses));
  args.push_back("--repetitions=1");
  return args;
}

// Searches the measurement folders in sorted order for this ratio and pause's bandwidth file and
// answers the first mean found. Only a child run for one ratio may fall back to the tail's Max BW
// lines, which name no ratio.
std::optional<double> read_peak_bandwidth(const std::deque<std::string>& tail,
                                          const std::filesystem::path& run_folder, std::uint32_t ratio,
                                          std::uint64_t pause, bool single) {
  std::vector<std::filesystem::path> folders = find_measurement_folders(run_folder / "load");
  sort_measurement_folders(folders);
  const std::string file_name = bandwidth_file_name(ratio, static_cast<std::int64_t>(pause));
  for (const auto& folder : folders) {
    PlotterMap facts = read_plotter_map(folder);
    if (std::optional<double> mean = mean_of(parse_counter_file(folder / kBandwidthFolderName / file_name, facts)))
      return mean;
  }
  if (single) return parse_max_bandwidth(tail);
  return std::nullopt;
}

// Reads the first word after a line's first marker, stopping at a second marker if there is one,
// and answers the largest number over all lines. "Max BW Achieved: 12.5 GB/s" gives 12.5; lines
// with no number there are skipped.
std::optional<double> parse_max_bandwidth(const std::deque<std::string>& tail) {
  std::optional<double> largest;
  for (const std::string& line : tail) {
    std::string_view text(line);
    std::size_t at = text.find(kMaxBandwidthMarker);
    if (at == std::string_view::npos) continue;
    text.remove_prefix(at + kMaxBandwidthMarker.size());
    std::size_t second = text.find(kMaxBandwidthMarker);
    if (second != std::string_view::npos) text = text.substr(0, second);
    std::vector<std::string_view> words = first_white_space_tokens(text, 1);
    if (words.empty()) continue;
    std::optional<double> value = parse_number(words.front());
    if (!value) continue;
    largest = largest ? larger_reading(*largest, *value) : *value;
  }
  return largest;
}

std::string note_stopped_climbing(std::uint32_t ratio, double peak, std::uint64_t pause, double reading) {
  return "note: bandwidth for " + std::to_string(ratio) + "% reads stopped climbing: 3 probes with nothing above " +
         fixed_decimals(peak, 2) + " GB/s, the last at pause " + std::to_string(pause) + " (" +
         fixed_decimals(reading, 2) + " GB/s).";
}

std::string note_unreadable(std::uint32_t ratio) {
  return "note: peak discovery for " + std::to_string(ratio) +
         "% reads stopped after 2 unreadable bandwidth measurements.";
}

std::string note_safety_limit(const std::vector<std::uint32_t>& ratios, std::uint64_t pause) {
  std::string list;
  for (std::size_t i = 0; i < ratios.size(); ++i) {
    // The last item is joined with " and ", earlier ones with ", ": {25, 50, 100} gives "25%, 50%
    // and 100%".
    if (i > 0) list += (i + 1 == ratios.size()) ? " and " : ", ";
    list += std::to_string(ratios[i]) + "%";
  }
  return "note: peak discovery for " + list + " reads reached its safety limit at pause " + std::to_string(pause) +
         ".";
}

std::string note_idle_doubling(double reading, std::uint64_t pause) {
  return "note: " + fixed_decimals(reading, 2) + " GB/s at pause " + std::to_string(pause) + " is above " +
         whole(kIdleThresholdGbs) + " GB/s; doubling the pause.";
}

std::string note_idle_still_loaded(double reading, std::uint64_t pause) {
  return "note: still " + fixed_decimals(reading, 2) + " GB/s at pause " + std::to_string(pause) +
         "; reporting the lowest latency measured.";
}

namespace {

// Updates one tracker with one attempt and appends the note of its end, if
// it ended.
void update_with_note(RunContext& context, PeakTracker& tracker, std::optional<double> reading, bool may_finish,
                      std::uint64_t pause) {
  // `*reading` is dereferenced only for Stable, which update_peak_tracker answers only after a
  // reading was present.
  switch (update_peak_tracker(tracker, reading, may_finish)) {
    case TrackerEnd::Stable:
      push_output_tail(context, note_stopped_climbing(tracker.ratio, tracker.peak, pause, *reading));
      break;
    case TrackerEnd::Unreadable:
      push_output_tail(context, note_unreadable(tracker.ratio));
      break;
    case TrackerEnd::None:
      break;
  }
}

using Clock = std::chrono::steady_clock;

// `fraction` is the progress shown, while the time estimate comes from the trackers' overall
// figure, held at or above `floor`.
void report_estimate(RunContext& context, const PeakTrackers& trackers, Clock::time_point start, double floor,
                     double fraction) {
  double overall = quick_progress_overall(trackers, floor);
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  report_run_progress(context, fraction, quick_eta_text(elapsed, overall));
}

}  // namespace

// A child run that answers false ends the evaluation at once with false; notes already pushed stay
// in the output tail.
bool run_quick_evaluation_with(RunContext& context, const std::filesystem::path& run_folder,
                               const QuickChildRunner& run_child) {
  PeakTrackers trackers = make_peak_trackers();
  const Clock::time_point start = Clock::now();

  // First sweep: every mix at the six short pauses in one child.
  set_progress_window(context, kFirstSweepProgressBase, kFirstSweepProgressSpan);
  const std::vector<std::uint32_t> all_ratios(kQuickRatios.begin(), kQuickRatios.end());
  const std::vector<std::uint64_t> first_pauses(kFirstSweepPauses.begin(), kFirstSweepPauses.end());
  if (!run_child(context, kPeakStage, sweep_arguments(run_folder, all_ratios, first_pauses))) return false;

  // A mix can only be decided at the sweep's last pause.
  for (std::size_t p = 0; p < first_pauses.size(); ++p) {
    const std::uint64_t pause = first_pauses[p];
    const bool last = p + 1 == first_pauses.size();
    // Single is false here, so a missing file is never filled from the tail, whose Max BW lines
    // mix every ratio of the sweep.
    std::array<std::optional<double>, 3> readings;
    for (std::size_t i = 0; i < trackers.size(); ++i)
      readings[i] = read_peak_bandwidth(context.output_tail, run_folder, trackers[i].ratio, pause, false);
    for (std::size_t i = 0; i < trackers.size(); ++i) update_with_note(context, trackers[i], readings[i], last, pause);
  }
  // A floor of 1/3 keeps the first estimate from assuming almost nothing is done when the trackers
  // have counted little.
  report_estimate(context, trackers, start, 1.0 / 3.0, kFirstSweepProgressSpan);

  // Probe passes: the unfinished mixes, one pause per child, the pause growing.
  std::uint64_t pause = kFirstPassPause;
  std::uint32_t pass = kFirstPassNumber;
  std::uint64_t last_pass_pause = 0;
  // Each pass runs the open mixes at one pause; breaking once all mixes have finished leaves pass
  // at or below kLastPassNumber.
  for (; pass <= kLastPassNumber; ++pass, pause = next_pass_pause(pause)) {
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < trackers.size(); ++i)
      if (!trackers[i].finished) open.push_back(i);
    if (open.empty()) break;
    std::vector<std::uint32_t> ratios;
    for (std::size_t i : open) ratios.push_back(trackers[i].ratio);

    const std::string stage = peak_stage_text(trackers);
    const double target = pass_progress_target(pass);
    const double fraction = context.progress_fraction;
    // The window runs from the progress reached so far up to this pass's target; a target already
    // passed gives an empty window rather than a negative one.
    set_progress_window(context, fraction, std::max(target - fraction, 0.0));
    if (!run_child(context, stage, sweep_arguments(run_folder, ratios, {pause}))) return false;

    // With one open mix, any Max BW line in the tail can only belong to it.
    const bool single = ratios.size() == 1;
    std::vector<std::optional<double>> readings;
    for (std::uint32_t ratio : ratios)
      readings.push_back(read_peak_bandwidth(context.output_tail, run_folder, ratio, pause, single));
    for (std::size_t k = 0; k < open.size(); ++k)
      update_with_note(context, trackers[open[k]], readings[k], true, pause);

    // The floor (pass + 1) / (pass + 13) rises with each pass: pass 5 gives 1/3, and pass 11 gives
    // 1/2.
    report_estimate(context, trackers, start, static_cast<double>(pass + 1) / static_cast<double>(pass + 13),
                    target);
    // Kept for the safety-limit note, because the loop's step has already grown `pause` once more
    // when the pass count runs out.
    last_pass_pause = pause;
  }
  // Pass exceeds the limit only when the passes ran out; the last pass may still have finished
  // every mix, hence the check for open ones.
  if (pass > kLastPassNumber) {
    std::vector<std::uint32_t> still_open;
    for (const auto& t : trackers)
      if (!t.finished) still_open.push_back(t.ratio);
    if (!still_open.empty()) push_output_tail(context, note_safety_limit(still_open, last_pass_pause));
  }

  // Unloaded latency: 100 % reads at a very long pause, doubled while the
  // benchmark still reports a loaded memory system.
  std::uint64_t idle_pause = kIdleFirstPause;
  for (int attempt = 1; attempt <= kIdleAttempts; ++attempt) {
    const double fraction = context.progress_fraction;
    // Each attempt takes half the progress left before kMeasurementProgressEnd, so the attempts
    // never reach it: from 0.85 with the end at 0.95 the window is 0.05 wide.
    set_progress_window(context, fraction, std::max(kMeasurementProgressEnd - fraction, 0.0) * 0.5);
    // Idle runs write under "idle", apart from the "load" runs, and are read only from the output
    // tail.
    std::vector<std::string> args = base_benchmark_arguments(run_folder / "idle");
    args.push_back("--ratio=100");
    args.push_back("--pause=" + std::to_string(idle_pause));
    args.push_back("--repetitions=1");
    if (!run_child(context, attempt == 1 ? kIdleStage : kIdleSettlingStage, std::move(args))) return false;

    std::optional<double> v = parse_max_bandwidth(context.output_tail);
    // An unreadable tail ends with success just as a reading at or below the threshold does; above
    // it the pause doubles, and the last attempt only adds a note.
    if (!v || *v <= kIdleThresholdGbs) return true;
    if (attempt < kIdleAttempts) {
      push_output_tail(context, note_idle_doubling(*v, idle_pause));
      idle_pause *= 2;
    } else {
      push_output_tail(context, note_idle_still_loaded(*v, idle_pause));
    }
  }
  return true;
}

bool run_quick_evaluation(RunContext& context, const std::filesystem::path& program,
                          const std::filesystem::path& run_folder) {
  // Binds the benchmark program to the runner; run_quick_evaluation_with accepts any runner of
  // this shape, so it can be driven without a real child.
  return run_quick_evaluation_with(
      context, run_folder, [&program](RunContext& ctx, const std::string& stage, std::vector<std::string> args) {
        return supervise_benchmark(ctx, stage, program, std::move(args));
      });
}

}  // namespace tarn
