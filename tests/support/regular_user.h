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
// The child cannot count on entering the build folder: a checkout in a
// folder only its owner may enter (mode 0700, as `mktemp -d` makes it, or
// root's home) keeps every other user out. So the test program, the stand-in
// checkout and its sources are copied into a folder of the test's own that
// any user may enter and read (UserStage), which goes when the test ends; the
// modes of the user's folders stay as they are. The child dies with the test
// process (a parent-death signal), so a test that times out leaves nothing
// running.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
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

// A fresh folder below the temporary folder that every user may enter, with
// copies of what the re-run test reaches: the test program, the compiled
// stand-in checkout (sources and build/bin), the stand-in's sources and,
// where the test has one, the script that starts processes leaving their job.
// Removed with everything in it at the end of its scope.
class UserStage {
 public:
  UserStage() : folder_("tarn-user-stage") {
    namespace fs = std::filesystem;
    // Only this folder of our own is opened up; the copies keep their modes
    // and gain read access (and search access for folders and programs).
    fs::permissions(folder_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    const fs::path self = fs::read_symlink("/proc/self/exe");
    program_ = folder_ / self.filename();
    fs::copy_file(self, program_);
    checkout_ = copy_standin_checkout(folder_ / "standin" / "Tarn-2.0");
    sources_ = copy_standin_sources(folder_ / "sources");
#ifdef TARN_ESCAPE_SCRIPT
    escape_ = folder_ / "escape.sh";
    fs::copy_file(TARN_ESCAPE_SCRIPT, escape_);
#endif
    for (const auto& entry : fs::recursive_directory_iterator(folder_.path())) {
      if (entry.is_symlink()) continue;
      const bool searchable =
          entry.is_directory() || (entry.status().permissions() & fs::perms::owner_exec) != fs::perms::none;
      fs::permissions(entry.path(),
                      fs::perms::group_read | fs::perms::others_read |
                          (searchable ? fs::perms::group_exec | fs::perms::others_exec : fs::perms::none),
                      fs::perm_options::add);
    }
  }

  const std::filesystem::path& program() const { return program_; }
  // The variables that point the re-run test's stand-in helpers at the copies.
  std::map<std::string, std::string> environment() const {
    std::map<std::string, std::string> variables = {{kStagedCheckoutVariable, checkout_.string()},
                                                    {kStagedSourcesVariable, sources_.string()}};
    if (!escape_.empty()) variables.insert({kStagedEscapeVariable, escape_.string()});
    return variables;
  }

 private:
  TempFolder folder_;
  std::filesystem::path program_, checkout_, sources_, escape_;
};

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

  const UserStage stage;
  std::map<std::string, std::string> environment = stage.environment();
  environment.insert({{"HOME", home.path().string()},
                      {"XDG_CONFIG_HOME", (home / ".config").string()},
                      {"TMPDIR", (home / "tmp").string()}});
  ProgramResult result = run_program(
      "setpriv",
      {"--reuid=" + std::to_string(user), "--regid=" + std::to_string(user), "--clear-groups", "--pdeathsig", "KILL",
       "--", stage.program().string(), "--gtest_filter=" + name, "--gtest_color=no"},
      environment, stage.program().parent_path());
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
