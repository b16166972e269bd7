// The atomic file writer.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <random>
#include <thread>

#include "paths/atomic_write.h"
#include "platform/process.h"
#include "support.h"

namespace tarn {
namespace {

using namespace foundation_test;
using namespace std::chrono_literals;

std::vector<std::string> leftover_temporaries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(kAtomicWritePrefix, 0) == 0) names.push_back(name);
  }
  return names;
}

// Whole old or whole new content: `size` times 'a', or 1.5 x `size` times 'b'.
bool whole(const std::string& content, std::size_t size) {
  if (content == std::string(size, 'a')) return true;
  return content == std::string(size + size / 2, 'b');
}

TEST(WriteFileAtomically, WritesReplacesAndLeavesNoTemporary) {
  TempDir dir;
  const fs::path target = dir / "record.json";
  for (const std::string content : {"first", "second, longer", "", "x"}) {
    ASSERT_TRUE(write_file_atomically(target, content).ok());
    EXPECT_EQ(read_text(target), content);
  }
  ASSERT_TRUE(write_file_atomically(dir / "empty", "").ok());
  EXPECT_EQ(fs::file_size(dir / "empty"), 0u);
  EXPECT_TRUE(leftover_temporaries(dir.path()).empty());
}

TEST(WriteFileAtomically, MissingFolderIsReportedAndNothingIsCreated) {
  TempDir dir;
  const fs::path target = dir / "missing" / "settings.json";
  auto written = write_file_atomically(target, "text");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.message(), "Could not save " + target.string() + ": No such file or directory");
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(WriteFileAtomically, NoDestinationFolder) {
  for (const char* target : {"/", ""}) {
    auto written = write_file_atomically(target, "text");
    ASSERT_FALSE(written.ok()) << target;
    EXPECT_EQ(written.message(), "No destination folder.");
  }
}

TEST(WriteFileAtomically, FailedMoveRemovesTheTemporaryAndNamesTheTarget) {
  TempDir dir;
  const fs::path target = dir / "occupied";
  fs::create_directories(target / "inside");
  auto written = write_file_atomically(target, "text");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.message(), "Could not save " + target.string() + ": Is a directory");
  EXPECT_TRUE(leftover_temporaries(dir.path()).empty());
  EXPECT_TRUE(fs::is_directory(target / "inside"));
}

TEST(WriteFileAtomically, ConcurrentWritersGetDistinctTemporaries) {
  TempDir dir;
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Half the threads share one target, the rest write their own.
        fs::path target = dir / (t % 2 ? "shared" : "own-" + std::to_string(t));
        if (!write_file_atomically(target, std::string(1000 + t, char('a' + t))).ok()) ++failures;
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  auto shared = read_text(dir / "shared");
  ASSERT_TRUE(shared);
  ASSERT_GE(shared->size(), 1000u);
  EXPECT_EQ(*shared, std::string(shared->size(), char('a' + (shared->size() - 1000))));
  EXPECT_TRUE(leftover_temporaries(dir.path()).empty());
}

TEST(WriteFileAtomically, ReaderNeverSeesAMixedFile) {
  TempDir dir;
  const fs::path target = dir / "run.json";
  const std::size_t size = 256 * 1024;
  ASSERT_TRUE(write_file_atomically(target, std::string(size, 'a')).ok());
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, mixed{0};
  std::thread reader([&] {
    while (!done.load()) {
      auto content = read_text(target);
      if (!content || !whole(*content, size)) ++mixed;
      ++reads;
    }
  });
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(write_file_atomically(target, i % 2 ? std::string(size, 'a') : std::string(size + size / 2, 'b')).ok());
  }
  done = true;
  reader.join();
  EXPECT_EQ(mixed.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_GT(reads.load(), 0);
}

TEST(WriteFileAtomically, WriterKilledMidLoopLeavesTheTargetWhole) {
  TempDir dir;
  const fs::path target = dir / "record";
  const std::size_t size = 512 * 1024;
  std::mt19937 random(12345);
  for (int round = 0; round < 20; ++round) {
    auto job = create_kill_on_close_job();
    ASSERT_TRUE(job.ok());
    auto child = spawn_child(
        ChildCommand{FOUNDATION_CHILD, {"atomic-loop", target.string(), std::to_string(size)}, std::nullopt, {}},
        *job);
    ASSERT_TRUE(child.ok()) << child.message();
    // Wait for "ready": the first write is complete.
    const FileDescriptor out = child->take_stdout();
    char c;
    ASSERT_EQ(::read(out.get(), &c, 1), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 40));
    ::kill(child->pid(), SIGKILL);
    EXPECT_EQ(*child->wait(), 128 + SIGKILL);
    auto content = read_text(target);
    ASSERT_TRUE(content) << "round " << round;
    EXPECT_TRUE(whole(*content, size)) << "round " << round << ": " << content->size() << " bytes";
  }
  // The kills did land in the middle of writes: their temporaries are left
  // (no process was there to remove them), and the target stayed whole.
  EXPECT_FALSE(leftover_temporaries(dir.path()).empty());
}

// A batch of three files where one step fails: every target is left as it
// was (old content, or no file), whichever step failed, and no temporary or
// kept old file remains. A folder in a target's place makes its rename fail
// after the earlier targets were already replaced.
TEST(WriteFilesAtomically, AllOrNothing) {
  struct Case {
    std::string name;
    std::size_t blocked;  // the target with a folder in its place
    bool old_files;       // the other targets had content before
  };
  const Case cases[] = {
      {"first blocked", 0, true},
      {"middle blocked", 1, true},
      {"last blocked", 2, true},
      {"last blocked, targets new", 2, false},
      {"missing folder", 3, true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path targets[] = {dir / "a.png", dir / "b.pdf", dir / "c.json"};
    for (std::size_t i = 0; i < 3; ++i) {
      if (i == c.blocked)
        fs::create_directories(targets[i] / "inside");
      else if (c.old_files)
        write_text(targets[i], "old " + std::to_string(i));
    }
    const fs::path last = c.blocked == 3 ? dir / "missing" / "c.json" : targets[2];
    const AtomicFile files[] = {{targets[0], "new 0"}, {targets[1], "new 1"}, {last, "new 2"}};
    auto written = write_files_atomically(files);
    ASSERT_FALSE(written.ok()) << c.name;
    const fs::path failed = c.blocked == 3 ? last : targets[c.blocked];
    EXPECT_EQ(written.message().rfind("Could not save " + failed.string() + ": ", 0), 0u)
        << c.name << ": " << written.message();
    for (std::size_t i = 0; i < 3; ++i) {
      if (i == c.blocked) {
        EXPECT_TRUE(fs::is_directory(targets[i] / "inside")) << c.name;
      } else if (c.old_files) {
        EXPECT_EQ(read_text(targets[i]), "old " + std::to_string(i)) << c.name << " " << i;
      } else {
        EXPECT_FALSE(fs::exists(fs::symlink_status(targets[i]))) << c.name << " " << i;
      }
    }
    EXPECT_TRUE(leftover_temporaries(dir.path()).empty()) << c.name;
  }

  // Nothing in the way: every target takes its new content.
  TempDir dir;
  write_text(dir / "a", "old");
  const AtomicFile files[] = {{dir / "a", "new a"}, {dir / "b", "new b"}};
  ASSERT_TRUE(write_files_atomically(files).ok());
  EXPECT_EQ(read_text(dir / "a"), "new a");
  EXPECT_EQ(read_text(dir / "b"), "new b");
  EXPECT_TRUE(leftover_temporaries(dir.path()).empty());
}

}  // namespace
}  // namespace tarn
