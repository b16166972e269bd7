// Reading the shell configuration: the program's own files give the program's
// identity, windows, policy and permissions; a damaged file stops the start
// with a sentence that names the file and the fault.
#include "main/shell_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "core/json.h"
#include "main/app_main.h"

namespace tarn {
namespace {

namespace fs = std::filesystem;

// Every file of the shell folder, by its path inside the folder.
std::map<std::string, std::string> shell_folder() {
  // Non-regular entries such as subfolders are skipped, and each file is read in binary so PNG
  // bytes arrive unchanged.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(TARN_SHELL_DIR)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // Keys are relative to the shell folder with forward slashes, so they match the names the
    // configuration uses, such as "icons/program-icon-16.png", on any platform.
    files[fs::relative(entry.path(), TARN_SHELL_DIR).generic_string()] = bytes.str();
  }
  return files;
}

ShellFileSource source_of(const std::map<std::string, std::string>& files) {
  // The map is captured by value, so the source stays usable after the caller's map is gone, and
  // each test can change its own copy first. A path that is not in the map yields nullopt, which
  // the reader reports as "the file is missing".
  return [files](std::string_view path) -> std::optional<std::string> {
    auto it = files.find(std::string(path));
    if (it == files.end()) return std::nullopt;
    return it->second;
  };
}

// A failed read is recorded as a non-fatal failure carrying the reader's message, and a default
// ShellConfig is returned so the calling test can go on without touching an error result.
ShellConfig program_config() {
  auto config = read_shell_config(source_of(shell_folder()));
  EXPECT_TRUE(config.ok()) << config.message();
  return config.ok() ? std::move(*config) : ShellConfig{};
}

TEST(ShellConfig, IdentityPolicyAndWebsites) {
  const ShellConfig c = program_config();
  EXPECT_EQ(c.product_name, "Tarn Benchmark");
  EXPECT_EQ(c.version, "1.0.0-beta");
  EXPECT_EQ(c.identifier, "org.tarn.gui");
  // The build hands the same version to the code (run records).
  EXPECT_EQ(c.version, TARN_GUI_VERSION);
  EXPECT_EQ(c.content_security_policy,
            "default-src 'self'; script-src 'self'; connect-src 'self' ipc: http://ipc.localhost; "
            "style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self'; object-src 'none'; "
            "base-uri 'none'; form-action 'none'; frame-src 'none'; frame-ancestors 'none'; "
            "worker-src 'none'; media-src 'none'");
  EXPECT_EQ(c.style_nonce_placeholder, "__TARN_STYLE_NONCE__");
  // The size is asserted first so that indexing websites[0] to websites[2] stays within the list.
  ASSERT_EQ(c.websites.size(), 3u);
  EXPECT_EQ(c.websites[0], std::make_pair(std::string("tarn"), std::string("https://tarn.example.org/")));
  EXPECT_EQ(c.websites[1].first, "memory");
  EXPECT_EQ(c.websites[2].first, "qvlOstrel");
}

TEST(ShellConfig, TheMainAndSplashWindows) {
  const ShellConfig c = program_config();
  ASSERT_EQ(c.windows.size(), 2u);
  // window() returns nullptr when no window has the label, so the ASSERT stops the test before any
  // dereference.
  const WindowDescription* main = c.window("main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->title, "Tarn Benchmark");
  EXPECT_EQ(main->url, "index.html");
  EXPECT_EQ(std::make_tuple(main->width, main->height), std::make_tuple(1120, 760));
  EXPECT_EQ(main->min_width, 760);
  EXPECT_EQ(main->min_height, 540);
  EXPECT_TRUE(main->resizable);
  EXPECT_TRUE(main->decorations);
  EXPECT_TRUE(main->visible);
  EXPECT_FALSE(main->center) << "no configured position";
  EXPECT_FALSE(main->fullscreen);
  EXPECT_FALSE(main->always_on_top);
  EXPECT_FALSE(main->skip_taskbar);

  const WindowDescription* splash = c.window("splash");
  ASSERT_NE(splash, nullptr);
  EXPECT_EQ(splash->title, "Starting Tarn");
  EXPECT_EQ(splash->url, "splash.html");
  EXPECT_EQ(std::make_tuple(splash->width, splash->height), std::make_tuple(360, 220));
  EXPECT_FALSE(splash->min_width);
  EXPECT_FALSE(splash->resizable);
  EXPECT_FALSE(splash->decorations);
  EXPECT_TRUE(splash->always_on_top);
  EXPECT_TRUE(splash->skip_taskbar);
  EXPECT_TRUE(splash->center);
  EXPECT_FALSE(splash->visible);

  for (const WindowDescription& w : c.windows) EXPECT_FALSE(w.create_at_start) << "the shell opens no window itself";
}

TEST(ShellConfig, OnlyMainMayInvokeTheAllowedCommands) {
  const ShellConfig c = program_config();
  const std::vector<std::string> allowed = {"build_tarn",     "cancel_run",           "close_application",
                                            "delete_run",     "environment",          "export_encrypted_run",
                                            "frontend_ready", "grant_counter_access", "import_encrypted_run",
                                            "install_tarn",   "installation_check",   "list_runs",
                                            "load_metrics",   "locate_tarn",          "open_folder",
                                            "open_website",   "event:listen",         "event:unlisten",
                                            "save_results",   "saved_results",        "start_run",
                                            "system_report"};
  // Vector equality checks order as well as content, so the configured list must keep exactly this
  // order, with the two event entries between "open_website" and "save_results".
  EXPECT_EQ(c.allowed_commands, allowed);
  EXPECT_EQ(c.invoke_windows, std::vector<std::string>{"main"});
}

// The width of a PNG file from its header.
unsigned png_width(const std::string& png) {
  // A PNG file starts with an 8-byte signature, then the IHDR chunk's 4-byte length and 4-byte
  // type, so bytes 16 to 19 hold the width in big-endian order. For example, 00 00 00 10 gives 16.
  // The string must be at least 20 bytes long.
  unsigned width = 0;
  for (int i = 16; i < 20; ++i) width = width << 8 | static_cast<unsigned char>(png[i]);
  return width;
}

TEST(ShellConfig, TheProgramIconInSixSizes) {
  const ShellConfig c = program_config();
  std::vector<unsigned> sizes;
  for (const std::string& png : c.icon_pngs) {
    // Every icon must start with the 8-byte PNG signature.
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    sizes.push_back(png_width(png));
  }
  // The sizes are compared in the order of icon_pngs, so the configuration must list the icons
  // from smallest to largest.
  EXPECT_EQ(sizes, (std::vector<unsigned>{16, 24, 32, 48, 64, 256}));
}

// A damaged copy of the folder: one file changed.
struct Damage {
  // The file's path inside the folder, the same key that shell_folder() uses.
  std::string file;
  // Edits the parsed JSON in place. Each case changes one thing in an otherwise valid file.
  std::function<void(Json&)> spoil;
  // Only a substring of the message. The file-name prefix is checked separately.
  std::string reason;
};

TEST(ShellConfig, ADamagedFileIsRefusedWithItsNameAndFault) {
  const std::vector<Damage> cases = {
      {"windows.json", [](Json& j) { j["windows"][0].erase("width"); }, "windows.json: missing key \"width\""},
      {"windows.json", [](Json& j) { j["windows"][0]["width"] = "1120"; }, "\"width\" must be a whole number"},
      {"windows.json", [](Json& j) { j["windows"][0]["minWidth"] = -1; }, "\"minWidth\" must be a whole number"},
      {"windows.json", [](Json& j) { j["windows"][1]["alwaysOnTop"] = 1; }, "\"alwaysOnTop\" must be true or false"},
      {"windows.json", [](Json& j) { j["windows"][0]["maximized"] = true; }, "unknown key \"maximized\""},
      {"windows.json", [](Json& j) { j["windows"].erase(1); }, "no window is labelled \"splash\""},
      {"windows.json", [](Json& j) { j["windows"][1]["label"] = "main"; }, "the label \"main\" is used twice"},
      {"windows.json", [](Json& j) { j["windows"] = Json::object(); }, "\"windows\" must be a list"},
      {"permissions.json", [](Json& j) { j["capability"]["allow"].push_back("run_shell"); },
       "the capability allows \"run_shell\", which is no command"},
      {"permissions.json", [](Json& j) { j["capability"]["windows"] = "main"; }, "\"windows\" must be a list"},
      {"security.json", [](Json& j) { j["contentSecurityPolicy"][0].push_back("'self'; script-src *"); },
       "is not a single policy word"},
      {"security.json", [](Json& j) { j["contentSecurityPolicy"][1] = Json::array({"script-src"}); },
       "a directive needs a name and at least one source"},
      {"identity.json", [](Json& j) { j["version"] = "1.0-beta"; }, "version \"1.0-beta\" is not major.minor.patch"},
      {"identity.json", [](Json& j) { j["websites"]["tarn"] = 7; }, "website \"tarn\" must be text"},
      {"identity.json", [](Json& j) { j["icons"]["programIcons"].push_back("icons/missing.png"); },
       "the icon \"icons/missing.png\" is missing"},
      {"identity.json", [](Json& j) { j["icons"]["programIcons"].push_back("windows.json"); },
       "the icon \"windows.json\" is not a PNG image"},
  };
  for (const Damage& damage : cases) {
    SCOPED_TRACE(damage.reason);
    // Each case starts from a fresh copy of the folder, so the damage from one case never carries
    // into the next.
    auto files = shell_folder();
    // value() relies on the untouched file parsing under the strict parser.
    Json json = parse_json_strict(files.at(damage.file)).value();
    damage.spoil(json);
    // Re-serialising changes the layout of the file, but the content differs from the original
    // only by the spoil.
    files[damage.file] = json.dump();
    auto config = read_shell_config(source_of(files));
    ASSERT_FALSE(config.ok());
    // rfind(prefix, 0) == 0 is a starts-with test: the message must begin with the fixed sentence,
    // the damaged file's name and ": ". The reason may come anywhere after that.
    EXPECT_EQ(config.message().rfind("The shell configuration could not be read: " + damage.file + ": ", 0), 0u)
        << config.message();
    EXPECT_NE(config.message().find(damage.reason), std::string::npos) << config.message();
  }
}

TEST(ShellConfig, BadJsonAMissingFileAndAWrongIconAreRefused) {
  struct Case {
    std::string file;
    std::optional<std::string> bytes;  // none: the file is gone
    std::string reason;
  };
  // Bytes 20 to 23 hold the height in big-endian order, so setting byte 23 to 17 makes the header
  // 16 wide and 17 high. The signature and width are left intact. The fault is reported under
  // identity.json, the file that names the icon.
  std::string oblong = shell_folder().at("icons/program-icon-16.png");
  oblong[23] = 17;  // the header's height: 16 x 17
  const std::vector<Case> cases = {
      {"windows.json", "{\"windows\": [", "windows.json: not valid JSON"},
      {"security.json", "", "security.json: not valid JSON"},
      {"permissions.json", "{\"commands\": [], \"commands\": []}", "permissions.json: not valid JSON: duplicate key"},
      {"identity.json", "[]", "identity.json: not a JSON object"},
      {"identity.json", "{} trailing", "identity.json: not valid JSON"},
      {"identity.json", std::nullopt, "identity.json: the file is missing"},
      {"icons/program-icon-16.png", oblong, "identity.json: the icon \"icons/program-icon-16.png\" is not square"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    auto files = shell_folder();
    // A case without bytes erases the file, so the source answers nullopt for it.
    if (c.bytes)
      files[c.file] = *c.bytes;
    else
      files.erase(c.file);
    auto config = read_shell_config(source_of(files));
    ASSERT_FALSE(config.ok());
    EXPECT_NE(config.message().find(c.reason), std::string::npos) << config.message();
    // Every refusal message must end with a full stop.
    EXPECT_EQ(config.message().back(), '.');
  }
}

TEST(ShellConfig, ADamagedFileEndsTheStartBeforeAnyShell) {
  // This test runs app_main with a context built from the damaged folder. build_shell only sets a
  // flag, which shows whether start-up got as far as making a shell.
  auto files = shell_folder();
  files["windows.json"] = "{\"windows\": [";
  bool shell_built = false;
  ShellLauncher launcher;
  // The files are captured by value, so the lambda does not depend on the local map.
  launcher.build_context = [files] { return read_shell_config(source_of(files)); };
  launcher.build_shell = [&](const ShellConfig&, ShellCallbacks) -> Result<std::unique_ptr<ShellHost>> {
    shell_built = true;
    return error("no shell in this test");
  };
  ::testing::internal::CaptureStderr();
  const int code = app_main(launcher);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 101);
  EXPECT_FALSE(shell_built);
  // The configuration's own message must follow the launcher's prefix unchanged, so the printed
  // line starts with the prefix and then the reader's sentence naming windows.json.
  EXPECT_EQ(said.rfind("the application context failed during creation: The shell configuration could not be read: "
                       "windows.json: not valid JSON",
                       0),
            0u)
      << said;
}

}  // namespace
}  // namespace tarn
