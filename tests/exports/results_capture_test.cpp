// Saving the results view: the strict base64 decoder, PNG decoding and the
// RGB conversion, the size limits, the one-page PDF byte layout, the folder
// checks and saved_results. Every PDF written is checked with qpdf and
// pdfimages.
#include <gtest/gtest.h>
#include <zlib.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <cmath>
#include <csignal>
#include <functional>
#include <limits>
#include <sstream>

#include "core/text.h"
#include "exports/base64.h"
#include "exports/pdf_readers.h"
#include "exports/png_maker.h"
#include "measurements/measurement_fixture.h"
#include "exports/results_capture.h"
#include "state/run_record.h"

namespace tarn {
namespace {

namespace fs = std::filesystem;

// The run folder the fixture creates inside its workspace; the saved files take this name with
// .png and .pdf.
constexpr const char* kRunName = "measuring_gui_full_2025-03-07T09-05-00";

// One line of `pdfimages -list`.
struct ListedImage {
  int width = 0, height = 0, components = 0, bits = 0;
  std::string colour;
};

// Runs pdfimages -list on the file and turns each parsable table row into a ListedImage.
std::vector<ListedImage> pdfimages_list(const fs::path& pdf) {
  auto r = testing::run_program("/usr/bin/pdfimages", {"-list", pdf.string()});
  std::vector<ListedImage> images;
  std::istringstream lines(r.out);
  std::string line;
  // The listing opens with a column header and a rule of dashes, so two lines are read and dropped
  // before the rows.
  for (int skip = 0; skip < 2 && std::getline(lines, line); ++skip) {
  }
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string page, num, type, interp, enc;
    ListedImage image;
    // Columns are read as page, number, type, width, height, colour, components and bits. A line
    // that does not parse this way is skipped, so the result counts only well-formed rows.
    if (f >> page >> num >> type >> image.width >> image.height >> image.colour >> image.components >> image.bits)
      images.push_back(image);
  }
  return images;
}

// The inflated data of the PDF's image stream (object 4).
std::string image_samples(const std::string& pdf) {
  // Object 4 is the image XObject. The search finds its /Length and the byte after "stream\n",
  // then inflates that many bytes with zlib's uncompress.
  const auto at = pdf.find("4 0 obj\n");
  const auto length_at = pdf.find("/Length ", at) + 8;
  const std::size_t length = std::stoul(pdf.substr(length_at));
  const auto start = pdf.find("stream\n", at) + 7;
  // The buffer must hold the whole inflated image. The largest case, 8192 x 4096 RGB, needs
  // 100,663,296 bytes, under these 134,217,728.
  std::string out(128 * 1024 * 1024, '\0');
  uLongf size = out.size();
  // On failure a marker string is returned instead, so the size and prefix checks fail with
  // readable output.
  if (uncompress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(pdf.data() + start),
                 length) != Z_OK)
    return "inflate failed";
  // Shrunk to the inflated length, so size() is the real sample count.
  out.resize(size);
  return out;
}

// Returns the text between "/MediaBox [" and the next ']', for example "0 0 0.38 0.38".
std::string media_box(const std::string& pdf) {
  const auto at = pdf.find("/MediaBox [");
  return pdf.substr(at + 11, pdf.find(']', at) - at - 11);
}

// Each test gets a temporary folder holding a checkout (CMakeLists.txt, Tarn.cpp and include/)
// with the run folder named kRunName inside it. Every save and saved_results call is given
// getter(), which reports that checkout as the workspace.
class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir / "checkout";
    fs::create_directories(root / "include");
    testing::write_file(root / "CMakeLists.txt", "");
    testing::write_file(root / "Tarn.cpp", "");
    run = root / kRunName;
    fs::create_directories(run);
  }
  // An empty folder means the fixture's run folder; any other text is passed on unchanged, which
  // is how FolderChecks tries bad folders.
  Result<SavedResults> save(const std::string& base64, double scale, const std::string& folder = "") {
    return save_results(getter(), folder.empty() ? run.string() : folder, base64, scale);
  }
  // The lambda captures this, so it is only valid while the fixture lives; it reads root on each
  // call.
  std::function<fs::path()> getter() {
    return [this] { return root; };
  }
  // qpdf and pdfimages accept the saved PDF: one 8-bit RGB image of w x h.
  void expect_readable_pdf(const fs::path& pdf, int w, int h, const std::string& name) {
    EXPECT_TRUE(testing::qpdf_accepts(pdf)) << name;
    auto images = pdfimages_list(pdf);
    ASSERT_EQ(images.size(), 1u) << name;
    EXPECT_EQ(images[0].width, w) << name;
    EXPECT_EQ(images[0].height, h) << name;
    EXPECT_EQ(images[0].colour, "rgb") << name;
    EXPECT_EQ(images[0].components, 3) << name;
    EXPECT_EQ(images[0].bits, 8) << name;
  }

  testing::TempFolder dir{"tarn-capture"};
  // Assigned in SetUp, after dir is constructed, so both sit under the temporary folder.
  fs::path root, run;
};

// An 8-bit greyscale shape; with no samples the image is all zero, that is black.
testing::PngShape grey(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> samples = {}) {
  return testing::PngShape{w, h, PNG_COLOR_TYPE_GRAY, 8, std::move(samples)};
}

TEST_F(CaptureTest, ImageCases) {
  const std::string tiny = testing::base64(testing::make_png(grey(1, 1, {128})));
  // Two 16-bit RGBA pixels stored big-endian: the first is fully opaque, the second has alpha
  // 0x0000.
  const std::string rgba_16 = testing::base64(testing::make_png(
      {2, 1, PNG_COLOR_TYPE_RGB_ALPHA, 16, {0xAB, 0xCD, 0x12, 0x34, 0x56, 0x78, 0xFF, 0xFF,  // opaque
                                            0x10, 0x00, 0x20, 0x00, 0x30, 0x00, 0x00, 0x00}}));
  struct Case {
    std::string name;
    std::string text;
    double scale;
    std::string error = "";      // empty: saved
    int width = 0, height = 0;
    std::string box = "";        // MediaBox
    std::string first_rgb = "";  // the first pixels of the inflated image
  };
  // The page side is pixels * 0.75 / scale, printed with two decimals. For example, 1 px at scale
  // 2 gives 0.375, shown as 0.38; 3 px at scale 2 gives 1.125, shown as 1.12; 960 px at a scale of
  // 0, below zero or NaN uses 0.75 per pixel and gives 720.
  const std::vector<Case> cases = {
      {"1x1 grey at scale 2", tiny, 2, "", 1, 1, "0 0 0.38 0.38", "\x80\x80\x80"},
      {"1x1 grey at scale 0.5", tiny, 0.5, "", 1, 1, "0 0 1.50 1.50", "\x80\x80\x80"},
      {"3x3 grey at scale 2: halves round to even", testing::base64(testing::make_png(grey(3, 3))), 2, "", 3, 3,
       "0 0 1.12 1.12", ""},
      {"alpha over white",
       testing::base64(testing::make_png({3, 1, PNG_COLOR_TYPE_RGB_ALPHA, 8,
                                          {10, 20, 30, 0, 10, 20, 30, 255, 0, 0, 0, 128}})),
       0.5, "", 3, 1, "0 0 4.50 1.50", std::string("\xFF\xFF\xFF\x0A\x14\x1E\x7F\x7F\x7F", 9)},
      {"grey with alpha", testing::base64(testing::make_png({2, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, {0, 128, 200, 0}})),
       0.5, "", 2, 1, "0 0 3.00 1.50", "\x7F\x7F\x7F\xFF\xFF\xFF"},
      {"palette with transparency",
       testing::base64(testing::make_png({2, 1, PNG_COLOR_TYPE_PALETTE, 8, {0, 1}, {{200, 100, 50}, {1, 2, 3}}, {0}})),
       0.5, "", 2, 1, "0 0 3.00 1.50", std::string("\xFF\xFF\xFF\x01\x02\x03", 6)},
      {"interlaced RGB",
       testing::base64(testing::make_png({3, 2, PNG_COLOR_TYPE_RGB, 8,
                                          {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}, {}, {}, 6,
                                          true})),
       1, "", 3, 2, "0 0 2.25 1.50", std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D", 13)},
      {"1-bit grey", testing::base64(testing::make_png({2, 1, PNG_COLOR_TYPE_GRAY, 1, {0x80}})), 0.5, "", 2, 1,
       "0 0 3.00 1.50", std::string("\xFF\xFF\xFF\x00\x00\x00", 6)},
      {"16-bit RGBA takes the high bytes", rgba_16, 0.5, "", 2, 1, "0 0 3.00 1.50",
       std::string("\xAB\x12\x56\xFF\xFF\xFF", 6)},
      {"scale 0", testing::base64(testing::make_png(grey(960, 600))), 0, "", 960, 600, "0 0 720.00 450.00", ""},
      {"negative scale", testing::base64(testing::make_png(grey(960, 600))), -2, "", 960, 600, "0 0 720.00 450.00",
       ""},
      {"scale not a number", testing::base64(testing::make_png(grey(960, 600))), std::nan(""), "", 960, 600,
       "0 0 720.00 450.00", ""},
      {"white space around", " \n\t" + tiny + "\r\n \xE3\x80\x80", 0.5, "", 1, 1, "0 0 1.50 1.50", "\x80\x80\x80"},
      {"missing padding", tiny.substr(0, tiny.size() - 1), 2, "The results image could not be read: "},
      {"data-URL prefix", "data:image/png;base64," + tiny, 2, "The results image could not be read: "},
      {"not base64", "@@@@", 2, "The results image could not be read: "},
      {"not a PNG", testing::base64("GIF89a, certainly not a PNG"), 2, "The results image is not a readable PNG: "},
      {"cut after the header", testing::base64(testing::make_png(grey(64, 64)).substr(0, 60)), 2,
       "The results image could not be decoded: "},
      {"one sample too many",
       testing::base64(testing::make_png({8192, 4097, PNG_COLOR_TYPE_RGB_ALPHA, 8, {}, {}, {}, 1})), 2,
       "The results image exceeds the supported dimensions."},
      {"16-bit counts as 8-bit",
       testing::base64(testing::make_png({8192, 4096, PNG_COLOR_TYPE_RGB_ALPHA, 16, {}, {}, {}, 1})), 2, "", 8192,
       4096, "0 0 3072.00 1536.00", std::string(6, '\xFF')},
  };

  for (const Case& c : cases) {
    // Cleared before each case, so the untouched-folder check and the following save start without
    // an earlier results folder.
    fs::remove_all(run / "results");
    auto saved = save(c.text, c.scale);
    if (!c.error.empty()) {
      ASSERT_FALSE(saved.ok()) << c.name;
      // Only the prefix is compared, because the message goes on with the decoder's own detail.
      EXPECT_EQ(saved.message().substr(0, c.error.size()), c.error) << c.name << ": " << saved.message();
      // A refused image leaves the run folder untouched.
      EXPECT_FALSE(fs::exists(run / "results")) << c.name;
      continue;
    }
    ASSERT_TRUE(saved.ok()) << c.name << ": " << saved.message();
    const std::string pdf = testing::read_whole_file(saved->pdf);
    EXPECT_EQ(media_box(pdf), c.box) << c.name;
    const std::string samples = image_samples(pdf);
    // After conversion every image is 8-bit RGB without alpha: three bytes per pixel.
    EXPECT_EQ(samples.size(), std::size_t(c.width) * c.height * 3) << c.name;
    EXPECT_EQ(samples.substr(0, c.first_rgb.size()), c.first_rgb) << c.name;
    // The PNG is stored exactly as sent.
    EXPECT_EQ(testing::read_whole_file(saved->png), decode_base64_strict(trim_white_space(c.text)).value()) << c.name;
    expect_readable_pdf(saved->pdf, c.width, c.height, c.name);
  }
}

// Builds the whole expected file byte for byte and compares it with what was saved.
TEST_F(CaptureTest, PdfBytesAsLaidOut) {
  const std::string png = testing::make_png(grey(1, 1, {128}));
  auto saved = save(testing::base64(png), 2);
  ASSERT_TRUE(saved.ok()) << saved.message();
  EXPECT_EQ(saved->directory, run / "results");
  EXPECT_EQ(saved->png, run / "results" / (std::string(kRunName) + ".png"));
  EXPECT_EQ(saved->pdf, run / "results" / (std::string(kRunName) + ".pdf"));
  EXPECT_EQ(testing::read_whole_file(saved->png), png);

  // The zlib stream of the three sample bytes, as zlib writes it at level 6.
  std::string zlib(64, '\0');
  uLongf zlib_size = zlib.size();
  // compress2 at level 6 gives the exact deflate stream expected inside object 4; 64 bytes of room
  // is plenty for three input bytes.
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(zlib.data()), &zlib_size,
                      reinterpret_cast<const Bytef*>("\x80\x80\x80"), 3, 6),
            Z_OK);
  zlib.resize(zlib_size);
  // The content stream "q 0.38 0 0 0.38 0 0 cm /Im0 Do Q" is exactly 32 characters, matching
  // /Length 32; its cm stretches the unit-square image to the 0.38-point page.
  const std::string objects[] = {
      "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n",
      "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n",
      "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 0.38 0.38] /Resources << /XObject << /Im0 4 0 R >> "
      ">> /Contents 5 0 R >>\nendobj\n",
      "4 0 obj\n<< /Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceRGB /BitsPerComponent 8 "
      "/Filter /FlateDecode /Length " +
          std::to_string(zlib.size()) + " >>\nstream\n" + zlib + "\nendstream\nendobj\n",
      "5 0 obj\n<< /Length 32 >>\nstream\nq 0.38 0 0 0.38 0 0 cm /Im0 Do Q\nendstream\nendobj\n",
  };
  // The header is 15 bytes: 9 for "%PDF-1.4\n", then '%', four high bytes and a newline. This is
  // why the first object starts at offset 15.
  std::string expected = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;
  for (const std::string& object : objects) {
    offsets.push_back(expected.size());
    expected += object;
  }
  EXPECT_EQ(offsets[0], 15u);
  // The catalog object is 49 bytes long, so the next object starts at 15 + 49 = 64.
  EXPECT_EQ(offsets[1], 64u);
  EXPECT_EQ(offsets[2], 121u);
  const std::size_t table = expected.size();
  // "0 6" covers objects 0 to 5; entry 0 is the head of the free list, with generation 65535.
  expected += "xref\n0 6\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    char line[32];
    // Every cross-reference entry must be exactly 20 bytes: a 10-digit offset, a 5-digit
    // generation, "n" and the spaces and newline.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    EXPECT_EQ(std::string(line).size(), 20u);
    expected += line;
  }
  // startxref gives the byte offset of the "xref" keyword, which is the file length before the
  // table was appended.
  expected += "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n" + std::to_string(table) + "\n%%EOF\n";
  EXPECT_EQ(testing::read_whole_file(saved->pdf), expected);
  expect_readable_pdf(saved->pdf, 1, 1, "1x1");
}

// Only canonical standard base64 with padding is accepted: length a multiple of four, '=' only at
// the end, no spare bits set and nothing outside the alphabet.
TEST(Base64Strict, Table) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;  // none: refused
  };
  const Case cases[] = {
      {"", std::string()},
      {"TWFu", std::string("Man")},
      {"TWE=", std::string("Ma")},
      {"TQ==", std::string("M")},
      {"+/+/", std::string("\xFB\xFF\xBF")},
      {"TQ=", std::nullopt},     // length not a multiple of 4
      {"TQ", std::nullopt},      // padding missing
      {"TQ===", std::nullopt},   // extra padding
      {"T===", std::nullopt},    // three padding characters
      {"TR==", std::nullopt},    // spare bits set
      {"TWF=", std::nullopt},    // spare bits set
      {"TQ==TWFu", std::nullopt},  // padding inside
      {"TW u", std::nullopt},    // white space inside
      {"TW-_", std::nullopt},    // the URL-safe alphabet
      {"TWFu\n", std::nullopt},
  };
  for (const Case& c : cases) {
    auto decoded = decode_base64_strict(c.text);
    EXPECT_EQ(decoded.ok(), c.bytes.has_value()) << c.text;
    // Bytes are compared only when both sides accept; a mismatch in acceptance has already failed
    // above.
    if (decoded.ok() && c.bytes) {
      EXPECT_EQ(*decoded, *c.bytes) << c.text;
    }
    if (!decoded.ok()) {
      // Each refusal must carry a message for the user.
      EXPECT_FALSE(decoded.message().empty());
    }
  }
}

TEST_F(CaptureTest, TextLimitCountsBeforeTrimming) {
  // The limit applies to the raw text: the tiny PNG followed by spaces up to exactly the limit is
  // accepted, and one more space, though trimming would remove it, is refused.
  std::string at_limit(kMaxCaptureTextBytes, ' ');
  const std::string tiny = testing::base64(testing::make_png(grey(1, 1, {128})));
  at_limit.replace(0, tiny.size(), tiny);
  EXPECT_TRUE(save(at_limit, 0.5).ok());
  auto over = save(at_limit + " ", 0.5);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.message(), "The result capture is too large to save.");
}

// Each folder is tried with both commands, save and saved_results, so both must give the same
// sentence for the same folder.
TEST_F(CaptureTest, FolderChecks) {
  const std::string tiny = testing::base64(testing::make_png(grey(1, 1, {128})));
  fs::create_directories(root / "other");
  fs::create_directories(dir / "measuring_gui_full_outside");
  fs::create_directory_symlink(run, root / "measuring_gui_full_link");
  // A run folder whose name is not valid UTF-8 is not one the page can name.
  const fs::path odd = root / std::string("measuring_gui_full_\xFF\xFE");
  fs::create_directories(odd);
  struct Case {
    std::string folder;
    std::string error;  // the whole sentence, or its beginning when it ends in ": "
  };
  const Case cases[] = {
      {(root / "missing").string(), "Could not find the results folder: "},
      {(root / "other").string(), kOnlySavedRunsSentence},
      {root.string(), kOnlySavedRunsSentence},
      {(dir / "measuring_gui_full_outside").string(), kOnlySavedRunsSentence},
      {(run / "results").string(), "Could not find the results folder: "},
      {odd.string(), kOnlySavedRunsSentence},
  };
  for (const Case& c : cases) {
    for (int command = 0; command < 2; ++command) {
      const std::string message = command == 0 ? save(tiny, 2, c.folder).message()
                                               : saved_results(getter(), c.folder).message();
      // A sentence ending in a space is a prefix, followed by system detail such as the path or
      // error text.
      if (c.error.back() == ' ')
        EXPECT_EQ(message.substr(0, c.error.size()), c.error) << c.folder;
      else
        EXPECT_EQ(message, c.error) << c.folder;
    }
  }
  // A link in the workspace resolves to the run it points at.
  auto through_link = save(tiny, 0.5, (root / "measuring_gui_full_link").string());
  ASSERT_TRUE(through_link.ok()) << through_link.message();
  // The reported directory is the real run path, not the link's path.
  EXPECT_EQ(through_link->directory, run / "results");
}

TEST_F(CaptureTest, CheckRunInWorkspace) {
  // rfind(prefix, 0) == 0 is a starts-with test. A missing path, a plain file, the folder above
  // the workspace and a workspace that is gone each give their own message.
  EXPECT_EQ(check_run_in_workspace(run, root).value(), run);
  EXPECT_EQ(check_run_in_workspace(dir / "nowhere", root).message().rfind(
                "Could not find the run folder " + (dir / "nowhere").string() + ": ", 0),
            0u);
  testing::write_file(dir / "file", "");
  EXPECT_EQ(check_run_in_workspace(dir / "file", root).message(), (dir / "file").string() + " is not a folder");
  EXPECT_EQ(check_run_in_workspace(dir.path(), root).message(),
            "Only runs inside the selected Tarn workspace can be saved.");
  EXPECT_EQ(check_run_in_workspace(run, dir / "gone").message().rfind("Could not verify the Tarn data folder: ", 0),
            0u);
}

// Pure path arithmetic on a made-up path; nothing is created on disk.
TEST(SavedResultsPaths, NamesFromTheRunFolder) {
  const fs::path r = "/w/measuring_gui_quick_2025-03-07T09-05-00";
  auto paths = saved_results_paths(r);
  EXPECT_EQ(paths.png, r / "results" / "measuring_gui_quick_2025-03-07T09-05-00.png");
  EXPECT_EQ(paths.pdf, r / "results" / "measuring_gui_quick_2025-03-07T09-05-00.pdf");
  // A name that is not valid UTF-8.
  const fs::path odd = fs::path("/w") / std::string("measuring_gui_full_\xFF\xFE");
  paths = saved_results_paths(odd);
  EXPECT_EQ(paths.directory, odd / "results");
  EXPECT_EQ(paths.png, odd / "results" / "results.png");
  EXPECT_EQ(paths.pdf, odd / "results" / "results.pdf");
  // The JSON has exactly the keys directory, png and pdf, in that order.
  EXPECT_EQ(json_text(saved_results_json(saved_results_paths("/w/measuring_gui_full_x"))),
            R"({"directory":"/w/measuring_gui_full_x/results","png":"/w/measuring_gui_full_x/results/)"
            R"(measuring_gui_full_x.png","pdf":"/w/measuring_gui_full_x/results/measuring_gui_full_x.pdf"})");
}

TEST_F(CaptureTest, SavedResultsOnlyWhenBothFilesAreThere) {
  const SavedResults paths = saved_results_paths(run);
  // saved_results gives an optional value: empty unless both files are present as regular files.
  auto answer = [&] { return saved_results(getter(), run.string()).value(); };
  EXPECT_FALSE(answer());
  fs::create_directories(paths.directory);
  testing::write_file(paths.png, "png");
  // A PNG alone is not enough.
  EXPECT_FALSE(answer());
  fs::create_directory(paths.pdf);
  // A folder in the PDF's place does not count.
  EXPECT_FALSE(answer());
  fs::remove(paths.pdf);
  testing::write_file(dir / "elsewhere.pdf", "pdf");
  fs::create_symlink(dir / "elsewhere.pdf", paths.pdf);
  // A link to a real PDF elsewhere does not count either; only a regular file at the path does.
  EXPECT_FALSE(answer());
  fs::remove(paths.pdf);
  testing::write_file(paths.pdf, "pdf");
  ASSERT_TRUE(answer());
  EXPECT_EQ(answer()->pdf, paths.pdf);

  // A save replaces both files.
  auto saved = save(testing::base64(testing::make_png(grey(2, 2))), 0.5);
  ASSERT_TRUE(saved.ok());
  // A new save overwrites the placeholder text with a real PDF.
  EXPECT_NE(testing::read_whole_file(paths.pdf), "pdf");
  EXPECT_TRUE(answer());
}

// A scale whose page side would print as 0.00 or exceed 14,400 points is
// refused before anything is written: 1e-300 once gave a page size with a
// 300-digit number, 1e308 a 0 x 0 page.
TEST_F(CaptureTest, PageSizeLimits) {
  struct Case {
    std::uint32_t width, height;
    double scale;
    std::string box;  // empty: refused
  };
  // Scale 0 means 0.75 points per pixel, so 19200 px gives exactly 14400 points and 19201 gives
  // 14400.75, which is refused.
  const Case cases[] = {
      {1, 1, 0.75, "0 0 1.00 1.00"},  // one point per pixel
      {1, 1, 2, "0 0 0.38 0.38"},     // 0.375 pt shows as 0.38
      {1, 1, 60, "0 0 0.01 0.01"},    // 0.0125 pt: the smallest side that shows
      {1, 1, 200, ""},                // 0.00375 pt would show as 0.00
      {14400, 1, 0.75, "0 0 14400.00 1.00"},
      {14401, 1, 0.75, ""},
      {2, 19200, 0, "0 0 1.50 14400.00"},  // scale 0: 0.75 pt per pixel
      {2, 19201, 0, ""},
      {1, 1, 1e-300, ""},
      {2, 2, 1e308, ""},
      {2, 2, std::numeric_limits<double>::infinity(), ""},
  };
  for (const Case& c : cases) {
    // std::to_string prints the scale with six decimals; the name only labels failures.
    const std::string name = std::to_string(c.width) + "x" + std::to_string(c.height) + " at " + std::to_string(c.scale);
    // The predicate and the full save must agree on every case.
    EXPECT_EQ(capture_page_fits(c.width, c.height, c.scale), !c.box.empty()) << name;
    fs::remove_all(run / "results");
    auto saved = save(testing::base64(testing::make_png(grey(c.width, c.height))), c.scale);
    if (c.box.empty()) {
      EXPECT_EQ(saved.message(), kCapturePageSizeSentence) << name;
      // A refused size creates no results folder.
      EXPECT_FALSE(fs::exists(run / "results")) << name;
      continue;
    }
    ASSERT_TRUE(saved.ok()) << name << ": " << saved.message();
    EXPECT_EQ(media_box(testing::read_whole_file(saved->pdf)), c.box) << name;
  }
}

// Names in the results folder other than the two files.
std::vector<std::string> other_entries(const SavedResults& paths) {
  // Lists anything left in the results folder besides the two target files, such as temporary
  // files from a failed save.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(paths.directory))
    if (entry.path() != paths.png && entry.path() != paths.pdf) names.push_back(entry.path().filename().string());
  return names;
}

// A "results" entry that is a link is refused, wherever it points, and so is
// a special file: nothing is written through it.
TEST_F(CaptureTest, ResultsEntryThatIsALinkIsRefused) {
  const std::string tiny = testing::base64(testing::make_png(grey(1, 1, {128})));
  const fs::path outside = dir / "outside";
  fs::create_directories(outside);
  fs::create_directories(run / "elsewhere");
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"link to a folder outside the workspace", [&](const fs::path& p) { fs::create_directory_symlink(outside, p); }},
      {"link to a folder of the run", [&](const fs::path& p) { fs::create_directory_symlink(run / "elsewhere", p); }},
      {"dangling link", [&](const fs::path& p) { fs::create_directory_symlink(dir / "gone", p); }},
      {"named pipe", [&](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    fs::remove_all(run / "results");
    // The entry is made at run/results itself, so save meets it where it would create the folder.
    c.make(run / "results");
    EXPECT_EQ(save(tiny, 0.5).message(), kCaptureLinkedFilesSentence) << c.name;
    // Nothing may land in either link target, and the dangling link's target must not be created.
    EXPECT_TRUE(fs::is_empty(outside)) << c.name;
    EXPECT_TRUE(fs::is_empty(run / "elsewhere")) << c.name;
    EXPECT_FALSE(fs::exists(dir / "gone")) << c.name;
  }
}

// The PNG fits on the disk but the PDF does not (here no file may grow past
// 1 KiB): both files stay as the last save left them, and nothing else is
// left behind.
TEST_F(CaptureTest, APdfThatDoesNotFitChangesNeitherFile) {
  auto first = save(testing::base64(testing::make_png(grey(2, 2))), 0.5);
  ASSERT_TRUE(first.ok()) << first.message();
  const std::string old_png = testing::read_whole_file(first->png), old_pdf = testing::read_whole_file(first->pdf);

  // A picture whose rows differ from the row above by the same step: PNG's
  // row filters make it small, while the PDF holds its samples deflated
  // without them, three times over.
  std::vector<std::uint8_t> rows(64 * 64);
  // As bytes, each row is the row above plus 7 modulo 256, so PNG's Up filter turns every row
  // after the first into a run of sevens.
  for (std::size_t y = 0; y < 64; ++y)
    for (std::size_t x = 0; x < 64; ++x) rows[y * 64 + x] = static_cast<std::uint8_t>(x * x + 7 * y);
  const std::string png = testing::make_png(grey(64, 64, rows));
  constexpr rlim_t kLimit = 1024;
  // The PNG must fit within the limit, so the failure can only come from writing the PDF.
  ASSERT_LE(png.size(), kLimit);

  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit small = before;
  small.rlim_cur = kLimit;
  // With SIGXFSZ ignored, a write past RLIMIT_FSIZE fails with EFBIG instead of killing the test
  // process.
  auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto saved = save(testing::base64(png), 0.5);
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, previous_handler);

  // "File too large" is the system text for EFBIG, and it is reported against the PDF's path.
  EXPECT_EQ(saved.message(), "Could not save " + first->pdf.string() + ": File too large");
  EXPECT_EQ(testing::read_whole_file(first->png), old_png);
  EXPECT_EQ(testing::read_whole_file(first->pdf), old_pdf);
  // No temporary file from the failed save may remain.
  EXPECT_EQ(other_entries(*first), std::vector<std::string>{});
}

// The PDF cannot take its name after the PNG already took its own (a folder
// stands where the PDF goes): the PNG is put back as it was, or removed again
// when there was none.
TEST_F(CaptureTest, AFailedSecondRenamePutsTheFirstFileBack) {
  const SavedResults paths = saved_results_paths(run);
  const std::string tiny = testing::base64(testing::make_png(grey(1, 1, {128})));
  for (bool old_png : {true, false}) {
    fs::remove_all(paths.directory);
    // This makes the results folder and a folder at the PDF's path, so the PDF's rename must fail.
    fs::create_directories(paths.pdf);
    if (old_png) testing::write_file(paths.png, "the old picture");
    auto saved = save(tiny, 0.5);
    // "Is a directory" is the system text for EISDIR.
    EXPECT_EQ(saved.message(), "Could not save " + paths.pdf.string() + ": Is a directory") << old_png;
    if (old_png)
      EXPECT_EQ(testing::read_whole_file(paths.png), "the old picture");
    else
      EXPECT_FALSE(fs::exists(fs::symlink_status(paths.png)));
    EXPECT_TRUE(fs::is_directory(paths.pdf));
    EXPECT_EQ(other_entries(paths), std::vector<std::string>{}) << old_png;
  }
}

}  // namespace
}  // namespace tarn
