#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>

#include <fstream>
#include <string>

#include "support.h"
#include "platform/files.h"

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

TEST(FileSystem, RenamingWithinAFolderNeverReplaces) {
  namespace fs = std::filesystem;
  foundation_test::TempDir dir;
  fs::create_directories(dir / "a" / "inner");
  std::ofstream(dir / "b") << "x";
  FileDescriptor folder = open_folder(dir.path());
  ASSERT_TRUE(folder);
  auto taken = rename_in_folder(folder, "a", "b");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.message(), "File exists");
  EXPECT_TRUE(rename_in_folder(folder, "a", "c"));
  EXPECT_TRUE(fs::exists(dir / "c" / "inner"));
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_FALSE(rename_in_folder(folder, "a", "d"));
}

}  // namespace
}  // namespace tarn
