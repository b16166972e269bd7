// End-of-run exports after real runs of the stand-in benchmark (synthetic
// curves): every measurement folder of a full and of a quick run gets its
// "processed" files, the CSV reads back to the raw points through our reader
// and through Python's csv module, the run loads from the exports once the
// raw files are gone, and a cancel at the start of the finishing stage ends
// the run as cancelled without writing anything.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "exports/pdf_readers.h"
#include "measurements/curves.h"
#include "measurements/measurement_folders.h"
#include "metrics/load_run.h"
#include "metrics/score.h"
#include "metrics/theoretical_peak.h"
#include "runner/run_control.h"
#include "runs/runs_support.h"
#include "state/run_record.h"
#include "support/fake_shell.h"

namespace tarn {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kVariables = {"TARN_STANDIN_SYNTHETIC", "TARN_STANDIN_POINT_MS",
                                             "TARN_STANDIN_MEM_FREQ", "TARN_STANDIN_CHANNELS"};

// Cancels the run (keeping its data) when the finishing stage is announced,
// that is just before the exports begin.
class CancelAtFinishShell : public testing::FakeShell {
 public:
  std::shared_ptr<RunState> state;
  bool emit(const std::string& event, const Json& payload) override {
    if (state && event == "run:stage" && payload["text"] == "Drawing your bandwidth-latency curves")
      request_run_cancel(*state, RunOutput::Keep);
    return FakeShell::emit(event, payload);
  }
};

// The rows of a CSV file as Python's csv module reads them, each field taken
// with float(): "ratio pause bandwidth latency" per line, floats as repr().
std::vector<std::string> python_csv_rows(const fs::path& csv) {
  const std::string script =
      "import csv, sys\n"
      "with open(sys.argv[1], newline='', encoding='utf-8') as f:\n"
      "    rows = list(csv.reader(f))\n"
      "assert rows[0] == ['rd_percentage', 'pause', 'bandwidth_mean', 'latency_mean'], rows[0]\n"
      "for r in rows[1:]:\n"
      "    print(int(r[0]), int(r[1]), repr(float(r[2])), repr(float(r[3])))\n";
  auto r = testing::run_program("/usr/bin/python3", {"-c", script, csv.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> rows;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) rows.push_back(line);
  return rows;
}

// The same rows from the raw files, each double as Python's repr() writes it
// (the shortest text that reads back, with an exponent where Python uses
// one), so equal lines mean equal doubles.
std::vector<std::string> raw_rows(const std::map<PointKey, PointValue>& points) {
  // Exact hexadecimal doubles in, Python's repr() out, in one Python start.
  std::string hexes;
  for (const auto& [key, value] : points) {
    char line[160];
    std::snprintf(line, sizeof line, "%lld %lld %a %a\n", static_cast<long long>(key.first),
                  static_cast<long long>(key.second), value.bandwidth_gbs, value.latency_ns);
    hexes += line;
  }
  auto r = testing::run_program("/usr/bin/python3", {"-c",
                                                     "import sys\n"
                                                     "for line in sys.argv[1].splitlines():\n"
                                                     "    a, b, c, d = line.split()\n"
                                                     "    print(a, b, repr(float.fromhex(c)), repr(float.fromhex(d)))\n",
                                                     hexes});
  std::vector<std::string> rows;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) rows.push_back(line);
  return rows;
}

class StandinExportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = testing::copy_standin_checkout(dir / "checkout");
    testing::use_workspace(root);
    for (const auto& v : kVariables) ::unsetenv(v.c_str());
    ::setenv("TARN_STANDIN_SYNTHETIC", "1", 1);
    ::setenv("TARN_STANDIN_POINT_MS", "0", 1);
    ::setenv("TARN_STANDIN_MEM_FREQ", "4800", 1);  // with 2 x 64-bit channels: 76.8 GB/s
    ::setenv("TARN_STANDIN_CHANNELS", "2 x 64", 1);
  }
  void TearDown() override {
    state->wait_until_stopped(std::chrono::seconds(60));
    for (const auto& v : kVariables) ::unsetenv(v.c_str());
  }

  fs::path run(RunMode mode) {
    auto started = begin_run(run_thread, shell, state, workspace, {mode, RunTier::Lite, false}, std::nullopt);
    EXPECT_TRUE(started.ok()) << started.message();
    if (!started.ok()) return {};
    EXPECT_TRUE(state->wait_until_stopped(std::chrono::seconds(180)));
    return fs::path(*started);
  }

  // Every measurement folder has its four (three for a quick run) files,
  // each complete and readable by other programs.
  void expect_exports(const fs::path& folder, RunMode mode, std::size_t folders) {
    auto measured = find_measurement_folders(folder);
    ASSERT_EQ(measured.size(), folders);
    for (const fs::path& m : measured) {
      SCOPED_TRACE(m.string());
      const fs::path processed = m / "processed";

      // The CSV: the raw points, through Python's csv module and our reader.
      LiveCurveCache cache;
      auto raw = read_curves(m, cache);
      ASSERT_TRUE(raw.ok()) << raw.message();
      EXPECT_EQ(python_csv_rows(processed / "memory_curves.csv"), raw_rows(cache.points));

      // The description, keys in byte order.
      auto description = parse_json_strict(testing::read_whole_file(processed / "gui-export.json"));
      ASSERT_TRUE(description.ok());
      std::vector<std::string> keys;
      for (auto& [key, value] : description->items()) keys.push_back(key);
      EXPECT_EQ(keys, (std::vector<std::string>{"formatVersion", "fullSweep", "generator", "guiVersion", "points",
                                                "scoreAlgorithm", "smoothing"}));
      EXPECT_EQ((*description)["fullSweep"], mode == RunMode::Full);
      EXPECT_EQ((*description)["points"], cache.points.size());

      // The score file of a full run, as the score reader takes it back.
      if (mode == RunMode::Full) {
        auto score = compute_score(*raw, theoretical_peak_gbs(read_plotter_map(m)));
        ASSERT_TRUE(score);
        EXPECT_EQ(testing::read_whole_file(processed / "tarn_score.json"), write_score_json(*score).value());
        EXPECT_EQ(read_score(m), score->overall_score);
      } else {
        EXPECT_FALSE(fs::exists(processed / "tarn_score.json"));
      }

      // The report.
      EXPECT_TRUE(testing::qpdf_accepts(processed / "memory_curves.pdf"));
      const std::string text = testing::pdf_text(processed / "memory_curves.pdf");
      EXPECT_NE(text.find("Tarn memory system results"), std::string::npos);
      const std::string subtitle =
          mode == RunMode::Full ? "Tarn Score: " : std::to_string(raw->size()) + " read/write mixes | Measured";
      EXPECT_NE(text.find(subtitle), std::string::npos) << text;
      for (const char* label : {"0%", "50%", "100%", "Reads"}) EXPECT_NE(text.find(label), std::string::npos);

      for (auto& e : fs::directory_iterator(processed))
        EXPECT_NE(e.path().filename().string().rfind(".tarn-write-", 0), 0u) << e.path();
    }
  }

  testing::TempFolder dir{"tarn-standin-exports"};
  fs::path root;
  std::shared_ptr<RunState> state = std::make_shared<RunState>();
  std::shared_ptr<Workspace> workspace = std::make_shared<Workspace>();
  std::shared_ptr<CancelAtFinishShell> shell = std::make_shared<CancelAtFinishShell>();
  // Last, so that the run thread is joined before the rest goes.
  OwnedThread run_thread;
};

TEST_F(StandinExportsTest, FullRunExportsAndLoadsWithoutItsRawFiles) {
  const fs::path folder = run(RunMode::Full);
  ASSERT_TRUE(shell->wait_for({"run:done"}, std::chrono::seconds(10)));
  EXPECT_EQ(read_run_record(folder)->status, RunStatus::Completed);
  expect_exports(folder, RunMode::Full, 1);

  const fs::path m = folder / "multisequential";
  const auto raw_curves = read_curves(m).value();
  const auto score = read_score(m);
  ASSERT_TRUE(score);
  ASSERT_TRUE(testing::render_pdf(m / "processed" / "memory_curves.pdf", testing::artefact_folder() / "full-run", 100));

  // Without the raw files the curves and the score come from the exports.
  fs::remove_all(m / "bw");
  fs::remove_all(m / "lat");
  auto from_exports = read_curves(m);
  ASSERT_TRUE(from_exports.ok()) << from_exports.message();
  EXPECT_EQ(*from_exports, raw_curves);
  EXPECT_EQ(read_score(m), score);
  auto loaded = load_run(folder, root);
  ASSERT_TRUE(loaded.ok()) << loaded.message();
  EXPECT_EQ(loaded->curves, raw_curves);
  EXPECT_EQ(loaded->tarn_score, score);
  EXPECT_EQ(loaded->theoretical_gbs, 76.8);
  EXPECT_EQ(loaded->score_unavailable_reason, std::nullopt);
}

TEST_F(StandinExportsTest, QuickRunExportsLoadAndIdle) {
  const fs::path folder = run(RunMode::Quick);
  ASSERT_TRUE(shell->wait_for({"run:done"}, std::chrono::seconds(10)));
  expect_exports(folder, RunMode::Quick, 2);
  EXPECT_TRUE(fs::exists(folder / "load" / "multisequential" / "processed" / "memory_curves.pdf"));
  EXPECT_TRUE(fs::exists(folder / "idle" / "multisequential" / "processed" / "memory_curves.pdf"));
}

TEST_F(StandinExportsTest, CancelAtTheFinishingStageEndsTheRunCancelled) {
  shell->state = state;
  const fs::path folder = run(RunMode::Full);
  EXPECT_EQ(read_run_record(folder)->status, RunStatus::Cancelled);
  EXPECT_TRUE(shell->events_named("run:done").empty());
  EXPECT_FALSE(fs::exists(folder / "multisequential" / "processed"));
}

}  // namespace
}  // namespace tarn
