// The end-of-run exports of measurement folders written here from raw files
// (and processed curves files): every file with its exact content, the cases
// that leave the score file out, a folder that fails, and cancellation.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>

#include "core/number_text.h"
#include "exports/pdf_readers.h"
#include "exports/run_exports.h"
#include "measurements/curves.h"
#include "measurements/measurement_fixture.h"
#include "metrics/figures.h"
#include "metrics/score.h"

namespace tarn {
namespace {

namespace fs = std::filesystem;

// The 76.8 passed to compute_score further down has to match the peak these two facts give, or the
// score file written by the export would differ from the one computed here.
constexpr const char* kPeakFacts = "MEM_FREQ=4800\nN_CHANNELS=2 x 64\n";  // 76.8 GB/s

// The cancel callback never fires and the deadline is the largest time point, so neither way of
// stopping can trigger.
ExportStop never_stop() { return ExportStop([] { return false; }, ExportStop::Clock::time_point::max()); }

// A stop whose cancel flag turns on at its `n`-th look and stays on.
struct CountingStop {
  explicit CountingStop(int n) : at(n) {}
  ExportStop stop() {
    // Every call of the callback bumps `looks`, and the flag is on once `looks` reaches `at`; with
    // `at` of 5, calls one to four return false and every call from the fifth returns true. The
    // lambda captures `this`, so the CountingStop must outlive every ExportStop made from it.
    return ExportStop([this] { return ++looks >= at; }, ExportStop::Clock::time_point::max());
  }
  int at;
  // Shared by all copies of the returned stop, since they all reach it through the captured
  // pointer.
  std::atomic<int> looks{0};
};

std::string read_file(const fs::path& p) { return testing::read_whole_file(p); }

// Names in a folder that the atomic writer uses for files still being
// written.
std::vector<std::string> temporary_files(const fs::path& folder) {
  std::vector<std::string> found;
  // The directory walk is recursive, so temporaries inside nested "processed" folders are found
  // too; `rfind(prefix, 0) == 0` is a starts-with test.
  for (auto& e : fs::recursive_directory_iterator(folder))
    if (e.path().filename().string().rfind(".tarn-write-", 0) == 0) found.push_back(e.path().string());
  return found;
}

// A measurement folder with two read ratios of three pauses each.
fs::path make_folder(const fs::path& folder, const std::string& facts) {
  // Five points across the read ratios 50 and 0, written out of sort order so the CSV test can
  // check that rows come back sorted; 0.000125 and 110.25 check how numbers are written as text.
  testing::write_file(folder / "plotter.txt", facts);
  testing::write_point(folder, 50, 0, 80, 150);
  testing::write_point(folder, 50, 100, 40, 100);
  testing::write_point(folder, 50, 20, 60, 110.25);
  testing::write_point(folder, 0, 100, 0.000125, 95);
  testing::write_point(folder, 0, 0, 12.5, 130);
  return folder;
}

class RunExportsTest : public ::testing::Test {
 protected:
  // A fresh temporary folder per test, so cases never see each other's files.
  testing::TempFolder dir{"tarn-exports"};
};

TEST_F(RunExportsTest, FullRunFolderGetsEveryFile) {
  const fs::path folder = make_folder(dir / "run" / "multisequential", kPeakFacts);
  // One note per folder that failed, plus a general note when the export cannot finish; an empty
  // list means everything was written.
  auto notes = export_run_results(RunMode::Full, dir / "run", never_stop());
  // The streamed message is only evaluated when the expectation fails, which is exactly when
  // `notes` is non-empty, so `front()` is never called on an empty vector.
  EXPECT_TRUE(notes.empty()) << notes.front();
  const fs::path processed = folder / "processed";

  // Ratio ascending, pause ascending; 80 GB/s as "80".
  EXPECT_EQ(read_file(processed / "memory_curves.csv"),
            "rd_percentage,pause,bandwidth_mean,latency_mean\n"
            "0,0,12.5,130\n"
            "0,100,0.000125,95\n"
            "50,0,80,150\n"
            "50,20,60,110.25\n"
            "50,100,40,100\n");
  // Keys are in byte order, and there is no trailing newline after the closing brace; "points"
  // counts the five rows of the CSV.
  EXPECT_EQ(read_file(processed / "gui-export.json"),
            "{\n"
            "  \"formatVersion\": 1,\n"
            "  \"fullSweep\": true,\n"
            "  \"generator\": \"Tarn GUI native\",\n"
            "  \"guiVersion\": \"1.0.0-beta\",\n"
            "  \"points\": 5,\n"
            "  \"scoreAlgorithm\": \"bandwidth-sorted trapezoidal excess area; equal-weight geometric mean\",\n"
            "  \"smoothing\": false\n"
            "}");
  auto curves = read_curves(folder);
  ASSERT_TRUE(curves.ok());
  // The expected score is computed from the same curves the export read, with the peak from
  // `kPeakFacts`, so the file must match `write_score_json` byte for byte.
  auto score = compute_score(*curves, 76.8);
  ASSERT_TRUE(score);
  EXPECT_EQ(read_file(processed / "tarn_score.json"), write_score_json(*score).value());
  // Reading the score back from the folder has to round-trip the overall score exactly.
  EXPECT_EQ(read_score(folder), score->overall_score);

  const std::string pdf = read_file(processed / "memory_curves.pdf");
  EXPECT_EQ(pdf.substr(0, 8), "%PDF-1.7");
  EXPECT_TRUE(testing::qpdf_accepts(processed / "memory_curves.pdf"));
  // Two read/write mixes because the points use two read ratios, 0 and 50; the score is printed
  // with two decimals.
  EXPECT_NE(testing::pdf_text(processed / "memory_curves.pdf").find("Tarn Score: " +
                                                                   fixed_decimals(score->overall_score, 2) +
                                                                   " | 2 read/write mixes"),
            std::string::npos);
  // Checked over the whole temporary tree, not only this folder's "processed".
  EXPECT_TRUE(temporary_files(dir.path()).empty());
}

TEST_F(RunExportsTest, RawFilesGoneTheCsvFeedsTheRestAndStaysUntouched) {
  const fs::path folder = make_folder(dir / "run" / "random", kPeakFacts);
  ASSERT_TRUE(export_measurement_folder(RunMode::Full, folder, never_stop()));
  const auto raw_curves = read_curves(folder).value();
  const fs::path csv = folder / "processed" / "memory_curves.csv";
  const std::string csv_text = read_file(csv);
  const std::string score_text = read_file(folder / "processed" / "tarn_score.json");
  // With the raw counter files, the score and the PDF gone, the CSV is the only source of curves
  // left for the second export.
  fs::remove_all(folder / "bw");
  fs::remove_all(folder / "lat");
  fs::remove(folder / "processed" / "tarn_score.json");
  fs::remove(folder / "processed" / "memory_curves.pdf");
  // The CSV's write time is kept so the test can prove the second export did not rewrite it, not
  // just that it wrote the same bytes.
  const auto csv_time = fs::last_write_time(csv);

  // The curves read back from the CSV are the raw ones, point for point.
  auto from_csv = read_curves(folder);
  ASSERT_TRUE(from_csv.ok()) << from_csv.message();
  EXPECT_EQ(*from_csv, raw_curves);

  // This export must rebuild the score and the PDF from the CSV and leave the CSV itself alone.
  ASSERT_TRUE(export_measurement_folder(RunMode::Full, folder, never_stop()));
  EXPECT_EQ(read_file(csv), csv_text);
  EXPECT_EQ(fs::last_write_time(csv), csv_time);
  EXPECT_EQ(read_file(folder / "processed" / "tarn_score.json"), score_text);
  EXPECT_TRUE(fs::exists(folder / "processed" / "memory_curves.pdf"));
  EXPECT_NE(read_file(folder / "processed" / "gui-export.json").find("\"points\": 5,"), std::string::npos);
}

TEST_F(RunExportsTest, WhenTheScoreFileIsLeftOut) {
  struct Case {
    const char* name;
    RunMode mode;
    const char* facts;
    const char* existing;  // an earlier "tarn_score.json", or none
    bool link;             // the earlier entry is a dangling link
  };
  // A quick run and a folder without memory frequency and channels both give no score; an existing
  // file or a link at the score's path must survive untouched.
  const Case cases[] = {
      {"quick run", RunMode::Quick, kPeakFacts, nullptr, false},
      {"no theoretical peak", RunMode::Full, "CACHE_LINE_SIZE=64\n", nullptr, false},
      {"file of another tool", RunMode::Full, kPeakFacts, "{\"overall_score\": 12}", false},
      {"dangling link", RunMode::Full, kPeakFacts, nullptr, true},
  };
  for (const Case& c : cases) {
    const fs::path folder = make_folder(dir / c.name / "multisequential", c.facts);
    const fs::path score = folder / "processed" / "tarn_score.json";
    fs::create_directories(score.parent_path());
    if (c.existing) testing::write_file(score, c.existing);
    // The target `dir / "nowhere"` is never created, so the link dangles.
    if (c.link) fs::create_symlink(dir / "nowhere", score);
    ASSERT_TRUE(export_measurement_folder(c.mode, folder, never_stop())) << c.name;
    if (c.existing)
      EXPECT_EQ(read_file(score), c.existing) << c.name;
    else if (c.link)
      EXPECT_TRUE(fs::is_symlink(score)) << c.name;
    else
      EXPECT_FALSE(fs::exists(fs::symlink_status(score))) << c.name;
    // The other exports are still written in every case, with "fullSweep" following the run mode.
    EXPECT_NE(read_file(folder / "processed" / "gui-export.json")
                  .find(c.mode == RunMode::Full ? "\"fullSweep\": true" : "\"fullSweep\": false"),
              std::string::npos)
        << c.name;
    EXPECT_TRUE(fs::exists(folder / "processed" / "memory_curves.pdf")) << c.name;
  }
}

// A quick run keeps its curves under "load" and "idle", each with its own measurement folder.
TEST_F(RunExportsTest, QuickRunExportsLoadAndIdleFolders) {
  make_folder(dir / "run" / "load" / "multisequential", kPeakFacts);
  make_folder(dir / "run" / "idle" / "multisequential", kPeakFacts);
  EXPECT_TRUE(export_run_results(RunMode::Quick, dir / "run", never_stop()).empty());
  for (const char* part : {"load", "idle"}) {
    const fs::path processed = dir / "run" / part / "multisequential" / "processed";
    for (const char* file : {"memory_curves.csv", "memory_curves.pdf", "gui-export.json"})
      EXPECT_TRUE(fs::is_regular_file(processed / file)) << part << " " << file;
    EXPECT_FALSE(fs::exists(processed / "tarn_score.json")) << part;
    // Without a score the subtitle starts with the mix count instead of "Tarn Score".
    EXPECT_NE(testing::pdf_text(processed / "memory_curves.pdf")
                  .find("2 read/write mixes | Measured bandwidth and latency"),
              std::string::npos);
  }
}

TEST_F(RunExportsTest, FailingFolderDoesNotStopTheNext) {
  // multisequential comes first and has no data; "processed" of "other" is a
  // plain file.
  testing::write_file(dir / "run" / "multisequential" / "plotter.txt", kPeakFacts);
  make_folder(dir / "run" / "other", kPeakFacts);
  // A plain file named "processed" is in the way of the folder the export wants to write into.
  testing::write_file(dir / "run" / "other" / "processed", "not a folder");
  const fs::path random = make_folder(dir / "run" / "random", kPeakFacts);

  auto notes = export_run_results(RunMode::Full, dir / "run", never_stop());
  // Notes follow folder order: multisequential, then other; random exports fine and adds none.
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0], "note: could not export " + (dir / "run" / "multisequential").string() +
                          ": No measurements could be read from " + (dir / "run" / "multisequential").string() +
                          ": the raw counter files hold no complete bandwidth/latency pair, and there is no "
                          "processed memory_curves.csv either.");
  // Only the prefix is checked, because the rest of this note carries the system's error text.
  EXPECT_EQ(notes[1].rfind("note: could not export " + (dir / "run" / "other").string() + ": ", 0), 0u) << notes[1];
  EXPECT_TRUE(fs::exists(random / "processed" / "gui-export.json"));
}

TEST_F(RunExportsTest, NothingToExport) {
  fs::create_directories(dir / "run");
  // An empty run folder gives no per-folder note, only the general one.
  EXPECT_EQ(export_run_results(RunMode::Full, dir / "run", never_stop()),
            (std::vector<std::string>{"note: result export could not finish; the data folder may lack a PDF or CSV "
                                      "export. The measurements themselves are complete."}));
}

TEST_F(RunExportsTest, CancelDuringTheCsvRowsEndsTheExport) {
  const fs::path first = make_folder(dir / "run" / "multisequential", kPeakFacts);
  const fs::path second = make_folder(dir / "run" / "random", kPeakFacts);
  // Looks: the loop's cancel test, its cancel-or-deadline test, then one per
  // CSV row; the flag turns on before the third row.
  CountingStop counting(5);
  auto notes = export_run_results(RunMode::Full, dir / "run", counting.stop());
  // After a cancel there is a single note, for the folder in progress, and no general note.
  EXPECT_EQ(notes, (std::vector<std::string>{"note: could not export " + first.string() + ": Export cancelled."}));
  // Nothing half-written, and the next folder was not begun.
  EXPECT_TRUE(fs::is_empty(first / "processed"));
  EXPECT_FALSE(fs::exists(second / "processed"));
  EXPECT_TRUE(temporary_files(dir.path()).empty());
}

TEST_F(RunExportsTest, DeadlinePassedFailsEveryFolder) {
  const fs::path first = make_folder(dir / "run" / "multisequential", kPeakFacts);
  const fs::path second = make_folder(dir / "run" / "random", kPeakFacts);
  // A deadline of now has already passed when it is first checked, so each folder fails in turn,
  // and the general note is added as well.
  auto notes = export_run_results(RunMode::Full, dir / "run",
                                  ExportStop([] { return false; }, ExportStop::Clock::now()));
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "note: could not export " + first.string() + ": Export cancelled.",
                       "note: could not export " + second.string() + ": Export cancelled.",
                       "note: result export could not finish; the data folder may lack a PDF or CSV export. The "
                       "measurements themselves are complete."}));
  EXPECT_FALSE(fs::exists(first / "processed"));
}

TEST_F(RunExportsTest, CancelSetBeforehandExportsNothing) {
  const fs::path first = make_folder(dir / "run" / "multisequential", kPeakFacts);
  RunState state;
  state.cancel_requested->store(true);
  // With the cancel flag set before the export starts, no folder is tried and no note at all is
  // returned, unlike the passed deadline.
  EXPECT_TRUE(export_run_results(RunMode::Full, dir / "run",
                                 ExportStop(state, ExportStop::Clock::now() + std::chrono::hours(1)))
                  .empty());
  EXPECT_FALSE(fs::exists(first / "processed"));
}


// Gives a file a last write time of `seconds` since 1970, without following
// a link.
void set_modified(const fs::path& file, std::int64_t seconds) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  // Both the access and the modification time are set; AT_SYMLINK_NOFOLLOW makes a link get its
  // own times rather than its target's.
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << file;
}

TEST_F(RunExportsTest, SharedPassGivesTheFiguresAndStampOfFreshReads) {
  // After the exports, the figures and the data stamp taken through the
  // exports' reads are those that reading the folder afresh gives.
  struct Case {
    const char* name;
    RunMode mode;
    std::function<void(const fs::path& run)> make;
    bool has_data;
  };
  const Case cases[] = {
      {"full run", RunMode::Full,
       [](const fs::path& run) {
         make_folder(run / "multisequential", kPeakFacts);
         make_folder(run / "random", kPeakFacts);
         testing::write_file(run / "tarn_output.log", "done\n");
       },
       true},
      {"quick run", RunMode::Quick,
       [](const fs::path& run) {
         make_folder(run / "load" / "multisequential", kPeakFacts);
         testing::write_file(run / "idle" / "multisequential" / "plotter.txt", kPeakFacts);
         testing::write_point(run / "idle" / "multisequential", 100, 0, 1, 70);
       },
       true},
      {"first folder has no data", RunMode::Full,
       [](const fs::path& run) {
         testing::write_file(run / "multisequential" / "plotter.txt", kPeakFacts);
         make_folder(run / "random", "CACHE_LINE_SIZE=64\n");
       },
       true},
      {"curves from the processed file", RunMode::Full,
       [](const fs::path& run) {
         const fs::path folder = make_folder(run / "multisequential", kPeakFacts);
         ASSERT_TRUE(export_measurement_folder(RunMode::Full, folder, never_stop()));
         fs::remove_all(folder / "bw");
         fs::remove_all(folder / "lat");
       },
       true},
      {"links, aliases and dates far from now", RunMode::Full,
       [](const fs::path& run) {
         const fs::path folder = make_folder(run / "multisequential", kPeakFacts);
         testing::write_file(run / "elsewhere.txt", testing::latency_text(85));
         // Point 20,0 gets a bandwidth file here and a latency file that is a link to a file
         // outside the measurement folder.
         testing::write_file(folder / "bw" / "bw_20_0.txt", testing::bandwidth_text(30));
         fs::create_symlink(run / "elsewhere.txt", folder / "lat" / "lat_20_0.txt");
         testing::write_point(folder, 5, 3, 20, 200);
         testing::write_point(folder, 5, 30, 10, 100);
         // The renames give point 5,30 the names lat_05_3 and bw_05_3, a second spelling of the
         // key 5,3 that was written just before.
         fs::rename(folder / "lat" / "lat_5_30.txt", folder / "lat" / "lat_05_3.txt");
         fs::rename(folder / "bw" / "bw_5_30.txt", folder / "bw" / "bw_05_3.txt");
         // Minus 86400 seconds is one day before 1970; ten billion seconds is past the range of a
         // 32-bit `time_t`.
         set_modified(folder / "bw" / "bw_50_0.txt", -86400);
         set_modified(folder / "lat" / "lat_50_0.txt", 0);
         set_modified(folder / "lat" / "lat_0_0.txt", 10'000'000'000);  // the year 2286
       },
       true},
      {"no measurement folder", RunMode::Full,
       [](const fs::path& run) { testing::write_file(run / "tarn_output.log", "failed\n"); }, false},
  };
  for (const Case& c : cases) {
    const fs::path root = dir / c.name;
    const fs::path run = root / "measuring_gui_full_2025-03-07T09-05-00";
    c.make(run);
    // The pass gathers what the export reads, so that the figures and stamp below can reuse it.
    RunFolderPass pass;
    (void)export_run_results(c.mode, run, never_stop(), pass);
    // The figures taken through the pass must equal a fresh read of the folder in every case,
    // including the one with no measurement folder.
    const auto shared = final_run_figures(run, root, pass);
    const auto fresh = final_run_figures(run, root);
    EXPECT_EQ(fresh.first.has_data, c.has_data) << c.name;
    EXPECT_EQ(shared.first, fresh.first) << c.name;
    ASSERT_TRUE(fresh.second) << c.name;
    EXPECT_EQ(shared.second, fresh.second) << c.name;
    // The data stamp must likewise not depend on whether it was taken through the pass.
    EXPECT_EQ(data_stamp(run, pass).value(), data_stamp(run).value()) << c.name;
  }
}

}  // namespace
}  // namespace tarn
