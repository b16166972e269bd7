// Liveness locks: what another user who may only read the workspace can do
// to them (nothing that holds anything up), what happens where the system
// has no locks (the work goes on, everywhere), and the program's own lock
// on its settings folder.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "metrics/catalogue.h"
#include "metrics/run_fixture.h"
#include "platform/instance_lock.h"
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

const std::string kHex = "0123456789abcdef01234567";
const std::string kPassword = "a long enough password";

bool present(const fs::path& path) { return fs::symlink_status(path).type() != fs::file_type::not_found; }

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// A child process as another user (a throwaway user id, no groups) that
// runs `body` and reports what it answers; whatever the body opened or
// locked stays so until the end of the scope. Only system calls and what
// `body` does run in the child.
template <typename Report>
class OtherUser {
 public:
  explicit OtherUser(const std::function<Report()>& body) {
    const uid_t user = testing::throwaway_user_id();
    int report[2], release[2];
    EXPECT_EQ(::pipe2(report, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(release, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      ::close(release[1]);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0)
        ::_exit(2);
      const Report answer = body();
      (void)!::write(report[1], &answer, sizeof answer);
      char end;
      (void)!::read(release[0], &end, 1);
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(release[0]);
    release_ = release[1];
    EXPECT_EQ(::read(report[0], &report_, sizeof report_), static_cast<ssize_t>(sizeof report_))
        << "the other user's process did not start";
    ::close(report[0]);
  }
  OtherUser(const OtherUser&) = delete;
  OtherUser& operator=(const OtherUser&) = delete;
  ~OtherUser() {
    if (release_ >= 0) ::close(release_);
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
  }
  const Report& report() const { return report_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  Report report_{};
};

// What a user who may only read takes of each path: the exclusive flock,
// and a read lock, as far as they may open it read-only.
struct ReaderTook {
  int flocks = 0;      // exclusive flocks taken
  int read_locks = 0;  // read locks taken
};
ReaderTook take_what_a_reader_can(const std::vector<fs::path>& paths) {
  ReaderTook took;
  for (const fs::path& path : paths) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ++took.flocks;
    const int again = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    struct flock read_lock {};
    read_lock.l_type = F_RDLCK;
    read_lock.l_whence = SEEK_SET;
    if (again >= 0 && ::fcntl(again, F_OFD_SETLK, &read_lock) == 0) ++took.read_locks;
  }
  return took;
}

// The state of the folder's lock that another user's program takes (it
// keeps it while the process lives); -1 when the folder cannot be opened.
int take_folder_lock(const fs::path& folder) {
  // Kept until the process ends.
  auto* lock = new Result<FolderLock>(lock_folder(folder));
  return *lock ? static_cast<int>((*lock)->state()) : -1;
}

class Locks : public ::testing::Test {
 protected:
  testing::TempFolder dir{"tarn-locks"};
  fs::path root = dir / "Tarn-2.0";
  fs::path done = root / "measuring_gui_full_2026-01-01T10-00-00";
  fs::path running = root / "measuring_gui_quick_2026-01-02T10-00-00";
  fs::path import = root / (".tarn-import-" + kHex);
  fs::path temporary = running / (".tarn-write-" + std::to_string(::getpid() + 1) + "-0");
  WorkspaceRootGetter getter = [this] { return root; };

  // A workspace that everyone may read: a completed run to delete, a run
  // whose record says "running" with a killed writer's temporary in it, and
  // a killed import's folder.
  void SetUp() override {
    write_measurement(done / "multisequential", testing::kTwoCurves);
    Manifest record;
    record.mode = RunMode::Full;
    record.status = RunStatus::Completed;
    record.completed = true;
    ASSERT_TRUE(write_run_record(done, record));
    record.mode = RunMode::Quick;
    record.status = RunStatus::Running;
    record.completed = std::nullopt;
    fs::create_directories(running);
    ASSERT_TRUE(write_run_record(running, record));
    write_file(temporary, "half");
    write_file(import / "part.bin", "x");
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
      fs::permissions(entry.path(),
                      fs::perms::group_read | fs::perms::others_read |
                          (entry.is_directory() ? fs::perms::group_exec | fs::perms::others_exec : fs::perms::none),
                      fs::perm_options::add);
  }
  void TearDown() override { set_lock_fault_for_tests(0); }

  // The start's clearing, the recovery and the deletion all went through.
  void expect_work_done() {
    clear_workspace_leftovers(find_workspace_leftovers(root));
    EXPECT_FALSE(present(import)) << "the import's leftover stays";
    EXPECT_FALSE(present(temporary)) << "the temporary stays";
    recover_interrupted_runs(root);
    EXPECT_EQ(read_run_record(running)->status, RunStatus::Interrupted);
    auto deleted = delete_run(done.string(), getter);
    EXPECT_TRUE(deleted) << deleted.message();
    EXPECT_FALSE(present(done));
  }
};

// A user who may only read the workspace takes every lock a reader can, on
// the run folders, the import's folder, the temporary and the workspace's
// lock file: none of them holds up the clearing, the recovery or a deletion.
TEST_F(Locks, WhatAReaderLocksHoldsNothingUp) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user is needed (the tests run as root on CI)";
  // The workspace's lock file is there, as after any earlier lock.
  ASSERT_TRUE(lock_folder(running));

  const OtherUser<ReaderTook> reader([&] {
    return take_what_a_reader_can({done, running, import, temporary, root / kWorkspaceLockFile});
  });
  const ReaderTook& took = reader.report();
  EXPECT_EQ(took.flocks, 4) << "the reader could not even take the folders' and the temporary's flocks";
  EXPECT_GE(took.read_locks, 1) << "the reader could not read-lock the temporary";
  if (present(root / kWorkspaceLockFile)) {
    EXPECT_EQ(mode_of(root / kWorkspaceLockFile), 0600u);
  }

  expect_work_done();
}

// Where the system gives no lock (a network file system without a lock
// service, a file system without these locks, an attempt that is always
// interrupted), nobody can hold one: the clearing, the recovery, a deletion
// and an import all go on, and so does the program's start.
TEST_F(Locks, WithoutLocksTheWorkGoesOn) {
  auto shell = std::make_shared<testing::FakeShell>();
  const ArchiveContext context{shell, root, nullptr};
  const fs::path archive = dir / "done.tarnenc";
  shell->queue_dialog_answer(archive.string());
  ASSERT_TRUE(export_encrypted_run(context, done.string(), kPassword));

  // EINTR that never stops: the attempts are bounded.
  for (int fault : {ENOLCK, EOPNOTSUPP, EINVAL, EINTR}) {
    SCOPED_TRACE(std::strerror(fault));
    set_lock_fault_for_tests(fault);
    shell->queue_dialog_answer(archive.string());
    auto imported = import_encrypted_run(context, kPassword);
    EXPECT_TRUE(imported && imported->has_value()) << imported.message();
    if (imported && imported->has_value()) {
      EXPECT_TRUE(present(fs::path(**imported) / "multisequential" / "plotter.txt"));
    }

    const testing::TempFolder settings("tarn-locks-settings");
    auto instance = acquire_instance_lock(settings.path());
    EXPECT_TRUE(instance) << instance.message();
    set_lock_fault_for_tests(0);

    set_lock_fault_for_tests(fault);
    expect_work_done();
    set_lock_fault_for_tests(0);
    // The next round finds the same workspace again.
    SetUp();
  }
}

// A folder's lock: another opening's lock conflicts (in this process too),
// a released one is free again, and a reader's read lock on the workspace's
// lock file does not count as a holder.
TEST_F(Locks, AFolderLockHeldElsewhereIsRespected) {
  auto first = lock_folder(running);
  ASSERT_TRUE(first) << first.message();
  ASSERT_EQ(first->state(), LockState::Held);
  auto second = lock_folder(running);
  ASSERT_TRUE(second) << second.message();
  EXPECT_EQ(second->state(), LockState::HeldElsewhere);
  // The lock follows the folder to another name in the root.
  fs::rename(running, root / "renamed");
  auto renamed = lock_folder(root / "renamed");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->state(), LockState::HeldElsewhere);
  first->release();
  auto third = lock_folder(root / "renamed");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->state(), LockState::Held);
  third->release();

  const FileDescriptor reader(::open((root / kWorkspaceLockFile).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(reader);
  struct flock read_lock {};
  read_lock.l_type = F_RDLCK;
  read_lock.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(reader.get(), F_OFD_SETLK, &read_lock), 0);
  auto past_reader = lock_folder(root / "renamed");
  ASSERT_TRUE(past_reader);
  EXPECT_EQ(past_reader->state(), LockState::Unavailable);
}

// The settings folder is the user's alone (0700, also one an earlier version
// made 0755) and its lock file 0600.
TEST_F(Locks, TheSettingsFolderIsPrivate) {
  const fs::path fresh = dir / "config" / "org.tarn.gui";
  ASSERT_TRUE(prepare_private_folder(fresh));
  EXPECT_EQ(mode_of(fresh), 0700u);
  auto lock = acquire_instance_lock(fresh);
  ASSERT_TRUE(lock) << lock.message();
  EXPECT_EQ(mode_of(fresh / kInstanceLockFile), 0600u);

  const fs::path earlier = dir / "earlier";
  fs::create_directories(earlier);
  fs::permissions(earlier, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  ASSERT_TRUE(prepare_private_folder(earlier));
  EXPECT_EQ(mode_of(earlier), 0700u);

  auto again = acquire_instance_lock(fresh);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.message(), kAlreadyOpenSentence);
}

// A link as the lock file, also one that leads nowhere, is refused with a
// sentence and nothing is created where it leads.
TEST_F(Locks, ALinkAsTheSettingsLockIsRefused) {
  const fs::path settings = dir / "settings";
  ASSERT_TRUE(prepare_private_folder(settings));
  const fs::path target = dir / "elsewhere.lock";
  fs::create_symlink(target, settings / kInstanceLockFile);
  auto lock = acquire_instance_lock(settings);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.message(), (settings / kInstanceLockFile).string() +
                                " is a symbolic link. Tarn uses only a file of its own there: remove the link.");
  EXPECT_FALSE(present(target));
}

// Another user cannot keep the program from starting by holding its lock
// file: they cannot even open it.
TEST_F(Locks, AnotherUserCannotHoldTheSettingsLock) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user is needed (the tests run as root on CI)";
  const fs::path settings = dir / "settings";
  ASSERT_TRUE(prepare_private_folder(settings));
  { ASSERT_TRUE(acquire_instance_lock(settings)); }  // the file exists, as after an earlier start

  const OtherUser<ReaderTook> reader([&] { return take_what_a_reader_can({settings / kInstanceLockFile}); });
  const ReaderTook& took = reader.report();
  EXPECT_EQ(took.flocks + took.read_locks, 0);
  auto lock = acquire_instance_lock(settings);
  EXPECT_TRUE(lock) << lock.message();
}

// The workspace's lock file belongs to whoever may write the workspace: a
// program run as root makes it the root folder's owner's, and one that an
// earlier version left as root's is put right (in place by root, replaced
// by the owner), so the owner's programs and root's see each other's locks.
TEST_F(Locks, TheLockFileBelongsToTheWorkspacesOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user is needed (the tests run as root on CI)";
  const uid_t user = testing::throwaway_user_id();
  const fs::path lock_file = root / kWorkspaceLockFile;
  struct Case {
    const char* label;
    bool left_by_root;  // a root's 0600 lock file is there first
    bool root_first;    // root's program takes the lock first, else the user's
  };
  const Case cases[] = {
      {"made by root's program", false, true},
      {"made by the owner's program", false, false},
      {"root's, then root's program", true, true},
      {"root's, then the owner's program", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(lock_file);
    ASSERT_EQ(::chown(root.c_str(), user, user), 0);
    if (c.left_by_root) {
      write_file(lock_file, "");
      fs::permissions(lock_file, fs::perms::owner_read | fs::perms::owner_write);
    }
    std::optional<OtherUser<int>> theirs;
    std::optional<Result<FolderLock>> ours;
    if (c.root_first) ours = lock_folder(running);
    theirs.emplace([&] { return take_folder_lock(running); });
    if (!c.root_first) ours = lock_folder(running);
    ASSERT_TRUE(*ours) << ours->message();
    const int root_state = static_cast<int>((*ours)->state());
    EXPECT_EQ(c.root_first ? root_state : theirs->report(), static_cast<int>(LockState::Held));
    EXPECT_EQ(c.root_first ? theirs->report() : root_state, static_cast<int>(LockState::HeldElsewhere))
        << "the second program does not see the first one's lock";
    struct stat info {};
    ASSERT_EQ(::lstat(lock_file.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, user);
    EXPECT_EQ(info.st_gid, user);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_FALSE(present(root / (std::string(kWorkspaceLockFile) + ".new")));
  }
}

// What stands as the workspace's lock file when a run is deleted, as root on
// a workspace of another user (or as that user, without root): something that
// is not the workspace's own file (a hard link to a file outside, a pipe, a
// symbolic link) is replaced by a new lock file of the root's owner and what
// it led to stays exactly as it was; a lock file of another user that is not
// as it should be is replaced, not adjusted; a folder of that name stays, and
// the deletion goes on without the lock; a lock file as it should be is kept,
// so that every program keeps seeing the others' locks in it.
TEST_F(Locks, OnlyTheWorkspacesOwnLockFileIsUsed) {
  const bool as_root = ::geteuid() == 0;
  const uid_t user = as_root ? testing::throwaway_user_id() : ::geteuid();
  const gid_t group = as_root ? static_cast<gid_t>(user) : ::getegid();
  const fs::path lock_file = root / kWorkspaceLockFile;
  // Root's file (the tester's without root), which everyone may write, as
  // fs.protected_hardlinks lets a user link it.
  const fs::path outside = dir / "outside.conf";
  const std::string outside_bytes = "kept as it is\n";
  enum class Stands { HardLink, Pipe, SymbolicLink, Folder, OthersWrongFile, RightFile };
  struct Case {
    const char* label;
    Stands stands;
    bool replaced;  // a new regular lock file has the name afterwards
  };
  const Case cases[] = {
      {"a hard link to a file outside", Stands::HardLink, true},
      {"a named pipe", Stands::Pipe, true},
      {"a symbolic link to a file outside", Stands::SymbolicLink, true},
      {"a folder", Stands::Folder, false},
      {"the owner's lock file, open to everyone", Stands::OthersWrongFile, true},
      {"a lock file as it should be", Stands::RightFile, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(lock_file);
    fs::remove(outside);
    write_file(outside, outside_bytes);
    ASSERT_EQ(::chmod(outside.c_str(), 0666), 0);
    ASSERT_EQ(::chown(root.c_str(), user, group), 0);
    switch (c.stands) {
      case Stands::HardLink: fs::create_hard_link(outside, lock_file); break;
      case Stands::Pipe: ASSERT_EQ(::mkfifo(lock_file.c_str(), 0666), 0); break;
      case Stands::SymbolicLink: fs::create_symlink(outside, lock_file); break;
      case Stands::Folder: fs::create_directory(lock_file); break;
      case Stands::OthersWrongFile:
      case Stands::RightFile:
        write_file(lock_file, "");
        ASSERT_EQ(::chown(lock_file.c_str(), user, group), 0);
        ASSERT_EQ(::chmod(lock_file.c_str(), c.stands == Stands::RightFile ? 0600 : 0666), 0);
        break;
    }
    struct stat before {};
    ASSERT_EQ(::lstat(lock_file.c_str(), &before), 0);
    struct stat outside_before {};
    ASSERT_EQ(::stat(outside.c_str(), &outside_before), 0);
    // What stood there, still open: a replaced file is seen as it is left.
    const FileDescriptor old_file(::open(lock_file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));

    auto deleted = delete_run(done.string(), getter);
    EXPECT_TRUE(deleted) << deleted.message();
    EXPECT_FALSE(present(done));

    struct stat outside_after {};
    ASSERT_EQ(::stat(outside.c_str(), &outside_after), 0);
    EXPECT_EQ(outside_after.st_uid, outside_before.st_uid) << "the file outside was handed over";
    EXPECT_EQ(outside_after.st_gid, outside_before.st_gid);
    EXPECT_EQ(outside_after.st_mode & 07777, 0666u);
    EXPECT_EQ(outside_after.st_nlink, 1u) << "the file outside is still linked in the workspace";
    std::string bytes;
    ASSERT_EQ(read_regular_file(outside, bytes), FileRead::Ok);
    EXPECT_EQ(bytes, outside_bytes);
    if (old_file) {
      struct stat left {};
      ASSERT_EQ(::fstat(old_file.get(), &left), 0);
      EXPECT_EQ(left.st_uid, before.st_uid);
      EXPECT_EQ(left.st_mode & 07777, before.st_mode & 07777) << "the old file was adjusted in place";
    }

    struct stat after {};
    ASSERT_EQ(::lstat(lock_file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino != before.st_ino, c.replaced);
    if (c.stands == Stands::Folder) {
      EXPECT_TRUE(S_ISDIR(after.st_mode));
    } else {
      EXPECT_TRUE(S_ISREG(after.st_mode));
      EXPECT_EQ(after.st_nlink, 1u);
      EXPECT_EQ(after.st_uid, user);
      EXPECT_EQ(after.st_gid, group);
      EXPECT_EQ(after.st_mode & 07777, 0600u);
    }
    EXPECT_FALSE(present(root / (std::string(kWorkspaceLockFile) + ".new")));
    // The next round finds the same workspace again.
    ASSERT_EQ(::chown(root.c_str(), ::geteuid(), ::getegid()), 0);
    SetUp();
  }
}

// A lock file removed or replaced while a folder's lock is held: the holder,
// when it next checks its lock, takes it again in the file that has the name
// now, so another program sees it held again.
TEST_F(Locks, ALockFileRemovedOrReplacedIsLockedAgain) {
  const fs::path lock_file = root / kWorkspaceLockFile;
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "removed");
    auto held = lock_folder(running);
    ASSERT_TRUE(held) << held.message();
    ASSERT_EQ(held->state(), LockState::Held);
    fs::remove(lock_file);
    if (replaced) write_file(lock_file, "");
    const FileDescriptor root_folder = open_folder(root);
    ASSERT_TRUE(held->check_named(root_folder, running.filename().string()));
    EXPECT_EQ(held->state(), LockState::Held);
    auto other = lock_folder(running);
    ASSERT_TRUE(other) << other.message();
    EXPECT_EQ(other->state(), LockState::HeldElsewhere) << "the replaced lock file turned the lock off";
  }
}

// What the hook below replaces, and how many more times.
fs::path replaced_lock_file;
int replacements_left = 0;

// Puts a new file in place of the lock file, as another program might.
void replace_lock_file() {
  if (replacements_left == 0) return;
  --replacements_left;
  const fs::path fresh = replaced_lock_file.string() + ".other";
  write_file(fresh, "");
  fs::rename(fresh, replaced_lock_file);
}

// The lock file replaced between its opening and the lock, once or every
// time: the lock is taken again in the file that has the name now, so
// another program sees it; a name that keeps changing counts as held.
TEST_F(Locks, ALockFileReplacedWhileLockingIsLockedAgain) {
  struct Case {
    int replacements;
    LockState state;
  };
  const Case cases[] = {{1, LockState::Held}, {1000, LockState::HeldElsewhere}};
  replaced_lock_file = root / kWorkspaceLockFile;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.replacements) + " replacements");
    replacements_left = c.replacements;
    set_lock_taken_hook_for_tests(replace_lock_file);
    auto held = lock_folder(running);
    set_lock_taken_hook_for_tests(nullptr);
    ASSERT_TRUE(held) << held.message();
    EXPECT_EQ(held->state(), c.state);
    if (c.state != LockState::Held) continue;
    auto other = lock_folder(running);
    ASSERT_TRUE(other) << other.message();
    EXPECT_EQ(other->state(), LockState::HeldElsewhere) << "the lock stayed on the replaced file";
  }
}

// The settings folder is tightened only where that is the user's own folder
// and it can be: a link to a shared folder leaves that folder as it is, and
// a file system that refuses the change (here a read-only mount) still
// lets the program start.
TEST_F(Locks, TheSettingsFolderIsTightenedOnlyWhereItCanBe) {
  const auto shared_mode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec;
  const fs::path shared = dir / "shared";
  fs::create_directories(shared);
  fs::permissions(shared, shared_mode);
  const fs::path link = dir / "linked-settings";
  fs::create_directory_symlink(shared, link);
  ASSERT_TRUE(prepare_private_folder(link));
  EXPECT_EQ(mode_of(shared), 0755u) << "a shared folder was closed through a link";
  fs::permissions(shared, shared_mode);

  if (::mount(shared.c_str(), shared.c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "a bind mount is refused here (it needs root): " << std::strerror(errno);
  const struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{shared};
  ASSERT_EQ(::mount(nullptr, shared.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);
  auto prepared = prepare_private_folder(shared);
  EXPECT_TRUE(prepared) << prepared.message();
  EXPECT_EQ(mode_of(shared), 0755u);
}

}  // namespace
}  // namespace tarn
