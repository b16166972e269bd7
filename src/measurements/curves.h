#pragma once
// The bandwidth-latency curves of one measurement folder: from the raw
// measurement files when they yield a point, else from the folder's
// "processed/memory_curves.csv".
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "measurements/curve.h"
#include "measurements/point_cache.h"

namespace tarn {

inline constexpr const char* kProcessedCurvesFile = "memory_curves.csv";

// A non-empty curve list (ratio ascending, points from the largest pause to
// the smallest) or the sentence saying why there is none. Changes nothing on
// disk.
Result<std::vector<Curve>> read_curves(const std::filesystem::path& folder);
// The same through the caller's fresh cache, which afterwards holds the
// point table of the raw files (empty when the curves came from the
// processed file).
Result<std::vector<Curve>> read_curves(const std::filesystem::path& folder, LiveCurveCache& cache);

// The curves of a processed curves file's text; `file` names it in the
// failure sentence.
Result<std::vector<Curve>> parse_processed_curves(std::string_view text, const std::filesystem::path& file);

}  // namespace tarn
