// The report PDF: its page as independent readers see it (qpdf, pdftotext,
// a rendering kept as an artefact), and the drawing operators for the edge
// cases of axes, colours, single points and cancellation.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>

#include "exports/pdf_writer.h"
#include "exports/report_pdf.h"
#include "exports/pdf_readers.h"

namespace tarn {
namespace {

namespace fs = std::filesystem;

ExportStop never_stop() {
  return ExportStop([] { return false; }, ExportStop::Clock::time_point::max());
}

// A curve of `n` points rising towards `peak` GB/s, lightest load first.
Curve rising_curve(std::int64_t ratio, int n, double peak) {
  Curve c{ratio, {}};
  for (int i = 0; i < n; ++i) {
    const double u = (i + 1.0) / n;
    c.points.push_back({peak * u, 90 + 150 * u * u * u * u});
  }
  return c;
}

// The uncompressed content stream of object 5.
std::string content_of(const std::string& pdf) {
  const std::string head = "5 0 obj\n<< /Length ";
  const auto at = pdf.find(head);
  if (at == std::string::npos) return {};
  const std::size_t length = std::stoul(pdf.substr(at + head.size()));
  const auto start = pdf.find("stream\n", at) + 7;
  return pdf.substr(start, length);
}

std::string write_artefact(const std::string& name, const std::string& bytes) {
  const fs::path file = testing::artefact_folder() / name;
  std::ofstream(file, std::ios::binary) << bytes;
  return file.string();
}

TEST(ReportPdf, IndependentReadersSeeTheWholePage) {
  std::vector<Curve> curves;
  for (std::int64_t r = 0; r <= 100; r += 25) curves.push_back(rising_curve(r, 40, 30 + r * 0.3));
  curves.push_back(Curve{60, {{20, 120}}});
  auto pdf = write_report_pdf(curves, 76.8, 47.0588, never_stop());
  ASSERT_TRUE(pdf.ok()) << pdf.message();
  const fs::path file = write_artefact("report.pdf", *pdf);

  EXPECT_TRUE(testing::qpdf_accepts(file));
  const std::string text = testing::pdf_text(file);
  for (const std::string expected :
       {"Tarn memory system results", "Tarn Score: 47.06 | 6 read/write mixes", "Bandwidth (GB/s)",
        "Latency (ns)", "Theoretical peak: 76.8 GB/s (dashed line)", "Reads",
        "Tarn GUI 1.0.0-beta | Raw averages, no smoothing", "0%", "10%", "50%", "90%", "100%"})
    EXPECT_NE(text.find(expected), std::string::npos) << expected << " not in:\n" << text;
  // The separators are three spaces on each side of the bar.
  EXPECT_NE(content_of(*pdf).find("(Tarn Score: 47.06   |   6 read/write mixes) Tj"), std::string::npos);
  // Kept for a person to look at.
  EXPECT_TRUE(testing::render_pdf(file, testing::artefact_folder() / "report", 100));
}

TEST(ReportPdf, FiveObjectsInOrderAfterTheHeader) {
  auto pdf = write_report_pdf({rising_curve(50, 10, 20)}, 0, std::nullopt, never_stop());
  ASSERT_TRUE(pdf.ok());
  EXPECT_EQ(pdf->substr(0, 15), "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n");
  std::size_t at = 0;
  for (const char* object : {"1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>",
                             "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                             "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 842 595] "
                             "/Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>",
                             "4 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>", "5 0 obj\n"}) {
    const auto found = pdf->find(object, at);
    ASSERT_NE(found, std::string::npos) << object;
    at = found;
  }
  EXPECT_NE(pdf->find("trailer\n<< /Size 6 /Root 1 0 R >>"), std::string::npos);
}

TEST(ReportPdf, WithoutPeakNoDashedLineAndSmallDataGivesUnitAxis) {
  auto pdf = write_report_pdf({rising_curve(0, 5, 0.5), rising_curve(50, 5, 0.7), rising_curve(100, 5, 0.9)}, 0,
                              std::nullopt, never_stop());
  ASSERT_TRUE(pdf.ok());
  const std::string content = content_of(*pdf);
  EXPECT_EQ(content.find(" d\n"), std::string::npos);
  EXPECT_EQ(content.find("Theoretical"), std::string::npos);
  EXPECT_NE(content.find("(3 read/write mixes   |   Measured bandwidth and latency)"), std::string::npos);
  // Xmax = 1.06: the tick labels read 0.0, 0.2, 0.4, 0.6, 0.8 and 1.1, each
  // 9 points left of its grid line.
  for (const char* tick : {"BT /F1 9 Tf 65 83 Td (0.0) Tj ET", "BT /F1 9 Tf 189.4 83 Td (0.2) Tj ET",
                           "BT /F1 9 Tf 313.8 83 Td (0.4) Tj ET", "BT /F1 9 Tf 438.2 83 Td (0.6) Tj ET",
                           "BT /F1 9 Tf 562.6 83 Td (0.8) Tj ET", "BT /F1 9 Tf 687 83 Td (1.1) Tj ET"})
    EXPECT_NE(content.find(tick), std::string::npos) << tick << "\n" << content.substr(0, 1500);
}

TEST(ReportPdf, PeakEntersTheAxisAndIsDrawnDashed) {
  // Data up to 10 GB/s, peak 100: Xmax = 106, the line at 100/106 of the width.
  auto pdf = write_report_pdf({rising_curve(50, 5, 10)}, 100, std::nullopt, never_stop());
  ASSERT_TRUE(pdf.ok());
  const std::string content = content_of(*pdf);
  const float x = static_cast<float>(100 / 106.0) * 622.0f + 74.0f;
  char line[128];
  std::string x_text;
  append_pdf_number(x_text, x, 3);
  std::snprintf(line, sizeof line, "0.45 0.5 0.55 RG 0.8 w [3 3] 0 d\n%s 102 m %s 476 l S\n", x_text.c_str(),
                x_text.c_str());
  EXPECT_NE(content.find(line), std::string::npos) << line;
  EXPECT_NE(content.find("(Theoretical peak: 100.0 GB/s \\(dashed line\\)) Tj"), std::string::npos);
  EXPECT_NE(content.find("(106.0) Tj"), std::string::npos);
}

TEST(ReportPdf, ColoursSinglePointsAndRatiosOutsideTheRange) {
  auto pdf = write_report_pdf({Curve{-20, {{5, 100}}}, Curve{150, {{6, 110}, {7, 120}}}}, 0, std::nullopt,
                              never_stop());
  ASSERT_TRUE(pdf.ok());
  const std::string content = content_of(*pdf);
  // -20 takes the colour of 0 %, 150 that of 100 %.
  EXPECT_NE(content.find("0.071 0.31 0.596 RG 0.071 0.31 0.596 rg 1.1 w\n"), std::string::npos);
  EXPECT_NE(content.find("0.511 0.68 0.866 RG 0.511 0.68 0.866 rg 1.1 w\n"), std::string::npos);
  // The single point: a move to it, then a filled 3 x 3 square centred on it.
  const float x = static_cast<float>(5 / (1.06 * 7)) * 622.0f + 74.0f;
  const float y = static_cast<float>(100 / (1.06 * 120)) * 374.0f + 102.0f;
  std::string expected;
  append_pdf_number(expected, x, 3);
  expected += ' ';
  append_pdf_number(expected, y, 3);
  expected += " m\n";
  append_pdf_number(expected, x - 1.5, 3);
  expected += ' ';
  append_pdf_number(expected, y - 1.5, 3);
  expected += " 3 3 re f\n";
  EXPECT_NE(content.find(expected), std::string::npos) << expected << "\n" << content;
  // The legend's eleven steps, the middle one in the 50 % colour.
  EXPECT_NE(content.find("0.291 0.495 0.731 rg\n727 276 12 16 re f\n"), std::string::npos);
  EXPECT_NE(content.find("BT /F1 9 Tf 747 420 Td (100%) Tj ET"), std::string::npos);
}

TEST(ReportPdf, CancelStopsWithinTwoHundredFiftySixPoints) {
  struct Case {
    int answer_true_at;  // the check (1-based) that first reports a stop
    bool ok;
  };
  for (const Case c : {Case{1, false}, Case{2, false}, Case{5, true}}) {
    std::atomic<int> checks{0};
    ExportStop stop([&] { return ++checks >= c.answer_true_at; }, ExportStop::Clock::time_point::max());
    // One curve of 1000 points: checked before it and after 256, 512 and 768
    // points.
    auto pdf = write_report_pdf({rising_curve(50, 1000, 40)}, 0, std::nullopt, stop);
    EXPECT_EQ(pdf.ok(), c.ok) << c.answer_true_at;
    if (!c.ok) {
      EXPECT_EQ(pdf.message(), "Export cancelled.");
      EXPECT_EQ(checks.load(), c.answer_true_at);
    } else {
      EXPECT_EQ(checks.load(), 4);
    }
  }
  // A deadline that has passed stops it too.
  auto late = write_report_pdf({rising_curve(50, 10, 40)}, 0, std::nullopt,
                               ExportStop([] { return false; }, ExportStop::Clock::now()));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.message(), "Export cancelled.");
}

TEST(ReportPdf, PointsThatCannotBePlacedAreLeftOut) {
  const double nan = std::nan("");
  auto pdf = write_report_pdf({Curve{50, {{nan, 100}, {10, 110}, {20, INFINITY}, {30, 150}}}}, 0, std::nullopt,
                              never_stop());
  ASSERT_TRUE(pdf.ok());
  const std::string content = content_of(*pdf);
  EXPECT_EQ(content.find("nan"), std::string::npos);
  EXPECT_EQ(content.find("inf"), std::string::npos);
  // Xmax follows the finite bandwidths (30 x 1.06 = 31.8).
  EXPECT_NE(content.find("(31.8) Tj"), std::string::npos);
  const fs::path file = write_artefact("report-nan.pdf", *pdf);
  EXPECT_TRUE(testing::qpdf_accepts(file));
}

TEST(PdfNumber, ShortFixedText) {
  struct Case {
    double value;
    int decimals;
    const char* text;
  };
  for (const Case c : {Case{74, 3, "74"}, Case{189.4000015, 3, "189.4"}, Case{0.0004, 3, "0"},
                       Case{-0.0004, 3, "0"}, Case{-1.25, 2, "-1.25"}, Case{NAN, 2, "0"}, Case{0.071, 4, "0.071"}}) {
    std::string out;
    append_pdf_number(out, c.value, c.decimals);
    EXPECT_EQ(out, c.text) << c.value;
  }
  std::string s;
  append_pdf_string(s, "a(b)c\\");
  EXPECT_EQ(s, "(a\\(b\\)c\\\\)");
}

}  // namespace
}  // namespace tarn
