// Reading a measurement folder's curves from the raw files or the processed CSV.
#include "measurements/curves.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include "core/text.h"
#include "core/utf8.h"
#include "measurements/point_cache.h"
#include "measurements/measurement_folders.h"
#include "measurements/text_numbers.h"
#include "platform/files.h"

namespace tarn {
namespace fs = std::filesystem;

namespace {

// Exact byte match against the header fields, first match wins; no trimming, so a header field "
// pause" does not match "pause".
std::optional<size_t> column(const std::vector<std::string_view>& header, std::string_view name) {
  auto it = std::find(header.begin(), header.end(), name);
  if (it == header.end()) return std::nullopt;
  return static_cast<size_t>(it - header.begin());
}

// The pause is kept only to order the points of a curve; it is NaN when the column is missing or
// unreadable.
struct Row {
  double pause;
  CurvePoint point;
};

}  // namespace

Result<std::vector<Curve>> parse_processed_curves(std::string_view text, const fs::path& file) {
  const std::vector<std::string_view> lines = split_lines(text);
  // The first line is always taken as the header; data rows start at the second line.
  const std::vector<std::string_view> header = split_at(lines.front(), ',');

  std::optional<size_t> ratio_col = column(header, "read_pct_rounded");
  // "rd_percentage" is used only when "read_pct_rounded" is absent.
  if (!ratio_col) ratio_col = column(header, "rd_percentage");
  if (!ratio_col) return error("memory_curves.csv has no read-ratio column");
  const std::optional<size_t> bandwidth_col = column(header, "bandwidth_mean");
  if (!bandwidth_col) return error("memory_curves.csv has no bandwidth_mean column");
  const std::optional<size_t> latency_col = column(header, "latency_mean");
  if (!latency_col) return error("memory_curves.csv has no latency_mean column");
  const std::optional<size_t> pause_col = column(header, "pause");

  // Every index a row is read at; with columns at 0, 3 and 5 a row needs six fields, and shorter
  // rows are skipped rather than failing.
  size_t highest = std::max({*ratio_col, *bandwidth_col, *latency_col});
  if (pause_col) highest = std::max(highest, *pause_col);

  std::map<std::int64_t, std::vector<Row>> groups;
  bool any = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string_view> fields = split_at(lines[i], ',');
    if (fields.size() <= highest) continue;
    auto ratio = parse_number(fields[*ratio_col]);
    auto bandwidth = parse_number(fields[*bandwidth_col]);
    auto latency = parse_number(fields[*latency_col]);
    if (!ratio || !bandwidth || !latency) continue;
    if (!std::isfinite(*ratio) || !std::isfinite(*bandwidth) || !std::isfinite(*latency)) continue;
    // The ratio to the nearest integer, halves away from zero; the range is
    // checked on that integer, so 100.4 joins the curve of 100 and 100.5 is
    // dropped, and at the other end -0.4 joins the curve of 0 while -0.5
    // (rounded to -1) is dropped.
    const double rounded = std::round(*ratio);
    // A zero or negative bandwidth or latency drops the row; the ratio is checked after rounding,
    // as the comment above traces.
    if (rounded < 0 || rounded > 100 || !(*bandwidth > 0) || !(*latency > 0)) continue;
    double pause = std::numeric_limits<double>::quiet_NaN();
    // An unreadable pause does not drop the row: it keeps NaN and so only affects where the point
    // sorts.
    if (pause_col) pause = parse_number(fields[*pause_col]).value_or(pause);
    groups[static_cast<std::int64_t>(rounded)].push_back(Row{pause, CurvePoint{*bandwidth, *latency}});
    any = true;
  }
  // Fails only when no row at all survived; rows dropped for bad fields are otherwise silent.
  if (!any) return error("No usable bandwidth-latency points in " + file.string());

  std::vector<Curve> curves;
  // The map yields ratios ascending, and each group holds at least one row because a group is
  // created only by a push.
  for (auto& [ratio, rows] : groups) {
    // Descending by total order: pauses 0, 100 and NaN (sign clear) run NaN, 100, 0; stable, so
    // equal pauses keep file order.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Row& a, const Row& b) { return total_order_key(a.pause) > total_order_key(b.pause); });
    Curve curve{ratio, {}};
    curve.points.reserve(rows.size());
    for (const Row& r : rows) curve.points.push_back(r.point);
    curves.push_back(std::move(curve));
  }
  return curves;
}

Result<std::vector<Curve>> read_curves(const fs::path& folder) {
  // A fresh cache per call: nothing is known from earlier calls, so every point is read.
  LiveCurveCache cache;
  return read_curves(folder, cache);
}

Result<std::vector<Curve>> read_curves(const fs::path& folder, LiveCurveCache& cache) {
  // Raw files win only when they yield a non-empty list; none or an empty list falls through to
  // the processed file.
  if (auto curves = read_live_curves(cache, folder); curves && !curves->empty()) return std::move(*curves);

  const fs::path file = folder / kProcessedFolderName / kProcessedCurvesFile;
  std::string text;
  // A missing, unreadable or non-UTF-8 processed file all give the same sentence.
  if (read_regular_file(file, text) != FileRead::Ok || !is_valid_utf8(text))
    return error("No measurements could be read from " + folder.string() +
                 ": the raw counter files hold no complete bandwidth/latency pair, and there is no processed "
                 "memory_curves.csv either.");
  return parse_processed_curves(text, file);
}

}  // namespace tarn
