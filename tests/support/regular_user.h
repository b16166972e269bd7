#pragma once
// Running a test as a regular user when the tests run as root (as on CI).
//
// The program refuses to clone or compile as root, so a test that needs a
// regular user starts with TARN_AS_REGULAR_USER(). As root, that re-runs just
// this test in a child process of the same test program under a throwaway
// user id (setpriv, no supplementary groups), with a home, a configuration
// folder and a temporary folder of its own, and the test's outcome is the
// child's. As any other user the test simply runs in place.
//
// The child must be able to read the build folder and run the test program:
// both are world-readable as CMake and the compiler leave them. It dies with
// the test process (a parent-death signal), so a test that times out leaves
// nothing running.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/standin.h"
#include "support/temp_folder.h"

namespace tarn::testing {

// A user id that no account uses.
inline uid_t throwaway_user_id() {
  for (uid_t candidate = 61234;; ++candidate)
    if (::getpwuid(candidate) == nullptr) return candidate;
}

enum class RegularUserRun { RunHere, RanAsUser, SkippedAsUser };

// Re-runs the current test as a regular user when this process is root (its
// failures are reported here); RunHere when the caller should run it itself.
inline RegularUserRun rerun_as_regular_user() {
  if (::geteuid() != 0) return RegularUserRun::RunHere;
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(test->test_suite_name()) + "." + test->name();
  const uid_t user = throwaway_user_id();

  TempFolder home("tarn-user-home");
  std::filesystem::create_directories(home / ".config");
  std::filesystem::create_directories(home / "tmp");
  for (const auto& folder : {home.path(), home / ".config", home / "tmp"}) {
    if (::chown(folder.c_str(), user, user) != 0) ADD_FAILURE() << "cannot hand " << folder << " to the test user";
  }
  ::chmod(home.path().c_str(), 0700);

  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  ProgramResult result = run_program(
      "setpriv",
      {"--reuid=" + std::to_string(user), "--regid=" + std::to_string(user), "--clear-groups", "--pdeathsig", "KILL",
       "--", self.string(), "--gtest_filter=" + name, "--gtest_color=no"},
      {{"HOME", home.path().string()},
       {"XDG_CONFIG_HOME", (home / ".config").string()},
       {"TMPDIR", (home / "tmp").string()}});
  const bool passed = result.out.find("[  PASSED  ] 1 test") != std::string::npos;
  const bool skipped = result.out.find("[  SKIPPED ] 1 test") != std::string::npos;
  EXPECT_EQ(result.exit_code, 0) << "the test as user " << user << " failed:\n" << result.out << result.err;
  EXPECT_TRUE(passed || skipped) << "the test did not run as user " << user << ":\n" << result.out << result.err;
  return skipped ? RegularUserRun::SkippedAsUser : RegularUserRun::RanAsUser;
}

}  // namespace tarn::testing

// Runs the rest of the test as a regular user (see above).
#define TARN_AS_REGULAR_USER()                                                          \
  do {                                                                                  \
    const auto tarn_run = ::tarn::testing::rerun_as_regular_user();                     \
    if (tarn_run == ::tarn::testing::RegularUserRun::SkippedAsUser) GTEST_SKIP();       \
    if (tarn_run == ::tarn::testing::RegularUserRun::RanAsUser) return;                 \
  } while (false)
