// A finished synthetic lite run of the stand-in benchmark, followed through
// the results: the figures and data stamp in its record, load_metrics,
// list_runs and delete_run. The expected numbers come from the stand-in's
// documented synthetic curves (benchmark/README.md):
//   bandwidth = peak x (0.55 + 0.45 x ratio/100) / (1 + pause/200)
//   latency   = idle + 60 u^2 + 200 u^8,  u = bandwidth / peak
// with peak 40 GB/s and idle 90 ns by default.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>

#include "metrics/catalogue.h"
#include "metrics/figures.h"
#include "metrics/load_run.h"
#include "runner/run_control.h"
#include "runs/runs_support.h"
#include "state/run_record.h"
#include "support/fake_shell.h"
#include "support/standin.h"

namespace tarn {
namespace {

namespace fs = std::filesystem;

double synthetic_bandwidth(int ratio, double pause) { return 40 * (0.55 + 0.45 * ratio / 100.0) / (1 + pause / 200); }
double synthetic_latency(double bandwidth) {
  const double u = bandwidth / 40;
  return 90 + 60 * std::pow(u, 2) + 200 * std::pow(u, 8);
}

// The lite tier's pauses as the checkout's "build/bin/tarn_kernels.conf"
// lists them.
std::vector<double> lite_pauses(const fs::path& root) {
  std::istringstream lines(testing::read_whole_file(root / "build" / "bin" / "tarn_kernels.conf"));
  std::vector<double> pauses;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("PAUSES_LITE=", 0) != 0) continue;
    std::istringstream values(line.substr(12));
    for (std::string v; std::getline(values, v, ',');) pauses.push_back(std::stod(v));
  }
  return pauses;
}

class ResultsOfARun : public ::testing::Test {
 protected:
  void SetUp() override {
    root = testing::copy_standin_checkout(dir / "checkout");
    testing::use_workspace(root);
    ::setenv("TARN_STANDIN_SYNTHETIC", "1", 1);
    ::setenv("TARN_STANDIN_POINT_MS", "0", 1);
    ::setenv("TARN_STANDIN_MEM_FREQ", "4800", 1);
    ::setenv("TARN_STANDIN_CHANNELS", "2 x 64", 1);
  }
  void TearDown() override {
    if (state->running()) (void)stop_workers_blocking(*state, RunOutput::Keep);
    state->wait_until_stopped(std::chrono::seconds(30));
    for (const char* v : {"TARN_STANDIN_SYNTHETIC", "TARN_STANDIN_POINT_MS", "TARN_STANDIN_MEM_FREQ",
                          "TARN_STANDIN_CHANNELS"})
      ::unsetenv(v);
  }

  testing::TempFolder dir{"tarn-results-run"};
  fs::path root;
  std::shared_ptr<RunState> state = std::make_shared<RunState>();
  std::shared_ptr<Workspace> workspace = std::make_shared<Workspace>();
  std::shared_ptr<testing::FakeShell> shell = std::make_shared<testing::FakeShell>();
  WorkspaceRootGetter getter = [this] { return root; };
  // Last, so that the run thread is joined before the rest goes.
  OwnedThread run_thread;
};

TEST_F(ResultsOfARun, LiteRunThroughTheResults) {
  auto started = begin_run(run_thread, shell, state, workspace, {RunMode::Full, RunTier::Lite, false}, std::nullopt);
  ASSERT_TRUE(started) << started.message();
  const fs::path folder = *started;
  ASSERT_TRUE(shell->wait_for({"run:done", "run:failed"}, std::chrono::seconds(240)));
  ASSERT_TRUE(state->wait_until_stopped(std::chrono::seconds(30)));
  ASSERT_EQ(shell->events_named("run:failed").size(), 0u);

  const std::vector<double> pauses = lite_pauses(root);
  ASSERT_EQ(pauses.size(), 15u);
  const double shortest = *std::min_element(pauses.begin(), pauses.end());
  const double longest = *std::max_element(pauses.begin(), pauses.end());
  const double peak = synthetic_bandwidth(100, shortest);
  double sustained = 0;
  for (int ratio = 0; ratio <= 100; ratio += 2) sustained += synthetic_bandwidth(ratio, shortest);
  sustained /= 51;
  const double unloaded = synthetic_latency(synthetic_bandwidth(0, longest));
  const double theoretical = 4800 * 2 * 64 / 8 / 1000.0;  // MT/s x channels x bytes

  // The record carries the figures and the stamp of the finished folder.
  auto record = read_run_record(folder);
  ASSERT_TRUE(record);
  ASSERT_TRUE(record->figures);
  EXPECT_TRUE(record->figures->has_data);
  EXPECT_NEAR(record->figures->peak_bandwidth_gbs.value_or(0), peak, 1e-6);
  EXPECT_NEAR(record->figures->unloaded_latency_ns.value_or(0), unloaded, 0.01);
  EXPECT_EQ(record->figures->ratio_count, 51u);
  ASSERT_TRUE(record->data_stamp);
  EXPECT_EQ(*record->data_stamp, *data_stamp(folder));

  auto metrics = load_metrics(folder.string(), getter);
  ASSERT_TRUE(metrics) << metrics.message();
  const Json& m = *metrics;
  EXPECT_EQ(m["directory"], folder.filename().string() + "/multisequential");
  EXPECT_EQ(m["kernel"], "multisequential");
  EXPECT_NEAR(m["peakBandwidthGbs"].get<double>(), peak, 1e-6);
  EXPECT_EQ(m["peakBandwidthRatio"], 100);
  EXPECT_NEAR(m["peakSustainedGbs"].get<double>(), sustained, 1e-6);
  EXPECT_EQ(m["ratioCount"], 51);
  EXPECT_EQ(m["ratioPeaks"].size(), 51u);
  EXPECT_EQ(m["ratioPeaks"][0]["ratio"], 100);
  EXPECT_NEAR(m["unloadedLatencyNs"].get<double>(), unloaded, 0.01);
  EXPECT_EQ(m["theoreticalGbs"].get<double>(), std::trunc(theoretical * 10) / 10);
  EXPECT_EQ(m["curves"].size(), 51u);
  EXPECT_EQ(m["curves"][0]["points"].size(), 15u);
  EXPECT_EQ(m["system"]["MEM_FREQ"], "4800");
  // The score file comes from the end-of-run exports; without it the run has
  // the reason instead.
  if (m["tarnScore"].is_null())
    EXPECT_EQ(m["scoreUnavailableReason"], kNoScoreSentence);
  else
    EXPECT_TRUE(m["scoreUnavailableReason"].is_null());

  // Listing: the run comes first, with the record's figures (no load needed:
  // no summary cache is written).
  fs::create_directories(root / "measuring_gui_full_2000-01-01T00-00-00");
  auto listed = list_runs({}, state, getter);
  ASSERT_TRUE(listed) << listed.message();
  ASSERT_EQ((*listed)["total"], 2);
  const Json& entry = (*listed)["runs"][0];
  EXPECT_EQ(entry["folder"], folder.string());
  EXPECT_EQ(entry["status"], "completed");
  EXPECT_EQ(entry["tier"], "lite");
  EXPECT_EQ(entry["curveComplete"], true);
  EXPECT_EQ(entry["ratioCount"], 51);
  EXPECT_NEAR(entry["peakBandwidthGbs"].get<double>(), peak, 1e-6);
  EXPECT_FALSE(fs::exists(folder / kSummaryCacheFile));

  // Without its raw files the run loads from the processed curves file and
  // shows the stored score.
  const fs::path measurement = folder / "multisequential";
  std::string csv = "rd_percentage,pause,bandwidth_mean,latency_mean\n";
  for (const Json& curve : m["curves"]) {
    const size_t count = curve["points"].size();
    for (size_t i = 0; i < count; ++i)
      csv += std::to_string(curve["ratio"].get<int>()) + "," + std::to_string(count - i) + "," +
             curve["points"][i][0].dump() + "," + curve["points"][i][1].dump() + "\n";
  }
  fs::remove_all(measurement / "bw");
  fs::remove_all(measurement / "lat");
  fs::create_directories(measurement / "processed");
  testing::write_text(measurement / "processed" / "memory_curves.csv", csv);
  testing::write_text(measurement / "processed" / "tarn_score.json", "{\"overall_score\": 61.25}");
  auto copied = load_metrics(folder.string(), getter);
  ASSERT_TRUE(copied) << copied.message();
  EXPECT_EQ((*copied)["peakBandwidthGbs"], m["peakBandwidthGbs"]);
  EXPECT_EQ((*copied)["unloadedLatencyNs"], m["unloadedLatencyNs"]);
  EXPECT_EQ((*copied)["ratioCount"], 51);
  EXPECT_EQ((*copied)["tarnScore"], 61.25);
  EXPECT_TRUE((*copied)["scoreUnavailableReason"].is_null());

  auto deleted = delete_run(entry["folder"].get<std::string>(), getter);
  ASSERT_TRUE(deleted) << deleted.message();
  EXPECT_FALSE(fs::exists(folder));
  auto after = list_runs({}, state, getter);
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["total"], 1);
  EXPECT_EQ((*after)["runs"][0]["name"], "measuring_gui_full_2000-01-01T00-00-00");
}

}  // namespace
}  // namespace tarn
