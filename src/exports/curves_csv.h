#pragma once
// "memory_curves.csv": the measured points of a measurement folder, one line
// per (read ratio, pause), in the order of the point table (ratio ascending,
// then pause ascending).
#include <map>
#include <string>

#include "core/result.h"
#include "exports/export_stop.h"
#include "measurements/point_cache.h"

namespace tarn {

inline constexpr const char* kCurvesCsvHeader = "rd_percentage,pause,bandwidth_mean,latency_mean";

// The shortest decimal text that reads back as the same double, without an
// exponent: 80, 12.5, 0.000125.
void append_plain_decimal(std::string& out, double value);

// The whole file: the header, then one row per point, each line ending in a
// line feed. "Export cancelled." when `stop` is requested before a row.
Result<std::string> curves_csv_text(const std::map<PointKey, PointValue>& points, const ExportStop& stop);

}  // namespace tarn
