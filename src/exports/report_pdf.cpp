/*
 * Builds the report page as one PDF content stream in a string, then wraps it in a five-object
 * PDF. The string is filled in drawing order: title and subtitle, grid with tick labels, axis
 * titles, one stroked path per curve, the dashed peak line, the legend and the footer. Both axes
 * share one scale derived from the largest finite point values plus headroom, so every curve and
 * the peak line land inside the plot area. The stop flag is polled before each curve and every 256
 * points, and a requested stop discards the whole page.
 */
#include "exports/report_pdf.h"

#include <algorithm>
#include <cmath>

#include "core/number_text.h"
#include "exports/pdf_writer.h"
#include "state/run_record.h"

namespace tarn {

namespace {

// The plot area in PDF points (origin at the lower left of the page).
constexpr float kPlotLeft = 74, kPlotBottom = 102, kPlotWidth = 622, kPlotHeight = 374;
// These equal kPlotLeft + kPlotWidth and kPlotBottom + kPlotHeight; change them together.
constexpr double kPlotRight = 696, kPlotTop = 476;
// Each axis runs 6 % past its largest value, so the highest point does not sit on the plot's edge:
// a peak latency of 200 ns gives a top label of 212.
constexpr double kAxisHeadroom = 1.06;
// Cancellation is polled every 256 points of a curve (never at point 0, which the per-curve check
// covers).
constexpr std::size_t kPointsPerCheck = 256;

// Colours as PDF operands.
constexpr const char* kTitleColour = "0.071 0.31 0.596";
constexpr const char* kTextColour = "0.3 0.35 0.4";
constexpr const char* kGridColour = "0.88 0.9 0.93";
constexpr const char* kPeakLineColour = "0.45 0.5 0.55";

constexpr const char* kTitle = "Tarn memory system results";

// Coordinates are written to 1/1000 point, colour parts to 4 decimals.
constexpr int kCoordinateDecimals = 3;
constexpr int kColourDecimals = 4;

void append_colour(std::string& out, std::int64_t ratio) {
  const double t = static_cast<double>(std::clamp<std::int64_t>(ratio, 0, 100)) / 100.0;
  append_pdf_number(out, 0.071 + 0.44 * t, kColourDecimals);
  out.push_back(' ');
  append_pdf_number(out, 0.31 + 0.37 * t, kColourDecimals);
  out.push_back(' ');
  append_pdf_number(out, 0.596 + 0.27 * t, kColourDecimals);
}

void append_point(std::string& out, double x, double y) {
  append_pdf_number(out, x, kCoordinateDecimals);
  out.push_back(' ');
  append_pdf_number(out, y, kCoordinateDecimals);
}

// The largest finite value of `values`, at least `floor`; NaN and infinities
// are left out, so that one broken sample cannot flatten the whole chart.
struct Maxima {
  double bandwidth = 1;
  double latency = 1;
};

// Each maximum starts at 1, so an empty curve list or all-zero values still give a non-zero
// divisor for map_axis, and values that are NaN or infinite are never taken as the maximum.
Maxima point_maxima(const std::vector<Curve>& curves) {
  Maxima m;
  for (const Curve& curve : curves) {
    for (const CurvePoint& p : curve.points) {
      if (std::isfinite(p.bandwidth_gbs)) m.bandwidth = std::max(m.bandwidth, p.bandwidth_gbs);
      if (std::isfinite(p.latency_ns)) m.latency = std::max(m.latency, p.latency_ns);
    }
  }
  return m;
}

// The quotient in double precision, the scaling and the offset in single
// precision.
float map_axis(double value, double maximum, float length, float offset) {
  // A NaN or infinite value yields a non-finite coordinate, which the curve loop skips. Example:
  // value 50, maximum 106, length 622, offset 74 gives 50 / 106 x 622 + 74 ≈ 367.4.
  return static_cast<float>(value / maximum) * length + offset;
}

// The score, when present, leads with two decimals, e.g. "Tarn Score: 87.50   |   11 read/write
// mixes".
std::string subtitle(std::size_t mixes, std::optional<double> overall_score) {
  if (overall_score)
    return "Tarn Score: " + fixed_decimals(*overall_score, 2) + "   |   " + std::to_string(mixes) +
           " read/write mixes";
  return std::to_string(mixes) + " read/write mixes   |   Measured bandwidth and latency";
}

}  // namespace

// A BT/ET text object: Tf selects font F1 at the size, Td moves the baseline to (x, y), Tj shows
// the escaped string.
void pdf_show_text(std::string& content, double x, double y, double size, std::string_view text) {
  content.append("BT /F1 ");
  append_pdf_number(content, size, kCoordinateDecimals);
  content.append(" Tf ");
  append_point(content, x, y);
  content.append(" Td ");
  append_pdf_string(content, text);
  content.append(" Tj ET\n");
}

Result<std::string> write_report_pdf(const std::vector<Curve>& curves, double theoretical_gbs,
                                     std::optional<double> overall_score, const ExportStop& stop) {
  std::size_t total_points = 0;
  for (const Curve& curve : curves) total_points += curve.points.size();
  std::string c;
  // About 24 bytes per point covers one "x y l" line at three decimals; 4096 covers the fixed
  // text, grid and legend.
  c.reserve(4096 + total_points * 24);

  // Title and subtitle.
  c.append(kTitleColour).append(" rg\n");
  pdf_show_text(c, 62, 552, 24, kTitle);
  c.append(kTextColour).append(" rg\n");
  pdf_show_text(c, 62, 525, 11, subtitle(curves.size(), overall_score));

  // Axis maxima; the theoretical peak always lies inside the plot.
  const bool has_peak = std::isfinite(theoretical_gbs) && theoretical_gbs > 0;
  const Maxima maxima = point_maxima(curves);
  // Taking the peak into the maximum keeps the dashed line within the plot: the peak maps to at
  // most 622 / 1.06 ≈ 587 points from the left edge.
  const double x_max = kAxisHeadroom * std::max(maxima.bandwidth, has_peak ? theoretical_gbs : 0.0);
  const double y_max = kAxisHeadroom * maxima.latency;

  // Grid and ticks.
  for (int i = 0; i <= 5; ++i) {
    // Six lines per axis at fifths of the plot; the labels are the same fractions of x_max and
    // y_max, e.g. x_max 100 gives 0.0, 20.0, ..., 100.0.
    const float f = static_cast<float>(i) / 5.0f;
    const float vx = f * kPlotWidth + kPlotLeft;
    const float vy = f * kPlotHeight + kPlotBottom;
    c.append(kGridColour).append(" RG 0.5 w\n");
    append_point(c, vx, kPlotBottom);
    c.append(" m ");
    append_point(c, vx, kPlotTop);
    c.append(" l S\n");
    append_point(c, kPlotLeft, vy);
    c.append(" m ");
    append_point(c, kPlotRight, vy);
    c.append(" l S\n");
    c.append(kTextColour).append(" rg\n");
    pdf_show_text(c, vx - 9.0, 83, 9, fixed_decimals(f * x_max, 1));
    pdf_show_text(c, 30, vy - 3.0, 9, fixed_decimals(f * y_max, 0));
  }

  // Axis titles.
  pdf_show_text(c, 325, 60, 11, "Bandwidth (GB/s)");
  pdf_show_text(c, 30, 490, 11, "Latency (ns)");

  // Curves. A point that cannot be placed (a coordinate that is not
  // finite) is left out rather than drawn at a made-up place.
  for (const Curve& curve : curves) {
    if (stop.requested()) return error(kExportCancelledSentence);
    append_colour(c, curve.ratio);
    c.append(" RG ");
    append_colour(c, curve.ratio);
    c.append(" rg 1.1 w\n");
    std::size_t drawn = 0;
    float first_x = 0, first_y = 0;
    for (std::size_t i = 0; i < curve.points.size(); ++i) {
      if (i > 0 && i % kPointsPerCheck == 0 && stop.requested()) return error(kExportCancelledSentence);
      const CurvePoint& p = curve.points[i];
      const float x = map_axis(p.bandwidth_gbs, x_max, kPlotWidth, kPlotLeft);
      const float y = map_axis(p.latency_ns, y_max, kPlotHeight, kPlotBottom);
      // Skipped points do not break the line: the next placed point continues the same path.
      if (!std::isfinite(x) || !std::isfinite(y)) continue;
      append_point(c, x, y);
      c.append(drawn == 0 ? " m\n" : " l\n");
      // The first placed point is remembered in case it is the only one.
      if (drawn == 0) first_x = x, first_y = y;
      ++drawn;
    }
    // A path of one moveto strokes nothing visible, so a lone point becomes a filled 3 x 3 square
    // centred on it; a curve with no placed point leaves only its colour operators.
    if (drawn == 1) {
      append_point(c, first_x - 1.5, first_y - 1.5);
      c.append(" 3 3 re f\n");
    } else if (drawn > 1) {
      c.append("S\n");
    }
  }

  // The theoretical peak.
  if (has_peak) {
    const float x = map_axis(theoretical_gbs, x_max, kPlotWidth, kPlotLeft);
    c.append(kPeakLineColour).append(" RG 0.8 w [3 3] 0 d\n");
    append_point(c, x, kPlotBottom);
    c.append(" m ");
    append_point(c, x, kPlotTop);
    c.append(" l S\n");
    c.append(kTextColour).append(" rg\n");
    pdf_show_text(c, 62, 38, 9, "Theoretical peak: " + fixed_decimals(theoretical_gbs, 1) + " GB/s (dashed line)");
  }

  // The legend: always the eleven steps 0 %, 10 %, ..., 100 %.
  for (int j = 0; j <= 10; ++j) {
    // Swatches sit 28 points apart from y 136 (0 %) to y 416 (100 %), each label 4 points above
    // its swatch's lower edge.
    append_colour(c, 10 * j);
    c.append(" rg\n727 ");
    append_pdf_number(c, 136 + 28 * j, 0);
    c.append(" 12 16 re f\n");
    c.append(kTextColour).append(" rg\n");
    pdf_show_text(c, 747, 140 + 28 * j, 9, std::to_string(10 * j) + "%");
  }

  // Legend title and footer.
  pdf_show_text(c, 723, 470, 10, "Reads");
  pdf_show_text(c, 510, 38, 9, std::string("Tarn GUI ") + kGuiVersion + " | Raw averages, no smoothing");

  // The dictionaries refer to each other as objects 1 to 5 (catalog, pages, page, font, content)
  // in the order they are added here, so the calls must keep this order.
  PdfWriter pdf = pdf_writer("1.7");
  pdf_dictionary_object(pdf, "<< /Type /Catalog /Pages 2 0 R >>");
  pdf_dictionary_object(pdf, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  // MediaBox 842 x 595 points is A4 landscape.
  pdf_dictionary_object(pdf,
                        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 842 595] "
                        "/Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>");
  pdf_dictionary_object(pdf, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  // Length is the byte size of the unfiltered content stream.
  pdf_stream_object(pdf, "<< /Length " + std::to_string(c.size()) + " >>", c);
  return pdf_finish(std::move(pdf));
}

}  // namespace tarn
