// The pure pieces of the quick evaluation: the tracker update, the pause
// growth, the progress estimate and its ETA text, the stage and note texts,
// the "Max BW Achieved:" reader and the sweep arguments.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "runner/quick_evaluation.h"

namespace tarn {
namespace {

// Fed to the tracker as a reading to show that a NaN is counted as a sample and as stable but
// never becomes the peak or the reference.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One call to update_peak_tracker: an empty reading stands for an unreadable measurement, and
// may_finish says whether this call is allowed to end the mix.
struct Attempt {
  std::optional<double> reading;
  bool may_finish;
};

// Expected tracker state after every attempt of a case has been applied in order; last_end is only
// the value returned by the final call.
struct TrackerCase {
  const char* name;
  std::vector<Attempt> attempts;
  TrackerEnd last_end;
  bool finished;
  double peak;
  double reference;
  std::uint64_t stable;
  std::uint64_t samples;
  std::uint64_t unreadable;
};

// The six pauses of the first sweep: only the last may end a mix.
std::vector<Attempt> first_sweep(std::vector<std::optional<double>> readings) {
  std::vector<Attempt> out;
  // Only the last index gets may_finish, so six readings give five false flags and then one true
  // flag.
  for (std::size_t i = 0; i < readings.size(); ++i) out.push_back({readings[i], i + 1 == readings.size()});
  return out;
}

// Later passes, where every single reading may end the mix.
std::vector<Attempt> passes(std::vector<std::optional<double>> readings) {
  std::vector<Attempt> out;
  for (auto r : readings) out.push_back({r, true});
  return out;
}

// Shorthand for a missing reading in the brace lists below.
const std::optional<double> none;

TEST(PeakTrackerUpdate, CasesTable) {
  // Worked example for the 2 % rule: 10.0 to 10.1 is a 1 % rise and counts as stable, while 10.0
  // to 10.5 is a 5 % rise, so it becomes the new reference and stable restarts at 0, then two more
  // 10.5 readings bring it to 2. In the table, five readings with four stable finish a mix and
  // four readings with three stable do not.
  const std::vector<TrackerCase> cases = {
      {"10 then 10.1 at every later pause finishes at pause 20",
       first_sweep({10.0, 10.1, 10.1, 10.1, 10.1, 10.1}), TrackerEnd::Stable, true, 10.1, 10.0, 5, 6, 0},
      {"10 up to pause 15, 10.3 at pause 20 is a new reference",
       first_sweep({10.0, 10.0, 10.0, 10.0, 10.0, 10.3}), TrackerEnd::None, false, 10.3, 10.3, 0, 6, 0},
      {"missing at pauses 15 and 20 ends the mix as unreadable",
       first_sweep({10.0, 10.0, 10.0, 10.0, none, none}), TrackerEnd::Unreadable, true, 10.0, 10.0, 3, 4, 2},
      {"missing at pauses 0 and 3 only does not end the mix",
       first_sweep({none, none, 10.0, 10.0, 10.0, 10.0}), TrackerEnd::None, false, 10.0, 10.0, 3, 4, 0},
      {"stable early in the first sweep waits for its last pause",
       {{10.0, false}, {10.0, false}, {10.0, false}, {10.0, false}, {10.0, false}}, TrackerEnd::None, false, 10.0,
       10.0, 4, 5, 0},
      {"two missing readings in passes end the mix", passes({none, none}), TrackerEnd::Unreadable, true, 0.0, 0.0,
       0, 0, 2},
      {"a reading resets the unreadable count", passes({none, 10.0, none}), TrackerEnd::None, false, 10.0, 10.0, 0,
       1, 1},
      {"five readings with four stable ones finish in a pass", passes({10.0, 10.0, 10.0, 10.0, 10.0}),
       TrackerEnd::Stable, true, 10.0, 10.0, 4, 5, 0},
      {"four readings are too few samples", passes({10.0, 10.0, 10.0, 10.0}), TrackerEnd::None, false, 10.0, 10.0,
       3, 4, 0},
      {"a rise above 2 % restarts the stable count", passes({10.0, 10.0, 10.0, 10.5, 10.5, 10.5}),
       TrackerEnd::None, false, 10.5, 10.5, 2, 6, 0},
      {"a drop counts as stable and keeps the peak", passes({10.0, 9.0, 9.0, 9.0, 9.0}), TrackerEnd::Stable, true,
       10.0, 10.0, 4, 5, 0},
      {"a NaN reading never replaces the peak", passes({10.0, kNaN}), TrackerEnd::None, false, 10.0, 10.0, 1, 2,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeakTracker t;
    // The update never changes ratio; the check at the end of the loop confirms that.
    t.ratio = 50;
    TrackerEnd end = TrackerEnd::None;
    // Each return value overwrites the last, so an end reported by an earlier call is only visible
    // through finished.
    for (const auto& a : c.attempts) end = update_peak_tracker(t, a.reading, a.may_finish);
    EXPECT_EQ(end, c.last_end);
    EXPECT_EQ(t.finished, c.finished);
    EXPECT_DOUBLE_EQ(t.peak, c.peak);
    EXPECT_DOUBLE_EQ(t.reference, c.reference);
    EXPECT_EQ(t.stable, c.stable);
    EXPECT_EQ(t.samples, c.samples);
    EXPECT_EQ(t.unreadable, c.unreadable);
    // has_peak follows the sample count, so in the NaN case two samples give has_peak true with a
    // peak of 10.
    EXPECT_EQ(t.has_peak, c.samples > 0);
    EXPECT_EQ(t.ratio, 50u);
  }
}

TEST(PeakTrackerUpdate, FreshTrackersAreInRatioOrder) {
  // The three trackers come ordered by ratio 100, 50 and 0, all unfinished and empty.
  PeakTrackers t = make_peak_trackers();
  EXPECT_EQ(t[0].ratio, 100u);
  EXPECT_EQ(t[1].ratio, 50u);
  EXPECT_EQ(t[2].ratio, 0u);
  for (const auto& x : t) {
    EXPECT_FALSE(x.finished);
    EXPECT_FALSE(x.has_peak);
    EXPECT_EQ(x.samples, 0u);
  }
}

TEST(QuickPauses, PassPausesGrowByTheRule) {
  // Each step is about 1.7 times the one before it: 34 becomes 58, and 58 becomes 99.
  const std::vector<std::uint64_t> expected = {34,   58,   99,    169,   288,   490,   833,    1417,   2409,
                                               4096, 6964, 11839, 20127, 34216, 58168, 98886, 168107, 285782};
  std::vector<std::uint64_t> got;
  // The pause advances only after it has been pushed, so the list starts with kFirstPassPause
  // itself and holds one value for each pass number.
  std::uint64_t pause = kFirstPassPause;
  for (std::uint32_t r = kFirstPassNumber; r <= kLastPassNumber; ++r, pause = next_pass_pause(pause))
    got.push_back(pause);
  EXPECT_EQ(got, expected);
  // Small pauses grow by at least 2.
  EXPECT_EQ(next_pass_pause(0), 2u);
  EXPECT_EQ(next_pass_pause(1), 3u);
  // For 3 the step is larger than the minimum of 2, because 3 + 2 would give only 5.
  EXPECT_EQ(next_pass_pause(3), 6u);
}

TEST(QuickProgress, PassTargets) {
  // Because the values rise strictly from pass 6 to pass 23, every pass in between lands between
  // about 0.8115 and 0.89.
  EXPECT_DOUBLE_EQ(pass_progress_target(6), 0.8115384615384615);
  EXPECT_DOUBLE_EQ(pass_progress_target(23), 0.89);
  // EXPECT_EQ rather than DOUBLE_EQ, so the exact floating-point result of this expression,
  // including the order of its operations, is pinned.
  EXPECT_EQ(pass_progress_target(6), 1.0 / 13.0 * 0.1499999999999999 + 0.8);
  for (std::uint32_t r = 7; r <= 23; ++r) EXPECT_GT(pass_progress_target(r), pass_progress_target(r - 1));
}

TEST(QuickProgress, OverallEstimate) {
  PeakTrackers t = make_peak_trackers();
  // With nothing measured, the second argument comes back unchanged. In the last check it also
  // wins over the trackers' 0.693 average, so in these cases it acts as a floor.
  EXPECT_DOUBLE_EQ(quick_progress_overall(t, 0.0), 0.0);
  EXPECT_DOUBLE_EQ(quick_progress_overall(t, 1.0 / 3.0), 1.0 / 3.0);
  t[0].finished = true;              // 1
  t[1].stable = 3, t[1].samples = 5;  // 0.9
  t[2].stable = 1, t[2].samples = 5;  // 0.9 × 1/3
  EXPECT_DOUBLE_EQ(quick_progress_overall(t, 0.0), (1.0 + 0.9 + 0.3) / 3.0);
  t[2].stable = 9, t[2].samples = 1;  // 0.9 × 1/5
  EXPECT_DOUBLE_EQ(quick_progress_overall(t, 0.0), (1.0 + 0.9 + 0.18) / 3.0);
  EXPECT_DOUBLE_EQ(quick_progress_overall(t, 0.99), 0.99);
}

TEST(QuickProgress, EtaTexts) {
  struct Case {
    double elapsed, overall;
    const char* text;
  };
  // Time left is elapsed × (1 − overall) / overall, rounded to whole seconds. For example, 100 s
  // at 0.9 gives 11.1 s, shown as "11s", and 100 s at 0.05 gives 1900 s, shown as "31m 40s". The
  // last case is 2^64 − 1 seconds split into minutes.
  const Case cases[] = {
      {100.0, 0.5, "1m 40s"},
      {100.0, 0.9, "11s"},
      {45.0, 0.5, "45s"},
      {59.4, 0.5, "59s"},
      {59.5, 0.5, "1m 0s"},  // halves round away from zero
      {185.0, 0.5, "3m 5s"},
      {0.0, 0.5, "0s"},
      {10.0, 1.0, "0s"},
      {10.0, 2.0, "0s"},  // never below zero
      {100.0, 0.05, "31m 40s"},
      {100.0, 0.0499, ""},  // no estimate below 0.05
      {1e300, 0.05, "307445734561825860m 15s"},  // saturates at the largest count
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.elapsed) + " / " + std::to_string(c.overall));
    EXPECT_EQ(quick_eta_text(c.elapsed, c.overall), c.text);
  }
}

TEST(QuickTexts, StageTextShowsTheLargestOpenPeak) {
  // Only unfinished trackers with a peak count. The largest of them is rounded to a whole number,
  // so 41.5 is shown as 42, and 12.0 from the 0% mix loses to it.
  PeakTrackers t = make_peak_trackers();
  EXPECT_EQ(peak_stage_text(t), "Measuring peak bandwidth");
  t[1].has_peak = true, t[1].peak = 41.5;
  EXPECT_EQ(peak_stage_text(t), "Measuring peak bandwidth \u00b7 42 GB/s so far");
  t[0].has_peak = true, t[0].peak = 99.0, t[0].finished = true;  // finished mixes do not count
  t[2].has_peak = true, t[2].peak = 12.0;
  EXPECT_EQ(peak_stage_text(t), "Measuring peak bandwidth \u00b7 42 GB/s so far");
  t[1].finished = true, t[2].finished = true;
  EXPECT_EQ(peak_stage_text(t), "Measuring peak bandwidth");
  // The middle dot is U+00B7 in UTF-8.
  EXPECT_EQ(std::string(" \u00b7 "), std::string(" \xC2\xB7 "));
}

TEST(QuickTexts, Notes) {
  // Bandwidths are printed with two decimals, so 42.006 becomes 42.01 and 9.999 becomes 10.00. The
  // probe count reads 3 in both calls.
  EXPECT_EQ(note_stopped_climbing(100, 10.1, 20, 10.1),
            "note: bandwidth for 100% reads stopped climbing: 3 probes with nothing above 10.10 GB/s, the last at "
            "pause 20 (10.10 GB/s).");
  EXPECT_EQ(note_stopped_climbing(0, 42.006, 58, 9.999),
            "note: bandwidth for 0% reads stopped climbing: 3 probes with nothing above 42.01 GB/s, the last at "
            "pause 58 (10.00 GB/s).");
  EXPECT_EQ(note_unreadable(50),
            "note: peak discovery for 50% reads stopped after 2 unreadable bandwidth measurements.");
  // The ratio list is joined as one item alone, two items with "and", and three items with commas
  // followed by a final "and".
  EXPECT_EQ(note_safety_limit({100}, 285782), "note: peak discovery for 100% reads reached its safety limit at pause 285782.");
  EXPECT_EQ(note_safety_limit({50, 0}, 285782),
            "note: peak discovery for 50% and 0% reads reached its safety limit at pause 285782.");
  EXPECT_EQ(note_safety_limit({100, 50, 0}, 285782),
            "note: peak discovery for 100%, 50% and 0% reads reached its safety limit at pause 285782.");
  EXPECT_EQ(note_idle_doubling(7.5, 1000000), "note: 7.50 GB/s at pause 1000000 is above 5 GB/s; doubling the pause.");
  EXPECT_EQ(note_idle_still_loaded(7.5, 16000000),
            "note: still 7.50 GB/s at pause 16000000; reporting the lowest latency measured.");
}

TEST(MaxBandwidth, CasesTable) {
  struct Case {
    const char* name;
    std::deque<std::string> tail;
    std::optional<double> expected;
  };
  // The marker must match exactly, including letter case. The number after it is read as a
  // floating value, so 7e0 is accepted, and it must be followed by white space or the end of the
  // line, where a no-break space counts as white space. Across several lines the largest value
  // wins, and lines without a number are skipped.
  const std::vector<Case> cases = {
      {"empty tail", {}, std::nullopt},
      {"one line", {"Max BW Achieved: 12.5 GB/s"}, 12.5},
      {"text before the marker, tab after it", {"  [done] Max BW Achieved:\t7e0 GB/s"}, 7.0},
      {"marker twice: the value before the second counts", {"Max BW Achieved: 3 Max BW Achieved: 99"}, 3.0},
      {"marker twice with nothing between", {"Max BW Achieved: Max BW Achieved: 99"}, std::nullopt},
      {"marker without a number", {"Max BW Achieved:"}, std::nullopt},
      {"marker with a word", {"Max BW Achieved: unknown"}, std::nullopt},
      {"number glued to its unit is no number", {"Max BW Achieved: 12.5GB/s"}, std::nullopt},
      {"letter case as written", {"max bw achieved: 4"}, std::nullopt},
      {"no-break space is white space", {"Max BW Achieved:\u00a04.25"}, 4.25},
      {"several lines: the largest", {"Max BW Achieved: 3", "noise 99", "Max BW Achieved: 8.25", "Max BW Achieved: 5"},
       8.25},
      {"lines without a number count for nothing", {"Max BW Achieved: x", "Max BW Achieved: 2"}, 2.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<double> got = parse_max_bandwidth(c.tail);
    // An ASSERT here stops the whole table at the first presence mismatch, which also keeps *got
    // from being read when it is empty.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.expected);
    }
  }
}

TEST(SweepArguments, FirstSweepAndPass) {
  // The folder argument gets "/load" appended and stays a single argument even when the path
  // contains a space. The ratios and pauses are each joined with commas.
  EXPECT_EQ(sweep_arguments("/tmp/run 1", {100, 50, 0}, {0, 3, 5, 10, 15, 20}),
            (std::vector<std::string>{"--multiseq", "--folder=/tmp/run 1/load", "--ratio=100,50,0",
                                      "--pause=0,3,5,10,15,20", "--repetitions=1"}));
  EXPECT_EQ(sweep_arguments("/w/runs/r", {0}, {285782}),
            (std::vector<std::string>{"--multiseq", "--folder=/w/runs/r/load", "--ratio=0", "--pause=285782",
                                      "--repetitions=1"}));
}

}  // namespace
}  // namespace tarn
