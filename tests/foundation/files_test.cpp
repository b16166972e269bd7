#include <gtest/gtest.h>
#include <sys/stat.h>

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

}  // namespace
}  // namespace tarn
