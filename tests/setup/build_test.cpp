// The build thread with real cmake on copies of the stand-in's sources,
// through the command dispatcher; finding cmake and the step table.
#include <gtest/gtest.h>

#include "paths/workspace.h"
#include "setup/build_thread.h"
#include "setup/installation.h"
#include "setup/setup_support.h"
#include "support/escape.h"
#include "support/regular_user.h"

namespace tarn {
namespace {

using namespace testing;

// A copy of the stand-in's sources (nothing compiled), minus `skip`.
fs::path copy_standin_sources(const fs::path& dest, const std::string& skip = "") {
  fs::create_directories(dest);
  for (const auto& entry : fs::directory_iterator(standin_sources())) {
    const std::string name = entry.path().filename().string();
    if (name == "build" || name == skip) continue;
    fs::copy(entry.path(), dest / name, fs::copy_options::recursive);
  }
  return dest;
}

TEST(BuildSteps, Table) {
  auto steps = build_steps("/usr/bin/cmake", "/work/Tarn-2.0");
  ASSERT_EQ(steps.size(), 3u);
  const std::vector<std::vector<std::string>> arguments = {
      {"--preset", "windows-mingw"}, {"--build", "--preset", "windows-mingw"}, {}};
  const std::vector<std::string> programs = {"/usr/bin/cmake", "/usr/bin/cmake", "/work/Tarn-2.0/build/bin/generate_code"};
  const std::vector<std::string> labels = {"Preparing the build", "Compiling Tarn", "Generating the memory kernels"};
  const std::vector<std::pair<double, double>> spans = {{0.01, 0.12}, {0.14, 0.80}, {0.82, 0.99}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(steps[i].program, programs[i]);
    EXPECT_EQ(steps[i].arguments, arguments[i]);
    EXPECT_EQ(steps[i].label, labels[i]);
    EXPECT_EQ(std::make_pair(steps[i].start, steps[i].end), spans[i]);
  }
}

TEST(StepProgress, ApproachesTheEndWithoutReachingIt) {
  StepProgress progress(0.14, 0.80);
  double f = 0;
  for (int i = 0; i < 20; ++i) f = progress.on_line();
  EXPECT_NEAR(f, 0.80 - 0.66 * std::pow(0.965, 20), 1e-12);
  EXPECT_NEAR(f, 0.476, 0.001);
  for (int i = 0; i < 5000; ++i) f = progress.on_line();
  EXPECT_LE(f, 0.80);
}

TEST(FindCmake, SettingThenSearchPath) {
  TempFolder folder("tarn-find-cmake");
  fs::create_directories(folder / "a/cmake");  // a folder is no program
  fs::create_directories(folder / "b");
  write_script(folder / "b/cmake", "exit 0\n");
  fs::create_directories(folder / "c");
  write_script(folder / "c/cmake", "exit 0\n");
  struct Case {
    const char* name;
    std::optional<std::string> tarn_cmake;
    std::optional<std::string> path;
    std::optional<fs::path> found;
  };
  const std::string a = (folder / "a").string(), b = (folder / "b").string(), c = (folder / "c").string();
  const std::vector<Case> cases = {
      {"setting wins, unchecked", "/nowhere/cmake", b, fs::path("/nowhere/cmake")},
      {"an empty setting counts", "", b, fs::path("")},
      {"first file on PATH", std::nullopt, "/nonexistent:" + a + ":" + c + ":" + b, folder / "c/cmake"},
      {"none on PATH", std::nullopt, a + ":/nonexistent", std::nullopt},
      {"no PATH", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& k : cases) {
    ScopedEnv setting("TARN_CMAKE", k.tarn_cmake);
    ScopedEnv path("PATH", k.path);
    EXPECT_EQ(find_cmake(), k.found) << k.name;
  }
}

TEST(BuildMessages, LinuxInstructions) {
  EXPECT_EQ(cmake_not_found_message(),
            "Tarn could not be compiled because CMake was not found.\n\n"
            "Install CMake, Ninja and a C++ compiler from your distribution, for example, in a terminal:\n"
            "  sudo apt install cmake ninja-build g++\n\n"
            "Then reopen this window.");
}

// Writes a cmake at `cmake` whose configure step writes build/partial.txt,
// then its own and its background child's process ids to `pids`, and waits
// for ever.
fs::path write_waiting_cmake(const fs::path& cmake, const fs::path& pids) {
  write_script(cmake, "mkdir -p build && echo partial > build/partial.txt\n"
                      "sleep 300 & echo $! > '" + pids.string() + ".tmp'\necho $$ >> '" + pids.string() +
                          ".tmp'\nmv '" + pids.string() + ".tmp' '" + pids.string() + "'\necho configuring\nwait\n");
  return cmake;
}

struct BuildFixture {
  explicit BuildFixture(const std::string& skip = "") : folder("tarn-build") {
    checkout = copy_standin_sources(folder / "Tarn-2.0", skip);
    root_env.emplace("TARN_ROOT", checkout.string());
  }
  Result<Json> start() { return app.call("build_tarn"); }
  // Starts a build whose configure step waits (write_waiting_cmake); answers
  // the file with the step's process ids once it is written.
  fs::path start_waiting() {
    const fs::path pids = folder / "pids";
    cmake_env.emplace("TARN_CMAKE", write_waiting_cmake(folder / "cmake", pids).string());
    EXPECT_TRUE(start().ok());
    EXPECT_TRUE(wait_for_file(pids));
    return pids;
  }
  RecordedEvent end() {
    auto e = app.setup_end();
    EXPECT_TRUE(e);
    auto flags = app.shell->flags_at_end();
    EXPECT_EQ(flags.size(), 1u);
    if (!flags.empty()) {
      EXPECT_FALSE(flags[0].busy || flags[0].setup_active);
    }
    return e.value_or(RecordedEvent{});
  }
  TempFolder folder;
  fs::path checkout;
  std::optional<ScopedEnv> root_env;
  std::optional<ScopedEnv> cmake_env;
  SetupApp app;
};

TEST(BuildTarn, NoCheckoutConfigured) {
  TARN_AS_REGULAR_USER();
  ScopedEnv root("TARN_ROOT", std::nullopt);
  SetupApp app;  // a fresh workspace has no saved root
  auto answer = app.call("build_tarn");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.message(), "Choose or install a Tarn checkout first.");
}

TEST(BuildTarn, CheckoutWithoutPresets) {
  TARN_AS_REGULAR_USER();
  BuildFixture build("CMakePresets.json");
  auto answer = build.start();
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(*answer, Json(build.checkout.string()));
  auto end = build.end();
  ASSERT_EQ(end.name, "setup:failed");
  EXPECT_EQ(end.payload.get<std::string>(), missing_presets_message(build.checkout));
  EXPECT_NE(end.payload.get<std::string>().find(build.checkout.string() + " predates them."), std::string::npos);
  EXPECT_TRUE(build.app.progress("build").empty()) << "it fails before any progress";
  EXPECT_TRUE(fs::exists(build.checkout / "gui/bin/tarn-gui")) << "the launcher was written first";
}

TEST(BuildTarn, CmakeMissingOrNotStartable) {
  TARN_AS_REGULAR_USER();
  TempFolder empty("tarn-empty-path");
  struct Case {
    const char* name;
    std::optional<std::string> tarn_cmake;
    std::string failure;
    bool started;  // "Preparing the build" was shown
  };
  const std::vector<Case> cases = {
      {"no cmake anywhere", std::nullopt, cmake_not_found_message(), false},
      {"TARN_CMAKE names nothing", "/nonexistent/cmake",
       "Tarn could not be compiled because /nonexistent/cmake could not be started: No such file or directory", true},
  };
  for (const auto& c : cases) {
    BuildFixture build;
    ScopedEnv setting("TARN_CMAKE", c.tarn_cmake);
    ScopedEnv path("PATH", empty.path().string());
    ASSERT_TRUE(build.start().ok()) << c.name;
    auto end = build.end();
    ASSERT_EQ(end.name, "setup:failed") << c.name;
    EXPECT_EQ(end.payload.get<std::string>(), c.failure) << c.name;
    auto progress = build.app.progress("build");
    if (c.started) {
      ASSERT_EQ(progress.size(), 1u) << c.name;
      EXPECT_EQ(progress[0].dump(), R"({"operation":"build","text":"Preparing the build","fraction":0.01})");
    } else {
      EXPECT_TRUE(progress.empty()) << c.name;
    }
  }
}

TEST(BuildTarn, CompilerErrorShowsTheTailOfItsOutput) {
  TARN_AS_REGULAR_USER();
  ScopedEnv setting("TARN_CMAKE", std::nullopt);
  BuildFixture build;
  std::ofstream(build.checkout / "Tarn.cpp", std::ios::app) << "\nthis_is_not_cpp tarn_broken_line;\n";
  ASSERT_TRUE(build.start().ok());
  auto end = build.end();
  ASSERT_EQ(end.name, "setup:failed");
  const std::string text = end.payload.get<std::string>();
  EXPECT_EQ(text.rfind("Tarn could not be compiled.\n\n", 0), 0u) << text;
  EXPECT_NE(text.find("tarn_broken_line"), std::string::npos) << text;
  EXPECT_NE(text.find("error"), std::string::npos) << text;
  const std::string detail = text.substr(std::string("Tarn could not be compiled.\n\n").size());
  EXPECT_LE(static_cast<size_t>(std::count(detail.begin(), detail.end(), '\n')), 23u) << "at most 24 lines";
  // The failure came in the compile step, after the configure step succeeded.
  bool configured = false, compiling = false;
  for (const auto& p : build.app.progress("build")) {
    configured = configured || (p["text"] == "Preparing the build" && p["fraction"] == 0.12);
    compiling = compiling || p["text"] == "Compiling Tarn";
    EXPECT_NE(p["text"], "Generating the memory kernels");
  }
  EXPECT_TRUE(configured && compiling);
}

TEST(BuildTarn, StepsSucceedButAProgramIsMissing) {
  TARN_AS_REGULAR_USER();
  BuildFixture build;
  // A cmake that succeeds at everything and builds only the kernel
  // generator, so the benchmark's programs never appear.
  const fs::path cmake = build.folder / "cmake";
  write_script(cmake, "mkdir -p build/bin\nprintf '#!/bin/sh\\necho kernels\\n' > build/bin/generate_code\n"
                      "chmod +x build/bin/generate_code\necho configured\n"
                      "echo \"$* | $PWD | $TERM | $TARN_GUI_SKIP | $PATH\" >> calls.txt\n");
  ScopedEnv setting("TARN_CMAKE", cmake.string());
  ASSERT_TRUE(build.start().ok());
  auto end = build.end();
  ASSERT_EQ(end.name, "setup:failed");
  EXPECT_EQ(end.payload.get<std::string>(), "Tarn has not been compiled yet (the benchmark binary is missing from " +
                                                (build.checkout / "build/bin/tarn").string() + ").");
  EXPECT_EQ(build.app.progress("build").back()["fraction"], 0.99);
  // Both cmake steps ran in the checkout with the build's environment and
  // the program's own PATH.
  const std::string tail = " | " + build.checkout.string() + " | dumb | 1 | " + std::getenv("PATH") + "\n";
  EXPECT_EQ(read_whole_file(build.checkout / "calls.txt"),
            "--preset windows-mingw" + tail + "--build --preset windows-mingw" + tail);
}

TEST(BuildTarn, ClosingDuringABuildEndsTheStepAndKeepsTheCheckout) {
  TARN_AS_REGULAR_USER();
  BuildFixture build;
  const fs::path pids = build.start_waiting();
  if (::testing::Test::HasFailure()) return;
  auto again = build.app.call("build_tarn");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.message(), kWorkActiveSentence);

  auto closed = build.app.call("close_application");
  ASSERT_TRUE(closed.ok()) << closed.message();
  EXPECT_EQ(build.app.shell->exit_code(), 0);
  auto end = build.end();
  EXPECT_EQ(end.name, "setup:failed");
  EXPECT_EQ(end.payload, Json(kSetupCancelledSentence));
  for (pid_t pid : read_pids(pids)) EXPECT_TRUE(wait_for_end(pid)) << "process " << pid << " survived";
  EXPECT_EQ(read_whole_file(build.checkout / "build/partial.txt"), "partial\n") << "nothing is deleted";
}

// The services' end stops a build that is still going and joins its thread:
// by the time App is gone the build has ended its step and sent its last
// event, and the checkout keeps what the step wrote.
TEST(BuildTarn, TheServicesEndStopsTheBuildAndJoinsItsThread) {
  TARN_AS_REGULAR_USER();
  BuildFixture build;
  const fs::path pids = build.start_waiting();
  if (::testing::Test::HasFailure()) return;
  auto setup = build.app.services->setups->state();

  build.app.services.reset();
  EXPECT_FALSE(setup->busy());
  const auto ends = build.app.wait_for_nth({"setup:done", "setup:failed"}, 1, 0ms);
  ASSERT_TRUE(ends) << "the build thread had not ended when App was gone";
  EXPECT_EQ(ends->name, "setup:failed");
  EXPECT_EQ(ends->payload, Json(kSetupCancelledSentence));
  for (pid_t pid : read_pids(pids)) EXPECT_TRUE(wait_for_end(pid)) << "process " << pid << " survived";
  EXPECT_EQ(read_whole_file(build.checkout / "build/partial.txt"), "partial\n") << "nothing is deleted";
}

// A build step that starts processes which leave its job (a session of their
// own, a cleared environment, a double fork with closed standard streams)
// leaves none of them behind: not when the step ends by itself, and not when
// the program is closed during the step.
TEST(BuildTarn, ProcessesThatLeftABuildStepsJobEndWithIt) {
  TARN_AS_REGULAR_USER();
  for (bool close : {false, true}) {
    BuildFixture build;
    const fs::path pids = build.folder / "escaped";
    fs::create_directories(pids);
    const fs::path cmake = build.folder / "cmake";
    // A step reads its output to the end, so for the step's own end the
    // processes let go of its pipes; during a close they hold them.
    const std::string start = close ? escape_each_way_command(pids)
                                    : "{ " + escape_each_way_command(pids) + "; } > /dev/null 2>&1";
    write_script(cmake, start + "\necho configuring\n" + (close ? "exec sleep 300\n" : "exit 1\n"));
    ScopedEnv setting("TARN_CMAKE", cmake.string());
    ASSERT_TRUE(build.start().ok());
    std::vector<pid_t> escaped;
    for (const char* form : kEscapeForms) {
      ASSERT_TRUE(wait_for_file(pids / form)) << form;
      escaped.push_back(read_pids(pids / form).at(0));
    }
    if (close) {
      auto closed = build.app.call("close_application");
      ASSERT_TRUE(closed.ok()) << closed.message();
    }
    auto end = build.end();
    EXPECT_EQ(end.name, "setup:failed");
    for (pid_t pid : escaped) {
      const bool gone = wait_for_end(pid);
      if (!gone) ::kill(pid, SIGKILL);
      EXPECT_TRUE(gone) << "process " << pid << " survived; close " << close;
    }
  }
}

}  // namespace
}  // namespace tarn

namespace tarn {
namespace {

using namespace testing;

// A shell whose pages cannot take a progress event.
class ThrowingProgressShell : public FakeShell {
 public:
  bool emit(const std::string& event, const Json& payload) override {
    if (event == "setup:progress") throw std::runtime_error("no room for the event");
    return FakeShell::emit(event, payload);
  }
};

TEST(BuildCheckout, AnExceptionInTheThreadStillEndsTheSetup) {
  TARN_AS_REGULAR_USER();
  TempFolder folder("tarn-build-throw");
  const fs::path checkout = copy_standin_sources(folder / "Tarn-2.0");
  ScopedEnv setting("TARN_CMAKE", "/nonexistent/cmake");
  auto shell = std::make_shared<ThrowingProgressShell>();
  auto setup = std::make_shared<SetupState>(std::make_shared<RunState>());
  ASSERT_TRUE(begin_setup(*setup).ok());
  build_checkout(shell, setup, checkout);
  EXPECT_FALSE(setup->busy());
  EXPECT_FALSE(setup->run->setup_active());
  auto events = shell->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "setup:failed");
  EXPECT_EQ(events[0].payload, Json("The setup stopped unexpectedly: no room for the event"));
}

}  // namespace
}  // namespace tarn
