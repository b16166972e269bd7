// A quick run from its start to "run:done" against the compiled stand-in
// benchmark in synthetic mode. The checkout's benchmark program is wrapped in
// a small script that logs every command line before it hands over to the
// real program, so the test sees the children exactly as they were started.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "runner/quick_evaluation.h"
#include "runner/run_control.h"
#include "runs/runs_support.h"
#include "support/fake_shell.h"
#include "support/standin.h"

namespace tarn {
namespace {

namespace fs = std::filesystem;

using CommandLines = std::vector<std::vector<std::string>>;

// Each logged command line: its arguments one per line, then "--end--".
CommandLines read_command_log(const fs::path& log) {
  CommandLines lines(1);
  std::string text = testing::read_text(log);
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string word = text.substr(at, end - at);
    if (word == "--end--")
      lines.emplace_back();
    else
      lines.back().push_back(word);
    at = end + 1;
  }
  lines.pop_back();
  return lines;
}

class QuickRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testing::make_temp_folder("tarn-quick-run");
    root = testing::copy_standin_checkout(dir / "checkout");
    fs::path bin = root / "build" / "bin";
    fs::rename(bin / kBenchmarkProgram, bin / "tarn-measure");
    log = dir / "commands.log";
    // The log path is a plain temporary path: no quote can end the string.
    testing::write_script(bin / kBenchmarkProgram,
                          "{ for a; do printf '%s\\n' \"$a\"; done; echo --end--; } >> '" + log.string() +
                              "'\nexec \"$(dirname \"$0\")/tarn-measure\" \"$@\"\n");
    testing::use_workspace(root);
    ::setenv("TARN_STANDIN_SYNTHETIC", "1", 1);
    ::setenv("TARN_STANDIN_POINT_MS", "1", 1);
    ::unsetenv("TARN_STANDIN_FAIL_AFTER");
  }
  void TearDown() override {
    if (state->running()) (void)stop_workers_blocking(*state, RunOutput::Keep);
    ::unsetenv("TARN_STANDIN_SYNTHETIC");
    ::unsetenv("TARN_STANDIN_POINT_MS");
    ::unsetenv("TARN_STANDIN_FAIL_AFTER");
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Starts a quick run and waits (generously) for its thread to end.
  fs::path run_to_end() {
    auto started = begin_run(run_thread, shell, state, workspace, {RunMode::Quick, RunTier::Detailed, true}, std::nullopt);
    EXPECT_TRUE(started.ok()) << started.message();
    if (!started.ok()) return {};
    EXPECT_TRUE(state->wait_until_stopped(std::chrono::seconds(180)));
    return fs::path(*started);
  }

  std::vector<std::string> stage_texts() {
    std::vector<std::string> out;
    for (const auto& e : shell->events_named("run:stage")) out.push_back(e.payload["text"].get<std::string>());
    return out;
  }

  fs::path dir, root, log;
  std::shared_ptr<testing::FakeShell> shell = std::make_shared<testing::FakeShell>();
  std::shared_ptr<RunState> state = std::make_shared<RunState>();
  std::shared_ptr<Workspace> workspace = std::make_shared<Workspace>();  // Last, so that the run thread is joined before the rest goes.
  OwnedThread run_thread;
};

TEST_F(QuickRunTest, RunsFromStartToDone) {
  fs::path folder = run_to_end();
  ASSERT_FALSE(folder.empty());
  ASSERT_TRUE(shell->wait_for({"run:done"}, std::chrono::seconds(5)));
  EXPECT_TRUE(shell->events_named("run:failed").empty());

  // The plan of a quick run, whatever tier was asked for.
  auto plans = shell->events_named("run:plan");
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0].payload.dump(),
            R"({"totalPoints":19,"secondsPerPoint":12.631578947368421,"measurementFraction":0.95})");

  // The synthetic curves fall with the pause, so every mix stops climbing in
  // the first sweep and the first idle measurement is already unloaded.
  EXPECT_EQ(stage_texts(), (std::vector<std::string>{"Measuring peak bandwidth", "Measuring unloaded latency",
                                                     "Putting your results together"}));

  std::vector<double> fractions;
  for (const auto& e : shell->events_named("run:progress")) fractions.push_back(e.payload["fraction"].get<double>());
  ASSERT_FALSE(fractions.empty());
  for (std::size_t i = 1; i < fractions.size(); ++i) EXPECT_LE(fractions[i - 1], fractions[i]) << i;
  EXPECT_EQ(fractions.back(), 0.995);
  EXPECT_NE(std::find(fractions.begin(), fractions.end(), 0.8), fractions.end());

  // The option probe, the first sweep and one idle child; the listing offers
  // "--multiseq" and "--profile".
  const std::string load = "--folder=" + (folder / "load").string();
  const std::string idle = "--folder=" + (folder / "idle").string();
  EXPECT_EQ(read_command_log(log),
            (CommandLines{{"--help"},
                          {"--multiseq", load, "--ratio=100,50,0", "--pause=0,3,5,10,15,20", "--repetitions=1",
                           "--profile"},
                          {"--multiseq", idle, "--ratio=100", "--pause=1000000", "--repetitions=1", "--profile"}}));

  // The measurements landed in "load" and "idle".
  for (int ratio : {100, 50, 0})
    for (int pause : {0, 3, 5, 10, 15, 20})
      EXPECT_TRUE(fs::is_regular_file(folder / "load" / "multisequential" / "bw" /
                                      ("bw_" + std::to_string(ratio) + "_" + std::to_string(pause) + ".txt")))
          << ratio << " " << pause;
  EXPECT_TRUE(fs::is_regular_file(folder / "load" / "multisequential" / "plotter.txt"));
  EXPECT_TRUE(fs::is_regular_file(folder / "idle" / "multisequential" / "bw" / "bw_100_1000000.txt"));
  EXPECT_TRUE(fs::is_regular_file(folder / "idle" / "multisequential" / "plotter.txt"));

  // The stand-in's bandwidth of 100 % reads at pause 0 is its synthetic peak.
  auto peak = read_peak_bandwidth({}, folder, 100, 0, false);
  ASSERT_TRUE(peak);
  EXPECT_NEAR(*peak, 40.0, 0.5);
}

TEST_F(QuickRunTest, AFailedFirstSweepEndsTheRunWithoutDone) {
  ::setenv("TARN_STANDIN_FAIL_AFTER", "2", 1);
  fs::path folder = run_to_end();
  ASSERT_FALSE(folder.empty());
  ASSERT_TRUE(shell->wait_for({"run:failed"}, std::chrono::seconds(5)));
  EXPECT_TRUE(shell->events_named("run:done").empty());
  EXPECT_EQ(stage_texts(), std::vector<std::string>{"Measuring peak bandwidth"});
  auto lines = read_command_log(log);
  ASSERT_EQ(lines.size(), 2u);  // the option probe and the first sweep only
  EXPECT_EQ(lines[1][2], "--ratio=100,50,0");
}

}  // namespace
}  // namespace tarn
