// Deleting a saved run that cannot be removed whole: what can be known to
// stop the removal is refused before anything is removed, and what only the
// removal finds leaves the run listed as not complete, so that a retry once
// the cause is gone removes it. The removal stays inside the run: it never
// enters another mount.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include "metrics/catalogue.h"
#include "metrics/run_fixture.h"
#include "platform/files.h"
#include "platform/locks.h"
#include "secure_export/run_archive.h"
#include "state/run_record.h"
#include "state/workspace_leftovers.h"
#include "support/fake_shell.h"
#include "support/regular_user.h"
#include "support/temp_folder.h"

namespace tarn {
namespace {

namespace fs = std::filesystem;
using testing::write_file;
using testing::write_measurement;

const std::vector<Curve>& kCurves = testing::kTwoCurves;

// What the workspace root holds besides its lock file, which stays.
std::vector<fs::path> root_entries(const fs::path& root) {
  std::vector<fs::path> entries;
  for (const fs::directory_entry& e : fs::directory_iterator(root))
    if (e.path().filename() != kWorkspaceLockFile) entries.push_back(e.path());
  return entries;
}

// Runs `undo` at the end of the scope, so a failed test does not leave a
// folder it cannot remove.
struct Undo {
  std::function<void()> undo;
  ~Undo() { undo(); }
};

// Mounts `source` (a folder or a file) over `target` as a bind mount: none,
// or why that is refused here (it needs root).
std::optional<std::string> bind_mount(const fs::path& source, const fs::path& target) {
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0) return std::nullopt;
  return "a bind mount is refused here (it needs root): " + std::string(std::strerror(errno));
}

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

  // The run as the catalogue shows it after a removal that stopped part
  // way: still listed, as a run that is not complete.
  void expect_listed_not_complete() {
    const Json entry = only_entry();
    EXPECT_EQ(entry.value("status", ""), "interrupted") << entry.dump();
    EXPECT_EQ(entry.value("complete", true), false) << entry.dump();
  }

  void expect_removed_on_retry() {
    auto again = delete_run(run.string(), getter);
    ASSERT_TRUE(again) << again.message();
    EXPECT_FALSE(fs::exists(fs::symlink_status(run)));
    // The workspace's lock file stays.
    for (const fs::path& entry : root_entries(root)) ADD_FAILURE() << "left: " << entry;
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

// A mount inside the run, of a folder or of a file of the same file system
// (only the mount tells it apart): the check refuses it, naming it, and
// nothing is removed, least of all what the mount shows from outside.
TEST_F(Deletion, AMountInsideTheRunIsRefusedBeforeAnythingIsRemoved) {
  const fs::path outside = dir / "outside";
  write_file(outside / "kept.txt", "kept");
  struct Case {
    fs::path source;
    fs::path target;
    const char* named;
  };
  const Case cases[] = {
      {outside, run / "results" / "mounted", "results/mounted"},
      {outside / "kept.txt", run / "results" / "view.png", "results/view.png"},
  };
  fs::create_directory(run / "results" / "mounted");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    if (auto refused = bind_mount(c.source, c.target)) {
      GTEST_SKIP() << *refused;
    }
    Undo unmount{[&] { ::umount2(c.target.c_str(), MNT_DETACH); }};
    const std::size_t before = entries_below(run);

    auto deleted = delete_run(run.string(), getter);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.message(), "Could not delete " + run.string() + ": " + c.named + ": Device or resource busy");
    EXPECT_EQ(testing::file_text(outside / "kept.txt"), "kept");
    EXPECT_EQ(entries_below(run), before);
    expect_listed_whole();
  }
  expect_removed_on_retry();
  EXPECT_EQ(testing::file_text(outside / "kept.txt"), "kept");
}

// A mount that appears only once the removal has begun is not entered
// either: the removal stops at it, naming it, and what was removed until
// then leaves the run listed as not complete.
TEST_F(Deletion, AMountThatAppearsDuringTheRemovalIsNotEntered) {
  const fs::path outside = dir / "outside";
  write_file(outside / "kept.txt", "kept");
  fs::create_directory(run / "results" / "mounted");
  fs::path mounted;
  Undo unmount{[&] {
    if (!mounted.empty()) ::umount2(mounted.c_str(), MNT_DETACH);
  }};
  std::optional<std::string> refused;
  auto status = delete_run_folder(run, [&](std::string_view relative) {
    if (mounted.empty() && !refused) {
      // The first question comes from the removal, before it removes
      // anything, with the run under its hidden name.
      for (const fs::path& entry : root_entries(root)) mounted = entry / "results" / "mounted";
      refused = bind_mount(outside, mounted);
      if (refused) mounted.clear();
    }
    return read_by_catalogue(relative);
  });
  if (refused) {
    GTEST_SKIP() << *refused;
  }
  ASSERT_FALSE(status);
  EXPECT_EQ(status.message(), "results/mounted: Device or resource busy");
  EXPECT_EQ(testing::file_text(outside / "kept.txt"), "kept");
  expect_listed_not_complete();

  ASSERT_EQ(::umount2((run / "results" / "mounted").c_str(), 0), 0) << std::strerror(errno);
  mounted.clear();
  expect_removed_on_retry();
  EXPECT_EQ(testing::file_text(outside / "kept.txt"), "kept");
}

// Answers the bottom folder of a chain of `depth` folders "d" made below
// `top`, open; no descriptor is kept per level.
FileDescriptor make_chain(const fs::path& top, int depth) {
  fs::create_directories(top);
  FileDescriptor folder(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int level = 0; level < depth && folder; ++level) {
    if (::mkdirat(folder.get(), "d", 0755) != 0) return FileDescriptor();
    folder.reset(::openat(folder.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  return folder;
}

// Marks an open file immutable, or takes the mark away: false when refused.
bool set_immutable(const FileDescriptor& file, bool immutable) {
  int flags = 0;
  if (::ioctl(file.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
  flags = immutable ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  return ::ioctl(file.get(), FS_IOC_SETFLAGS, &flags) == 0;
}

// The open-files limit lowered to `limit` (none: as it is) until the end of
// the scope.
struct OpenFilesLimit {
  explicit OpenFilesLimit(rlim_t limit) {
    ::getrlimit(RLIMIT_NOFILE, &saved);
    if (limit == 0) return;
    struct rlimit lowered = saved;
    lowered.rlim_cur = limit;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~OpenFilesLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
  struct rlimit saved {};
};

constexpr int kChainDepth = 16000;
constexpr rlim_t kOpenFileLimits[] = {0, 64};

// A chain of 16,000 nested folders is checked and removed whole, also when
// the process may hold only a few files open.
TEST_F(Deletion, ADeepChainOfFoldersIsRemoved) {
  for (rlim_t limit : kOpenFileLimits) {
    SCOPED_TRACE("open-files limit " + std::to_string(limit));
    SetUp();
    ASSERT_TRUE(make_chain(run / "results", kChainDepth));
    OpenFilesLimit lowered(limit);
    auto deleted = delete_run(run.string(), getter);
    ASSERT_TRUE(deleted) << deleted.message().substr(0, 300);
    for (const fs::path& entry : root_entries(root)) ADD_FAILURE() << "left: " << entry;
  }
}

// What stops the removal at the bottom of such a chain is named in a short
// sentence: the path is shortened in its middle.
TEST_F(Deletion, ARefusalDeepInAChainIsNamedShortly) {
  FileDescriptor bottom = make_chain(run / "results", kChainDepth);
  ASSERT_TRUE(bottom);
  FileDescriptor fixed(::openat(bottom.get(), "f", O_RDONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(fixed);
  if (!set_immutable(fixed, true))
    GTEST_SKIP() << "the immutable mark is refused here (it needs root and a file system with the attribute)";
  Undo restore{[&] { (void)set_immutable(fixed, false); }};
  for (rlim_t limit : kOpenFileLimits) {
    SCOPED_TRACE("open-files limit " + std::to_string(limit));
    OpenFilesLimit lowered(limit);
    auto deleted = delete_run(run.string(), getter);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.message().substr(0, 300),
              "Could not delete " + run.string() + ": results/d/d/…/d/d/f: Operation not permitted");
  }
  expect_listed_whole();

  ASSERT_TRUE(set_immutable(fixed, false));
  expect_removed_on_retry();
}

// What the check cannot know (here a folder that becomes read-only after
// the check, while the removal runs) stops the removal part way. The raw
// files already removed stay gone; the record and what the catalogue reads
// go last, so the run is still listed, but as what it now is, a run that
// is not complete (its record says "interrupted"), and an export of it
// carries that record. The error names the entry the removal stopped at.
TEST_F(Deletion, ARemovalStoppedPartWayLeavesTheRunListedAsNotComplete) {
  TARN_AS_REGULAR_USER();
  for (const bool with_record : {true, false}) {
    SCOPED_TRACE(with_record ? "with a run record" : "a run from before run records");
    SetUp();
    if (!with_record) fs::remove(run / kRunRecordFile);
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
    auto status = delete_run_folder(run, [&](std::string_view relative) {
      if (!changed) {
        // The first question comes after the check, from the removal.
        changed = true;
        EXPECT_EQ(::fchmod(held, 0500), 0);
      }
      return read_by_catalogue(relative);
    });
    ::close(held);
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.message().starts_with(measurements[1] + "/raw/point")) << status.message();
    EXPECT_TRUE(status.message().ends_with(".txt: Permission denied")) << status.message();
    expect_listed_not_complete();
    EXPECT_TRUE(fs::exists(early / "processed" / "memory_curves.csv"));
    EXPECT_TRUE(fs::exists(early / "plotter.txt"));
    EXPECT_FALSE(fs::exists(early / "raw")) << "the raw files go first";
    auto record = read_run_record(run);
    ASSERT_TRUE(record) << record.message();
    EXPECT_EQ(record->status, RunStatus::Interrupted);
    EXPECT_EQ(record->mode, RunMode::Full);
    EXPECT_EQ(record->gui_version, with_record ? std::string(kGuiVersion) : "unknown (legacy run)");

    // Exported and restored elsewhere, it is the same run: not complete.
    testing::TempFolder outside{"tarn-deletion-export"};
    const fs::path other_root = outside / "Tarn-2.0";
    fs::create_directories(other_root);
    auto shell = std::make_shared<testing::FakeShell>();
    shell->queue_dialog_answer((outside / "run.tarnenc").string());
    auto exported = export_encrypted_run(ArchiveContext{shell, root, nullptr}, run.string(), "correct horse battery");
    ASSERT_TRUE(exported && exported->has_value()) << exported.message();
    shell->queue_dialog_answer((outside / "run.tarnenc").string());
    auto imported = import_encrypted_run(ArchiveContext{shell, other_root, nullptr}, "correct horse battery");
    ASSERT_TRUE(imported && imported->has_value()) << imported.message();
    const Json copy = runs_page(other_root, {}, std::nullopt)["runs"][0];
    EXPECT_EQ(copy.value("status", ""), "interrupted") << copy.dump();
    EXPECT_EQ(copy.value("complete", true), false) << copy.dump();

    fs::permissions(locked, fs::perms::owner_all);
    expect_removed_on_retry();
  }
}

// A stop asked of a deletion (a close) ends it at its next entry. Asked
// while the run is still looked over, the run is untouched and listed whole.
// Asked once it is under its hidden name (before anything is removed, or
// part way), the deletion succeeds: the run is no longer listed, what is
// left stays under the hidden name, and the next start removes it.
TEST_F(Deletion, AStopEndsTheDeletionAtItsNextEntry) {
  struct Case {
    const char* what;
    std::size_t (*asked_at)(std::size_t entries);  // the question that stops it, counted from 1
    bool moved;
  };
  // The look over the run asks once for each of its entries, the removal
  // as often again and more.
  const Case cases[] = {
      {"while the run is looked over", [](std::size_t) -> std::size_t { return 1; }, false},
      {"at the removal's first entry", [](std::size_t entries) { return entries + 1; }, true},
      {"part way through the removal", [](std::size_t entries) { return entries + entries / 2; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    std::size_t entries = 0;
    for (auto it = fs::recursive_directory_iterator(run); it != fs::recursive_directory_iterator(); ++it) ++entries;
    const std::size_t stop_at = c.asked_at(entries);
    std::size_t asked = 0;
    auto status = delete_run_folder(run, read_by_catalogue, {}, [&] { return ++asked >= stop_at; });
    if (!c.moved) {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.message(), kWorkActiveSentence);
      expect_listed_whole();
      expect_removed_on_retry();
      continue;
    }
    ASSERT_TRUE(status) << status.message();
    EXPECT_FALSE(fs::exists(fs::symlink_status(run)));
    EXPECT_EQ(runs_page(root, {}, std::nullopt)["total"], 0);
    const auto left = root_entries(root);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].filename().string().starts_with(kDeletingFolderPrefix)) << left[0];
    EXPECT_TRUE(fs::exists(left[0] / kRunRecordFile)) << "the record goes last";
    clear_workspace_leftovers(find_workspace_leftovers(root));
    for (const fs::path& entry : root_entries(root)) ADD_FAILURE() << "left: " << entry;
  }
}

// Another process that keeps creating files in the run's top folder while
// the run is deleted: the run is gone from the list, and nothing comes back
// under its name (no folder holding only those files, listed as a run from
// before run records). What it left is cleared at the next start.
TEST_F(Deletion, FilesCreatedDuringTheDeletionNeverComeBackAsARun) {
  const FileDescriptor top(::open(run.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(top);
  std::atomic<bool> done{false};
  std::atomic<int> created{0};
  std::thread creator([&] {
    for (int n = 0; !done.load(); ++n) {
      const std::string name = "intruder-" + std::to_string(n);
      const int fd = ::openat(top.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd >= 0) {
        ::close(fd);
        created.fetch_add(1);
      }
    }
  });
  // The deletion begins once the creator is at work: on a busy machine the
  // whole deletion could otherwise end before the thread first ran.
  while (created.load() == 0) std::this_thread::yield();
  auto deleted = delete_run(run.string(), getter);
  done = true;
  creator.join();
  EXPECT_GT(created.load(), 0);
  EXPECT_TRUE(deleted) << deleted.message();
  EXPECT_EQ(runs_page(root, {}, std::nullopt)["total"], 0) << runs_page(root, {}, std::nullopt).dump();
  EXPECT_FALSE(fs::exists(fs::symlink_status(run)));

  clear_workspace_leftovers(find_workspace_leftovers(root));
  for (const fs::path& entry : root_entries(root)) ADD_FAILURE() << "left: " << entry;
}
// A removal stopped part way whose "interrupted" mark cannot be written
// (the folder's name tells no mode, or the folder may not be written just
// then) still puts what is left back under the run's name: the run stays
// listed, as it was, and a retry removes it. The same where the file system
// refuses rename flags.
TEST_F(Deletion, ARunWhoseMarkCannotBeWrittenStaysListed) {
  TARN_AS_REGULAR_USER();
  struct Case {
    const char* label;
    const char* name;
    bool record;
    bool folder_read_only;
    const char* status;  // as listed afterwards
  };
  const Case cases[] = {
      {"a name without a mode", "measuring_gui_misc", false, false, "legacy"},
      {"a folder that may not be written", "measuring_gui_full_2026-01-01T10-00-00", true, true, "completed"},
  };
  Undo no_fault{[] { set_rename_flag_fault_for_tests(0); }};
  for (const int refused : {0, EINVAL}) {
    set_rename_flag_fault_for_tests(refused);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (refused ? ", without rename flags" : ""));
      SetUp();
      const fs::path folder = root / c.name;
      if (!c.record) fs::remove(run / kRunRecordFile);
      if (folder != run) fs::rename(run, folder);
      std::vector<fs::path> locked = {folder / "multisequential" / "raw", folder / "random" / "raw"};
      if (c.folder_read_only) locked.push_back(folder);
      std::vector<FileDescriptor> held;
      for (const fs::path& path : locked) held.push_back(open_folder(path));
      Undo restore{[&] {
        for (const fs::path& path : locked) {
          std::error_code gone;
          fs::permissions(path, fs::perms::owner_all, gone);
        }
      }};
      bool changed = false;
      auto status = delete_run_folder(folder, [&](std::string_view relative) {
        if (!changed) {
          // The first question comes after the check, from the removal.
          changed = true;
          for (const FileDescriptor& fd : held) EXPECT_EQ(::fchmod(fd.get(), 0500), 0);
        }
        return read_by_catalogue(relative);
      });
      ASSERT_FALSE(status);
      EXPECT_TRUE(status.message().ends_with(": Permission denied")) << status.message();

      const Json entry = only_entry();
      EXPECT_EQ(entry.value("name", ""), c.name) << entry.dump();
      EXPECT_EQ(entry.value("status", ""), c.status) << entry.dump();
      EXPECT_TRUE(fs::is_directory(folder / "random"));

      for (const fs::path& path : locked) fs::permissions(path, fs::perms::owner_all);
      auto again = delete_run(folder.string(), getter);
      ASSERT_TRUE(again) << again.message();
      for (const fs::path& entry_left : root_entries(root)) ADD_FAILURE() << "left: " << entry_left;
    }
  }
}

// A workspace on a file system that refuses rename flags (NFS, sshfs): a
// run is restored from its archive and deleted, as anywhere else.
TEST_F(Deletion, WithoutRenameFlagsRunsAreRestoredAndDeleted) {
  const std::string password = "correct horse battery";
  testing::TempFolder outside{"tarn-deletion-export"};
  const fs::path archive = outside / "run.tarnenc";
  auto shell = std::make_shared<testing::FakeShell>();
  const ArchiveContext context{shell, root, nullptr};
  shell->queue_dialog_answer(archive.string());
  auto exported = export_encrypted_run(context, run.string(), password);
  ASSERT_TRUE(exported && exported->has_value()) << exported.message();

  Undo no_fault{[] { set_rename_flag_fault_for_tests(0); }};
  for (const int refused : {EINVAL, ENOSYS, EOPNOTSUPP}) {
    SCOPED_TRACE(std::strerror(refused));
    set_rename_flag_fault_for_tests(refused);
    shell->queue_dialog_answer(archive.string());
    auto imported = import_encrypted_run(context, password);
    ASSERT_TRUE(imported && imported->has_value()) << imported.message();
    EXPECT_TRUE(fs::exists(fs::path(**imported) / "multisequential" / "plotter.txt"));
    EXPECT_EQ(runs_page(root, {}, std::nullopt)["total"], 2);

    auto deleted = delete_run(**imported, getter);
    EXPECT_TRUE(deleted) << deleted.message();
    EXPECT_FALSE(fs::exists(fs::symlink_status(**imported)));
    EXPECT_EQ(root_entries(root), std::vector<fs::path>{run});
  }
  auto deleted = delete_run(run.string(), getter);
  EXPECT_TRUE(deleted) << deleted.message();
  for (const fs::path& entry : root_entries(root)) ADD_FAILURE() << "left: " << entry;
}

// What a put-back of a failed deletion (or a restore) killed between its two
// rename steps leaves where rename flags are refused: the empty folder made
// under the run's name, the run still under its hidden name. The empty folder
// is listed as a run with no data and can be deleted; the next start removes
// the hidden one.
TEST_F(Deletion, AnEmptyRunFolderLeftBetweenTwoRenameStepsIsListedAndDeleted) {
  const fs::path hidden = root / (std::string(kDeletingFolderPrefix) + "0123456789abcdef01234567");
  fs::rename(run, hidden);
  fs::create_directory(run);
  fs::permissions(run, fs::perms::owner_all);
  const Json entry = only_entry();
  EXPECT_EQ(entry.value("hasData", true), false) << entry.dump();
  EXPECT_EQ(entry.value("complete", true), false) << entry.dump();

  clear_workspace_leftovers(find_workspace_leftovers(root));
  EXPECT_FALSE(fs::exists(hidden));
  expect_removed_on_retry();
}

}  // namespace
}  // namespace tarn
