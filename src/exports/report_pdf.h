#pragma once
// The report of one measurement folder: an A4 landscape page with the title,
// a subtitle carrying the Tarn Score or the number of read/write mixes, every
// bandwidth-latency curve (bandwidth across, latency up), the theoretical
// peak as a dashed line, the legend of read ratios and the footer. Vector
// graphics and the standard Helvetica font only; nothing is embedded.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "exports/export_stop.h"
#include "measurements/curve.h"

namespace tarn {

// The PDF bytes, or "Export cancelled." when `stop` is requested before a
// curve or after any 256 points of one. `theoretical_gbs` is the unrounded
// peak (0 when unknown); `overall_score` the score shown in the subtitle.
Result<std::string> write_report_pdf(const std::vector<Curve>& curves, double theoretical_gbs,
                                     std::optional<double> overall_score, const ExportStop& stop);

// One text item of the page content in the current fill colour: font "F1" at
// `size`, its baseline starting at (x, y).
void pdf_show_text(std::string& content, double x, double y, double size, std::string_view text);

}  // namespace tarn
