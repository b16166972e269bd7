/*
 * Tests how measurement folders are found, ordered and described. find_measurement_folders walks a
 * run tree for folders holding a plotter.txt file, and sort_measurement_folders orders them
 * through pattern_sort_key. read_plotter_map parses plotter.txt into key/value facts, and
 * plotter_number reads one of them as a number. first_number pulls the first number out of free
 * text. Every test builds its own files in a TempFolder, so nothing is shared between tests.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "measurements/measurement_fixture.h"
#include "measurements/measurement_folders.h"

namespace tarn {
namespace {
namespace fs = std::filesystem;
using testing::TempFolder;
using testing::write_file;

// Relative paths keep expectations independent of where the temporary folder lives.
std::vector<std::string> relative(const std::vector<fs::path>& found, const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& f : found) out.push_back(f.lexically_relative(root).string());
  return out;
}

// Expected results: plotter.txt must be a file, folders named exactly "processed" are not entered,
// directory links are not followed, and a folder with plotter.txt is still searched below.
TEST(FindMeasurementFolders, WalksParentsBeforeChildrenAndSkipsProcessedAndLinks) {
  TempFolder tmp;
  const fs::path run = tmp.path() / "run";
  write_file(run / "load" / "plotter.txt", "A=1\n");
  write_file(run / "load" / "inner" / "plotter.txt", "A=2\n");
  write_file(run / "load" / "processed" / "plotter.txt", "A=3\n");
  write_file(run / "Processed" / "plotter.txt", "A=4\n");  // only "processed" exactly is skipped
  fs::create_directories(run / "dir-plotter" / "plotter.txt");  // a folder, not a file
  write_file(tmp.path() / "outside" / "plotter.txt", "A=5\n");
  fs::create_directory_symlink(tmp.path() / "outside", run / "linked");

  auto found = find_measurement_folders(run);
  auto names = relative(found, run);
  // Sorted because listing order is not fixed; the parent-before-child order is checked on the
  // unsorted list below.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Processed", "load", "load/inner"}));
  // The parent comes before its child whatever the listing order.
  auto parent = std::find(found.begin(), found.end(), run / "load");
  auto child = std::find(found.begin(), found.end(), run / "load" / "inner");
  EXPECT_LT(parent - found.begin(), child - found.begin());

  // A start that is itself a link is not entered either.
  EXPECT_TRUE(find_measurement_folders(run / "linked").empty());
  // A plotter file reached through a link counts.
  write_file(tmp.path() / "target.txt", "X=1\n");
  fs::create_directories(run / "via-link");
  // A plotter.txt that is itself a link to a regular file counts, even though directory links are
  // not entered.
  fs::create_symlink(tmp.path() / "target.txt", run / "via-link" / "plotter.txt");
  EXPECT_EQ(find_measurement_folders(run / "via-link"), std::vector<fs::path>{run / "via-link"});
}

// Eight levels below the start is the deepest folder found; the plotter file one level further is
// not reported. A missing start gives an empty list rather than an error.
TEST(FindMeasurementFolders, StopsNineLevelsBelowTheStart) {
  TempFolder tmp;
  fs::path eight = tmp.path();
  for (int i = 1; i <= 8; ++i) eight /= "d" + std::to_string(i);
  write_file(eight / "plotter.txt", "A=1\n");
  write_file(eight / "d9" / "plotter.txt", "A=2\n");
  EXPECT_EQ(find_measurement_folders(tmp.path()), std::vector<fs::path>{eight});
  EXPECT_TRUE(find_measurement_folders(tmp.path() / "missing").empty());
}

TEST(PatternSortKey, MultisequentialThenRandomThenByName) {
  std::vector<fs::path> folders = {"/r/random", "/r/other", "/r/Multisequential", "/r/load/multisequential",
                                   "/r/abc",    "/r/idle/multisequential"};
  // Folders named exactly "multisequential" come first and "random" second. The rest follow by
  // byte order of the name, so "Multisequential" sorts before "abc". The two multisequential
  // folders have equal keys and stay in their input order here.
  sort_measurement_folders(folders);
  EXPECT_EQ(folders, (std::vector<fs::path>{"/r/load/multisequential", "/r/idle/multisequential", "/r/random",
                                            "/r/Multisequential", "/r/abc", "/r/other"}));
  // The key uses the last path component and ignores a trailing separator. The root, or a name
  // that isn't valid UTF-8, gives an empty name.
  EXPECT_EQ(pattern_sort_key("/r/random/").name, "random");
  EXPECT_EQ(pattern_sort_key("/r/random/").pattern_class, 1);
  EXPECT_EQ(pattern_sort_key("/").name, "");
  EXPECT_EQ(pattern_sort_key("/r/bad\xFF").name, "");
  // Keys compare by class and then by name, so a name sorts before a longer name it is a prefix
  // of.
  EXPECT_LT(pattern_sort_key("/r/ab"), pattern_sort_key("/r/abc"));
}

TEST(ReadPlotterMap, TrimsLinesSplitsAtFirstEqualsAndKeepsTheLastValue) {
  TempFolder tmp;
  write_file(tmp.path() / "plotter.txt",
             "MEM_FREQ=4800\r\n  \xC2\xA0N_CHANNELS=2 x 64 \t\nMEM_FREQ=5600\nKEY = VALUE\nno equals\n=empty\nA=b=c");
  PlotterMap map = read_plotter_map(tmp.path());
  EXPECT_EQ(map, (PlotterMap{{"MEM_FREQ", "5600"},
                             {"N_CHANNELS", "2 x 64"},
                             {"KEY ", " VALUE"},
                             {"", "empty"},
                             {"A", "b=c"}}));
  EXPECT_EQ(plotter_number(map, "MEM_FREQ"), 5600.0);
  // The stored key is "KEY " with its blank, so a lookup of "KEY" finds nothing.
  EXPECT_FALSE(plotter_number(map, "KEY"));

  // A file that isn't valid UTF-8 gives an empty map rather than the lines before the bad byte.
  write_file(tmp.path() / "plotter.txt", "A=\xFF\n");
  EXPECT_TRUE(read_plotter_map(tmp.path()).empty());
  EXPECT_TRUE(read_plotter_map(tmp.path() / "missing").empty());
}

TEST(ReadPlotterMap, APipeUnderTheNameIsRefusedWithoutBlocking) {
  // Nothing ever writes to this pipe: a reader that opened it as a file would
  // wait forever.
  TempFolder tmp;
  // The FIFO stands where plotter.txt should be; the test only passes if read_plotter_map returns
  // instead of waiting on it.
  ASSERT_EQ(::mkfifo((tmp.path() / "plotter.txt").c_str(), 0600), 0);
  EXPECT_TRUE(read_plotter_map(tmp.path()).empty());
}

TEST(FirstNumber, TakesTheFirstRunOfDigitsAndDots) {
  struct Case {
    const char* text;
    bool found;
    double value = 0;
    size_t end = 0;
  };
  // A sign is not part of the number: "-5" gives 5, ending at 2. A leading dot is skipped, so ".5"
  // gives 5. The run ends at the first other character, so "DDR5-4800" gives 5 with end 4. A
  // trailing dot is taken into the run, so "v 5." ends at 4. A first run with two dots, as in
  // "1.2.3", makes the whole text give nothing instead of moving on to 4.
  const Case cases[] = {
      {"4800", true, 4800, 4},     {"-5", true, 5, 2},          {".5", true, 5, 2},
      {"DDR5-4800", true, 5, 4},   {"3200 MT/s", true, 3200, 4}, {"2.4 GHz", true, 2.4, 3},
      {"Could not detect", false}, {"", false},                  {"1.2.3 and 4", false},
      {"v 5.", true, 5, 4},
  };
  for (const auto& c : cases) {
    auto n = first_number(c.text);
    ASSERT_EQ(n.has_value(), c.found) << c.text;
    if (!c.found) continue;
    EXPECT_EQ(n->value, c.value) << c.text;
    EXPECT_EQ(n->end, c.end) << c.text;
  }
}

}  // namespace
}  // namespace tarn
