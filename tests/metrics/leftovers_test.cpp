// What killed processes leave in the workspace (import and deletion folders,
// atomic-write temporaries) and how the next start clears it; deleting a run
// through a hidden name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "metrics/catalogue.h"
#include "metrics/run_fixture.h"
#include "platform/files.h"
#include "platform/locks.h"
#include "state/run_record.h"
#include "state/workspace_leftovers.h"
#include "support/temp_folder.h"

namespace tarn {
namespace {

namespace fs = std::filesystem;
using testing::write_file;
using testing::write_measurement;

const std::vector<Curve>& kCurves = testing::kTwoCurves;
const std::string kHex = "0123456789abcdef01234567";

bool present(const fs::path& path) { return fs::symlink_status(path).type() != fs::file_type::not_found; }

void clear_now(const fs::path& root) { clear_workspace_leftovers(find_workspace_leftovers(root)); }

TEST(WorkspaceLeftovers, NamesOfOurTemporaries) {
  const std::pair<std::string, bool> folders[] = {
      {".tarn-import-" + kHex, true},
      {".tarn-delete-" + kHex, true},
      {".tarn-import-" + kHex + "0", false},
      {".tarn-import-" + kHex.substr(1), false},
      {".tarn-import-0123456789ABCDEF01234567", false},
      {".tarn-import-0123456789abcdef0123456g", false},
      {"tarn-import-" + kHex, false},
      {".tarn-export-" + kHex, false},
      {".tarn-delete-", false},
      {".tarn-import-x", false},
  };
  for (const auto& [name, ours] : folders) EXPECT_EQ(is_workspace_temporary_name(name), ours) << name;

  const std::pair<std::string, std::optional<std::uint64_t>> writes[] = {
      {".tarn-write-123-0", 123},
      {".tarn-write-123-0.old", 123},
      {".tarn-write-123-0.new", std::nullopt},
      {".tarn-write-123-.old", std::nullopt},
      {".tarn-write-7-18446744073709551615", 7},
      {".tarn-write-123", std::nullopt},
      {".tarn-write-123-", std::nullopt},
      {".tarn-write--1", std::nullopt},
      {".tarn-write-12a-1", std::nullopt},
      {".tarn-write-1-2-3", std::nullopt},
      {".tarn-write-18446744073709551616-1", std::nullopt},
      {"x.tarn-write-1-2", std::nullopt},
  };
  for (const auto& [name, process] : writes) EXPECT_EQ(atomic_write_temporary_process(name), process) << name;

  const std::string hex = random_temporary_hex();
  EXPECT_TRUE(is_workspace_temporary_name(kDeletingFolderPrefix + hex)) << hex;
  EXPECT_NE(hex, random_temporary_hex());
}

class Leftovers : public ::testing::Test {
 protected:
  testing::TempFolder dir{"tarn-leftovers"};
  fs::path root = dir / "Tarn-2.0";
  fs::path outside = dir / "outside";
  std::shared_ptr<RunState> state = std::make_shared<RunState>();
  WorkspaceRootGetter getter = [this] { return root; };

  void SetUp() override {
    fs::create_directories(root);
    write_file(outside / "kept.txt", "not ours");
  }
  Json listed() { return runs_page(root, {}, std::nullopt); }
  // A completed full run with measurements and its record.
  fs::path completed_run() {
    const fs::path run = root / "measuring_gui_full_2026-01-01T10-00-00";
    write_measurement(run / "multisequential", kCurves);
    Manifest record;
    record.mode = RunMode::Full;
    record.status = RunStatus::Completed;
    EXPECT_TRUE(write_run_record(run, record));
    return run;
  }
};

// Every kind of leftover in one workspace, beside names and places that only
// resemble them; a link is never followed.
TEST_F(Leftovers, StartUpRemovesOnlyOurLeftovers) {
  const std::string other_process = ".tarn-write-" + std::to_string(::getpid() + 1) + "-0";
  const std::string own_process = ".tarn-write-" + std::to_string(::getpid()) + "-";
  const fs::path run = root / "measuring_gui_full_2026-01-01T10-00-00";
  write_measurement(run / "multisequential", kCurves);
  fs::create_directories(run / "results");
  fs::create_directories(root / "elsewhere" / "measuring_gui_full_nested");
  fs::create_directories(outside / "run");
  fs::create_directory_symlink(outside / "run", root / "measuring_gui_full_linked");

  const fs::path removed[] = {
      root / (".tarn-import-" + kHex) / "deep" / "part.bin",
      root / (".tarn-delete-" + kHex) / "tarn-gui-run.json",
      run / other_process,
      run / "results" / ".tarn-write-1-7",
      run / "multisequential" / "processed" / ".tarn-write-1-8",
      run / "results" / ".tarn-write-1-11.old",
  };
  const fs::path kept[] = {
      root / ".tarn-import-abc" / "x",
      root / (".tarn-import-" + kHex + "0") / "x",
      root / ".tarn-import-0123456789ABCDEF01234567" / "x",
      root / ("tarn-import-" + kHex) / "x",
      root / ".tarn-write-1-2",                               // not inside a run folder
      run / ".tarn-write-1-x",                                // only resembles a temporary
      run / (".tarn-import-" + kHex) / "x",                   // an import folder belongs in the root
      root / "elsewhere" / "measuring_gui_full_nested" / ".tarn-write-1-2",  // not directly in the root
      outside / "run" / ".tarn-write-1-2",                   // reached only through a link
      run / "a/b/c/d/e/f/g/h/i" / ".tarn-write-1-2",          // deeper than 8 folder levels
  };
  for (const fs::path& p : removed) write_file(p, "x");
  for (const fs::path& p : kept) write_file(p, "x");
  // Links named as ours are removed as links; their targets stay.
  fs::create_directory_symlink(outside, root / (".tarn-import-" + kHex.substr(0, 23) + "f"));
  fs::create_symlink(outside / "kept.txt", run / ".tarn-write-1-9");
  // A folder named as a temporary file is not a temporary file.
  fs::create_directories(run / ".tarn-write-1-10" / "x");
  // This process's own temporaries: one left by an earlier process with the
  // same id (older than the start) goes, a newer one may be a writer's.
  write_file(run / (own_process + "1"), "x");
  write_file(run / (own_process + "2"), "x");
  fs::last_write_time(run / (own_process + "1"), fs::file_time_type::clock::now() - std::chrono::hours(1));
  fs::last_write_time(run / (own_process + "2"), fs::file_time_type::clock::now() + std::chrono::hours(1));

  const WorkspaceLeftovers found = find_workspace_leftovers(root);
  EXPECT_EQ(found.temporaries.size(), 3u);
  EXPECT_EQ(found.run_folders, std::vector<std::string>{run.filename().string()});
  clear_workspace_leftovers(found);

  for (const fs::path& p : removed) EXPECT_FALSE(present(p)) << p;
  EXPECT_FALSE(present(root / (".tarn-import-" + kHex)));
  EXPECT_FALSE(present(root / (".tarn-delete-" + kHex)));
  for (const fs::path& p : kept) EXPECT_TRUE(present(p)) << p;
  EXPECT_FALSE(present(root / (".tarn-import-" + kHex.substr(0, 23) + "f")));
  EXPECT_FALSE(present(run / ".tarn-write-1-9"));
  EXPECT_TRUE(fs::exists(outside / "kept.txt"));
  EXPECT_TRUE(present(run / ".tarn-write-1-10" / "x"));
  EXPECT_FALSE(present(run / (own_process + "1")));
  EXPECT_TRUE(present(run / (own_process + "2")));
  EXPECT_TRUE(fs::exists(run / "multisequential" / "plotter.txt"));
  EXPECT_TRUE(present(root / "measuring_gui_full_linked"));
}

TEST_F(Leftovers, AnUnreadableRootGivesNothing) {
  const WorkspaceLeftovers found = find_workspace_leftovers(dir / "no-such-root");
  EXPECT_TRUE(found.temporaries.empty());
  EXPECT_TRUE(found.run_folders.empty());
  clear_workspace_leftovers(found);  // nothing to do, nothing fails
}

// A deletion killed after its rename: the run is gone from the list at once,
// and the next start removes the rest.
TEST_F(Leftovers, AKilledDeletionIsFinishedAtTheNextStart) {
  const fs::path run = completed_run();
  EXPECT_EQ(listed()["total"], 1);

  const fs::path hidden = root / (".tarn-delete-" + kHex);
  fs::rename(run, hidden);  // where a killed delete_run stops at the latest
  EXPECT_EQ(listed()["total"], 0);
  clear_now(root);
  EXPECT_FALSE(present(hidden));
  EXPECT_EQ(listed()["total"], 0);
}

// The run leaves the workspace root in one rename before anything inside it
// is removed, so a deletion cut short at any point never leaves half a run
// under the run's name. The order is read from the kernel's change events.
TEST_F(Leftovers, DeletionMovesTheRunOutBeforeRemovingAnything) {
  const fs::path run = completed_run();

  const int events = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(events, 0);
  const int root_watch = ::inotify_add_watch(events, root.c_str(), IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE);
  const int run_watch = ::inotify_add_watch(events, run.c_str(), IN_DELETE);
  ASSERT_GE(root_watch, 0);
  ASSERT_GE(run_watch, 0);

  auto deleted = delete_run(run.string(), getter);
  ASSERT_TRUE(deleted) << deleted.message();
  EXPECT_FALSE(present(run));

  std::vector<std::pair<std::uint32_t, std::string>> seen;  // (mask, name) in order
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(events, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      const std::uint32_t kind = event->mask & (IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE);
      if (kind == 0) continue;  // the end of a watch
      seen.emplace_back(kind, (event->wd == run_watch ? "run/" : "") + std::string(event->len ? event->name : ""));
    }
  }
  ::close(events);
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0], std::make_pair(std::uint32_t{IN_MOVED_FROM}, run.filename().string()));
  EXPECT_EQ(seen[1].first, std::uint32_t{IN_MOVED_TO});
  EXPECT_TRUE(is_workspace_temporary_name(seen[1].second)) << seen[1].second;
  EXPECT_TRUE(seen[1].second.rfind(kDeletingFolderPrefix, 0) == 0) << seen[1].second;
  EXPECT_EQ(seen.back(), std::make_pair(std::uint32_t{IN_DELETE}, seen[1].second));
  // The workspace's lock file stays.
  for (const fs::directory_entry& e : fs::directory_iterator(root))
    if (e.path().filename() != kWorkspaceLockFile) ADD_FAILURE() << "left: " << e.path();
}

// A run folder that cannot be moved (its root may not be changed) is not
// touched at all.
TEST_F(Leftovers, ARunThatCannotBeMovedIsLeftWhole) {
  const fs::path run = root / "measuring_gui_full_2026-01-01T10-00-00";
  write_measurement(run / "multisequential", kCurves);
  if (std::system(("chattr +i '" + root.string() + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "chattr +i is not available on this file system";
  auto deleted = delete_run(run.string(), getter);
  (void)std::system(("chattr -i '" + root.string() + "'").c_str());
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.message(), "Could not delete " + run.string() + ": Operation not permitted");
  EXPECT_TRUE(fs::exists(run / "multisequential" / "plotter.txt"));
  EXPECT_EQ(listed()["total"], 1);
}

// What a live process holds locked is no leftover: an import folder it
// fills, a temporary it writes, a run it measures (which it may not delete
// either). Once the lock is gone, all of it is cleared as before.
TEST_F(Leftovers, WhatALiveProcessHoldsIsLeftAlone) {
  const fs::path run = completed_run();
  const fs::path import = root / (".tarn-import-" + kHex);
  const fs::path temporary = run / ".tarn-write-1-3";
  write_file(import / "part.bin", "x");
  write_file(temporary, "x");
  {
    auto import_lock = lock_folder(import);
    ASSERT_TRUE(import_lock) << import_lock.message();
    ASSERT_EQ(import_lock->state(), LockState::Held);
    auto run_lock = lock_folder(run);
    ASSERT_TRUE(run_lock) << run_lock.message();
    ASSERT_EQ(run_lock->state(), LockState::Held);
    const FileDescriptor writer(::open(temporary.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(writer);
    ASSERT_EQ(try_lock(writer), LockState::Held);

    clear_now(root);
    EXPECT_TRUE(present(import / "part.bin"));
    EXPECT_TRUE(present(temporary));
    auto deleted = delete_run(run.string(), getter);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.message(), "Could not delete " + run.string() + ": another Tarn program is measuring this run");
    EXPECT_EQ(listed()["total"], 1);
  }
  clear_now(root);
  EXPECT_FALSE(present(import));
  EXPECT_FALSE(present(temporary));
  EXPECT_TRUE(delete_run(run.string(), getter));
}

}  // namespace
}  // namespace tarn
