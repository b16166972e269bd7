/*
 * Turns a base64 PNG captured from the page into two files in the run's "results" folder: the PNG
 * bytes as received and a one-page PDF showing them. save_results checks and decodes everything
 * first (size limit, base64, PNG, page size), flattens the picture to RGB over white, compresses
 * it and builds the PDF, and only then touches the disk, refusing a linked "results" entry and
 * writing both files as one atomic pair. saved_results reports the same paths only when both files
 * exist as regular files. The page size comes from capture_points_per_pixel, shared by the fit
 * check and the PDF builder.
 */
#include "exports/results_capture.h"

#include <zlib.h>

#include <system_error>

#include "core/number_text.h"
#include "core/text.h"
#include "core/utf8.h"
#include "exports/base64.h"
#include "exports/pdf_writer.h"
#include "exports/png_decode.h"
#include "paths/atomic_write.h"
#include "platform/files.h"
#include "state/run_record.h"

namespace tarn {

namespace fs = std::filesystem;

namespace {

constexpr const char* kResultsFolder = "results";
constexpr int kCompressionLevel = 6;

Result<std::string> zlib_compress(const std::vector<std::uint8_t>& bytes) {
  // compressBound is the worst-case output size; the string is trimmed to the real size once
  // compress2 has set it.
  uLongf size = compressBound(static_cast<uLong>(bytes.size()));
  std::string out(size, '\0');
  const int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &size, bytes.data(),
                           static_cast<uLong>(bytes.size()), kCompressionLevel);
  if (rc != Z_OK) return error(std::string("The results image could not be compressed: ") + zError(rc));
  out.resize(size);
  return out;
}

bool is_regular_file_itself(const fs::path& path) {
  std::error_code ec;
  // symlink_status keeps a link to a regular file from counting, and the error_code form answers
  // false for a missing path instead of throwing.
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

}  // namespace

Json saved_results_json(const SavedResults& saved) {
  Json j = Json::object();
  j["directory"] = saved.directory.string();
  j["png"] = saved.png.string();
  j["pdf"] = saved.pdf.string();
  return j;
}

SavedResults saved_results_paths(const fs::path& run_folder) {
  std::string name = run_folder.filename().string();
  // A path ending in a separator, such as "runs/run-7/", has an empty filename and so falls back
  // to "results".
  if (name.empty() || !is_valid_utf8(name)) name = kResultsFolder;
  const fs::path directory = run_folder / kResultsFolder;
  return SavedResults{directory, directory / (name + ".png"), directory / (name + ".pdf")};
}

// 72 points per inch over 96 pixels per inch at the given scale: scale 1 gives 0.75, scale 2 gives
// 0.375; zero, negative and NaN scales fall back to 0.75.
double capture_points_per_pixel(double scale) { return scale > 0 ? 72.0 / (scale * 96.0) : 0.75; }

bool capture_page_fits(std::uint32_t width, std::uint32_t height, double scale) {
  const double k = capture_points_per_pixel(scale);
  auto fits = [](double side) { return side >= kMinCapturePagePoints && side <= kMaxCapturePagePoints; };
  // Example: 1920 x 1080 at scale 1 gives a 1440 x 810 point page, which fits.
  return fits(width * k) && fits(height * k);
}

std::string capture_pdf(std::uint32_t width, std::uint32_t height, double scale, std::string_view zlib_rgb) {
  const double k = capture_points_per_pixel(scale);
  const std::string page_width = fixed_decimals(width * k, 2);
  const std::string page_height = fixed_decimals(height * k, 2);
  PdfWriter pdf = pdf_writer("1.4");
  pdf_dictionary_object(pdf, "<< /Type /Catalog /Pages 2 0 R >>");
  pdf_dictionary_object(pdf, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  pdf_dictionary_object(pdf, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + page_width + " " + page_height +
                                 "] /Resources << /XObject << /Im0 4 0 R >> >> /Contents 5 0 R >>");
  pdf_stream_object(pdf,
                    "<< /Type /XObject /Subtype /Image /Width " + std::to_string(width) + " /Height " +
                        std::to_string(height) +
                        " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode /Length " +
                        std::to_string(zlib_rgb.size()) + " >>",
                    zlib_rgb);
  // The cm operator scales the image's unit square to the full page, so one image pixel covers k
  // points.
  const std::string content = "q " + page_width + " 0 0 " + page_height + " 0 0 cm /Im0 Do Q";
  pdf_stream_object(pdf, "<< /Length " + std::to_string(content.size()) + " >>", content);
  return pdf_finish(std::move(pdf));
}

Result<SavedResults> save_results(const WorkspaceRootGetter& workspace_root, const std::string& folder,
                                  std::string_view png_base64, double scale) {
  auto run = TRY(resolve_run_to_save(folder, workspace_root()));

  // The text, then the file it encodes.
  if (png_base64.size() > kMaxCaptureTextBytes) return error("The result capture is too large to save.");
  auto png = decode_base64_strict(trim_white_space(png_base64));
  if (!png) return error("The results image could not be read: " + png.message());

  // The picture as 8-bit RGB.
  auto image = TRY(decode_png(*png, kMaxCaptureSamples));
  if (image.width == 0 || image.height == 0) return error("The results image is empty.");
  const std::uint32_t width = image.width, height = image.height;
  if (!capture_page_fits(width, height, scale)) return error(kCapturePageSizeSentence);
  std::vector<std::uint8_t> rgb = rgb_over_white(image);
  // The samples and, below, the RGB buffer are released as soon as they are used, so only one
  // large copy is held at a time.
  image.samples = {};

  // The samples as one zlib stream, and the page around them.
  auto compressed = TRY(zlib_compress(rgb));
  rgb = {};
  const std::string pdf = capture_pdf(width, height, scale, compressed);

  // Nothing was written before this point: a refused image leaves the run
  // folder as it was. A "results" link would carry both files out of the run
  // (and the workspace), wherever it points.
  const SavedResults paths = saved_results_paths(run.path());
  if (auto entry = file_status(paths.directory, FollowLinks::No);
      entry && (entry->kind == FileKind::Link || entry->kind == FileKind::Other))
    return error(kCaptureLinkedFilesSentence);
  std::error_code ec;
  fs::create_directories(paths.directory, ec);
  if (ec) return error("Could not create " + paths.directory.string() + ": " + ec.message());
  // The two files are replaced as a pair: a failure leaves both as they were,
  // so the folder never holds a new picture beside an old page.
  const AtomicFile files[] = {{paths.png, *png}, {paths.pdf, pdf}};
  TRY(write_files_atomically(files));
  return paths;
}

Result<std::optional<SavedResults>> saved_results(const WorkspaceRootGetter& workspace_root,
                                                  const std::string& folder) {
  auto run = TRY(resolve_run_to_save(folder, workspace_root()));
  SavedResults paths = saved_results_paths(run.path());
  // Both files must be regular files themselves; a link or a single file answers none.
  if (is_regular_file_itself(paths.png) && is_regular_file_itself(paths.pdf))
    return std::optional<SavedResults>(std::move(paths));
  return std::optional<SavedResults>();
}

}  // namespace tarn
