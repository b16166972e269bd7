#include "main/dispatch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "app_test_support.h"
#include "paths/workspace.h"

namespace tarn {
namespace {

namespace fs = std::filesystem;
using testing::TestApp;

struct Answer {
  bool handled = false;
  std::optional<Result<Json>> result;  // none when never answered
  std::thread::id answered_on;
};

Answer call(const AppPtr& services, const std::string& name, Json args) {
  auto promise = std::make_shared<std::promise<std::pair<Result<Json>, std::thread::id>>>();
  auto future = promise->get_future();
  Answer answer;
  answer.handled = dispatch_command(services, {name, std::move(args), [promise](Result<Json> r) {
                                                 promise->set_value({std::move(r), std::this_thread::get_id()});
                                               }});
  if (answer.handled && future.wait_for(std::chrono::seconds(30)) == std::future_status::ready) {
    auto [r, id] = future.get();
    answer.result.emplace(std::move(r));
    answer.answered_on = id;
  }
  return answer;
}

std::string rejection(const Answer& a) {
  if (!a.result) return "<no answer>";
  if (a.result->ok()) return "<answered " + json_text(a.result->value()) + ">";
  return a.result->message();
}

TEST(CommandTable, EveryEntryIsOneOfTheTwentyNamesOnce) {
  std::set<std::string_view> seen;
  for (const auto& entry : command_table()) {
    EXPECT_TRUE(is_command_name(entry.name)) << entry.name;
    EXPECT_TRUE(seen.insert(entry.name).second) << "twice: " << entry.name;
  }
  for (auto core : {"open_folder", "open_website", "frontend_ready", "close_application"})
    EXPECT_TRUE(seen.count(core)) << core;
  EXPECT_EQ(std::set<std::string_view>(kCommandNames.begin(), kCommandNames.end()).size(), 20u);
}

// The registry (the twenty names and the table of built commands) and the
// shell's permission list name the same commands.
TEST(CommandTable, ThePermissionListMatchesTheRegistry) {
  std::ifstream in(TARN_SHELL_DIR "/permissions.json");
  ASSERT_TRUE(in) << TARN_SHELL_DIR "/permissions.json";
  const auto permissions = nlohmann::json::parse(in);
  const std::set<std::string> registry(kCommandNames.begin(), kCommandNames.end());

  std::set<std::string> listed;
  for (const auto& name : permissions.at("commands")) EXPECT_TRUE(listed.insert(name).second) << "twice: " << name;
  EXPECT_EQ(listed, registry);

  std::set<std::string> events;
  for (const auto& [key, name] : permissions.at("eventCommands").items()) events.insert(name.get<std::string>());
  std::set<std::string> allowed;
  for (const auto& name : permissions.at("capability").at("allow")) {
    if (events.count(name)) continue;
    EXPECT_TRUE(allowed.insert(name).second) << "twice: " << name;
  }
  EXPECT_EQ(allowed, registry);

  for (const auto& entry : command_table()) EXPECT_TRUE(registry.count(std::string(entry.name))) << entry.name;
}

TEST(CommandTable, InlineCommandsAreExactlyOpenFolderAndFrontendReady) {
  for (const auto& entry : command_table()) {
    bool inline_expected = entry.name == "open_folder" || entry.name == "frontend_ready";
    EXPECT_EQ(entry.runs_on == RunsOn::Inline, inline_expected) << entry.name;
    bool blocking_expected = entry.name == "environment" || entry.name == "system_report" || entry.name == "cancel_run";
    EXPECT_EQ(entry.runs_on == RunsOn::Blocking, blocking_expected) << entry.name;
  }
}

// A table of all twenty names whose handlers only record where they ran.
struct RecordingTable {
  RecordingTable() {
    for (auto name : kCommandNames) {
      RunsOn where = RunsOn::Task;
      if (name == "open_folder" || name == "frontend_ready") where = RunsOn::Inline;
      if (name == "environment" || name == "system_report" || name == "cancel_run") where = RunsOn::Blocking;
      table.push_back({name, where, [this, name](const CommandArgs& args, App&) -> Result<Json> {
                         std::lock_guard lock(mutex);
                         ran.push_back(std::string(name));
                         return Json{{"command", args.command()}, {"args", args.json()}};
                       }});
    }
  }
  std::vector<CommandEntry> table;
  std::mutex mutex;
  std::vector<std::string> ran;
};

Answer call_in(const AppPtr& services, const std::vector<CommandEntry>& table, const std::string& name,
               Json args) {
  auto promise = std::make_shared<std::promise<std::thread::id>>();
  auto future = promise->get_future();
  auto result = std::make_shared<std::optional<Result<Json>>>();
  Answer answer;
  answer.handled = dispatch_command(services,
                                    {name, std::move(args),
                                     [promise, result](Result<Json> r) {
                                       result->emplace(std::move(r));
                                       promise->set_value(std::this_thread::get_id());
                                     }},
                                    table);
  if (answer.handled && future.wait_for(std::chrono::seconds(30)) == std::future_status::ready) {
    answer.answered_on = future.get();
    answer.result = *result;
  }
  return answer;
}

TEST(Dispatch, EveryOneOfTheTwentyNamesReachesItsHandler) {
  TestApp app;
  RecordingTable rec;
  for (auto name : kCommandNames) {
    auto a = call_in(app.services, rec.table, std::string(name), {{"k", 1}});
    ASSERT_TRUE(a.handled) << name;
    ASSERT_TRUE(a.result && a.result->ok()) << name;
    EXPECT_EQ(a.result->value(), (Json{{"command", name}, {"args", {{"k", 1}}}}));
    bool inline_expected = name == "open_folder" || name == "frontend_ready";
    EXPECT_EQ(a.answered_on == std::this_thread::get_id(), inline_expected) << name;
  }
  EXPECT_EQ(rec.ran.size(), 20u);
}

TEST(Dispatch, UnbuiltCommandsAreNotHandled) {
  TestApp app;
  std::set<std::string_view> built;
  for (const auto& entry : command_table()) built.insert(entry.name);
  RecordingTable rec;
  std::vector<CommandEntry> partial;
  for (const auto& entry : rec.table)
    if (built.count(entry.name)) partial.push_back(entry);
  for (auto name : kCommandNames) {
    auto a = call_in(app.services, partial, std::string(name), Json::object());
    EXPECT_EQ(a.handled, built.count(name) > 0) << name;
  }
}

TEST(Dispatch, NamesDifferingInCaseOrSpellingAreNotCommands) {
  TestApp app;
  for (std::string name : {"Open_folder", "OPEN_FOLDER", "frontend_Ready", "open_folder ", " open_folder",
                           "open-folder", "", "Close_application", "open_websitE", "unknown_command"}) {
    bool answered = false;
    bool handled = dispatch_command(app.services, {name, Json::object(), [&](Result<Json>) { answered = true; }});
    EXPECT_FALSE(handled) << "'" << name << "'";
    EXPECT_FALSE(answered) << "'" << name << "'";
  }
  EXPECT_TRUE(app.opened_args().empty());
}

TEST(Dispatch, InlineRunsOnTheCallingThreadTasksElsewhere) {
  TestApp app;
  auto ready = call(app.services, "frontend_ready", Json::object());
  ASSERT_TRUE(ready.result && ready.result->ok());
  EXPECT_EQ(ready.answered_on, std::this_thread::get_id());
  EXPECT_TRUE(ready.result->value().is_null());

  auto site = call(app.services, "open_website", {{"site", "tarn"}});
  ASSERT_TRUE(site.result && site.result->ok()) << rejection(site);
  EXPECT_NE(site.answered_on, std::this_thread::get_id());
}

TEST(Dispatch, ATaskMayOutliveEveryOtherHolderOfTheServices) {
  // The task's own reference is the last one: releasing it on a pool worker
  // must not try to join that worker.
  auto answered = std::make_shared<std::promise<void>>();
  auto done = answered->get_future();
  // Entries of a table live as long as any call to them (the program's own
  // table is static).
  static const CommandHandler slow = [](const CommandArgs&, App&) -> Result<Json> {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return Json(nullptr);
  };
  static const std::vector<CommandEntry> table = {{"environment", RunsOn::Blocking, slow},
                                                  {"list_runs", RunsOn::Task, slow}};
  {
    TestApp app;
    auto count = std::make_shared<std::atomic<int>>(0);
    for (auto name : {"environment", "list_runs"})
      ASSERT_TRUE(dispatch_command(app.services,
                                   {name, Json::object(),
                                    [answered, count](Result<Json>) {
                                      if (++*count == 2) answered->set_value();
                                    }},
                                   table));
  }  // the test lets go of the services while both tasks still run
  EXPECT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the tasks end and drop the services
}

TEST(Dispatch, ArgumentErrorsNameTheCommandAndTheKey) {
  TestApp app;
  struct Case {
    std::string command;
    Json args;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"open_folder", Json::object(), "path"},           {"open_folder", {{"path", 5}}, "path"},
      {"open_folder", {{"path", nullptr}}, "path"},      {"open_folder", Json::array(), "path"},
      {"open_website", Json::object(), "site"},          {"open_website", {{"site", true}}, "site"},
      {"open_website", {{"site", "Tarn"}}, "site"},      {"open_website", {{"site", "MEMORY"}}, "site"},
      {"open_website", {{"site", "qvlostrel"}}, "site"}, {"open_website", {{"site", "example"}}, "site"},
  };
  for (const auto& c : cases) {
    auto a = call(app.services, c.command, c.args);
    ASSERT_TRUE(a.handled);
    ASSERT_TRUE(a.result) << c.command;
    ASSERT_FALSE(a.result->ok()) << c.command << " " << json_text(c.args);
    EXPECT_NE(a.result->message().find(c.command), std::string::npos) << a.result->message();
    EXPECT_NE(a.result->message().find("\"" + c.key + "\""), std::string::npos) << a.result->message();
  }
  EXPECT_TRUE(app.opened_args().empty()) << "no work may start on an argument error";
}

TEST(CommandArgs, ReadersByTypeWithOptionalKeys) {
  CommandArgs args("start_run", {{"mode", "quick"},
                                 {"tier", nullptr},
                                 {"livePlot", true},
                                 {"offset", 40},
                                 {"big", 18446744073709551615ull},
                                 {"scale", 1.5},
                                 {"count", 3}});
  EXPECT_EQ(args.get<std::string>("mode").value(), "quick");
  EXPECT_FALSE(args.optional<std::string>("tier").value().has_value());
  EXPECT_FALSE(args.optional<std::string>("stamp").value().has_value());
  EXPECT_TRUE(args.get<bool>("livePlot").value());
  EXPECT_EQ(args.get<std::int64_t>("offset").value(), 40);
  EXPECT_EQ(args.get<double>("scale").value(), 1.5);
  EXPECT_EQ(args.get<double>("count").value(), 3.0);
  EXPECT_FALSE(args.get<std::int64_t>("scale").ok());
  EXPECT_FALSE(args.get<std::int64_t>("big").ok());
  EXPECT_FALSE(args.get<bool>("mode").ok());
  EXPECT_FALSE(args.get<std::string>("livePlot").ok());
  EXPECT_FALSE(args.get<std::string>("tier").ok());
  EXPECT_FALSE(args.optional<std::string>("livePlot").ok());
  EXPECT_NE(args.get<bool>("discardOutput").message().find("start_run"), std::string::npos);
}

// Every command that takes a path reads it through CommandArgs::path, so a
// NUL character is refused before any work starts.
TEST(Dispatch, EveryPathArgumentRefusesANulCharacter) {
  TestApp app;
  const std::string nul("/tmp\0/x", 7);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"open_folder", "path"},   {"save_results", "folder"}, {"saved_results", "folder"},
      {"load_metrics", "folder"}, {"delete_run", "folder"},   {"export_encrypted_run", "folder"},
  };
  for (const auto& [command, key] : cases) {
    auto a = call(app.services, command, {{key, nul}});
    ASSERT_TRUE(a.handled) << command;
    EXPECT_EQ(rejection(a), "The argument \"" + key + "\" of the command " + command +
                                " must not contain a NUL character.");
  }
  EXPECT_TRUE(app.opened_args().empty());
}

TEST(CommandArgs, PathsAreTextWithoutNul) {
  CommandArgs args("save_results", {{"folder", "/w/runs/a b"}, {"nul", std::string("/w\0/x", 5)}, {"none", nullptr},
                                    {"number", 3}});
  EXPECT_EQ(args.get<std::filesystem::path>("folder").value(), std::filesystem::path("/w/runs/a b"));
  EXPECT_EQ(args.get<std::filesystem::path>("nul").message(),
            "The argument \"nul\" of the command save_results must not contain a NUL character.");
  EXPECT_FALSE(args.optional<std::filesystem::path>("none").value().has_value());
  EXPECT_FALSE(args.optional<std::filesystem::path>("nul").ok());
  EXPECT_EQ(args.get<std::filesystem::path>("none").message(), "The command save_results needs the argument \"none\".");
  EXPECT_FALSE(args.get<std::filesystem::path>("number").ok());
}

TEST(Dispatch, OpenWebsiteOpensTheThreeSites) {
  TestApp app;
  for (auto site : {"tarn", "memory", "qvlOstrel"}) {
    auto a = call(app.services, "open_website", {{"site", site}});
    ASSERT_TRUE(a.result && a.result->ok()) << rejection(a);
  }
  auto opened = app.opened_args();
  ASSERT_EQ(opened.size(), 3u);
  for (const auto& address : opened) {
    EXPECT_EQ(address.rfind("https://", 0), 0u) << address;
    EXPECT_NE(address.find(".example.org/"), std::string::npos) << address;
  }
  EXPECT_EQ(opened, (std::vector<std::string>{"https://tarn.example.org/", "https://memory.example.org/",
                                              "https://memory.example.org/ostrel/"}));
}

TEST(Dispatch, OpenWebsiteReportsALauncherFailure) {
  TestApp app;
  app.services->desktop->set_opener([](const std::string&) -> Status { return error("No such file or directory"); });
  auto a = call(app.services, "open_website", {{"site", "memory"}});
  EXPECT_EQ(rejection(a), "Could not open https://memory.example.org/: No such file or directory");
}

// A checkout in a temporary folder, chosen through TARN_ROOT.
class OpenFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ =
        fs::canonical(fs::temp_directory_path()) / ("tarn-open-folder-" + std::to_string(::getpid()) + "-" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    root_ = base_ / "Tarn-2.0";
    fs::create_directories(root_ / "include");
    fs::create_directories(root_ / "runs" / "quick-1");
    fs::create_directories(base_ / "Tarn-2.0-old");  // shares the root's text as a prefix
    fs::create_directories(base_ / "elsewhere");
    std::ofstream(root_ / "CMakeLists.txt") << "project(x)\n";
    std::ofstream(root_ / "Tarn.cpp") << "int main(){}\n";
    std::ofstream(root_ / "runs" / "quick-1" / "tarn-gui-run.json") << "{}";
    fs::create_directory_symlink(base_ / "elsewhere", root_ / "link-out");
    ::setenv("TARN_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TARN_ROOT");
    fs::remove_all(base_);
  }
  fs::path base_, root_;
};

TEST_F(OpenFolder, InsideTheWorkspaceIsOpenedCanonical) {
  TestApp app;
  for (const fs::path& p : {root_, root_ / "runs" / "quick-1", root_ / "runs" / ".." / "runs"}) {
    auto a = call(app.services, "open_folder", {{"path", p.string()}});
    ASSERT_TRUE(a.result && a.result->ok()) << p << ": " << rejection(a);
    EXPECT_TRUE(a.result->value().is_null());
  }
  EXPECT_EQ(app.opened_args(),
            (std::vector<std::string>{root_.string(), (root_ / "runs/quick-1").string(), (root_ / "runs").string()}));
}

TEST_F(OpenFolder, OutsideTheWorkspaceIsRefused) {
  TestApp app;
  for (const fs::path& p : {base_ / "Tarn-2.0-old", base_ / "elsewhere", base_, root_ / "link-out"}) {
    auto a = call(app.services, "open_folder", {{"path", p.string()}});
    EXPECT_EQ(rejection(a), "Only folders inside the selected Tarn workspace can be opened.") << p;
  }
  EXPECT_TRUE(app.opened_args().empty());
}

TEST_F(OpenFolder, AFileIsNotAFolder) {
  TestApp app;
  const fs::path file = root_ / "runs" / "quick-1" / ".." / "quick-1" / "tarn-gui-run.json";
  auto a = call(app.services, "open_folder", {{"path", file.string()}});
  EXPECT_EQ(rejection(a), (root_ / "runs/quick-1/tarn-gui-run.json").string() + " is not a folder");
}

TEST_F(OpenFolder, AMissingPathIsNamedAsSent) {
  TestApp app;
  const std::string sent = root_.string() + "/runs/../gone";
  auto a = call(app.services, "open_folder", {{"path", sent}});
  EXPECT_EQ(rejection(a), "Could not find the data folder " + sent + ": No such file or directory");
}

TEST_F(OpenFolder, AWorkspaceRootThatCannotBeResolvedIsCheckedAfterTheFolder) {
  // No configured checkout, and a working folder that no longer exists: the
  // workspace root cannot be canonicalised.
  ::unsetenv("TARN_ROOT");
  ASSERT_FALSE(Workspace().configured_root()) << "the test program must not lie in a checkout";
  const fs::path before = fs::current_path();
  const fs::path gone = base_ / "gone";
  fs::create_directories(gone);
  ASSERT_EQ(::chdir(gone.c_str()), 0);
  fs::remove(gone);

  TestApp app;
  auto folder = call(app.services, "open_folder", {{"path", root_.string()}});
  const fs::path file = root_ / "runs" / "quick-1" / "tarn-gui-run.json";
  auto not_folder = call(app.services, "open_folder", {{"path", file.string()}});
  auto missing = call(app.services, "open_folder", {{"path", "missing"}});
  ASSERT_EQ(::chdir(before.c_str()), 0);

  EXPECT_EQ(rejection(folder), "Could not verify the Tarn data folder: No such file or directory");
  EXPECT_EQ(rejection(not_folder), file.string() + " is not a folder");
  EXPECT_EQ(rejection(missing), "Could not find the data folder missing: No such file or directory");
  EXPECT_TRUE(app.opened_args().empty());
}

// A path is text without NUL: the system would read only the part before it
// ("Tarn-2.0" below, the workspace root), so such a path is refused whole.
TEST_F(OpenFolder, APathWithANulCharacterIsRefused) {
  TestApp app;
  for (const std::string& sent : {root_.string() + std::string("\0/../../etc", 11), std::string("\0", 1),
                                  (root_ / "runs").string() + std::string("\0", 1)}) {
    auto a = call(app.services, "open_folder", {{"path", sent}});
    EXPECT_EQ(rejection(a), "The argument \"path\" of the command open_folder must not contain a NUL character.");
  }
  EXPECT_TRUE(app.opened_args().empty());
}

TEST_F(OpenFolder, ALauncherFailureNamesTheFolder) {
  TestApp app;
  app.services->desktop->set_opener([](const std::string&) -> Status { return error("Permission denied"); });
  auto a = call(app.services, "open_folder", {{"path", root_.string()}});
  EXPECT_EQ(rejection(a), "Could not open " + root_.string() + ": Permission denied");
}

}  // namespace
}  // namespace tarn
