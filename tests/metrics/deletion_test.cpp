// Deleting a saved run that cannot be removed whole: what can be known to
// stop the removal is refused before anything is removed, and what only the
// removal finds leaves the run listed with its status and figures, so that
// a retry once the cause is gone removes it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "metrics/catalogue.h"
#include "metrics/run_fixture.h"
#include "platform/locks.h"
#include "state/run_record.h"
#include "state/workspace_leftovers.h"
#include "support/regular_user.h"
#include "support/temp_folder.h"

namespace tarn {
namespace {

namespace fs = std::filesystem;
using testing::write_file;
using testing::write_measurement;

const std::vector<Curve>& kCurves = testing::kTwoCurves;

// Runs `undo` at the end of the scope, so a failed test does not leave a
// folder it cannot remove.
struct Undo {
  std::function<void()> undo;
  ~Undo() { undo(); }
};

std::size_t entries_below(const fs::path& folder) {
  std::size_t count = 0;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) ++count;
  return count;
}

class Deletion : public ::testing::Test {
 protected:
  testing::TempFolder dir{"tarn-deletion"};
  fs::path root = dir / "Tarn-2.0";
  fs::path run = root / "measuring_gui_full_2026-01-01T10-00-00";
  WorkspaceRootGetter getter = [this] { return root; };

  // A completed full run: its record, two measurement folders with their
  // processed curves and raw files beside them, and a results folder.
  void SetUp() override {
    for (const char* pattern : {"multisequential", "random"}) {
      write_measurement(run / pattern, kCurves);
      for (int i = 0; i < 6; ++i) write_file(run / pattern / "raw" / ("point" + std::to_string(i) + ".txt"), "x");
    }
    write_file(run / "results" / "view.png", "png");
    Manifest record;
    record.mode = RunMode::Full;
    record.status = RunStatus::Completed;
    record.completed = true;
    ASSERT_TRUE(write_run_record(run, record));
  }

  Json only_entry() {
    const Json page = runs_page(root, {}, std::nullopt);
    EXPECT_EQ(page["total"], 1) << page.dump();
    return page["runs"].empty() ? Json::object() : page["runs"][0];
  }

  // The run as the catalogue and the metrics show it: complete, with data
  // and its peak.
  void expect_listed_whole() {
    const Json entry = only_entry();
    EXPECT_EQ(entry.value("status", ""), "completed") << entry.dump();
    EXPECT_EQ(entry.value("hasData", false), true) << entry.dump();
    EXPECT_EQ(entry.value("peakBandwidthGbs", Json()), Json(40.0)) << entry.dump();
    EXPECT_TRUE(load_run(run, root)) << "load_run finds no data";
  }

  void expect_removed_on_retry() {
    auto again = delete_run(run.string(), getter);
    ASSERT_TRUE(again) << again.message();
    EXPECT_FALSE(fs::exists(fs::symlink_status(run)));
    // The workspace's lock file stays.
    for (const fs::directory_entry& e : fs::directory_iterator(root))
      if (e.path().filename() != kWorkspaceLockFile) ADD_FAILURE() << "left: " << e.path();
  }
};

// A folder the user may not write into: the deletion is refused before
// anything is removed, and goes through once the folder may be written.
TEST_F(Deletion, AReadOnlyFolderIsRefusedBeforeAnythingIsRemoved) {
  TARN_AS_REGULAR_USER();
  const fs::path locked = run / "random" / "raw";
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  Undo restore{[&] {
    std::error_code gone;
    fs::permissions(locked, fs::perms::owner_all, gone);
  }};
  const std::size_t before = entries_below(run);

  auto deleted = delete_run(run.string(), getter);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.message(), "Could not delete " + run.string() + ": random/raw: Permission denied");
  EXPECT_EQ(entries_below(run), before);
  expect_listed_whole();

  fs::permissions(locked, fs::perms::owner_all);
  expect_removed_on_retry();
}

// A file marked immutable cannot be removed by anyone, root included.
TEST_F(Deletion, AnImmutableFileIsRefusedBeforeAnythingIsRemoved) {
  const fs::path fixed = run / "random" / "raw" / "point3.txt";
  if (std::system(("chattr +i '" + fixed.string() + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "chattr +i is refused here (it needs root and a file system with the attribute)";
  Undo restore{[&] { (void)std::system(("chattr -i '" + fixed.string() + "'").c_str()); }};
  const std::size_t before = entries_below(run);

  auto deleted = delete_run(run.string(), getter);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.message(),
            "Could not delete " + run.string() + ": random/raw/point3.txt: Operation not permitted");
  EXPECT_EQ(entries_below(run), before);
  expect_listed_whole();

  ASSERT_EQ(std::system(("chattr -i '" + fixed.string() + "'").c_str()), 0);
  expect_removed_on_retry();
}

// What the check cannot know (here a folder that becomes read-only after
// the check, while the removal runs) stops the removal part way: the raw
// files already removed stay gone, but the record and what the catalogue
// reads go last, so the run is still listed with its status and figures.
TEST_F(Deletion, ARemovalStoppedPartWayLeavesTheRunListed) {
  TARN_AS_REGULAR_USER();
  // The removal lists a folder in the order the system gives: the raw files
  // of the measurement folder listed last are made unremovable, so that
  // whatever the order, the other measurement folder is reached first.
  std::vector<std::string> measurements;
  for (const fs::directory_entry& e : fs::directory_iterator(run))
    if (fs::exists(e.path() / "plotter.txt")) measurements.push_back(e.path().filename().string());
  ASSERT_EQ(measurements.size(), 2u);
  const fs::path early = run / measurements[0];
  const fs::path locked = run / measurements[1] / "raw";
  Undo restore{[&] {
    std::error_code gone;
    fs::permissions(locked, fs::perms::owner_all, gone);
  }};
  const int held = ::open(locked.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  bool changed = false;
  auto status = delete_run_folder(run, [&](const fs::path& relative) {
    if (!changed) {
      // The first question comes after the check, from the removal.
      changed = true;
      EXPECT_EQ(::fchmod(held, 0500), 0);
    }
    return read_by_catalogue(relative);
  });
  ::close(held);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.message(), "Permission denied");
  expect_listed_whole();
  EXPECT_TRUE(fs::exists(early / "processed" / "memory_curves.csv"));
  EXPECT_TRUE(fs::exists(early / "plotter.txt"));
  EXPECT_FALSE(fs::exists(early / "raw")) << "the raw files go first";

  fs::permissions(locked, fs::perms::owner_all);
  expect_removed_on_retry();
}

}  // namespace
}  // namespace tarn
