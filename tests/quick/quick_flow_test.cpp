// read_peak_bandwidth against small measurement folders on disk, and the
// whole quick evaluation driven by a scripted child runner that writes the
// bandwidth files and the "Max BW Achieved:" line as the benchmark would.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "runner/quick_evaluation.h"
#include "support/fake_shell.h"

namespace tarn {
namespace {

namespace fs = std::filesystem;

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "tarn-quick-XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    if (made) path_ = made;
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_text(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out << text;
}

// A measurement folder's facts.
void make_measurement_folder(const fs::path& folder) { write_text(folder / "plotter.txt", "CACHE_LINE_SIZE=64\n"); }

// One perf block per sample, counting DRAM bytes over one second, so each
// block reads as exactly that many GB/s.
void write_bandwidth_file(const fs::path& folder, std::uint32_t ratio, std::uint64_t pause,
                          const std::vector<double>& gbs) {
  std::ostringstream text;
  text.precision(17);
  for (double g : gbs) {
    text << " Performance counter stats for 'system wide':\n";
    text << "   " << g * 1e9 << "      dram_byte_rd\n";
    text << "   0      dram_byte_wr\n";
    text << "   1.000000000 seconds time elapsed\n\n";
  }
  write_text(folder / "bw" / ("bw_" + std::to_string(ratio) + "_" + std::to_string(pause) + ".txt"), text.str());
}

TEST(ReadPeakBandwidth, MeanOfTheSamples) {
  TempFolder run;
  fs::path ms = run.path() / "load" / "multisequential";
  make_measurement_folder(ms);
  write_bandwidth_file(ms, 100, 0, {10.0, 20.0, 30.0});
  auto v = read_peak_bandwidth({}, run.path(), 100, 0, false);
  ASSERT_TRUE(v);
  EXPECT_DOUBLE_EQ(*v, 20.0);
  EXPECT_FALSE(read_peak_bandwidth({}, run.path(), 100, 3, false));
  EXPECT_FALSE(read_peak_bandwidth({}, run.path(), 50, 0, false));
}

TEST(ReadPeakBandwidth, MultisequentialBeforeRandomBeforeOthers) {
  TempFolder run;
  fs::path load = run.path() / "load";
  for (const char* name : {"aaa", "random", "multisequential"}) make_measurement_folder(load / name);
  write_bandwidth_file(load / "aaa", 50, 5, {1.0});
  write_bandwidth_file(load / "random", 50, 5, {2.0});
  write_bandwidth_file(load / "multisequential", 50, 5, {3.0});
  EXPECT_EQ(read_peak_bandwidth({}, run.path(), 50, 5, false), 3.0);

  // A folder whose file yields no sample gives way to the next one.
  write_text(load / "multisequential" / "bw" / "bw_50_5.txt", "no counters here\n");
  EXPECT_EQ(read_peak_bandwidth({}, run.path(), 50, 5, false), 2.0);
  fs::remove(load / "random" / "bw" / "bw_50_5.txt");
  EXPECT_EQ(read_peak_bandwidth({}, run.path(), 50, 5, false), 1.0);
}

TEST(ReadPeakBandwidth, OnlyTheLoadFolderCounts) {
  TempFolder run;
  fs::path idle = run.path() / "idle" / "multisequential";
  make_measurement_folder(idle);
  write_bandwidth_file(idle, 100, 0, {10.0});
  EXPECT_FALSE(read_peak_bandwidth({}, run.path(), 100, 0, false));
}

TEST(ReadPeakBandwidth, SingleRatioFallsBackToTheTail) {
  TempFolder run;
  make_measurement_folder(run.path() / "load" / "multisequential");
  std::deque<std::string> tail = {"Max BW Achieved: 6.5 GB/s", "Max BW Achieved: 4.0 GB/s"};
  EXPECT_FALSE(read_peak_bandwidth(tail, run.path(), 0, 34, false));
  EXPECT_EQ(read_peak_bandwidth(tail, run.path(), 0, 34, true), 6.5);
  // A file with samples wins over the tail.
  write_bandwidth_file(run.path() / "load" / "multisequential", 0, 34, {9.0});
  EXPECT_EQ(read_peak_bandwidth(tail, run.path(), 0, 34, true), 9.0);
  // No folder at all: only the tail.
  TempFolder empty;
  EXPECT_EQ(read_peak_bandwidth(tail, empty.path(), 0, 34, true), 6.5);
}

// ---------------------------------------------------------------------------
// The whole evaluation with scripted children.

struct ChildCall {
  std::string stage;
  std::vector<std::string> args;
  double base = 0, span = 0, fraction_before = 0;
  std::deque<std::string> tail_before;  // what the previous steps left in the tail
};

// What the scripted benchmark measures: bandwidth of a ratio at a pause (none
// writes no file), and the "Max BW Achieved:" value it prints for a child
// (none prints nothing).
struct Script {
  std::function<std::optional<double>(std::uint32_t ratio, std::uint64_t pause)> bandwidth;
  std::function<std::optional<double>(const std::vector<std::uint32_t>& ratios, std::uint64_t pause)> max_line;
  int fail_at_child = -1;  // 0-based index of a child that fails
};

std::string argument_value(const std::vector<std::string>& args, const std::string& prefix) {
  for (const auto& a : args)
    if (a.rfind(prefix, 0) == 0) return a.substr(prefix.size());
  return {};
}

template <class T>
std::vector<T> number_list(const std::string& text) {
  std::vector<T> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(static_cast<T>(std::stoull(item)));
  return out;
}

struct Harness {
  TempFolder run;
  std::shared_ptr<testing::FakeShell> shell = std::make_shared<testing::FakeShell>();
  RunContext context;
  std::vector<ChildCall> calls;
  Script script;

  Harness() {
    context.shell = shell;
    context.state = std::make_shared<RunState>();
    context.root = run.path();
  }

  bool run_child(RunContext& ctx, const std::string& stage, std::vector<std::string> args) {
    calls.push_back({stage, args, ctx.progress_base, ctx.progress_span, ctx.progress_fraction, ctx.output_tail});
    ctx.output_tail.clear();  // as the supervisor does at the start of every child
    if (static_cast<int>(calls.size()) - 1 == script.fail_at_child) return false;
    fs::path folder = argument_value(args, "--folder=");
    auto ratios = number_list<std::uint32_t>(argument_value(args, "--ratio="));
    auto pauses = number_list<std::uint64_t>(argument_value(args, "--pause="));
    fs::path ms = folder / "multisequential";
    make_measurement_folder(ms);
    for (auto pause : pauses)
      for (auto ratio : ratios)
        if (script.bandwidth)
          if (auto v = script.bandwidth(ratio, pause)) write_bandwidth_file(ms, ratio, pause, {*v});
    if (script.max_line)
      if (auto v = script.max_line(ratios, pauses.empty() ? 0 : pauses.back())) {
        std::ostringstream line;
        line << "Max BW Achieved: " << *v << " GB/s";
        ctx.output_tail.push_back(line.str());
      }
    return true;
  }

  bool evaluate() {
    return run_quick_evaluation_with(context, run.path(), [this](RunContext& ctx, const std::string& stage,
                                                                 std::vector<std::string> args) {
      return run_child(ctx, stage, std::move(args));
    });
  }

  std::vector<double> progress_fractions() {
    std::vector<double> out;
    for (const auto& e : shell->events_named("run:progress")) out.push_back(e.payload["fraction"].get<double>());
    return out;
  }
  std::vector<std::string> progress_etas() {
    std::vector<std::string> out;
    for (const auto& e : shell->events_named("run:progress")) out.push_back(e.payload["eta"].get<std::string>());
    return out;
  }
};

std::vector<std::string> idle_args(const fs::path& run, std::uint64_t pause) {
  return {"--multiseq", "--folder=" + (run / "idle").string(), "--ratio=100", "--pause=" + std::to_string(pause),
          "--repetitions=1"};
}

TEST(QuickEvaluation, FlatMixesFinishInTheFirstSweep) {
  Harness h;
  h.script.bandwidth = [](std::uint32_t ratio, std::uint64_t pause) -> std::optional<double> {
    return pause == 0 ? 10.0 + ratio / 10.0 : 10.1 + ratio / 10.0;
  };
  h.script.max_line = [](const std::vector<std::uint32_t>&, std::uint64_t) { return 1.5; };
  ASSERT_TRUE(h.evaluate());

  ASSERT_EQ(h.calls.size(), 2u);
  EXPECT_EQ(h.calls[0].stage, "Measuring peak bandwidth");
  EXPECT_EQ(h.calls[0].args, sweep_arguments(h.run.path(), {100, 50, 0}, {0, 3, 5, 10, 15, 20}));
  EXPECT_EQ(h.calls[0].base, 0.0);
  EXPECT_EQ(h.calls[0].span, 0.8);
  EXPECT_EQ(h.calls[1].stage, "Measuring unloaded latency");
  EXPECT_EQ(h.calls[1].args, idle_args(h.run.path(), 1000000));
  EXPECT_DOUBLE_EQ(h.calls[1].base, 0.8);
  EXPECT_DOUBLE_EQ(h.calls[1].span, (0.95 - 0.8) * 0.5);

  // The three mixes stopped climbing at pause 20; their notes follow the
  // child's own output in the tail.
  EXPECT_EQ(h.calls[1].tail_before,
            (std::deque<std::string>{
                "Max BW Achieved: 1.5 GB/s",
                "note: bandwidth for 100% reads stopped climbing: 3 probes with nothing above 20.10 GB/s, the last at "
                "pause 20 (20.10 GB/s).",
                "note: bandwidth for 50% reads stopped climbing: 3 probes with nothing above 15.10 GB/s, the last at "
                "pause 20 (15.10 GB/s).",
                "note: bandwidth for 0% reads stopped climbing: 3 probes with nothing above 10.10 GB/s, the last at "
                "pause 20 (10.10 GB/s)."}));

  // One report after the first sweep: 0.8 with an ETA.
  ASSERT_EQ(h.progress_fractions(), std::vector<double>{0.8});
  EXPECT_FALSE(h.progress_etas()[0].empty());
}

// The 100 % mix climbs until pause 169, the 50 % mix never gives a file, the
// 0 % mix is flat from the start.
TEST(QuickEvaluation, ProbePassesFollowTheOpenMixes) {
  Harness h;
  h.script.bandwidth = [](std::uint32_t ratio, std::uint64_t pause) -> std::optional<double> {
    if (ratio == 50) return std::nullopt;
    if (ratio == 0) return 8.0;
    return 20.0 + static_cast<double>(std::min<std::uint64_t>(pause, 169));
  };
  h.script.max_line = [](const std::vector<std::uint32_t>&, std::uint64_t pause) -> std::optional<double> {
    return pause >= 1000000 ? std::optional<double>(2.0) : std::nullopt;
  };
  ASSERT_TRUE(h.evaluate());

  // First sweep: 0 % finished, 50 % unreadable at pauses 15 and 20, 100 %
  // still rising (40 GB/s at pause 20). Passes: 54, 78, 119 and 189 GB/s are
  // new references, then 189 at pauses 288, 490 and 833 are three stable
  // readings, which end the mix.
  ASSERT_EQ(h.calls.size(), 9u);
  EXPECT_EQ(h.calls[1].tail_before,
            (std::deque<std::string>{
                "note: peak discovery for 50% reads stopped after 2 unreadable bandwidth measurements.",
                "note: bandwidth for 0% reads stopped climbing: 3 probes with nothing above 8.00 GB/s, the last at "
                "pause 20 (8.00 GB/s)."}));
  const std::vector<std::uint64_t> pauses = {34, 58, 99, 169, 288, 490, 833};
  const std::vector<const char*> peaks = {"40", "54", "78", "119", "189", "189", "189"};
  double fraction = 0.8;
  for (std::size_t k = 0; k < pauses.size(); ++k) {
    SCOPED_TRACE(k);
    const ChildCall& call = h.calls[1 + k];
    EXPECT_EQ(call.args, sweep_arguments(h.run.path(), {100}, {pauses[k]}));
    EXPECT_EQ(call.stage, std::string("Measuring peak bandwidth \u00b7 ") + peaks[k] + " GB/s so far");
    const double target = pass_progress_target(static_cast<std::uint32_t>(6 + k));
    EXPECT_EQ(call.base, fraction);
    EXPECT_EQ(call.span, target - fraction);
    fraction = target;
  }
  EXPECT_EQ(h.calls[8].stage, "Measuring unloaded latency");
  EXPECT_EQ(h.calls[8].args, idle_args(h.run.path(), 1000000));
  EXPECT_EQ(h.calls[8].tail_before,
            (std::deque<std::string>{"note: bandwidth for 100% reads stopped climbing: 3 probes with nothing above "
                                     "189.00 GB/s, the last at pause 833 (189.00 GB/s)."}));
  EXPECT_EQ(h.calls[8].base, fraction);
  EXPECT_EQ(h.calls[8].span, (0.95 - fraction) * 0.5);

  std::vector<double> expected = {0.8};
  for (std::uint32_t r = 6; r <= 12; ++r) expected.push_back(pass_progress_target(r));
  EXPECT_EQ(h.progress_fractions(), expected);
  for (const auto& eta : h.progress_etas()) EXPECT_FALSE(eta.empty());
}

// Mixes that keep climbing by 3 % per probe never settle: 18 passes, then
// note C and the unloaded latency.
TEST(QuickEvaluation, SafetyLimitAfterPass23) {
  Harness h;
  std::map<std::uint64_t, int> step;  // pause -> index of the probe
  h.script.bandwidth = [&](std::uint32_t ratio, std::uint64_t pause) -> std::optional<double> {
    if (ratio == 100) return 10.0;
    if (!step.count(pause)) step[pause] = static_cast<int>(step.size());
    return 10.0 * std::pow(1.03, step[pause]);
  };
  ASSERT_TRUE(h.evaluate());
  ASSERT_EQ(h.calls.size(), 1u + 18u + 1u);
  std::uint64_t pause = 34;
  for (int k = 0; k < 18; ++k, pause = next_pass_pause(pause))
    EXPECT_EQ(h.calls[1 + k].args, sweep_arguments(h.run.path(), {50, 0}, {pause}));
  EXPECT_EQ(h.calls[18].args, sweep_arguments(h.run.path(), {50, 0}, {285782}));
  EXPECT_EQ(h.calls[19].stage, "Measuring unloaded latency");
  EXPECT_EQ(h.calls[19].tail_before,
            (std::deque<std::string>{
                "note: peak discovery for 50% and 0% reads reached its safety limit at pause 285782."}));
  auto fractions = h.progress_fractions();
  ASSERT_EQ(fractions.size(), 19u);
  EXPECT_DOUBLE_EQ(fractions.back(), 0.89);
}

// With only the 0 % mix left and no bandwidth file, the reading comes from
// the benchmark's "Max BW Achieved:" line.
TEST(QuickEvaluation, SingleMixReadsTheMaxLine) {
  Harness h;
  h.script.bandwidth = [](std::uint32_t ratio, std::uint64_t pause) -> std::optional<double> {
    if (ratio != 0) return 30.0;
    return pause <= 20 ? std::optional<double>(5.0 + static_cast<double>(pause)) : std::nullopt;
  };
  h.script.max_line = [](const std::vector<std::uint32_t>& ratios, std::uint64_t pause) -> std::optional<double> {
    if (pause >= 1000000) return std::nullopt;  // an idle child without the line is settled
    return ratios == std::vector<std::uint32_t>{0} ? std::optional<double>(25.0) : std::nullopt;
  };
  ASSERT_TRUE(h.evaluate());
  // The first sweep ends with 25 GB/s at pause 20 as the reference; the
  // passes at 34, 58 and 99 read 25 from the line: three stable readings.
  ASSERT_EQ(h.calls.size(), 1u + 3u + 1u);
  EXPECT_EQ(h.calls[1].args, sweep_arguments(h.run.path(), {0}, {34}));
  EXPECT_EQ(h.calls[1].stage, "Measuring peak bandwidth \u00b7 25 GB/s so far");
  EXPECT_EQ(h.calls[2].stage, "Measuring peak bandwidth \u00b7 25 GB/s so far");
  EXPECT_EQ(h.calls[3].args, sweep_arguments(h.run.path(), {0}, {99}));
  EXPECT_EQ(h.calls[4].tail_before,
            (std::deque<std::string>{"Max BW Achieved: 25 GB/s",
                                     "note: bandwidth for 0% reads stopped climbing: 3 probes with nothing above "
                                     "25.00 GB/s, the last at pause 99 (25.00 GB/s)."}));
  EXPECT_EQ(h.calls[4].args, idle_args(h.run.path(), 1000000));
}

struct IdleCase {
  const char* name;
  double reported;
  std::vector<std::uint64_t> pauses;
  std::deque<std::string> final_tail;
};

TEST(QuickEvaluation, UnloadedLatencyAttempts) {
  const std::vector<IdleCase> cases = {
      {"exactly 5.0 is settled", 5.0, {1000000}, {"Max BW Achieved: 5 GB/s"}},
      {"below the threshold", 0.25, {1000000}, {"Max BW Achieved: 0.25 GB/s"}},
      {"7.5 at every attempt: five children, then accepted",
       7.5,
       {1000000, 2000000, 4000000, 8000000, 16000000},
       {"Max BW Achieved: 7.5 GB/s",
        "note: still 7.50 GB/s at pause 16000000; reporting the lowest latency measured."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.script.bandwidth = [](std::uint32_t, std::uint64_t) -> std::optional<double> { return 10.0; };
    const double reported = c.reported;
    h.script.max_line = [reported](const std::vector<std::uint32_t>&, std::uint64_t) { return reported; };
    ASSERT_TRUE(h.evaluate());
    ASSERT_EQ(h.calls.size(), 1u + c.pauses.size());
    double fraction = 0.8;
    for (std::size_t k = 0; k < c.pauses.size(); ++k) {
      const ChildCall& call = h.calls[1 + k];
      EXPECT_EQ(call.stage, k == 0 ? "Measuring unloaded latency" : "Measuring unloaded latency \u00b7 settling it further");
      EXPECT_EQ(call.args, idle_args(h.run.path(), c.pauses[k]));
      EXPECT_EQ(call.base, fraction);
      EXPECT_EQ(call.span, (0.95 - fraction) * 0.5);
      if (k > 0) {
        std::ostringstream note;
        note << "note: 7.50 GB/s at pause " << c.pauses[k - 1] << " is above 5 GB/s; doubling the pause.";
        EXPECT_EQ(call.tail_before, (std::deque<std::string>{"Max BW Achieved: 7.5 GB/s", note.str()}));
      }
    }
    EXPECT_EQ(h.context.output_tail, c.final_tail);
  }
}

// The 100 % mix climbs through the first sweep and reaches 40 GB/s at pause
// 34, the new reference; three stable readings at 58, 99 and 169 end it. The
// other mixes are flat and end with the first sweep.
std::optional<double> climbing_until_34(std::uint32_t ratio, std::uint64_t pause) {
  if (ratio != 100) return 10.0;
  return pause <= 20 ? 10.0 + static_cast<double>(pause) : 40.0;
}

TEST(QuickEvaluation, AFailedChildEndsTheEvaluation) {
  // Children: 0 the first sweep, 1 to 4 the passes at 34, 58, 99 and 169,
  // 5 the first idle child.
  for (int failing : {0, 1, 5}) {
    SCOPED_TRACE(failing);
    Harness h;
    h.script.bandwidth = climbing_until_34;
    h.script.max_line = [](const std::vector<std::uint32_t>&, std::uint64_t) { return 9.0; };
    h.script.fail_at_child = failing;
    EXPECT_FALSE(h.evaluate());
    EXPECT_EQ(static_cast<int>(h.calls.size()), failing + 1);
    if (failing == 5) {
      EXPECT_EQ(h.calls[4].args, sweep_arguments(h.run.path(), {100}, {169}));
      EXPECT_EQ(h.calls[5].args, idle_args(h.run.path(), 1000000));
    }
  }
}

TEST(QuickEvaluation, ProgressNeverDecreasesFromAHighStart) {
  // A fraction already beyond a pass target is kept, and the spans do not go
  // negative.
  Harness h;
  h.context.progress_fraction = 0.9;
  h.script.bandwidth = climbing_until_34;
  ASSERT_TRUE(h.evaluate());
  ASSERT_GE(h.calls.size(), 3u);
  EXPECT_EQ(h.calls[1].base, 0.9);
  EXPECT_EQ(h.calls[1].span, 0.0);
  for (double f : h.progress_fractions()) EXPECT_EQ(f, 0.9);
}

}  // namespace
}  // namespace tarn
