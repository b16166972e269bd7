// The reads a run's end shares: each search and each folder's curves are
// done once and answer what the plain readers answer, and the metadata kept
// for the raw files read is each file's own, as a fresh look-up gives it.
#include <gtest/gtest.h>

#include <algorithm>

#include "measurements/curves.h"
#include "measurements/measurement_fixture.h"
#include "measurements/measurement_folders.h"
#include "measurements/run_folder_pass.h"
#include "platform/files.h"

namespace tarn {
namespace {
namespace fs = std::filesystem;
using testing::TempFolder;
using testing::write_file;
using testing::write_point;

TEST(RunFolderPass, AnswersWhatThePlainReadersAnswerOnce) {
  TempFolder tmp;
  const fs::path run = tmp.path() / "run";
  write_file(run / "multisequential" / "plotter.txt", "A=1\n");
  write_point(run / "multisequential", 100, 0, 40, 90);
  write_point(run / "multisequential", 0, 10, 20, 80);
  write_file(run / "random" / "plotter.txt", "A=1\n");  // no points: its curves fail

  RunFolderPass pass;
  const std::vector<fs::path> found = pass.measurement_folders(run);
  EXPECT_EQ(found, find_measurement_folders(run));
  ASSERT_EQ(found.size(), 2u);

  const auto& read = pass.curves(run / "multisequential");
  ASSERT_TRUE(read.curves) << read.curves.message();
  EXPECT_EQ(*read.curves, read_curves(run / "multisequential").value());
  EXPECT_EQ(read.points.size(), 2u);
  const auto& failed = pass.curves(run / "random");
  ASSERT_FALSE(failed.curves);
  EXPECT_EQ(failed.curves.message(), read_curves(run / "random").message());

  // A second call answers what the first read, without looking again: a
  // folder added since is not searched, a point added since not read.
  write_file(run / "other" / "plotter.txt", "A=1\n");
  write_point(run / "multisequential", 50, 0, 30, 85);
  EXPECT_EQ(pass.measurement_folders(run), found);
  EXPECT_EQ(&pass.curves(run / "multisequential"), &read);
  EXPECT_EQ(read.points.size(), 2u);
}

TEST(RunFolderPass, KeepsTheOwnMetadataOfTheRawFilesItRead) {
  TempFolder tmp;
  const fs::path folder = tmp.path() / "multisequential";
  write_file(folder / "plotter.txt", "A=1\n");
  write_point(folder, 100, 0, 40, 90);
  write_point(folder, 0, 10, 20, 80);
  // A point whose latency file is a link: both its files are left out.
  write_file(folder / "bw" / "bw_50_0.txt", testing::bandwidth_text(30));
  write_file(tmp.path() / "elsewhere.txt", testing::latency_text(85));
  fs::create_symlink(tmp.path() / "elsewhere.txt", folder / "lat" / "lat_50_0.txt");
  // A bandwidth file without its latency partner is never read.
  write_file(folder / "bw" / "bw_20_0.txt", testing::bandwidth_text(30));

  RunFolderPass pass;
  ASSERT_TRUE(pass.curves(folder).curves);
  EXPECT_EQ(pass.read_files(folder), nullptr);
  const RunFolderPass::FileStamps* bw = pass.read_files(folder / "bw");
  const RunFolderPass::FileStamps* lat = pass.read_files(folder / "lat");
  ASSERT_NE(bw, nullptr);
  ASSERT_NE(lat, nullptr);

  auto expect_own = [](const RunFolderPass::FileStamps& kept, const fs::path& in,
                       std::vector<std::string> names) {
    std::vector<std::string> listed;
    for (const auto& [name, stamp] : kept) listed.push_back(name);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, names) << in;
    for (const auto& name : names) {
      auto own = file_status(in / name, FollowLinks::No);
      ASSERT_TRUE(own) << name;
      const FileStamp& stamp = kept.at(name);
      EXPECT_EQ(stamp.size, own->size) << name;
      EXPECT_EQ(stamp.modified_seconds, own->modified_seconds) << name;
      EXPECT_EQ(stamp.modified_nanoseconds, own->modified_nanoseconds) << name;
    }
  };
  expect_own(*bw, folder / "bw", {"bw_0_10.txt", "bw_100_0.txt"});
  expect_own(*lat, folder / "lat", {"lat_0_10.txt", "lat_100_0.txt"});
}

}  // namespace
}  // namespace tarn
