#pragma once
// The saved results view of a run: the PNG the page rendered, stored
// unchanged, and a one-page PDF showing the same picture at its on-screen
// size, both in the run's "results" folder.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "metrics/load_run.h"
#include "state/state.h"

namespace tarn {

// The base64 text before trimming, and the decoded samples of the picture.
inline constexpr std::size_t kMaxCaptureTextBytes = 0x3000000;
inline constexpr std::uint64_t kMaxCaptureSamples = 0x8000000;

// Each side of the saved PDF page, in points: PDF readers refuse a page
// larger than 14,400 points, and a side under 0.005 points would be written
// as 0.00 (the page size carries two decimals).
inline constexpr double kMinCapturePagePoints = 0.005;
inline constexpr double kMaxCapturePagePoints = 14400;
inline constexpr const char* kCapturePageSizeSentence =
    "The results image cannot be laid out on a PDF page at this scale: each side must measure between 0.01 and "
    "14,400 points.";
// A "results" entry that is a link (or a special file) is never written
// through.
inline constexpr const char* kCaptureLinkedFilesSentence = "Linked files and special files cannot be exported.";

// Where a run's saved results lie; the answer of both commands.
struct SavedResults {
  std::filesystem::path directory;
  std::filesystem::path png;
  std::filesystem::path pdf;
};

// {"directory", "png", "pdf"}: the paths' display text.
Json saved_results_json(const SavedResults& saved);

// R/"results", with N.png and N.pdf in it, N being the run folder's name
// ("results" when it has none that is valid UTF-8).
SavedResults saved_results_paths(const std::filesystem::path& run_folder);

// The one-page PDF showing an RGB picture of w x h pixels, at 72 / (scale x
// 96) points per pixel (0.75 for a scale that is not above 0), its samples
// given as one zlib stream.
std::string capture_pdf(std::uint32_t width, std::uint32_t height, double scale, std::string_view zlib_rgb);

// Page scale in points per image pixel.
double capture_points_per_pixel(double scale);

// Whether a picture of w x h pixels at this scale makes a page whose sides
// both lie between kMinCapturePagePoints and kMaxCapturePagePoints.
bool capture_page_fits(std::uint32_t width, std::uint32_t height, double scale);

// save_results: stores the capture for the run folder the page names (the
// command holds the workspace guard).
Result<SavedResults> save_results(const WorkspaceRootGetter& workspace_root, const std::string& folder,
                                  std::string_view png_base64, double scale);

// saved_results: the paths when both files are regular files, else none.
Result<std::optional<SavedResults>> saved_results(const WorkspaceRootGetter& workspace_root, const std::string& folder);

}  // namespace tarn
