/*
 * Checks the command dispatcher. The program's table must match a written contract of twenty
 * names, each with the thread it runs on and its workspace guard, and the generated permission
 * list and page module must agree with that table. Most tests dispatch through a RecordingTable
 * whose handlers only record. call and call_in turn the asynchronous reply into a promise and wait
 * up to 30 s for it, capturing the result and the thread that answered. Later tests cover
 * CommandArgs readers, opening the configured websites, and open_folder, which only opens folders
 * inside the workspace root chosen through TARN_ROOT.
 */
#include "main/dispatch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "app_test_support.h"
#include "paths/workspace.h"
#include "state/state.h"

namespace tarn {
namespace {

namespace fs = std::filesystem;
using testing::TestApp;

// handled is what dispatch_command returned, and result stays empty when the call was not handled
// or no answer came within 30 s. answered_on lets tests tell inline commands, answered on the test
// thread, from pooled ones.
struct Answer {
  bool handled = false;
  std::optional<Result<Json>> result;  // none when never answered
  std::thread::id answered_on;
};

Answer call(const AppPtr& services, const std::string& name, Json args) {
  // Shared ownership keeps the promise alive inside the reply callback even if call has already
  // returned after a timeout.
  auto promise = std::make_shared<std::promise<std::pair<Result<Json>, std::thread::id>>>();
  auto future = promise->get_future();
  Answer answer;
  // When dispatch_command returns false the callback is never run
  // (NamesDifferingInCaseOrSpellingAreNotCommands checks this), so no wait is made.
  answer.handled = dispatch_command(services, {name, std::move(args), [promise](Result<Json> r) {
                                                 promise->set_value({std::move(r), std::this_thread::get_id()});
                                               }});
  // The 30 s wait bounds a hung command: on timeout result stays empty and rejection reports "<no
  // answer>" instead of blocking the test run.
  if (answer.handled && future.wait_for(std::chrono::seconds(30)) == std::future_status::ready) {
    auto [r, id] = future.get();
    answer.result.emplace(std::move(r));
    answer.answered_on = id;
  }
  return answer;
}

// Turns an Answer into one comparable string: the error message on failure, otherwise a marker. An
// unexpected success then shows its JSON in the failure output instead of an empty message.
std::string rejection(const Answer& a) {
  if (!a.result) return "<no answer>";
  if (a.result->ok()) return "<answered " + json_text(a.result->value()) + ">";
  return a.result->message();
}

// The command contract: the twenty commands, where each runs and how it takes
// the workspace guard.
struct Contract {
  std::string_view name;
  RunsOn runs_on;
  Guard guard;
};
// RunsOn::Inline answers on the dispatching thread, and Task and Blocking answer elsewhere.
// Guard::Whole marks the ten commands whose handlers run with the workspace guard held and that
// are refused while the workspace is busy. Under RecordingTable, the Setup and Run entries run
// without that guard and are not refused.
const std::vector<Contract> kContract = {
    {"installation_check", RunsOn::Task, Guard::None},    {"environment", RunsOn::Blocking, Guard::None},
    {"system_report", RunsOn::Blocking, Guard::Whole},    {"grant_counter_access", RunsOn::Task, Guard::Whole},
    {"locate_tarn", RunsOn::Task, Guard::Whole},          {"install_tarn", RunsOn::Task, Guard::Setup},
    {"build_tarn", RunsOn::Task, Guard::Setup},           {"start_run", RunsOn::Task, Guard::Run},
    {"cancel_run", RunsOn::Blocking, Guard::None},        {"list_runs", RunsOn::Task, Guard::Whole},
    {"load_metrics", RunsOn::Task, Guard::Whole},         {"delete_run", RunsOn::Task, Guard::Whole},
    {"open_folder", RunsOn::Inline, Guard::None},         {"save_results", RunsOn::Task, Guard::Whole},
    {"saved_results", RunsOn::Task, Guard::Whole},        {"export_encrypted_run", RunsOn::Task, Guard::Whole},
    {"import_encrypted_run", RunsOn::Task, Guard::Whole}, {"open_website", RunsOn::Task, Guard::None},
    {"close_application", RunsOn::Task, Guard::None},     {"frontend_ready", RunsOn::Inline, Guard::None},
};

// Keeps the table's own order; the permission test sorts the names itself, and the module test
// compares against table order.
std::vector<std::string> table_names() {
  std::vector<std::string> names;
  for (const auto& entry : command_table()) names.emplace_back(entry.name);
  return names;
}

TEST(CommandTable, HoldsTheTwentyCommandsOnceWithWhereTheyRunAndTheirGuard) {
  // Keying by name exposes duplicates, because emplace returns false for them. Comparing the map's
  // size with the contract then shows that the table holds no command beyond the twenty.
  std::map<std::string_view, const CommandEntry*> table;
  for (const auto& entry : command_table())
    EXPECT_TRUE(table.emplace(entry.name, &entry).second) << "twice: " << entry.name;
  EXPECT_EQ(table.size(), kContract.size());
  for (const Contract& c : kContract) {
    ASSERT_TRUE(table.count(c.name)) << c.name;
    EXPECT_EQ(table[c.name]->runs_on, c.runs_on) << c.name;
    EXPECT_EQ(table[c.name]->guard, c.guard) << c.name;
    // An entry with an empty handler fails here even when its name, thread and guard match.
    EXPECT_TRUE(table[c.name]->handler) << c.name;
  }
}

// A missing file records a failure and yields empty text instead of stopping the test at this
// point.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The shell's permission list as the build writes it from the table: every
// command in name order, allowed to the main window with the shell's two
// event commands.
TEST(CommandTable, TheWrittenPermissionListNamesTheTableCommands) {
  // The build writes this file into the TARN_SHELL_DIR folder, and it is parsed here with
  // nlohmann::json.
  const auto permissions = nlohmann::json::parse(file_text(TARN_SHELL_DIR "/permissions.json"));
  std::vector<std::string> names = table_names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(permissions.at("commands").get<std::vector<std::string>>(), names);
  EXPECT_EQ(permissions.at("eventCommands"),
            (nlohmann::json{{"listen", "event:listen"}, {"unlisten", "event:unlisten"}}));
  EXPECT_EQ(permissions.at("capability").at("windows"), nlohmann::json::array({"main"}));

  // Traced with the sorted names: the allow list reads … open_folder, open_website, event:listen,
  // event:unlisten, save_results …, with the two event permissions placed right after open_website
  // rather than sorted in.
  std::vector<std::string> allowed = names;
  const auto after_website = std::find(allowed.begin(), allowed.end(), "open_website") + 1;
  allowed.insert(after_website, {"event:listen", "event:unlisten"});
  EXPECT_EQ(permissions.at("capability").at("allow").get<std::vector<std::string>>(), allowed);
}

// The page's module: the commands it sends one after another, in table order.
TEST(CommandTable, ThePageModuleListsTheQueuedCommands) {
  const std::string module = file_text(TARN_PAGE_GENERATED "/commands.js");
  // The regex below collects every single-quoted lower-case word anywhere in the module, so the
  // array's opening must be present and the module must hold no other such strings.
  ASSERT_NE(module.find("export const WORKSPACE_COMMANDS = Object.freeze(["), std::string::npos) << module;
  std::vector<std::string> listed;
  const std::regex quoted("'([a-z_]+)'");
  for (auto it = std::sregex_iterator(module.begin(), module.end(), quoted); it != std::sregex_iterator(); ++it)
    listed.push_back((*it)[1]);
  std::vector<std::string> queued;
  for (const auto& entry : command_table())
    if (page_queues(entry)) queued.emplace_back(entry.name);
  EXPECT_EQ(listed, queued);
  // The commands that hold the guard for their whole work, and start_run;
  // the setup commands are not queued.
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()),
            (std::set<std::string>{"system_report", "grant_counter_access", "locate_tarn", "list_runs", "load_metrics",
                                   "delete_run", "save_results", "saved_results", "export_encrypted_run",
                                   "import_encrypted_run", "start_run"}));
}

// A table of all twenty commands whose handlers, after their arguments
// (begin_work), only record where they ran and, from another thread, whether
// the workspace guard was held meanwhile.
struct RecordingTable {
  // Each handler captures this, so the RecordingTable must outlive every call dispatched to it.
  // Entries copy the contract's thread and guard in contract order, so a table-order test sees the
  // same order as kContract.
  explicit RecordingTable(std::shared_ptr<RunState> state) : state_(std::move(state)) {
    for (const Contract& c : kContract) {
      table.push_back(
          {c.name, c.runs_on, c.guard, [this, name = c.name](const CommandArgs& args, App&) -> Result<Json> {
             // The guard is sampled only after begin_work returns;
             // TheGuardIsHeldAroundTheWorkOfTheMarkedCommandsOnly expects exactly the Whole
             // commands to see it held at this point.
             TRY(args.begin_work());
             const bool held = guard_held();
             std::lock_guard lock(mutex);
             ran.push_back(std::string(name));
             if (held) guarded.insert(std::string(name));
             // throw_in is read under the mutex after the run is recorded, so the exception test
             // still sees delete_run in ran.
             if (throw_in == name) throw std::runtime_error("the work failed");
             // Echoing the command name and the arguments lets a test prove which entry ran and
             // that its arguments arrived untouched.
             return Json{{"command", args.command()}, {"args", args.json()}};
           }});
    }
  }
  // Asked on another thread: the guard's mutex must not be tried by its holder.
  bool guard_held() const {
    // Trying lock_workspace on a fresh thread reports the guard as held whenever that attempt
    // fails.
    return std::async(std::launch::async, [state = state_] { return !lock_workspace(state).ok(); }).get();
  }
  std::vector<CommandEntry> table;
  std::mutex mutex;
  std::vector<std::string> ran;
  std::set<std::string> guarded;
  std::string throw_in;

 private:
  // Held as a shared_ptr so the async lambda can copy it and keep the state alive during the
  // check.
  std::shared_ptr<RunState> state_;
};

// Same contract as call, but dispatched against a given table. The promise carries only the thread
// id, so the result travels in a shared optional that is filled before the promise is set and is
// therefore visible once future.get returns.
Answer call_in(const AppPtr& services, const std::vector<CommandEntry>& table, const std::string& name, Json args) {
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
    // Copied rather than moved, because the callback still shares ownership of the optional.
    answer.result = *result;
  }
  return answer;
}

TEST(Dispatch, EveryOneOfTheTwentyNamesReachesItsHandler) {
  TestApp app;
  RecordingTable rec(app.services->runs->state());
  for (const Contract& c : kContract) {
    const std::string_view name = c.name;
    // Every name goes out with {"k":1} and must come back echoed unchanged with its own name.
    auto a = call_in(app.services, rec.table, std::string(name), {{"k", 1}});
    ASSERT_TRUE(a.handled) << name;
    ASSERT_TRUE(a.result && a.result->ok()) << name;
    EXPECT_EQ(a.result->value(), (Json{{"command", name}, {"args", {{"k", 1}}}}));
    // Only the two Inline entries may answer on the test thread; all Task and Blocking entries
    // must answer elsewhere.
    bool inline_expected = name == "open_folder" || name == "frontend_ready";
    EXPECT_EQ(a.answered_on == std::this_thread::get_id(), inline_expected) << name;
  }
  // Twenty runs in all: one per contract entry, so no call ran twice or was dropped.
  EXPECT_EQ(rec.ran.size(), 20u);
}

// Gives the ten Guard::Whole names: system_report, grant_counter_access, locate_tarn, list_runs,
// load_metrics, delete_run, save_results, saved_results, export_encrypted_run and
// import_encrypted_run.
std::set<std::string> whole_guard_names() {
  std::set<std::string> names;
  for (const Contract& c : kContract)
    if (c.guard == Guard::Whole) names.insert(std::string(c.name));
  return names;
}

// The commands marked so run with the guard held, and it is free again by
// the time their call is answered; the others run without it.
TEST(Dispatch, TheGuardIsHeldAroundTheWorkOfTheMarkedCommandsOnly) {
  TestApp app;
  const auto state = app.services->runs->state();
  RecordingTable rec(state);
  for (const Contract& c : kContract) {
    auto free_at_answer = std::make_shared<std::promise<bool>>();
    auto answered = free_at_answer->get_future();
    // The reply callback itself asks guard_held. A command that released the guard only after
    // answering would therefore record false here.
    ASSERT_TRUE(dispatch_command(app.services,
                                 {std::string(c.name), Json::object(),
                                  [&, free_at_answer](Result<Json>) { free_at_answer->set_value(!rec.guard_held()); }},
                                 rec.table));
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(30)), std::future_status::ready) << c.name;
    EXPECT_TRUE(answered.get()) << c.name << ": the guard must be free when the call is answered";
  }
  EXPECT_EQ(rec.ran.size(), kContract.size());
  // Exactly the Whole names were seen with the guard: Setup, Run and None entries ran without it.
  EXPECT_EQ(rec.guarded, whole_guard_names());
  // After all twenty calls the guard can be taken again, so none of them left it held.
  EXPECT_TRUE(lock_workspace(state).ok());
}

// While the workspace is busy a guarded command answers the guard's sentence
// and its work never starts; the commands without the guard still run.
TEST(Dispatch, GuardedCommandsAreRefusedWithoutWorkWhileTheWorkspaceIsBusy) {
  struct Busy {
    std::string what;
    std::function<void(RunState&)> set, clear;
    std::string sentence;
  };
  // Four ways to be busy: a test-held workspace_lock gives the busy sentence, and a running run,
  // an active setup or a close under way each give the work-active sentence.
  const std::vector<Busy> cases = {
      {"another guarded command", [](RunState& s) { ASSERT_TRUE(s.workspace_lock.try_lock()); },
       [](RunState& s) { s.workspace_lock.unlock(); }, kWorkspaceBusySentence},
      {"a run", [](RunState& s) { s.set_running(true); }, [](RunState& s) { s.set_running(false); },
       kWorkActiveSentence},
      {"a setup", [](RunState& s) { s.set_setup_active(true); }, [](RunState& s) { s.set_setup_active(false); },
       kWorkActiveSentence},
      {"closing", [](RunState& s) { s.closing.store(true); }, [](RunState& s) { s.closing.store(false); },
       kWorkActiveSentence},
  };
  for (const Busy& busy : cases) {
    SCOPED_TRACE(busy.what);
    TestApp app;
    RecordingTable rec(app.services->runs->state());
    busy.set(app.run_state());
    for (const Contract& c : kContract) {
      if (c.runs_on == RunsOn::Inline) continue;  // answered on this thread; nothing of the guard
      auto a = call_in(app.services, rec.table, std::string(c.name), Json::object());
      ASSERT_TRUE(a.result) << c.name;
      // Only Whole commands are refused. The Setup, Run and None entries answer ok here because
      // the recording handlers do no real work.
      if (c.guard == Guard::Whole)
        EXPECT_EQ(rejection(a), busy.sentence) << c.name;
      else
        EXPECT_TRUE(a.result->ok()) << c.name << ": " << rejection(a);
    }
    busy.clear(app.run_state());
    // No Whole name may appear in ran, which shows that the refusal came before the handler was
    // called at all.
    for (const std::string& name : rec.ran) EXPECT_FALSE(whole_guard_names().count(name)) << name << " ran";
  }
}

// The program's own table: with the workspace held, every command marked so
// answers the guard's sentence before it reads anything or asks the user.
TEST(Dispatch, TheProgramsGuardedCommandsAnswerTheRefusal) {
  TestApp app;
  // One argument object carries every key the ten commands read, so each passes its argument
  // checks and reaches the guard.
  const Json args = {{"folder", "/nowhere/measuring_gui_full_x"},
                     {"png", "AAAA"},
                     {"scale", 1.0},
                     {"password", "a long enough password"},
                     {"offset", 0}};
  for (const std::string& name : whole_guard_names()) {
    // Each command is tried twice: first with a run marked active, expecting the work-active
    // sentence, then with the lock held by the test, expecting the busy sentence.
    app.run_state().set_running(true);
    EXPECT_EQ(rejection(call(app.services, name, args)), kWorkActiveSentence) << name;
    app.run_state().set_running(false);
    // The next iteration takes this lock again and asserts success, so held must release it when
    // it goes out of scope at the end of the loop body.
    auto held = lock_workspace(app.services->runs->state());
    ASSERT_TRUE(held.ok());
    EXPECT_EQ(rejection(call(app.services, name, args)), kWorkspaceBusySentence) << name;
  }
  EXPECT_TRUE(app.opened_args().empty());
  EXPECT_TRUE(app.shell->events().empty());
}

// A guarded command reads its arguments before the dispatcher takes the
// guard: with the workspace busy, a call with a wrong argument still answers
// the argument error (the page learns what it sent wrong, not to try later).
TEST(Dispatch, GuardedCommandsAnswerArgumentErrorsBeforeTheGuard) {
  struct Case {
    std::string command;
    Json args;
    std::string sentence;
  };
  // Built with an explicit length of 7 so the embedded NUL stays in the string; the literal alone
  // would end at it.
  const std::string nul("/tmp\0/x", 7);
  const std::vector<Case> cases = {
      {"list_runs", {{"offset", -1}}, "The argument \"offset\" of the command list_runs must be a whole number not below 0."},
      {"list_runs", {{"status", 3}}, "The argument \"status\" of the command list_runs must be text."},
      {"load_metrics", Json::object(), "The command load_metrics needs the argument \"folder\"."},
      {"delete_run", {{"folder", 5}}, "The argument \"folder\" of the command delete_run must be text."},
      {"save_results", {{"folder", "/w/runs/a"}, {"png", "AAAA"}}, "The command save_results needs the argument \"scale\"."},
      {"save_results", {{"folder", "/w/runs/a"}, {"png", "AAAA"}, {"scale", "1"}},
       "The argument \"scale\" of the command save_results must be a number."},
      {"saved_results", {{"folder", nul}},
       "The argument \"folder\" of the command saved_results must not contain a NUL character."},
      {"export_encrypted_run", {{"folder", "/w/runs/a"}},
       "The command export_encrypted_run needs the argument \"password\"."},
      {"import_encrypted_run", {{"password", 12345678}},
       "The argument \"password\" of the command import_encrypted_run must be text."},
  };
  // Every guarded command that takes arguments is here; the other three take none.
  std::set<std::string> covered = {"system_report", "grant_counter_access", "locate_tarn"};
  for (const Case& c : cases) covered.insert(c.command);
  // A Whole command added later without a case here makes this comparison fail.
  EXPECT_EQ(covered, whole_guard_names());

  TestApp app;
  for (const Case& c : cases) {
    // The lock is taken anew for each case and released at the end of the iteration, so every case
    // meets a workspace held by someone else.
    auto held = lock_workspace(app.services->runs->state());
    ASSERT_TRUE(held.ok());
    EXPECT_EQ(rejection(call(app.services, c.command, c.args)), c.sentence) << json_text(c.args);
  }
  // In a second pass with a run active, an argument error must still come before the work-active
  // refusal.
  app.run_state().set_running(true);
  for (const Case& c : cases)
    EXPECT_EQ(rejection(call(app.services, c.command, c.args)), c.sentence) << "during a run: " << json_text(c.args);
  app.run_state().set_running(false);
  EXPECT_TRUE(app.opened_args().empty());
  EXPECT_TRUE(app.shell->events().empty());
}

// Guarded work that ends in an exception answers the failure and leaves the
// guard broken for the rest of the process.
TEST(Dispatch, AnExceptionInGuardedWorkLeavesTheGuardBroken) {
  TestApp app;
  RecordingTable rec(app.services->runs->state());
  // The named handler records its run and then throws. The dispatcher must turn the exception's
  // text into the "failed unexpectedly" answer.
  rec.throw_in = "delete_run";
  auto a = call_in(app.services, rec.table, "delete_run", Json::object());
  EXPECT_EQ(rejection(a), "The command delete_run failed unexpectedly: the work failed");
  // After the exception, lock_workspace still gives the busy sentence, not the work-active one,
  // and is_work_active stays true.
  EXPECT_EQ(lock_workspace(app.services->runs->state()).message(), kWorkspaceBusySentence);
  EXPECT_TRUE(is_work_active(app.run_state()));
}

TEST(Dispatch, UnbuiltCommandsAreNotHandled) {
  TestApp app;
  RecordingTable rec(app.services->runs->state());
  std::vector<CommandEntry> partial;
  for (const auto& entry : rec.table)
    if (entry.name != "list_runs" && entry.name != "frontend_ready") partial.push_back(entry);
  for (const Contract& c : kContract) {
    auto a = call_in(app.services, partial, std::string(c.name), Json::object());
    EXPECT_EQ(a.handled, c.name != "list_runs" && c.name != "frontend_ready") << c.name;
  }
}

TEST(Dispatch, NamesDifferingInCaseOrSpellingAreNotCommands) {
  TestApp app;
  for (std::string name : {"Open_folder", "OPEN_FOLDER", "frontend_Ready", "open_folder ", " open_folder",
                           "open-folder", "", "Close_application", "open_websitE", "unknown_command"}) {
    bool answered = false;
    // answered refers to a local, and no thread touches it here because unhandled calls never run
    // the callback; the test checks exactly that.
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

  // "tarn" is one of test_shell_config's website keys. open_website is a Task, so its answer
  // arrives on another thread.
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
    // The 100 ms sleep keeps both tasks running while the block below ends and destroys the
    // TestApp.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return Json(nullptr);
  };
  static const std::vector<CommandEntry> table = {{"environment", RunsOn::Blocking, Guard::None, slow},
                                                  {"list_runs", RunsOn::Task, Guard::Whole, slow}};
  {
    TestApp app;
    // The counter is atomic because the two replies may arrive on different pool threads; the
    // second one fulfils the promise.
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
  // Leaves the tasks time to release their references after answering, so any trouble in that last
  // release happens while the test is still running.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the tasks end and drop the services
}

TEST(Dispatch, ArgumentErrorsNameTheCommandAndTheKey) {
  TestApp app;
  struct Case {
    std::string command;
    Json args;
    std::string key;
  };
  // Cases cover a missing key, a wrong type, null, an array instead of an object, and site keys
  // that differ from the configured ones only by case or are unknown.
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
    // The message must name both the command and the quoted key, for example "delete_run" and
    // "\"folder\"".
    EXPECT_NE(a.result->message().find(c.command), std::string::npos) << a.result->message();
    EXPECT_NE(a.result->message().find("\"" + c.key + "\""), std::string::npos) << a.result->message();
  }
  EXPECT_TRUE(app.opened_args().empty()) << "no work may start on an argument error";
}

TEST(CommandArgs, ReadersByTypeWithOptionalKeys) {
  // big is 2^64−1, one more than fits in a signed 64-bit integer is not needed to see it is out of
  // range for int64, so get<std::int64_t> must fail on it.
  CommandArgs args("start_run", {{"mode", "quick"},
                                 {"tier", nullptr},
                                 {"livePlot", true},
                                 {"offset", 40},
                                 {"big", 18446744073709551615ull},
                                 {"scale", 1.5},
                                 {"count", 3}});
  EXPECT_EQ(args.get<std::string>("mode").value(), "quick");
  // Under optional, a null value and a missing key both read as absent, but get<std::string> on
  // the null "tier" fails, and optional on a value of the wrong type fails rather than reading as
  // absent.
  EXPECT_FALSE(args.optional<std::string>("tier").value().has_value());
  EXPECT_FALSE(args.optional<std::string>("stamp").value().has_value());
  EXPECT_TRUE(args.get<bool>("livePlot").value());
  EXPECT_EQ(args.get<std::int64_t>("offset").value(), 40);
  EXPECT_EQ(args.get<double>("scale").value(), 1.5);
  // The whole number 3 reads as the double 3.0, but the double 1.5 is not read as an integer.
  EXPECT_EQ(args.get<double>("count").value(), 3.0);
  EXPECT_FALSE(args.get<std::int64_t>("scale").ok());
  EXPECT_FALSE(args.get<std::int64_t>("big").ok());
  EXPECT_FALSE(args.get<bool>("mode").ok());
  EXPECT_FALSE(args.get<std::string>("livePlot").ok());
  EXPECT_FALSE(args.get<std::string>("tier").ok());
  EXPECT_FALSE(args.optional<std::string>("livePlot").ok());
  // Even the error for a missing key names the command it belongs to.
  EXPECT_NE(args.get<bool>("discardOutput").message().find("start_run"), std::string::npos);
}

// Every command that takes a path reads it through CommandArgs::path, so a
// NUL character is refused before any work starts.
TEST(Dispatch, EveryPathArgumentRefusesANulCharacter) {
  TestApp app;
  const std::string nul("/tmp\0/x", 7);
  // Each of the six commands that take a path must give the same sentence, built from its own
  // command name and key.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"open_folder", "path"},    {"save_results", "folder"}, {"saved_results", "folder"},
      {"load_metrics", "folder"}, {"delete_run", "folder"},   {"export_encrypted_run", "folder"},
  };
  for (const auto& [command, key] : cases) {
    auto a = call(app.services, command, {{key, nul}});
    ASSERT_TRUE(a.handled) << command;
    EXPECT_EQ(rejection(a),
              "The argument \"" + key + "\" of the command " + command + " must not contain a NUL character.");
  }
  EXPECT_TRUE(app.opened_args().empty());
}

TEST(CommandArgs, PathsAreTextWithoutNul) {
  CommandArgs args("save_results",
                   {{"folder", "/w/runs/a b"}, {"nul", std::string("/w\0/x", 5)}, {"none", nullptr}, {"number", 3}});
  // A space in the path survives the read unchanged.
  EXPECT_EQ(args.get<std::filesystem::path>("folder").value(), std::filesystem::path("/w/runs/a b"));
  EXPECT_EQ(args.get<std::filesystem::path>("nul").message(),
            "The argument \"nul\" of the command save_results must not contain a NUL character.");
  EXPECT_FALSE(args.optional<std::filesystem::path>("none").value().has_value());
  // A NUL is refused by optional as well; it does not read as absent.
  EXPECT_FALSE(args.optional<std::filesystem::path>("nul").ok());
  EXPECT_EQ(args.get<std::filesystem::path>("none").message(), "The command save_results needs the argument \"none\".");
  EXPECT_FALSE(args.get<std::filesystem::path>("number").ok());
}

TEST(Dispatch, OpenWebsiteOpensTheThreeSites) {
  TestApp app;
  // The calls are sequential because call waits for each answer, so the recorded addresses follow
  // this order.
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
  // The opener is swapped after construction; the failure comes back prefixed with "Could not
  // open" and the website's address.
  app.services->desktop->set_opener([](const std::string&) -> Status { return error("No such file or directory"); });
  auto a = call(app.services, "open_website", {{"site", "memory"}});
  EXPECT_EQ(rejection(a), "Could not open https://memory.example.org/: No such file or directory");
}

// A checkout in a temporary folder, chosen through TARN_ROOT.
class OpenFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep concurrent runs apart. The temporary folder is
    // canonicalised so the expected paths match the canonical ones that open_folder passes to the
    // opener.
    base_ =
        fs::canonical(fs::temp_directory_path()) / ("tarn-open-folder-" + std::to_string(::getpid()) + "-" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    root_ = base_ / "Tarn-2.0";
    fs::create_directories(root_ / "include");
    fs::create_directories(root_ / "runs" / "quick-1");
    // The refusal test expects this folder refused, so containment cannot be a plain comparison of
    // text prefixes.
    fs::create_directories(base_ / "Tarn-2.0-old");  // shares the root's text as a prefix
    fs::create_directories(base_ / "elsewhere");
    std::ofstream(root_ / "CMakeLists.txt") << "project(x)\n";
    std::ofstream(root_ / "Tarn.cpp") << "int main(){}\n";
    std::ofstream(root_ / "runs" / "quick-1" / "tarn-gui-run.json") << "{}";
    // link-out lies inside the root by name but resolves to elsewhere; the refusal test expects it
    // refused, so the symlink is followed before the check.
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
  // The third path is opened as root_/runs, so paths are canonicalised before they reach the
  // opener.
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
  // base_, the root's parent, is refused as well.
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
  // The error names the file by its canonical path, not as it was sent.
  EXPECT_EQ(rejection(a), (root_ / "runs/quick-1/tarn-gui-run.json").string() + " is not a folder");
}

TEST_F(OpenFolder, AMissingPathIsNamedAsSent) {
  TestApp app;
  const std::string sent = root_.string() + "/runs/../gone";
  auto a = call(app.services, "open_folder", {{"path", sent}});
  // A path that does not exist is named as the caller sent it, since there is nothing to
  // canonicalise.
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
  // Removing the current folder after entering it makes the workspace root impossible to resolve.
  // The original folder is restored before any expectation runs, so a failing check does not leave
  // the process there.
  ASSERT_EQ(::chdir(gone.c_str()), 0);
  fs::remove(gone);

  TestApp app;
  auto folder = call(app.services, "open_folder", {{"path", root_.string()}});
  const fs::path file = root_ / "runs" / "quick-1" / "tarn-gui-run.json";
  auto not_folder = call(app.services, "open_folder", {{"path", file.string()}});
  auto missing = call(app.services, "open_folder", {{"path", "missing"}});
  ASSERT_EQ(::chdir(before.c_str()), 0);

  // Traced: the existing folder gets past its own checks and fails only on the workspace root,
  // while the file and the missing path fail first. The folder's existence and kind are checked
  // before the workspace root.
  EXPECT_EQ(rejection(folder), "Could not verify the Tarn data folder: No such file or directory");
  EXPECT_EQ(rejection(not_folder), file.string() + " is not a folder");
  EXPECT_EQ(rejection(missing), "Could not find the data folder missing: No such file or directory");
  EXPECT_TRUE(app.opened_args().empty());
}

// A path is text without NUL: the system would read only the part before it
// ("Tarn-2.0" below, the workspace root), so such a path is refused whole.
TEST_F(OpenFolder, APathWithANulCharacterIsRefused) {
  TestApp app;
  // Three shapes are tried: a NUL followed by upward steps, a NUL alone, and a trailing NUL. Each
  // is refused whole rather than cut at the NUL.
  for (const std::string& sent : {root_.string() + std::string("\0/../../etc", 11), std::string("\0", 1),
                                  (root_ / "runs").string() + std::string("\0", 1)}) {
    auto a = call(app.services, "open_folder", {{"path", sent}});
    EXPECT_EQ(rejection(a), "The argument \"path\" of the command open_folder must not contain a NUL character.");
  }
  EXPECT_TRUE(app.opened_args().empty());
}

TEST_F(OpenFolder, ALauncherFailureNamesTheFolder) {
  TestApp app;
  // The failure names the folder that was opened, here the canonical root.
  app.services->desktop->set_opener([](const std::string&) -> Status { return error("Permission denied"); });
  auto a = call(app.services, "open_folder", {{"path", root_.string()}});
  EXPECT_EQ(rejection(a), "Could not open " + root_.string() + ": Permission denied");
}

}  // namespace
}  // namespace tarn
