// Finding the benchmark's measurement folders, their display order, and the
// plotter facts each holds.
#include "measurements/measurement_folders.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "core/text.h"
#include "core/utf8.h"
#include "measurements/text_numbers.h"
#include "platform/files.h"

namespace tarn {
namespace fs = std::filesystem;

namespace {

void walk(const fs::path& folder, int depth, std::vector<fs::path>& found) {
  // The start is depth 0, so with the limit at 9 depths 0 to 8 are examined and deeper folders are
  // never opened.
  if (depth >= kMeasurementSearchDepthLimit) return;

  const auto self = file_status(folder, FollowLinks::No);
  // Checked without following links, so a link to a folder is neither examined nor entered, even
  // when it is the start.
  if (!self || self->kind == FileKind::Link) return;

  // Followed through links: anything that is not a folder, such as a file or a link to one, marks
  // the folder.
  const auto plotter = file_status(folder / kPlotterFileName, FollowLinks::Yes);
  if (plotter && plotter->kind != FileKind::Folder) found.push_back(folder);

  // The listing tells most entries' kinds itself; only an entry it leaves
  // open is looked up, relative to the open folder. A measurement folder
  // holds tens of thousands of raw files, none of which needs a query.
  const FileDescriptor listed = open_folder(folder);
  if (!listed) return;
  // Sub-folder names are collected during the listing and walked after it, keeping the listing
  // order.
  std::vector<std::string> sub_folders;
  (void)list_folder(listed, [&](std::string_view name, FileKind kind) {
    if (kind == FileKind::Other) {
      // Looked up without following links, so an entry that turns out to be a link is not entered
      // below.
      const auto status = file_status_at(listed, std::string(name), FollowLinks::No);
      if (!status) return;
      kind = status->kind;
    }
    // "processed" is skipped by exact name at every depth.
    if (kind != FileKind::Folder || name == kProcessedFolderName) return;
    sub_folders.emplace_back(name);
  });
  for (const std::string& name : sub_folders) walk(folder / name, depth + 1, found);
}

}  // namespace

std::vector<fs::path> find_measurement_folders(const fs::path& start) {
  std::vector<fs::path> found;
  walk(start, 0, found);
  return found;
}

PatternSortKey pattern_sort_key(const fs::path& folder) {
  // The last named component; trailing separators and "." do not count.
  std::string text = folder.native();
  while (true) {
    // The size check keeps a lone "/" from being emptied.
    if (text.size() > 1 && text.back() == '/') {
      text.pop_back();
    } else if (text.size() >= 2 && text.compare(text.size() - 2, 2, "/.") == 0) {
      text.resize(text.size() - 2);
    } else {
      break;
    }
  }
  std::string name = fs::path(text).filename().native();
  // An unusable name becomes empty, which falls into class 2 and sorts before every other class-2
  // name.
  if (name == "." || name == ".." || !is_valid_utf8(name)) name.clear();

  PatternSortKey key;
  key.pattern_class = name == "multisequential" ? 0 : name == "random" ? 1 : 2;
  key.name = std::move(name);
  return key;
}

void sort_measurement_folders(std::vector<fs::path>& folders) {
  std::vector<std::pair<PatternSortKey, fs::path>> keyed;
  keyed.reserve(folders.size());
  for (auto& f : folders) keyed.emplace_back(pattern_sort_key(f), std::move(f));
  // The paths are moved into the pairs and back, so the caller's vector ends with the same paths
  // in key order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  folders.clear();
  for (auto& k : keyed) folders.push_back(std::move(k.second));
}

PlotterMap parse_plotter_text(std::string_view text) {
  PlotterMap map;
  size_t start = 0;
  // The loop runs while start equals the size too, so text ending in "\n" yields a final empty
  // line, which has no "=" and is skipped.
  while (start <= text.size()) {
    size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    line = trim_white_space(line);
    size_t eq = line.find('=');
    // Only the whole line is trimmed, so "A = 1" gives the key "A " and the value " 1";
    // plotter_number trims the value later but keys must match as stored.
    if (eq != std::string_view::npos) map[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return map;
}

PlotterMap read_plotter_map(const fs::path& folder) {
  std::string text;
  // Any read failure or invalid UTF-8 gives an empty map, the same as a file with no "=" lines.
  if (read_regular_file(folder / kPlotterFileName, text) != FileRead::Ok || !is_valid_utf8(text)) return {};
  return parse_plotter_text(text);
}

std::optional<double> plotter_number(const PlotterMap& map, const std::string& key) {
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return parse_number(trim_white_space(it->second));
}

std::optional<FoundNumber> first_number(std::string_view text) {
  size_t start = 0;
  while (start < text.size() && !(text[start] >= '0' && text[start] <= '9')) ++start;
  if (start == text.size()) return std::nullopt;
  size_t end = start;
  while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == '.')) ++end;
  // The whole run of digits and dots is parsed at once; if parse_number rejects a run such as
  // "1.2.3" the result is none, with no search further on.
  auto value = parse_number(text.substr(start, end - start));
  if (!value) return std::nullopt;
  // end is the position just after the run: "x12.5ms" gives 12.5 and 5.
  return FoundNumber{*value, end};
}

}  // namespace tarn
