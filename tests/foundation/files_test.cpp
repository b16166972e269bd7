#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <map>

#include <fstream>
#include <string>

#include "support.h"
#include "platform/file_tree.h"
#include "platform/files.h"
#include "platform/stream_file.h"

namespace tarn {
namespace {

using foundation_test::TempDir;

TEST(ReadRegularFile, ReadsOnlyRegularFilesWithinTheLimit) {
  TempDir dir;
  {
    std::ofstream(dir / "four") << "abcd";
    std::ofstream(dir / "empty");
  }
  std::filesystem::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);  // no writer: opening it as a file would block

  struct Case {
    const char* name;
    std::size_t limit;
    FileRead status;
    std::string content;
  } cases[] = {
      {"four", 100, FileRead::Ok, "abcd"},
      {"four", 4, FileRead::Ok, "abcd"},
      {"four", 3, FileRead::TooLarge, ""},
      {"empty", 0, FileRead::Ok, ""},
      {"folder", 100, FileRead::NotAFile, ""},
      {"pipe", 100, FileRead::NotAFile, ""},
      {"missing", 100, FileRead::CannotOpen, ""},
  };
  for (const auto& c : cases) {
    std::string out = "stale";
    EXPECT_EQ(read_regular_file(dir / c.name, out, c.limit), c.status) << c.name << " " << c.limit;
    EXPECT_EQ(out, c.content) << c.name << " " << c.limit;
  }
}

TEST(ReadRegularFile, ReadsALargeFileWhole) {
  TempDir dir;
  std::string big(3 * 1024 * 1024 + 7, 'x');
  std::ofstream(dir / "big", std::ios::binary) << big;
  std::string out;
  EXPECT_EQ(read_regular_file(dir / "big", out), FileRead::Ok);
  EXPECT_EQ(out, big);
}

// A descriptor the process no longer holds.
bool descriptor_closed(int fd) { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

TEST(FileDescriptor, ClosesWhenItGoesAndMovesOwnership) {
  TempDir dir;
  int raw = -1;
  {
    FileDescriptor folder = open_folder(dir.path());
    ASSERT_TRUE(folder);
    raw = folder.get();
    FileDescriptor moved = std::move(folder);
    EXPECT_FALSE(folder);
    EXPECT_EQ(moved.get(), raw);
    EXPECT_FALSE(descriptor_closed(raw));
  }
  EXPECT_TRUE(descriptor_closed(raw));
  EXPECT_FALSE(open_folder(dir / "missing"));
}

TEST(FileSystem, ListingKindsStatusAndFolderCreation) {
  TempDir dir;
  std::ofstream(dir / "file") << "abc";
  std::filesystem::create_directory(dir / "sub");
  std::filesystem::create_symlink(dir / "file", dir / "link");

  const FileDescriptor folder = open_folder(dir.path());
  std::map<std::string, FileKind> listed;
  ASSERT_TRUE(list_folder(folder, [&](std::string_view name, FileKind kind) { listed[std::string(name)] = kind; }));
  EXPECT_EQ(listed, (std::map<std::string, FileKind>{
                        {"file", FileKind::File}, {"link", FileKind::Link}, {"sub", FileKind::Folder}}));

  EXPECT_EQ(file_status_at(folder, "link", FollowLinks::No)->kind, FileKind::Link);
  EXPECT_EQ(file_status_at(folder, "link", FollowLinks::Yes)->kind, FileKind::File);
  EXPECT_EQ(file_status(dir / "file", FollowLinks::Yes)->size, 3);
  EXPECT_FALSE(file_status(dir / "missing", FollowLinks::Yes));

  EXPECT_EQ(create_folder(dir / "new").value(), true);
  EXPECT_EQ(create_folder(dir / "new").value(), false);
  auto refused = create_folder(dir / "missing" / "deeper");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "No such file or directory");
}

}  // namespace
}  // namespace tarn

namespace tarn {
namespace {

// Removing a tree relative to an open folder: links anywhere go as links and
// what they point at stays; a folder is refused where only a file may go.
TEST(FileSystem, RemovingTreesAndEntriesNeverFollowsLinks) {
  namespace fs = std::filesystem;
  foundation_test::TempDir dir;
  fs::create_directories(dir / "outside" / "sub");
  std::ofstream(dir / "outside" / "sub" / "kept") << "x";
  fs::create_directories(dir / "tree" / "a" / "b");
  std::ofstream(dir / "tree" / "a" / "b" / "file") << "x";
  std::ofstream(dir / "tree" / "top") << "x";
  fs::create_directory_symlink(dir / "outside", dir / "tree" / "a" / "folder-link");
  fs::create_symlink(dir / "outside" / "sub" / "kept", dir / "tree" / "file-link");
  ASSERT_EQ(::mkfifo((dir / "tree" / "pipe").c_str(), 0600), 0);
  fs::create_directory_symlink(dir / "outside", dir / "top-link");
  std::ofstream(dir / "plain") << "x";

  FileDescriptor folder = open_folder(dir.path());
  ASSERT_TRUE(folder);
  EXPECT_TRUE(remove_tree_at(folder, "tree"));
  EXPECT_TRUE(remove_tree_at(folder, "top-link"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "tree")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "top-link")));
  EXPECT_TRUE(fs::exists(dir / "outside" / "sub" / "kept"));

  auto missing = remove_tree_at(folder, "tree");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.message(), "No such file or directory");

  auto a_folder = remove_entry_at(folder, "outside");
  ASSERT_FALSE(a_folder);
  EXPECT_EQ(a_folder.message(), "Is a directory");
  EXPECT_TRUE(remove_entry_at(folder, "plain"));
  EXPECT_FALSE(fs::exists(dir / "plain"));

  // A sub-folder opens; a link to one does not.
  fs::create_directory_symlink(dir / "outside", dir / "link");
  EXPECT_TRUE(open_folder_at(folder, "outside"));
  EXPECT_FALSE(open_folder_at(folder, "link"));
  EXPECT_FALSE(open_folder_or_error(dir / "missing"));
}

// A rename that must not replace, in one step and, where the file system
// refuses the flag (NFS, sshfs), in two: whatever has the new name stays as
// it is, an empty folder included (a plain rename would replace it), a link
// is renamed itself, and a refused rename leaves nothing behind.
TEST(FileSystem, RenamingWithinAFolderNeverReplaces) {
  namespace fs = std::filesystem;
  struct Case {
    const char* from;
    const char* to;
    const char* problem;  // empty when the rename goes through
  };
  const Case cases[] = {
      {"folder", "free", ""},
      {"folder", "file", "File exists"},
      {"folder", "empty", "File exists"},
      {"file", "free", ""},
      {"file", "other", "File exists"},
      {"file", "empty", "File exists"},
      {"link", "free", ""},
      {"missing", "free", "No such file or directory"},
  };
  for (const int refused : {0, EINVAL, ENOSYS, EOPNOTSUPP}) {
    SCOPED_TRACE(refused == 0 ? std::string("one step") : "two steps after " + std::string(std::strerror(refused)));
    set_rename_flag_fault_for_tests(refused);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
      TempDir dir;
      fs::create_directories(dir / "folder" / "inner");
      fs::create_directory(dir / "empty");
      std::ofstream(dir / "file") << "moved";
      std::ofstream(dir / "other") << "kept";
      fs::create_symlink(dir / "folder", dir / "link");
      const auto before = fs::symlink_status(dir / c.from).type();
      FileDescriptor folder = open_folder(dir.path());
      ASSERT_TRUE(folder);

      auto renamed = rename_no_replace(folder, c.from, c.to);
      if (*c.problem == 0) {
        ASSERT_TRUE(renamed) << renamed.message();
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / c.from)));
        EXPECT_EQ(fs::symlink_status(dir / c.to).type(), before);
      } else {
        ASSERT_FALSE(renamed);
        EXPECT_EQ(renamed.message(), c.problem);
        EXPECT_EQ(fs::symlink_status(dir / c.from).type(), before);
      }
      // Every entry is where the rename leaves it, as it was.
      const bool moved = *c.problem == 0;
      auto now_at = [&](const std::string& name) { return dir / (moved && name == c.from ? c.to : name); };
      EXPECT_TRUE(fs::is_empty(now_at("empty")));
      EXPECT_EQ(foundation_test::read_text(now_at("other")), "kept");
      EXPECT_EQ(foundation_test::read_text(now_at("file")), "moved");
      EXPECT_TRUE(fs::is_directory(now_at("folder") / "inner"));
      EXPECT_TRUE(fs::is_symlink(now_at("link")));
      if (!moved) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "free")));
      }
    }
  }
  set_rename_flag_fault_for_tests(0);
}

// A file that a listing found is opened as that file or not at all: what
// was swapped in after the listing (a pipe, a link, another file) is refused
// at once, without waiting on the pipe.
TEST(InputFile, OpensOnlyTheListedRegularFile) {
  TempDir dir;
  const std::filesystem::path listed = dir / "listed";
  const std::filesystem::path other = dir / "other";
  std::ofstream(other) << "other";
  struct Case {
    const char* swapped_in;
    std::function<void()> swap;
  };
  const Case cases[] = {
      {"nothing", [] {}},
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(listed.c_str(), 0600), 0); }},
      {"a link to a regular file", [&] { std::filesystem::create_symlink(other, listed); }},
      {"another regular file", [&] { std::filesystem::copy_file(other, listed); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.swapped_in);
    std::filesystem::remove(listed);
    std::ofstream(listed) << "listed";
    const auto status = file_status(listed, FollowLinks::No);
    ASSERT_TRUE(status);
    if (std::string(c.swapped_in) != "nothing") {
      // Moved aside, not removed: its inode is not free for the newcomer.
      std::filesystem::rename(listed, dir / (std::string("aside ") + c.swapped_in));
      c.swap();
    }
    const FileDescriptor folder = open_folder(dir.path());
    auto opening = std::async(std::launch::async,
                              [&] { return InputFile::open_listed_at(folder, "listed", *status, "swapped"); });
    if (opening.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // Let the stuck opening go (a writer for the pipe) before failing.
      const int writer = ::open(listed.c_str(), O_WRONLY | O_NONBLOCK);
      opening.wait();
      if (writer >= 0) ::close(writer);
      ADD_FAILURE() << "the opening waited on what was swapped in";
      continue;
    }
    auto opened = opening.get();
    if (std::string(c.swapped_in) == "nothing") {
      ASSERT_TRUE(opened) << opened.message();
      char text[16] = {};
      auto got = opened->read(text, sizeof text);
      ASSERT_TRUE(got);
      EXPECT_EQ(std::string(text, *got), "listed");
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.message(), "swapped");
    }
  }
}

}  // namespace
}  // namespace tarn
