// The embedded files (the page and shell/) as the program sees them.
#include "assets/page_assets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "main/shell_config.h"

namespace tarn {
namespace {

// Reads a file under TARN_PAGE_DIST in binary mode, so that the comparison with an embedded body
// is byte for byte and no line endings are translated.
std::string read_built(const std::string& path) {
  std::ifstream in(std::string(TARN_PAGE_DIST) + "/" + path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(PageAssets, EveryAssetDecompressesToTheBuiltFile) {
  const std::vector<std::string> paths = page_asset_paths();
  ASSERT_FALSE(paths.empty());
  // The table must already be in sorted order, not just hold the right names.
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    const std::optional<PageAsset> asset = load_page_asset(path);
    ASSERT_TRUE(asset.has_value());
    EXPECT_FALSE(asset->body.empty());
    // Each embedded body has to equal the built file exactly, and each asset's stored type has to
    // agree with what page_asset_mime gives for the same path.
    EXPECT_EQ(asset->body, read_built(path));
    EXPECT_EQ(asset->mime, page_asset_mime(path));
  }
}

TEST(PageAssets, TableHoldsThePageFilesAndOneHashedBundle) {
  const std::vector<std::string> paths = page_asset_paths();
  const std::set<std::string> have(paths.begin(), paths.end());
  for (const char* required : {"index.html", "splash.html", "tarn.svg", "brand/qvl-logo-white.png",
                               "brand/tarn-logo-color.png", "brand/tarn-logo-white.png", "brand/BRAND.md"}) {
    EXPECT_TRUE(have.count(required)) << required;
  }
  // Group 1 captures ten lowercase hex digits and group 2 the extension, so
  // "assets/main-0123456789.js" yields hash "0123456789" and extension "js".
  const std::regex bundle(R"(assets/main-([0-9a-f]{10})\.(js|css))");
  std::set<std::string> hashes;
  int scripts = 0, styles = 0;
  for (const std::string& path : paths) {
    std::smatch match;
    // rfind with position 0 acts as a prefix test: paths outside assets/ are skipped, and any path
    // inside it that misses the pattern fails the test.
    if (path.rfind("assets/", 0) != 0) continue;
    ASSERT_TRUE(std::regex_match(path, match, bundle)) << path;
    hashes.insert(match[1]);
    (match[2] == "js" ? scripts : styles) += 1;
  }
  EXPECT_EQ(scripts, 1);
  EXPECT_EQ(styles, 1);
  // A single hash in the set shows that the script and the stylesheet come from the same build.
  ASSERT_EQ(hashes.size(), 1u) << "script and stylesheet share one build hash";

  const std::string hash = *hashes.begin();
  // index.html must name both hashed files with the exact attributes shown.
  const std::string index = load_page_asset("index.html")->body;
  EXPECT_NE(index.find("<script type=\"module\" crossorigin=\"anonymous\" src=\"/assets/main-" + hash + ".js\">"),
            std::string::npos);
  EXPECT_NE(index.find("<link rel=\"stylesheet\" crossorigin=\"anonymous\" href=\"/assets/main-" + hash + ".css\">"),
            std::string::npos);
  // The unhashed bundle names must not appear anywhere in index.html.
  EXPECT_EQ(index.find("/assets/main.js"), std::string::npos);
  EXPECT_EQ(index.find("/assets/main.css"), std::string::npos);
}

TEST(PageAssets, LookupAcceptsALeadingSlashAndRefusesEverythingElse) {
  ASSERT_TRUE(load_page_asset("/splash.html").has_value());
  // One leading slash is accepted and gives the same body, while "//index.html" below is still
  // refused.
  EXPECT_EQ(load_page_asset("/splash.html")->body, load_page_asset("splash.html")->body);
  // Lookup does no normalisation: dot segments, a different letter case, a query string, an empty
  // name and a folder name all miss.
  for (const char* missing : {"", "/", "missing.html", "assets/../index.html", "./index.html", "INDEX.HTML",
                              "index.html?v=1.0.0-beta", "//index.html", "brand/"}) {
    EXPECT_FALSE(load_page_asset(missing).has_value()) << missing;
  }
}

TEST(PageAssets, MimeTypesFollowTheExtension) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"index.html", "text/html"},
      {"assets/main-0123456789.js", "text/javascript"},
      {"assets/main-0123456789.css", "text/css"},
      {"tarn.svg", "image/svg+xml"},
      {"brand/qvl-logo-white.png", "image/png"},
      {"brand/BRAND.md", "text/markdown"},
      {"README", "application/octet-stream"},
      {"dir.d/file", "application/octet-stream"},
      {"a.HTML", "application/octet-stream"},
  };
  // The extension test is case sensitive ("a.HTML" falls back), and a dot in a folder name does
  // not count as an extension ("dir.d/file").
  for (const auto& [path, mime] : cases) EXPECT_EQ(page_asset_mime(path), mime) << path;
}

TEST(EmbeddedShellFiles, AreTheShellFolderAndReadAsTheConfiguration) {
  namespace fs = std::filesystem;
  std::size_t files = 0;
  // Each regular file under TARN_SHELL_DIR is keyed by its relative path with forward slashes,
  // which is the form load_shell_file is expected to accept.
  for (const auto& entry : fs::recursive_directory_iterator(TARN_SHELL_DIR)) {
    if (!entry.is_regular_file()) continue;
    const std::string path = fs::relative(entry.path(), TARN_SHELL_DIR).generic_string();
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    EXPECT_EQ(load_shell_file(path), bytes.str()) << path;
    ++files;
  }
  EXPECT_GE(files, 4u);
  EXPECT_FALSE(load_shell_file("missing.json").has_value());
  // A path that climbs out of the folder and back in is still refused.
  EXPECT_FALSE(load_shell_file("../shell/identity.json").has_value());

  // The configuration is read through the embedded loader, so it parses the same bytes checked
  // above.
  auto config = read_shell_config(load_shell_file);
  ASSERT_TRUE(config.ok()) << config.message();
  EXPECT_EQ(config->version, TARN_GUI_VERSION);
}

TEST(EmbeddedShellFiles, ThePagesCarryWhatTheConfigurationNames) {
  auto config = read_shell_config(load_shell_file);
  ASSERT_TRUE(config.ok()) << config.message();
  // The splash page's inline style element carries the nonce placeholder.
  EXPECT_NE(load_page_asset("splash.html")->body.find("nonce=\"" + config->style_nonce_placeholder + "\""),
            std::string::npos);
  // Every configured window shows an embedded page.
  for (const WindowDescription& window : config->windows) EXPECT_TRUE(load_page_asset(window.url)) << window.url;
  // The status bar links every configured site, each a neutral address of our own.
  const std::regex reserved(R"(https://[a-z0-9.-]+\.example\.org/[a-z0-9/]*)");
  const std::string index = load_page_asset("index.html")->body;
  for (const auto& [site, address] : config->websites) {
    // Each site address must be an https address on a subdomain of example.org, and index.html
    // must carry it as an exact href value.
    EXPECT_TRUE(std::regex_match(address, reserved)) << site << " " << address;
    EXPECT_NE(index.find("href=\"" + address + "\""), std::string::npos) << "the status bar links " << address;
  }
}

}  // namespace
}  // namespace tarn
