// The catalogue of saved runs (list_runs, run_summary) and delete_run.
#include <gtest/gtest.h>

#include <cstdlib>

#include "metrics/catalogue.h"
#include "metrics/figures.h"
#include "metrics/run_fixture.h"
#include "platform/locks.h"
#include "state/run_record.h"
#include "support/temp_folder.h"

namespace tarn {
namespace {

namespace fs = std::filesystem;
using testing::write_file;
using testing::write_measurement;

// Other tests rely on what these two curves give: peak bandwidth 40, unloaded latency 90 and two
// ratios.
const std::vector<Curve>& kCurves = testing::kTwoCurves;

class Catalogue : public ::testing::Test {
 protected:
  testing::TempFolder dir{"tarn-catalogue"};
  // getter captures this and returns root at each call, so giving root a new value, as
  // StoppedRunAndMissingRoot does, changes the workspace the listing sees.
  fs::path root = dir / "Tarn-2.0";
  // stopped_run on this state is what hides a run from list_runs.
  std::shared_ptr<RunState> state = std::make_shared<RunState>();
  WorkspaceRootGetter getter = [this] { return root; };

  void SetUp() override { fs::create_directories(root); }

  // With data false only an empty folder is made, and such a run lists with hasData false. A
  // failed record write is an EXPECT, so the test goes on without the record.
  fs::path run(const std::string& name, std::optional<Manifest> record = std::nullopt, bool data = true) {
    const fs::path folder = root / name;
    fs::create_directories(folder);
    if (data) write_measurement(folder / "multisequential", kCurves);
    if (record) {
      EXPECT_TRUE(write_run_record(folder, *record));
    }
    return folder;
  }
  static Manifest record(RunMode mode, RunStatus status, std::optional<bool> completed = std::nullopt) {
    Manifest m;
    m.mode = mode;
    m.status = status;
    m.completed = completed;
    return m;
  }
  // On an error the failure is recorded and an empty Json is returned, so names() on it gives no
  // names.
  Json page(RunsQuery query = {}) {
    auto answer = list_runs(query, state, getter);
    EXPECT_TRUE(answer) << answer.message();
    return answer ? *answer : Json();
  }
  std::vector<std::string> names(const Json& p) {
    std::vector<std::string> out;
    for (const Json& e : p["runs"]) out.push_back(e["name"]);
    return out;
  }
};

TEST_F(Catalogue, OrderAndWhatIsListed) {
  run("measuring_gui_quick_1741338300", std::nullopt, false);
  run("measuring_gui_misc", std::nullopt, false);
  run("measuring_gui_full_2025-03-07T09-05-00", std::nullopt, false);
  run("measuring_gui_full_2025-03-08T00-00-00", std::nullopt, false);
  run("measuring_gui_quick_99", std::nullopt, false);
  run("measuring_gui_", std::nullopt, false);
  run("Measuring_gui_x", std::nullopt, false);
  run("other", std::nullopt, false);
  write_file(root / "measuring_gui_file", "a file");
  fs::create_directory_symlink(root / "measuring_gui_misc", root / "measuring_gui_link");
  // Only directories whose names start with the lower-case prefix are listed; the capitalised
  // name, "other", the plain file and the directory link are left out. Names with stamps come
  // newest first, and the ISO stamps rank above the numeric ones, with the larger number first.
  // The names without a stamp come last.
  EXPECT_EQ(names(page()), (std::vector<std::string>{"measuring_gui_full_2025-03-08T00-00-00",
                                                     "measuring_gui_full_2025-03-07T09-05-00",
                                                     "measuring_gui_quick_1741338300", "measuring_gui_quick_99",
                                                     "measuring_gui_misc", "measuring_gui_"}));
}

TEST_F(Catalogue, EntryOfARunWithRecord) {
  Manifest m = record(RunMode::Full, RunStatus::Completed, true);
  m.tier = RunTier::Lite;
  m.finished_at = 1741338400;
  m.started_at = 1741338300;
  const fs::path folder = run("measuring_gui_full_2025-03-07T09-05-00", m);
  const Json p = page();
  // localStamp is cut from the folder name, and recordedAt is finished_at. The figures come from
  // kCurves, and tarnScore is null for these facts.
  EXPECT_EQ(json_text(p),
            "{\"runs\":[{\"folder\":\"" + folder.string() +
                "\",\"name\":\"measuring_gui_full_2025-03-07T09-05-00\",\"mode\":\"full\",\"tier\":\"lite\","
                "\"localStamp\":\"2025-03-07T09-05-00\",\"recordedAt\":1741338400,\"complete\":true,\"hasData\":true,"
                "\"status\":\"completed\",\"curveComplete\":true,\"peakBandwidthGbs\":40,\"unloadedLatencyNs\":90,"
                "\"tarnScore\":null,\"ratioCount\":2}],\"total\":1,\"nextOffset\":null}");
  // The figures were cached by the listing.
  auto cache = read_summary_cache(folder);
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->figures.peak_bandwidth_gbs, 40);
}

TEST_F(Catalogue, EntryDerivations) {
  // With no record the run is legacy, and with data it counts as complete. Its mode and recordedAt
  // come from the name.
  run("measuring_gui_quick_1741338300");  // no record: legacy, mode from the name
  Manifest legacy = record(RunMode::Full, RunStatus::Legacy, false);
  legacy.finished_at = 0;
  legacy.started_at = 1741338300;
  run("measuring_gui_full_a", legacy);
  run("measuring_gui_full_b", record(RunMode::Full, RunStatus::Failed, false));
  run("measuring_gui_quick_c", record(RunMode::Quick, RunStatus::Failed, false));
  run("measuring_gui_full_d", record(RunMode::Full, RunStatus::Legacy));  // completed null: legacy
  run("measuring_gui_x_e", std::nullopt, false);
  write_file(root / "measuring_gui_full_f" / "tarn-gui-run.json", "{broken");
  write_measurement(root / "measuring_gui_full_f" / "multisequential", kCurves);

  std::map<std::string, Json> by_name;
  const Json listed = page();
  for (const Json& e : listed["runs"]) by_name[e["name"].get<std::string>()] = e;
  // All seven folders are listed: the one without data and the broken record still appear.
  ASSERT_EQ(by_name.size(), 7u);

  const Json& legacy_folder = by_name["measuring_gui_quick_1741338300"];
  EXPECT_EQ(legacy_folder["status"], "legacy");
  EXPECT_EQ(legacy_folder["complete"], true);
  EXPECT_EQ(legacy_folder["mode"], "quick");
  EXPECT_TRUE(legacy_folder["tier"].is_null());
  EXPECT_TRUE(legacy_folder["localStamp"].is_null());
  EXPECT_EQ(legacy_folder["recordedAt"], 1741338300);
  EXPECT_EQ(legacy_folder["curveComplete"], true);

  EXPECT_EQ(by_name["measuring_gui_full_a"]["status"], "interrupted");
  EXPECT_EQ(by_name["measuring_gui_full_a"]["complete"], false);
  // finished_at is 0, so recordedAt falls back to started_at.
  EXPECT_EQ(by_name["measuring_gui_full_a"]["recordedAt"], 1741338300);
  EXPECT_EQ(by_name["measuring_gui_full_b"]["curveComplete"], false);  // full run that failed
  EXPECT_EQ(by_name["measuring_gui_quick_c"]["curveComplete"], true);  // quick run that failed
  EXPECT_EQ(by_name["measuring_gui_full_d"]["status"], "legacy");
  EXPECT_EQ(by_name["measuring_gui_full_d"]["curveComplete"], false);  // 2 ratios, not more than 50
  // This record has no times, and its name holds no number to fall back on.
  EXPECT_TRUE(by_name["measuring_gui_full_d"]["recordedAt"].is_null());

  const Json& no_data = by_name["measuring_gui_x_e"];
  EXPECT_EQ(no_data["hasData"], false);
  EXPECT_EQ(no_data["complete"], false);
  // The name part "x" is no mode, so mode is null; without data, every figure is null.
  EXPECT_TRUE(no_data["mode"].is_null());
  EXPECT_TRUE(no_data["peakBandwidthGbs"].is_null());
  EXPECT_TRUE(no_data["ratioCount"].is_null());

  // A broken record reads as none; its data still shows.
  EXPECT_EQ(by_name["measuring_gui_full_f"]["status"], "legacy");
  EXPECT_EQ(by_name["measuring_gui_full_f"]["hasData"], true);
}

// A record left "running" (its final write failed, or the program ended
// during the run) belongs to no run in progress while the catalogue can be
// read: it shows as interrupted, without waiting for the next start-up.
TEST_F(Catalogue, RecordLeftRunningShowsInterrupted) {
  const fs::path folder = run("measuring_gui_full_g", record(RunMode::Full, RunStatus::Running));
  // run_summary is called on the folder directly, with no RunState, and still reports interrupted.
  const Json entry = run_summary(folder, root);
  EXPECT_EQ(entry["status"], "interrupted");
  EXPECT_EQ(entry["complete"], false);
  EXPECT_EQ(entry["curveComplete"], false);
  RunsQuery partial;
  // The partial filter includes interrupted runs.
  partial.status = "partial";
  EXPECT_EQ(names(page(partial)), (std::vector<std::string>{"measuring_gui_full_g"}));
  // The record itself is left as it is.
  EXPECT_EQ(read_run_record(folder)->status, RunStatus::Running);
}

TEST_F(Catalogue, CorruptCacheAndRecordDoNotStopTheListing) {
  const fs::path a = run("measuring_gui_full_a", record(RunMode::Full, RunStatus::Completed, true));
  const fs::path b = run("measuring_gui_full_b");
  write_file(a / ".tarn-gui-summary.json", "[1,{\"hasData\":tru");
  write_file(b / "tarn-gui-run.json", std::string("\0\xff{", 3));
  // The cache path is a directory here, so it cannot be read as a file either.
  fs::create_directories(b / ".tarn-gui-summary.json" / "x");
  const Json p = page();
  ASSERT_EQ(p["total"], 2);
  // Each broken side falls back: both runs list and keep their data figures.
  for (const Json& e : p["runs"]) EXPECT_EQ(e["hasData"], true) << e["name"];
}

TEST_F(Catalogue, SearchAndFilters) {
  run("measuring_gui_full_2025-03-07T09-05-00", record(RunMode::Full, RunStatus::Completed, true));
  run("measuring_gui_full_2025-03-06T09-05-00", record(RunMode::Full, RunStatus::Cancelled, false));
  run("measuring_gui_quick_2025-03-05T09-05-00", record(RunMode::Quick, RunStatus::Completed, true));
  run("measuring_gui_quick_1741338300");
  run("measuring_gui_misc");
  run("measuring_gui_full_İ");

  auto query = [&](std::optional<std::string> text, std::string mode, std::string status) {
    RunsQuery q;
    q.query = std::move(text);
    q.mode = std::move(mode);
    q.status = std::move(status);
    return names(page(q));
  };
  using Names = std::vector<std::string>;
  // Leading and trailing characters around FULL are ignored, case does not matter, and the text
  // matches anywhere in the name.
  EXPECT_EQ(query("  FULL\u3000", "all", "all"),
            (Names{"measuring_gui_full_2025-03-07T09-05-00", "measuring_gui_full_2025-03-06T09-05-00",
                   "measuring_gui_full_İ"}));
  EXPECT_EQ(query("\u0130", "all", "all"), (Names{"measuring_gui_full_İ"}));  // full lower-case mapping
  // An empty query filters nothing, so only the mode filter applies.
  EXPECT_EQ(query("", "quick", "all"), (Names{"measuring_gui_quick_2025-03-05T09-05-00", "measuring_gui_quick_1741338300"}));
  // unknown selects runs whose names carry no mode word.
  EXPECT_EQ(query(std::nullopt, "unknown", "all"), (Names{"measuring_gui_misc"}));
  // complete selects runs whose record status is completed; legacy runs are left out even though
  // they list with complete true.
  EXPECT_EQ(query(std::nullopt, "all", "complete"),
            (Names{"measuring_gui_full_2025-03-07T09-05-00", "measuring_gui_quick_2025-03-05T09-05-00"}));
  EXPECT_EQ(query(std::nullopt, "all", "partial"), (Names{"measuring_gui_full_2025-03-06T09-05-00"}));
  EXPECT_EQ(query(std::nullopt, "full", "legacy"), (Names{"measuring_gui_full_İ"}));

  for (auto [mode, status] : {std::pair{"Quick", "all"}, std::pair{"all", "done"}}) {
    RunsQuery q;
    q.mode = mode;
    q.status = status;
    // Values outside the known lowercase set give an empty page, not an error.
    EXPECT_EQ(json_text(page(q)), "{\"runs\":[],\"total\":0,\"nextOffset\":null}") << mode << status;
  }
}

TEST_F(Catalogue, Pages) {
  for (int i = 0; i < 50; ++i) run("measuring_gui_quick_" + std::to_string(1000 + i), std::nullopt, false);
  struct Case {
    std::uint64_t offset;
    size_t count;
    Json next;
  } cases[] = {{0, 24, 24}, {24, 24, 48}, {48, 2, nullptr}, {60, 0, nullptr},
               {std::numeric_limits<std::uint64_t>::max(), 0, nullptr}};
  for (const auto& c : cases) {
    RunsQuery q;
    q.offset = c.offset;
    const Json p = page(q);
    EXPECT_EQ(p["runs"].size(), c.count) << c.offset;
    EXPECT_EQ(p["total"], 50) << c.offset;
    EXPECT_EQ(p["nextOffset"], c.next) << c.offset;
  }
  RunsQuery second;
  second.offset = 24;
  // Numeric stamps list the larger first, so 1049 down to 1026 fill the first page and the second
  // starts at 1025.
  EXPECT_EQ(page(second)["runs"][0]["name"], "measuring_gui_quick_1025");
}

TEST_F(Catalogue, StoppedRunAndMissingRoot) {
  run("measuring_gui_full_a");
  run("measuring_gui_full_b");
  // The stopped run is named under another parent, yet b is still left out.
  state->stopped_run = RunRef{dir / "elsewhere" / "measuring_gui_full_b", RunMode::Full};
  EXPECT_EQ(names(page()), (std::vector<std::string>{"measuring_gui_full_a"}));
  state->stopped_run.reset();

  // The folder resolves, the root does not.
  const WorkspaceRootGetter missing_root = [this] { return dir / "no-such-root"; };
  for (auto answer : {load_metrics((root / "measuring_gui_full_a").string(), missing_root),
                      delete_run((root / "measuring_gui_full_a").string(), missing_root)}) {
    ASSERT_FALSE(answer);
    // Both calls fail on the unresolved root before touching the folder, so it survives.
    EXPECT_EQ(answer.message(), "Could not resolve the Tarn folder: No such file or directory");
  }
  EXPECT_TRUE(fs::exists(root / "measuring_gui_full_a"));

  root = dir / "no-such-root";
  // A missing root lists as empty, not as an error.
  EXPECT_EQ(json_text(page()), "{\"runs\":[],\"total\":0,\"nextOffset\":null}");
}

TEST_F(Catalogue, DeleteRun) {
  const fs::path folder = run("measuring_gui_full_a");
  write_measurement(dir / "outside" / "m", kCurves);
  fs::create_directory_symlink(dir / "outside", folder / "linked");
  auto deleted = delete_run(folder.string(), getter);
  ASSERT_TRUE(deleted) << deleted.message();
  EXPECT_TRUE(deleted->is_null());
  EXPECT_FALSE(fs::exists(folder));
  // Deletion removes the link itself, not the folder it points to.
  EXPECT_TRUE(fs::exists(dir / "outside" / "m" / "plotter.txt"));  // a link inside is removed as a link
  EXPECT_EQ(page()["total"], 0);
}

// A run deleted already (by a deletion asked before this one) counts as
// deleted, also named with a trailing separator or through a link to the
// root; loading it still answers that it is not found.
TEST_F(Catalogue, DeletingARunAlreadyGone) {
  const fs::path folder = run("measuring_gui_full_a");
  fs::create_directory_symlink(root, dir / "root_link");
  ASSERT_TRUE(delete_run(folder.string(), getter));
  for (const std::string& named : {folder.string(), folder.string() + "/", (dir / "root_link" / "measuring_gui_full_a").string()}) {
    auto again = delete_run(named, getter);
    // Repeating the deletion succeeds with null for the plain path, for a trailing separator and
    // for a path through a link to the root.
    ASSERT_TRUE(again) << named << ": " << again.message();
    EXPECT_TRUE(again->is_null()) << named;
  }
  auto loaded = load_metrics(folder.string(), getter);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.message(), "Could not find the results folder: No such file or directory");
}

// A file that cannot be removed is found before anything is removed: the
// answer names it with the system's reason, and the run stays whole under
// its own name, with no hidden folder beside it. An immutable file
// (chattr +i) stands in for a file that cannot be removed, which
// permissions cannot give a test running as root.
TEST_F(Catalogue, DeleteThatFailsPartWay) {
  const fs::path folder = run("measuring_gui_full_a");
  const fs::path stuck = folder / "multisequential" / "stuck.txt";
  write_file(stuck, "x");
  const std::string chattr = "chattr +i '" + stuck.string() + "' 2>/dev/null";
  // The test is skipped where chattr is missing or refused.
  if (std::system(chattr.c_str()) != 0) GTEST_SKIP() << "chattr +i is not available on this file system";
  auto deleted = delete_run(folder.string(), getter);
  (void)std::system(("chattr -i '" + stuck.string() + "'").c_str());
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.message(),
            "Could not delete " + folder.string() + ": multisequential/stuck.txt: Operation not permitted");
  EXPECT_TRUE(fs::exists(stuck));
  EXPECT_EQ(page()["runs"][0]["name"], "measuring_gui_full_a");
  std::vector<fs::path> in_root;
  for (const fs::directory_entry& e : fs::directory_iterator(root))
    if (e.path().filename() != kWorkspaceLockFile) in_root.push_back(e.path());
  // Apart from the workspace lock file, the root holds only the untouched run, so no renamed or
  // staging folder was left behind.
  EXPECT_EQ(in_root, std::vector<fs::path>{folder});
}

// Named folders that are refused by delete_run and load_metrics alike, and
// nothing is deleted.
TEST_F(Catalogue, RefusedFolders) {
  const fs::path kept = run("measuring_gui_full_kept");
  write_measurement(dir / "measuring_gui_full_outside" / "m", kCurves);
  fs::create_directory_symlink(kept, root / "measuring_gui_full_link");
  fs::create_directory_symlink(kept, dir / "measuring_gui_full_outer_link");
  write_file(root / "measuring_gui_full_file", "not a folder");
  fs::create_directories(root / "not_a_run");

  const std::string only = kOnlySavedRunsSentence;
  // Existing paths that are not saved runs get one refusal: links inside or outside the root, a
  // plain file, a folder without the prefix, the root itself and a folder inside a run. Paths that
  // do not exist get the not-found message instead, even outside the root.
  const std::pair<fs::path, std::string> cases[] = {
      {dir / "measuring_gui_full_outside", only},
      {root / "measuring_gui_full_link", only},
      {(root / "measuring_gui_full_link").string() + "/", only},
      {(root / "measuring_gui_full_link").string() + "//", only},
      {root / "measuring_gui_full_link" / ".", only},
      {dir / "measuring_gui_full_outer_link", only},
      {root / "measuring_gui_full_file", only},
      {root / "not_a_run", only},
      {root, only},
      {kept / "multisequential", only},
      {dir / "measuring_gui_full_gone", "Could not find the results folder: No such file or directory"},
      {root / "not_a_run_gone", "Could not find the results folder: No such file or directory"},
      {root / "gone" / "measuring_gui_full_gone", "Could not find the results folder: No such file or directory"},
  };
  for (const auto& [folder, sentence] : cases) {
    auto deleted = delete_run(folder.string(), getter);
    ASSERT_FALSE(deleted) << folder;
    EXPECT_EQ(deleted.message(), sentence) << folder;
    auto loaded = load_metrics(folder.string(), getter);
    ASSERT_FALSE(loaded) << folder;
    EXPECT_EQ(loaded.message(), sentence) << folder;
  }
  EXPECT_TRUE(fs::exists(kept / "multisequential" / "plotter.txt"));
  EXPECT_TRUE(fs::exists(dir / "measuring_gui_full_outside" / "m" / "plotter.txt"));
  EXPECT_TRUE(fs::is_symlink(root / "measuring_gui_full_link"));
  EXPECT_TRUE(fs::exists(root / "measuring_gui_full_file"));
  EXPECT_TRUE(fs::exists(root / "not_a_run"));

  auto loaded = load_metrics(kept.string(), getter);
  ASSERT_TRUE(loaded) << loaded.message();
  // directory is given relative to the root, down to the measurement folder.
  EXPECT_EQ((*loaded)["directory"], "measuring_gui_full_kept/multisequential");
}

}  // namespace
}  // namespace tarn
