// The installation commands and the clone thread, with real git against local
// repositories, through the command dispatcher.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "paths/workspace.h"
#include "setup/clone_thread.h"
#include "setup/installation.h"
#include "setup/setup_support.h"
#include "support/regular_user.h"

namespace tarn {
namespace {

using namespace testing;

const char* kExistsSuffix = " already exists. Choose it with \u2018Locate existing Tarn\u2019 or select another destination.";

// ------------------------------------------------------------ pure rules

TEST(CloneProgress, GitLines) {
  struct Case {
    const char* line;
    std::optional<std::pair<std::string, double>> sent;
  };
  // Each case starts from a fresh bar (0.01).
  const std::vector<Case> cases = {
      {"Receiving objects:  45% (4500/10000), 2.1 MiB | 3 MiB/s", {{"Downloading Tarn", 0.30 + 0.55 * 0.45}}},
      {"Resolving deltas: 100% (300/300), done.", {{"Preparing the checkout", 0.9}}},
      {"remote: Enumerating objects: 100% (30/30)", {{"Preparing the download", 0.15}}},
      {"remote: Counting objects:  50% (15/30)", {{"Preparing the download", 0.10}}},
      {"remote: Compressing objects: 100% (28/28), done.", {{"Preparing the download", 0.30}}},
      {"Fetching objects: 0%", {{"Downloading Tarn", 0.30}}},
      {"Checkout files: 10%", {{"Preparing the checkout", 0.855}}},
      {"RECEIVING OBJECTS: 100%", {{"Downloading Tarn", 0.85}}},
      {"Updating files:  50% (500/1000)", {{"Preparing the download", 0.075}}},
      {"Something 12.5% done", {{"Preparing the download", 0.0525}}},
      {"Receiving objects: 100% then 1%", {{"Downloading Tarn", 0.85}}},
      {"no percentage here", std::nullopt},
      {"progress: % (1/2)", std::nullopt},
      {"Cloning into 'Tarn-2.0'...", std::nullopt},
      {"Receiving objects: 99999999999999999999999999999999999999%", {{"Downloading Tarn", 0.9}}},
  };
  for (const auto& c : cases) {
    CloneProgress progress;
    auto sent = progress.on_line(c.line);
    ASSERT_EQ(sent.has_value(), c.sent.has_value()) << c.line;
    if (!sent) continue;
    EXPECT_EQ(sent->first, c.sent->first) << c.line;
    EXPECT_NEAR(sent->second, c.sent->second, 1e-12) << c.line;
  }
}

TEST(CloneProgress, NeverFallsAndIsCappedOnlyWhenSent) {
  CloneProgress progress;
  (void)progress.on_line("Receiving objects:  60% (6/10)");
  auto lower = progress.on_line("remote: Counting objects: 10% (1/10)");
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->first, "Preparing the download") << "the text changes";
  EXPECT_NEAR(lower->second, 0.63, 1e-12) << "the fraction does not";
  (void)progress.on_line("Resolving deltas: 100% (3/3)");
  EXPECT_NEAR(progress.running(), 0.90, 1e-12);
  auto late = progress.on_line("Updating files:  50% (500/1000)");
  EXPECT_NEAR(late->second, 0.9, 1e-12);
}

TEST(MaskRepositoryCredentials, Table) {
  struct Case {
    const char* text;
    const char* address;
    const char* masked;
  };
  const std::vector<Case> cases = {
      {"fatal: cannot reach https://user:tok@git.example.org/t/Tarn-2.0 now",
       "https://user:tok@git.example.org/t/Tarn-2.0", "fatal: cannot reach https://git.example.org/t/Tarn-2.0 now"},
      {"a https://tok@h/x b https://tok@h/x", "https://tok@h/x", "a https://h/x b https://h/x"},
      {"ssh said: user:tok@h: Permission denied", "ssh://user:tok@h/x", "ssh said: h: Permission denied"},
      {"https://h/x unchanged", "https://h/x", "https://h/x unchanged"},
      {"plain user@host:path stays", "user@host:path", "plain user@host:path stays"},
      {"at after the host https://h/a@b", "https://h/a@b", "at after the host https://b"},
      {"", "https://u:p@h/x", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_repository_credentials(c.text, c.address), c.masked) << c.text;
}

TEST(DestinationFolderName, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://git.example.org/tarn/Tarn-2.0", "Tarn-2.0"},
      {"https://git.example.org/tarn/Tarn-2.0.git", "Tarn-2.0"},
      {"https://git.example.org/tarn/Tarn-2.0/", "Tarn-2.0"},
      {"https://git.example.org/tarn/Tarn-2.0.git///", "Tarn-2.0"},
      {"https://git.example.org/tarn/Tarn-2.0.git.git", "Tarn-2.0"},
      {"Tarn-2.0", "Tarn-2.0"},
      {"///", ""},
      {"https://h/Tarn-2.0.git ", "Tarn-2.0.git "},
  };
  for (const auto& [address, name] : cases) EXPECT_EQ(destination_folder_name(address), name) << address;
}

TEST(RepositoryAddress, SettingOrBuiltIn) {
  struct Case {
    std::optional<std::string> value;
    std::string address;
  };
  const std::vector<Case> cases = {
      {std::nullopt, kDefaultRepositoryAddress},
      {"", kDefaultRepositoryAddress},
      {" \t\n", kDefaultRepositoryAddress},
      {"\xff\xfe", kDefaultRepositoryAddress},
      {" file:///srv/Tarn-2.0 ", " file:///srv/Tarn-2.0 "},
  };
  EXPECT_EQ(std::string(kDefaultRepositoryAddress).rfind("https://", 0), 0u);
  EXPECT_EQ(destination_folder_name(kDefaultRepositoryAddress), "Tarn-2.0");
  for (const auto& c : cases) {
    ScopedEnv env("TARN_REPOSITORY_URL", c.value);
    EXPECT_EQ(repository_address(), c.address) << c.value.value_or("(unset)");
  }
}

// -------------------------------------------------------------- launcher

TEST(Launcher, RunsTheProgramWithItsArgumentsWhateverThePath) {
  TempFolder folder("tarn-launcher");
  // A program in a folder whose name holds every character that means
  // something to the shell.
  const fs::path odd = folder / "it's a \"tarn\" $HOME `id` ; \\ & * folder";
  fs::create_directories(odd);
  const fs::path program = odd / "echo args";
  write_script(program, "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n");
  const fs::path launcher = folder / "tarn-gui";
  std::ofstream(launcher) << launcher_script(program);
  fs::permissions(launcher, fs::perms::owner_all);

  ProgramResult r = run_program(launcher, {"--gui", "two words", "$HOME", "", "it's"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "[--gui]\n[two words]\n[$HOME]\n[]\n[it's]\n");
  EXPECT_EQ(launcher_script("/opt/it's"), "#!/bin/sh\nexec '/opt/it'\\''s' \"$@\"\n");
}

TEST(Launcher, WrittenOnceWithMode0755) {
  TempFolder root("tarn-launcher-root");
  ASSERT_TRUE(link_gui_launcher(root.path()).ok());
  const fs::path launcher = root / "gui/bin/tarn-gui";
  struct stat info;
  ASSERT_EQ(::stat(launcher.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  EXPECT_EQ(read_whole_file(launcher), launcher_script(fs::read_symlink("/proc/self/exe")));

  // Never rewritten, whatever stands there.
  std::ofstream(launcher, std::ios::trunc) << "#!/bin/sh\nexec /elsewhere \"$@\"\n";
  ASSERT_TRUE(link_gui_launcher(root.path()).ok());
  EXPECT_EQ(read_whole_file(launcher), "#!/bin/sh\nexec /elsewhere \"$@\"\n");
  fs::remove(launcher);
  fs::create_symlink(root / "nowhere", launcher);
  ASSERT_TRUE(link_gui_launcher(root.path()).ok());
  EXPECT_FALSE(fs::exists(root / "nowhere")) << "not written through a link";
}

TEST(Launcher, FolderThatCannotBeMade) {
  TempFolder root("tarn-launcher-root");
  std::ofstream(root / "gui") << "a file where the folder should be";
  auto linked = link_gui_launcher(root.path());
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.message().rfind("The app could not prepare " + (root / "gui/bin").string() +
                                       " for \u2018tarn --gui\u2019: ",
                                   0),
            0u)
      << linked.message();
}

// ---------------------------------------------------- installation_check

TEST(InstallationCheck, NoCheckoutConfigured) {
  ScopedEnv root("TARN_ROOT", std::nullopt);
  SetupApp app;  // a fresh workspace has no saved root
  auto answer = app.call("installation_check");
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->dump(), R"({"ok":false,"root":null,"tarnCompiled":false})");
}

TEST(InstallationCheck, CompiledAndSourceOnlyCheckouts) {
  TempFolder folder("tarn-installation-check");
  const fs::path sources = folder / "sources";
  fs::create_directories(sources / "include");
  std::ofstream(sources / "CMakeLists.txt") << "";
  std::ofstream(sources / "Tarn.cpp") << "";
  SetupApp app;
  for (const auto& [root, compiled] : {std::pair{standin_checkout(), true}, std::pair{sources, false}}) {
    ScopedEnv env("TARN_ROOT", root.string());
    auto answer = app.call("installation_check");
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer->dump(), Json({{"ok", true}, {"root", root.string()}, {"tarnCompiled", compiled}}).dump());
  }
}

TEST(Environment, ProgramAndRoot) {
  SetupApp app;
  ScopedEnv root("TARN_ROOT", standin_checkout().string());
  ScopedEnv binary("TARN_BINARY", std::nullopt);
  auto answer = app.call("environment");
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->dump(), Json({{"projectRoot", standin_checkout().string()},
                                  {"tarnBinary", standin_program().string()},
                                  {"tarnAvailable", true},
                                  {"tarnCompiled", true}})
                                .dump());
  ScopedEnv folder_as_binary("TARN_BINARY", standin_checkout().string());
  answer = app.call("environment");
  EXPECT_EQ((*answer)["tarnAvailable"], true);
  EXPECT_EQ((*answer)["tarnCompiled"], false);
}

// ----------------------------------------------------------- locate_tarn

TEST(LocateTarn, ConnectsTheCheckoutAroundTheChosenFolder) {
  TARN_AS_REGULAR_USER();
  ScopedEnv root_env("TARN_ROOT", std::nullopt);
  TempFolder folder("tarn-locate");
  const fs::path checkout = copy_standin_checkout(folder / "Tarn-2.0");
  SetupApp app;

  app.shell->queue_dialog_answer((checkout / "build/bin").string());
  app.shell->queue_confirm(true);
  auto answer = app.call("locate_tarn");
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(*answer, Json(checkout.string()));
  EXPECT_TRUE(fs::exists(checkout / "gui/bin/tarn-gui"));
  EXPECT_EQ(read_settings_root(app.data_folder()), checkout.string());
  EXPECT_EQ(app.shell->dialogs(),
            (std::vector<std::string>{"folder: Choose the Tarn folder",
                                      "unowned confirm: Use this Tarn checkout? | Tarn will compile and run code from " +
                                          checkout.string() + ". Only choose a checkout you trust."}));

  struct Case {
    const char* name;
    std::optional<std::string> picked;
    bool trust;
  };
  for (const Case& c : {Case{"cancelled dialog", std::nullopt, true}, Case{"declined trust", checkout.string(), false}}) {
    app.shell->queue_dialog_answer(c.picked);
    if (c.picked) app.shell->queue_confirm(c.trust);
    auto declined = app.call("locate_tarn");
    ASSERT_TRUE(declined.ok()) << c.name;
    EXPECT_TRUE(declined->is_null()) << c.name;
  }

  app.shell->queue_dialog_answer(folder.path().string());
  auto outside = app.call("locate_tarn");
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.message(), folder.path().string() +
                                   " is not inside a Tarn checkout. Select the checkout or one of its folders, such "
                                   "as build or build/bin.");
}

// ---------------------------------------------------------- install_tarn

TEST(InstallTarn, ElevatedProcessIsRefusedBeforeAnything) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  SetupApp app;
  app.shell->queue_dialog_answer("/tmp");
  for (const char* command : {"install_tarn", "build_tarn"}) {
    auto answer = app.call(command);
    ASSERT_FALSE(answer.ok()) << command;
    EXPECT_EQ(answer.message(), kElevatedSetupSentence) << command;
  }
  // The dialog was never shown.
  EXPECT_EQ(app.shell->pick_folder("unused"), std::optional<std::string>("/tmp"));
}

TEST(InstallTarn, FolderInsideAnExistingCheckoutIsConnectedWithoutCloning) {
  TARN_AS_REGULAR_USER();
  ScopedEnv url("TARN_REPOSITORY_URL", "file:///nonexistent/Tarn-2.0");
  TempFolder folder("tarn-install-existing");
  const fs::path checkout = copy_standin_checkout(folder / "Tarn-2.0");
  SetupApp app;

  app.shell->queue_dialog_answer((checkout / "build").string());
  app.shell->queue_confirm(true);
  auto answer = app.call("install_tarn");
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(*answer, Json(checkout.string()));
  // "setup:done" came before the answer, with no setup marked busy.
  auto events = app.shell->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "setup:done");
  EXPECT_EQ(events[0].payload.dump(),
            Json({{"operation", "clone"}, {"root", checkout.string()}, {"tarnCompiled", true}}).dump());
  EXPECT_FALSE(app.services->setups->busy());
  EXPECT_TRUE(fs::exists(checkout / "gui/bin/tarn-gui"));
  EXPECT_EQ(read_settings_root(app.data_folder()), checkout.string());
  EXPECT_EQ(app.shell->dialogs(),
            (std::vector<std::string>{"folder: Choose where to install Tarn",
                                      "unowned confirm: Use this Tarn checkout? | Tarn will compile and run code from " +
                                          checkout.string() + ". Only choose a checkout you trust."}));

  app.shell->queue_dialog_answer(checkout.string());
  app.shell->queue_confirm(false);
  auto declined = app.call("install_tarn");
  ASSERT_TRUE(declined.ok());
  EXPECT_TRUE(declined->is_null());
  EXPECT_EQ(app.shell->events().size(), 1u);
}

TEST(InstallTarn, ExistingDestinationIsRefused) {
  TARN_AS_REGULAR_USER();
  TempFolder folder("tarn-install-exists");
  SetupApp app;
  struct Case {
    std::string address;
    fs::path destination;
  };
  fs::create_directories(folder / "Tarn-2.0");
  for (const Case& c : {Case{"file:///srv/Tarn-2.0.git/", folder / "Tarn-2.0"},
                        Case{"///", folder.path() / ""}}) {
    ScopedEnv url("TARN_REPOSITORY_URL", c.address);
    app.shell->queue_dialog_answer(folder.path().string());
    auto answer = app.call("install_tarn");
    ASSERT_FALSE(answer.ok()) << c.address;
    EXPECT_EQ(answer.message(), c.destination.string() + kExistsSuffix);
  }
  EXPECT_FALSE(app.services->setups->busy());
  app.shell->queue_dialog_answer(std::nullopt);
  auto cancelled = app.call("install_tarn");
  ASSERT_TRUE(cancelled.ok());
  EXPECT_TRUE(cancelled->is_null());
}

// Clones the stand-in, then builds it, then runs a quick evaluation on it:
// what a new user does from the set-up screens.
TEST(InstallTarn, CloneThenBuildThenQuickRun) {
  TARN_AS_REGULAR_USER();
  ScopedEnv root_env("TARN_ROOT", std::nullopt);
  ScopedEnv cmake_env("TARN_CMAKE", std::nullopt);
  TempFolder folder("tarn-install");
  const fs::path repo = make_standin_repo_with_history(folder / "server");
  ScopedEnv url("TARN_REPOSITORY_URL", "file://" + repo.string());
  fs::create_directories(folder / "apps");
  const fs::path destination = folder / "apps" / "Tarn-2.0";
  SetupApp app;

  app.shell->queue_dialog_answer((folder / "apps").string());
  auto answer = app.call("install_tarn");
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(*answer, Json(destination.string()));
  EXPECT_EQ(app.shell->dialogs(), std::vector<std::string>{"folder: Choose where to install Tarn"});

  auto done = app.setup_end();
  ASSERT_TRUE(done);
  ASSERT_EQ(done->name, "setup:done") << done->payload.dump();
  EXPECT_EQ(done->payload.dump(),
            Json({{"operation", "clone"}, {"root", destination.string()}, {"tarnCompiled", false}}).dump());
  auto flags = app.shell->flags_at_end();
  ASSERT_EQ(flags.size(), 1u);
  EXPECT_FALSE(flags[0].busy);
  EXPECT_FALSE(flags[0].setup_active);

  // The bar rises through the three phases and ends at 1.
  auto clone = app.progress("clone");
  ASSERT_GE(clone.size(), 5u);
  EXPECT_EQ(clone.front().dump(), R"({"operation":"clone","text":"Connecting to the Tarn repository","fraction":0.01})");
  EXPECT_EQ(json_text(clone.back()), R"({"operation":"clone","text":"Tarn is ready to compile","fraction":1})");
  EXPECT_EQ(clone[clone.size() - 2]["text"], "Checking the downloaded files");
  EXPECT_EQ(clone[clone.size() - 2]["fraction"], 0.94);
  std::vector<std::string> phases;
  double last = 0;
  for (const auto& p : clone) {
    EXPECT_GE(p["fraction"].get<double>(), last) << p.dump();
    last = p["fraction"].get<double>();
    const std::string text = p["text"];
    if (phases.empty() || phases.back() != text) phases.push_back(text);
  }
  const std::vector<std::string> expected_phases = {"Connecting to the Tarn repository", "Preparing the download",
                                                    "Downloading Tarn", "Preparing the checkout",
                                                    "Checking the downloaded files", "Tarn is ready to compile"};
  EXPECT_EQ(phases, expected_phases);
  EXPECT_GT(clone[clone.size() - 3]["fraction"].get<double>(), 0.85);

  // The checkout is connected and has its launcher, which starts this program.
  EXPECT_EQ(read_settings_root(app.data_folder()), destination.string());
  EXPECT_EQ(app.services->workspace.workspace()->configured_root(), destination);
  const fs::path launcher = destination / "gui/bin/tarn-gui";
  ProgramResult listed = run_program(launcher, {"--gtest_list_tests", "--gtest_filter=InstallTarn.CloneThen*"});
  EXPECT_EQ(listed.exit_code, 0);
  EXPECT_NE(listed.out.find("CloneThenBuildThenQuickRun"), std::string::npos) << listed.out;

  // The build.
  auto built = app.call("build_tarn");
  ASSERT_TRUE(built.ok()) << built.message();
  EXPECT_EQ(*built, Json(destination.string()));
  auto build_done = app.setup_end(2);
  ASSERT_TRUE(build_done);
  ASSERT_EQ(build_done->name, "setup:done") << build_done->payload.dump();
  EXPECT_EQ(build_done->payload.dump(),
            Json({{"operation", "build"}, {"root", destination.string()}, {"tarnCompiled", true}}).dump());
  flags = app.shell->flags_at_end();
  ASSERT_EQ(flags.size(), 2u);
  EXPECT_FALSE(flags[1].busy);
  EXPECT_FALSE(flags[1].setup_active);

  auto build = app.progress("build");
  std::vector<std::pair<std::string, double>> marks;  // the start and end of each label
  last = 0;
  for (const auto& p : build) {
    const double f = p["fraction"];
    EXPECT_GE(f, last) << p.dump();
    last = f;
    if (marks.empty() || marks.back().first != p["text"]) marks.emplace_back(p["text"], f);
  }
  const std::vector<std::pair<std::string, double>> expected_marks = {{"Preparing the build", 0.01},
                                                                      {"Compiling Tarn", 0.14},
                                                                      {"Generating the memory kernels", 0.82},
                                                                      {"Tarn is ready", 1.0}};
  EXPECT_EQ(marks, expected_marks);
  size_t compiling_lines = 0;
  for (const auto& p : build) compiling_lines += p["text"] == "Compiling Tarn";
  EXPECT_GT(compiling_lines, 3u) << "progress per line of the compiler";
  EXPECT_EQ(json_text(build.back()), R"({"operation":"build","text":"Tarn is ready","fraction":1})");

  // A quick run on the new checkout.
  ScopedEnv synthetic("TARN_STANDIN_SYNTHETIC", "1");
  ScopedEnv point("TARN_STANDIN_POINT_MS", "0");
  auto run = app.call("start_run", Json({{"mode", "quick"}, {"livePlot", false}}));
  ASSERT_TRUE(run.ok()) << run.message();
  EXPECT_TRUE(path_is_within(fs::path(run->get<std::string>()), destination));
  auto run_end = app.wait_for_nth({"run:done", "run:failed", "run:stale"}, 1);
  ASSERT_TRUE(run_end);
  EXPECT_EQ(run_end->name, "run:done") << run_end->payload.dump();
}

TEST(InstallTarn, CredentialsInTheAddressAreNeverShown) {
  TARN_AS_REGULAR_USER();
  TempFolder folder("tarn-install-credentials");
  // An ssh stand-in that fails the way a refused login does, naming the
  // account and the whole address.
  const fs::path ssh = folder / "ssh";
  write_script(ssh,
               "for a; do case \"$a\" in *@*) account=\"$a\";; esac; done\n"
               "echo \"$account: Permission denied (publickey).\" >&2\n"
               "echo \"fatal: could not read from $TARN_REPOSITORY_URL\" >&2\n"
               "exit 255\n");
  ScopedEnv ssh_env("GIT_SSH_COMMAND", ssh.string());
  struct Case {
    std::string address;
    std::string shown;        // the address as the failure names it
    std::string destination;  // the folder's name
  };
  const std::vector<Case> cases = {
      {"ssh://reader:s3cret-token@tarn.invalid/Tarn-2.0", "ssh://tarn.invalid/Tarn-2.0", "Tarn-2.0"},
      // Without a path the last component would be the credentials.
      {"ssh://reader:s3cret-token@tarn.invalid/", "ssh://tarn.invalid/", "tarn.invalid"},
  };
  for (const auto& c : cases) {
    ScopedEnv url("TARN_REPOSITORY_URL", c.address);
    SetupApp app;
    app.shell->queue_dialog_answer(folder.path().string());
    auto answer = app.call("install_tarn");
    ASSERT_TRUE(answer.ok()) << answer.message();
    EXPECT_EQ(*answer, Json((folder / c.destination).string()));
    auto failed = app.setup_end();
    ASSERT_TRUE(failed);
    ASSERT_EQ(failed->name, "setup:failed");
    const std::string text = failed->payload.get<std::string>();
    EXPECT_EQ(text.rfind(kCloneFailedPrefix, 0), 0u) << text;
    EXPECT_NE(text.find("fatal: could not read from " + c.shown + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("tarn.invalid: Permission denied"), std::string::npos) << text;
    std::string everything = answer->dump();
    for (const auto& e : app.shell->events()) everything += e.payload.dump();
    EXPECT_EQ(everything.find("s3cret"), std::string::npos) << everything;
    EXPECT_EQ(everything.find("reader"), std::string::npos) << everything;
  }
}

TEST(InstallTarn, CloneFailures) {
  TARN_AS_REGULAR_USER();
  TempFolder folder("tarn-install-failures");
  // A repository that is not a benchmark checkout.
  const fs::path other = folder / "other";
  fs::create_directories(other);
  std::ofstream(other / "README") << "not a benchmark\n";
  const std::map<std::string, std::string> git_env = {{"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"}};
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"init", "-q", "-b", "main"},
           {"add", "-A"},
           {"-c", "user.name=T", "-c", "user.email=t@t.invalid", "commit", "-q", "-m", "x"}})
    ASSERT_EQ(run_program("git", args, git_env, other).exit_code, 0);
  ASSERT_EQ(run_program("git", {"clone", "-q", "--bare", other.string(), (folder / "Other.git").string()}, git_env)
                .exit_code,
            0);
  // A git that fails without a word.
  const fs::path silent = folder / "silent-bin";
  fs::create_directories(silent);
  const fs::path git_call = folder / "git-call";
  write_script(silent / "git", "{ printf '%s\\n' \"$@\"; echo \"prompt=$GIT_TERMINAL_PROMPT\"; pwd; } > '" +
                                   git_call.string() + "'\nexit 1\n");
  const fs::path empty = folder / "empty-bin";
  fs::create_directories(empty);

  struct Case {
    const char* name;
    std::string address;
    std::optional<std::string> path;
    std::string failure;  // how the failure begins
    bool checked_files;   // "Checking the downloaded files" was shown
    std::string detail = {};  // words of git's own explanation
  };
  const std::vector<Case> cases = {
      {"not a checkout", "file://" + (folder / "Other.git").string(), std::nullopt,
       kNotACheckoutAfterCloneSentence, true},
      {"git missing", "file:///nonexistent/A.git", empty.string(),
       "Tarn could not be downloaded because Git is unavailable: No such file or directory", false},
      {"git says nothing", "file:///nonexistent/B.git", silent.string(),
       std::string(kCloneFailedPrefix) + kGitNoDetailSentence, false},
      {"no such repository", "file://" + (folder / "missing.git").string(), std::nullopt,
       std::string(kCloneFailedPrefix) + "Cloning into", false,
       "fatal: '" + (folder / "missing.git").string() + "' does not appear to be a git repository"},
  };
  size_t ended = 0;
  for (const auto& c : cases) {
    SetupApp app;
    ScopedEnv url("TARN_REPOSITORY_URL", c.address);
    std::optional<ScopedEnv> path;
    if (c.path) path.emplace("PATH", *c.path);
    fs::create_directories(folder / c.name);
    app.shell->queue_dialog_answer((folder / c.name).string());
    auto answer = app.call("install_tarn");
    ASSERT_TRUE(answer.ok()) << c.name << ": " << answer.message();
    auto end = app.setup_end();
    ++ended;
    ASSERT_TRUE(end) << c.name;
    ASSERT_EQ(end->name, "setup:failed") << c.name;
    const std::string text = end->payload.get<std::string>();
    EXPECT_EQ(text.substr(0, c.failure.size()), c.failure) << c.name;
    EXPECT_NE(text.find(c.detail), std::string::npos) << c.name << ": " << text;
    bool checked = false;
    for (const auto& p : app.progress("clone")) checked = checked || p["text"] == "Checking the downloaded files";
    EXPECT_EQ(checked, c.checked_files) << c.name;
    auto flags = app.shell->flags_at_end();
    ASSERT_EQ(flags.size(), 1u);
    EXPECT_FALSE(flags[0].busy || flags[0].setup_active) << c.name;
  }
  EXPECT_EQ(ended, cases.size());
  // git's exact command line and environment; the working folder is the
  // program's own.
  EXPECT_EQ(read_whole_file(git_call), "clone\n--progress\n--\nfile:///nonexistent/B.git\n" +
                                           (folder / "git says nothing" / "B").string() + "\nprompt=0\n" +
                                           fs::current_path().string() + "\n");
}

// A clone that hangs in its transport: git's ssh stand-in announces its
// process ids and waits with a child of its own.
struct HangingClone {
  explicit HangingClone(const fs::path& folder)
      : pids(folder / "pids"),
        ssh_env("GIT_SSH_COMMAND", (folder / "ssh").string()),
        url("TARN_REPOSITORY_URL", "ssh://tarn.invalid/srv/Tarn-2.0") {
    // Its own id, its child's and its parent's: git itself.
    write_script(folder / "ssh", "sleep 300 & echo $! > '" + pids.string() + ".tmp'\necho $$ >> '" + pids.string() +
                                     ".tmp'\necho $PPID >> '" + pids.string() + ".tmp'\nmv '" + pids.string() +
                                     ".tmp' '" + pids.string() + "'\nwait\n");
  }
  fs::path pids;
  ScopedEnv ssh_env;
  ScopedEnv url;
};

TEST(InstallTarn, OtherWorkIsRefusedWhileASetupRunsAndClosingCancelsIt) {
  TARN_AS_REGULAR_USER();
  TempFolder folder("tarn-install-close");
  HangingClone hanging(folder.path());
  // A configured checkout, so that build_tarn reaches the setup's guard.
  ScopedEnv root("TARN_ROOT", standin_checkout().string());
  SetupApp app;
  app.shell->queue_dialog_answer(folder.path().string());
  auto answer = app.call("install_tarn");
  ASSERT_TRUE(answer.ok()) << answer.message();
  ASSERT_TRUE(wait_for_file(hanging.pids));

  for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
           {"install_tarn", Json::object()},
           {"build_tarn", Json::object()},
           {"locate_tarn", Json::object()},
           {"start_run", Json({{"mode", "quick"}, {"livePlot", false}})}}) {
    auto refused = app.call(command, args);
    ASSERT_FALSE(refused.ok()) << command;
    EXPECT_EQ(refused.message(), kWorkActiveSentence) << command;
  }

  auto closed = app.call("close_application");
  ASSERT_TRUE(closed.ok()) << closed.message();
  EXPECT_EQ(app.shell->exit_code(), 0);
  auto end = app.setup_end();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->name, "setup:failed");
  EXPECT_EQ(end->payload, Json(kSetupCancelledSentence));
  auto flags = app.shell->flags_at_end();
  ASSERT_EQ(flags.size(), 1u);
  EXPECT_FALSE(flags[0].busy || flags[0].setup_active);
  const auto pids = read_pids(hanging.pids);
  EXPECT_EQ(pids.size(), 3u);
  for (pid_t pid : pids) EXPECT_TRUE(wait_for_end(pid)) << "process " << pid << " survived";
  EXPECT_TRUE(fs::is_directory(folder / "Tarn-2.0")) << "the partly written checkout is kept";
}

}  // namespace
}  // namespace tarn
