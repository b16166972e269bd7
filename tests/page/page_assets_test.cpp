// The embedded page and the shell configuration as the program sees them.
#include "page_assets/page_assets.h"
#include "page_assets/app_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace tarn {
namespace {

std::string read_built(const std::string& path) {
  std::ifstream in(std::string(TARN_PAGE_DIST) + "/" + path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(PageAssets, EveryAssetDecompressesToTheBuiltFile) {
  const std::vector<std::string> paths = page_asset_paths();
  ASSERT_FALSE(paths.empty());
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    const std::optional<PageAsset> asset = load_page_asset(path);
    ASSERT_TRUE(asset.has_value());
    EXPECT_FALSE(asset->body.empty());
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
  const std::regex bundle(R"(assets/main-([0-9a-f]{10})\.(js|css))");
  std::set<std::string> hashes;
  int scripts = 0, styles = 0;
  for (const std::string& path : paths) {
    std::smatch match;
    if (path.rfind("assets/", 0) != 0) continue;
    ASSERT_TRUE(std::regex_match(path, match, bundle)) << path;
    hashes.insert(match[1]);
    (match[2] == "js" ? scripts : styles) += 1;
  }
  EXPECT_EQ(scripts, 1);
  EXPECT_EQ(styles, 1);
  ASSERT_EQ(hashes.size(), 1u) << "script and stylesheet share one build hash";

  const std::string hash = *hashes.begin();
  const std::string index = load_page_asset("index.html")->body;
  EXPECT_NE(index.find("<script type=\"module\" crossorigin=\"anonymous\" src=\"/assets/main-" + hash + ".js\">"),
            std::string::npos);
  EXPECT_NE(index.find("<link rel=\"stylesheet\" crossorigin=\"anonymous\" href=\"/assets/main-" + hash + ".css\">"),
            std::string::npos);
  EXPECT_EQ(index.find("/assets/main.js"), std::string::npos);
  EXPECT_EQ(index.find("/assets/main.css"), std::string::npos);
}

TEST(PageAssets, LookupAcceptsALeadingSlashAndRefusesEverythingElse) {
  ASSERT_TRUE(load_page_asset("/splash.html").has_value());
  EXPECT_EQ(load_page_asset("/splash.html")->body, load_page_asset("splash.html")->body);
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
  for (const auto& [path, mime] : cases) EXPECT_EQ(page_asset_mime(path), mime) << path;
}

TEST(AppContext, ContentSecurityPolicyIsTheExactDirectiveLine) {
  EXPECT_EQ(app_context().content_security_policy,
            "default-src 'self'; script-src 'self'; connect-src 'self' ipc: http://ipc.localhost; "
            "style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self'; object-src 'none'; "
            "base-uri 'none'; form-action 'none'; frame-src 'none'; frame-ancestors 'none'; "
            "worker-src 'none'; media-src 'none'");
}

TEST(AppContext, IdentityAndTheMainWindow) {
  const AppContext& c = app_context();
  EXPECT_EQ(c.product_name, "Tarn Benchmark");
  EXPECT_EQ(c.version, "1.0.0-beta");
  EXPECT_EQ(c.identifier, "org.tarn.gui");
  // The build hands the same version to the code (run records).
  EXPECT_EQ(c.version, TARN_GUI_VERSION);

  ASSERT_EQ(c.windows.size(), 1u);
  const WindowConfig& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Tarn Benchmark");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(std::make_tuple(w.width, w.height, w.min_width, w.min_height), std::make_tuple(1120, 760, 760, 540));
  EXPECT_FALSE(w.max_width.has_value());
  EXPECT_FALSE(w.max_height.has_value());
  EXPECT_TRUE(w.resizable);
  EXPECT_TRUE(w.decorations);
  EXPECT_TRUE(w.visible);
  EXPECT_FALSE(w.create) << "the shell opens no window by itself";
  EXPECT_FALSE(w.center) << "no configured position";
  EXPECT_FALSE(w.fullscreen);
  EXPECT_FALSE(w.maximized);
  EXPECT_FALSE(w.always_on_top);
}

TEST(AppContext, PermissionSet) {
  const AppContext& c = app_context();
  const std::vector<std::string> commands = {
      "build_tarn",           "cancel_run",           "close_application",  "delete_run",
      "environment",          "export_encrypted_run", "frontend_ready",     "grant_counter_access",
      "import_encrypted_run", "install_tarn",         "installation_check", "list_runs",
      "load_metrics",         "locate_tarn",          "open_folder",        "open_website",
      "save_results",         "saved_results",        "start_run",          "system_report"};
  std::vector<std::string> allowed = commands;
  allowed.insert(allowed.begin() + 16, {"event:listen", "event:unlisten"});
  EXPECT_EQ(c.allowed_commands, allowed);
  EXPECT_EQ(c.event_listen_command, "event:listen");
  EXPECT_EQ(c.event_unlisten_command, "event:unlisten");
  EXPECT_EQ(c.invoke_windows, std::vector<std::string>{"main"});
  EXPECT_TRUE(c.local_pages_only);

  ASSERT_EQ(c.command_permissions.size(), 40u);
  EXPECT_EQ(c.command_permissions[0], "allow-build-tarn");
  EXPECT_EQ(c.command_permissions[1], "deny-build-tarn");
  const std::set<std::string> names(c.command_permissions.begin(), c.command_permissions.end());
  for (const char* name : {"allow-start-run", "deny-start-run", "allow-export-encrypted-run", "deny-system-report"}) {
    EXPECT_TRUE(names.count(name)) << name;
  }
}

TEST(AppContext, WebsitesAreNeutralAddressesOfOurOwn) {
  const AppContext& c = app_context();
  ASSERT_EQ(c.websites.size(), 3u);
  EXPECT_EQ(c.websites[0].first, "tarn");
  EXPECT_EQ(c.websites[1].first, "memory");
  EXPECT_EQ(c.websites[2].first, "qvlOstrel");
  const std::regex reserved(R"(https://[a-z0-9.-]+\.example\.org/[a-z0-9/]*)");
  const std::string index = load_page_asset("index.html")->body;
  for (const auto& [site, address] : c.websites) {
    EXPECT_TRUE(std::regex_match(address, reserved)) << site << " " << address;
    EXPECT_NE(index.find("href=\"" + address + "\""), std::string::npos) << "the status bar links " << address;
  }
}

TEST(AppContext, IconsAreOpaqueImagesOfTheDescribedSizes) {
  const AppContext& c = app_context();
  const RgbaImage& icon = c.default_window_icon;
  EXPECT_EQ(icon.width, 32);
  EXPECT_EQ(icon.height, 32);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  for (std::size_t i = 3; i < icon.rgba.size(); i += 4) {
    ASSERT_EQ(static_cast<unsigned char>(icon.rgba[i]), 255u) << "pixel " << i / 4;
  }
  // The field is the product blue (#124F98) in the corner.
  EXPECT_EQ(std::string(icon.rgba.data(), 3), std::string("\x12\x4f\x98", 3));

  std::vector<int> sizes;
  for (const PngIcon& png : c.program_icons) {
    sizes.push_back(png.size);
    EXPECT_EQ(png.png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  }
  EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 256}));
  EXPECT_FALSE(c.style_nonce_placeholder.empty());
  EXPECT_NE(load_page_asset("splash.html")->body.find("nonce=\"" + c.style_nonce_placeholder + "\""),
            std::string::npos);
}

}  // namespace
}  // namespace tarn
