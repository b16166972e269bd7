// The stand-in benchmark: its build, its command line and its files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/standin.h"

namespace fs = std::filesystem;
using tarn::testing::ProgramResult;
using tarn::testing::run_program;

namespace {

std::vector<std::string> words_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

bool has_word(const std::string& text, const std::string& word) {
  for (const auto& w : words_of(text))
    if (w == word) return true;
  return false;
}

TEST(StandinBuild, CheckoutHoldsSourcesAndEveryProgram) {
  const fs::path root = tarn::testing::standin_checkout();
  EXPECT_TRUE(fs::is_regular_file(root / "CMakeLists.txt"));
  EXPECT_TRUE(fs::is_regular_file(root / "CMakePresets.json"));
  EXPECT_TRUE(fs::is_regular_file(root / "Tarn.cpp"));
  EXPECT_TRUE(fs::is_directory(root / "include"));
  for (const char* program : {"tarn", "traffic_gen_multiseq.x", "ptr_chase", "generate_code"})
    EXPECT_TRUE(fs::is_regular_file(root / "build" / "bin" / program)) << program;
  EXPECT_TRUE(fs::is_regular_file(root / "build" / "bin" / "tarn_kernels.conf"));
}

TEST(StandinCommandLine, HelpListsTheOptionsAndExitsZero) {
  ProgramResult help = run_program(tarn::testing::standin_program(), {"--help"});
  EXPECT_EQ(help.exit_code, 0);
  for (const char* option : {"--multiseq", "--profile", "--folder=DIR", "--dry-run", "--repetitions=N"})
    EXPECT_TRUE(has_word(help.out, option)) << option;
  EXPECT_FALSE(has_word(help.out, "--no-profile"));
}

TEST(StandinSupport, CopyIsACompiledCheckoutWithoutTheBuildTree) {
  const fs::path temp = tarn::testing::make_temp_folder("standin-copy");
  const fs::path copy = tarn::testing::copy_standin_checkout(temp / "Tarn-2.0");
  EXPECT_TRUE(fs::is_regular_file(copy / "Tarn.cpp"));
  EXPECT_TRUE(fs::is_regular_file(copy / "build" / "bin" / "tarn"));
  EXPECT_FALSE(fs::exists(copy / "build" / "CMakeCache.txt"));
  EXPECT_EQ(run_program(copy / "build" / "bin" / "tarn", {"--help"}).exit_code, 0);
  fs::remove_all(temp);
}

TEST(StandinSupport, BareRepositoryClonesToTheSources) {
  const fs::path temp = tarn::testing::make_temp_folder("standin-repo");
  const fs::path repo = tarn::testing::make_bare_standin_repo(temp / "remote");
  EXPECT_EQ(repo.filename(), "Tarn-2.0");
  ProgramResult clone = run_program("git", {"clone", "-q", "file://" + repo.string(), (temp / "clone").string()});
  ASSERT_EQ(clone.exit_code, 0) << clone.err;
  EXPECT_TRUE(fs::is_regular_file(temp / "clone" / "Tarn.cpp"));
  EXPECT_TRUE(fs::is_regular_file(temp / "clone" / "CMakePresets.json"));
  EXPECT_FALSE(fs::exists(temp / "clone" / "build"));
  fs::remove_all(temp);
}

}  // namespace
