#pragma once
// Measurement folders (folders holding "plotter.txt") and the machine facts
// the benchmark records in them.
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarn {

// The KEY=VALUE facts of a "plotter.txt", ordered by the keys' bytes.
using PlotterMap = std::map<std::string, std::string>;

inline constexpr const char* kPlotterFileName = "plotter.txt";
inline constexpr const char* kProcessedFolderName = "processed";
// Folders this many levels below the start of the search are not examined.
inline constexpr int kMeasurementSearchDepthLimit = 9;

// The folders at or below `start` that hold a file named "plotter.txt":
// depth first, a folder before its sub-folders, siblings in listing order.
// Symbolic links and "processed" folders are never entered, folders nine or
// more levels below `start` are skipped, and whatever cannot be read is left
// out.
std::vector<std::filesystem::path> find_measurement_folders(const std::filesystem::path& start);

// Preference of a measurement folder by its last name: "multisequential"
// (class 0), then "random" (class 1), then every other name (class 2), each
// class ordered by the name's bytes.
struct PatternSortKey {
  int pattern_class = 2;
  std::string name;
  friend bool operator<(const PatternSortKey& a, const PatternSortKey& b) {
    if (a.pattern_class != b.pattern_class) return a.pattern_class < b.pattern_class;
    return a.name < b.name;
  }
  friend bool operator==(const PatternSortKey&, const PatternSortKey&) = default;
};

PatternSortKey pattern_sort_key(const std::filesystem::path& folder);

// Stable sort by `pattern_sort_key`: folders with equal keys keep their
// search order.
void sort_measurement_folders(std::vector<std::filesystem::path>& folders);

// The facts of the folder's "plotter.txt"; empty when the file is missing,
// unreadable or not UTF-8.
PlotterMap read_plotter_map(const std::filesystem::path& folder);

// Parses "plotter.txt" text: each line trimmed of white space, split at its
// first "="; later keys replace earlier ones.
PlotterMap parse_plotter_text(std::string_view text);

// The value of `key`, trimmed of white space and read as a number; none when
// the key is missing or its value is not a number.
std::optional<double> plotter_number(const PlotterMap& map, const std::string& key);

// The first decimal number in a text (a run of digits and dots starting at
// the first ASCII digit) and the byte position just after it.
struct FoundNumber {
  double value = 0;
  size_t end = 0;
};
std::optional<FoundNumber> first_number(std::string_view text);

}  // namespace tarn
