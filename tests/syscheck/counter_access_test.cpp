// The counter setting: reading the level, finding pkexec, and the grant with
// a fake pkexec that records its arguments and changes nothing privileged.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "scoped_env.h"
#include "setting_namespace.h"
#include "setup/counter_access.h"
#include "support/standin.h"
#include "support/temp_folder.h"

namespace tarn {
namespace {

namespace fs = std::filesystem;
using testing::inside_setting_namespace;
using testing::ScopedEnv;
using testing::run_in_setting_namespace;
using testing::set_setting_text;
using testing::TempFolder;

// The ending shared by every sentence that sends the user to a terminal; the newline and two
// spaces put the command on its own indented line.
constexpr const char* kTerminalTail = "\n  sudo sysctl -w kernel.perf_event_paranoid=0";

// The ofstream temporary is closed at the end of its statement, before the permissions change;
// owner read, write and execute plus group read and execute let the script be run.
void write_executable(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// A folder with a fake pkexec first on PATH. It writes its arguments, one a
// line, to args.txt; FAKE_PKEXEC_EXIT is its exit code; FAKE_PKEXEC_LEVEL,
// when set, is written to the file named by FAKE_PKEXEC_SETTING (the bound
// stand-in for the setting file, never the setting file itself).
class FakePkexec {
 public:
  // folder_ is declared before path_env_, so the folder exists when the PATH prefix is built; it
  // is also destroyed after path_env_, so PATH is put back before the folder goes.
  FakePkexec()
      : path_env_("PATH", folder_.path().string() + ":" + std::getenv("PATH")) {
    // The script records its arguments first, then sleeps FAKE_PKEXEC_SLEEP seconds when that is
    // set, then writes FAKE_PKEXEC_LEVEL when set, and exits with FAKE_PKEXEC_EXIT, or 0 when that
    // is unset.
    write_executable(folder_ / "pkexec",
                     "#!/bin/sh\n"
                     "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args.txt\"\n"
                     "if [ -n \"$FAKE_PKEXEC_SLEEP\" ]; then sleep \"$FAKE_PKEXEC_SLEEP\"; fi\n"
                     "if [ -n \"$FAKE_PKEXEC_LEVEL\" ]; then printf '%s\\n' \"$FAKE_PKEXEC_LEVEL\" > "
                     "\"$FAKE_PKEXEC_SETTING\"; fi\n"
                     "exit \"${FAKE_PKEXEC_EXIT:-0}\"\n");
  }
  // One entry per line of args.txt, in the order pkexec received them; empty when the fake never
  // ran, because the file is then missing.
  std::vector<std::string> arguments() const {
    std::vector<std::string> lines;
    std::ifstream in(folder_ / "args.txt");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // args.txt is the script's first write, so its presence shows the fake was started at all.
  bool ran() const { return fs::exists(folder_ / "args.txt"); }

 private:
  TempFolder folder_{"tarn-fake-pkexec"};
  ScopedEnv path_env_;
};

// The first entry of kSysctlPaths that exists and is not a folder; the grant tests expect that
// path as pkexec's first argument and skip where there is none.
std::optional<std::string> sysctl_path() {
  for (const char* p : kSysctlPaths)
    if (fs::exists(p) && !fs::is_directory(p)) return std::string(p);
  return std::nullopt;
}

// Accepted: one optional sign, surrounding blanks and the whole int64 range. Rejected: one past
// either end of that range, an empty text, a lone sign, a doubled sign, a fraction, hex, two
// numbers and words.
TEST(PerfParanoid, ParseTable) {
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"2\n", 2},
      {"-1", -1},
      {"+3", 3},
      {"  0 \n", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"--1", std::nullopt},
      {"1.5", std::nullopt},
      {"0x2", std::nullopt},
      {"2 3", std::nullopt},
      {"two", std::nullopt},
  };
  for (const auto& [text, level] : cases) EXPECT_EQ(parse_perf_event_paranoid(text), level) << text;
}

// With no value, "value" is null and the target is 0, and the keys come in this fixed order; the
// second answer is checked only through its first 33 characters, which end partway into "target".
TEST(PerfParanoid, AnswerShape) {
  EXPECT_EQ(json_text(perf_paranoid_json(PerfParanoid{std::nullopt, false, false})),
            R"({"value":null,"blocking":false,"target":0,"command":"sudo sysctl -w kernel.perf_event_paranoid=0",)"
            R"("persistPath":"/etc/sysctl.d/99-tarn.conf","canElevate":false})");
  EXPECT_EQ(json_text(perf_paranoid_json(PerfParanoid{3, true, true})).substr(0, 33),
            R"({"value":3,"blocking":true,"targe)");
}

// Outside the setting namespace the test hands itself to run_in_setting_namespace and returns;
// inside it, set_setting_text supplies the text that read_perf_event_paranoid reads.
TEST(PerfParanoid, ReadsTheSettingFile) {
  if (!inside_setting_namespace()) return run_in_setting_namespace();
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"2\n", 2}, {"-1", -1}, {"4", 4}, {"", std::nullopt}, {"x\n", std::nullopt}};
  for (const auto& [text, level] : cases) {
    ASSERT_NO_FATAL_FAILURE(set_setting_text(text));
    EXPECT_EQ(read_perf_event_paranoid(), level) << text;
  }
}

// A folder named pkexec and a dangling link are passed over; a link to an executable counts, and
// the answer is the link's own path, not its target.
TEST(FindPkexec, SearchesPathInOrder) {
  TempFolder root("tarn-path");
  fs::create_directories(root / "a" / "pkexec");  // a folder does not count
  fs::create_directories(root / "b");
  fs::create_directories(root / "c");
  fs::create_symlink(root / "nowhere", root / "b" / "pkexec");  // dangling link
  write_executable(root / "target", "#!/bin/sh\n");
  fs::create_symlink(root / "target", root / "c" / "pkexec");
  write_executable(root / "d-pkexec", "#!/bin/sh\n");
  fs::create_directories(root / "d");
  fs::copy_file(root / "d-pkexec", root / "d" / "pkexec");

  struct Case {
    std::optional<std::string> path;
    std::optional<fs::path> found;
  };
  const std::string a = (root / "a").string(), b = (root / "b").string(), c = (root / "c").string(),
                    d = (root / "d").string();
  // First case: a holds a folder and b a dangling link, so c's link is found before d. Second
  // case: the empty entries are skipped and d comes before c. Unset and empty PATH find nothing.
  const std::vector<Case> cases = {
      {a + ":" + b + ":" + c + ":" + d, root / "c" / "pkexec"},
      {"::" + d + ":" + c, root / "d" / "pkexec"},
      {a + ":" + b, std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& test : cases) {
    ScopedEnv path("PATH", test.path);
    EXPECT_EQ(find_pkexec_path(), test.found) << test.path.value_or("(unset)");
    // find_pkexec must agree with whether find_pkexec_path found anything.
    EXPECT_EQ(find_pkexec(), test.found.has_value());
  }
}

// A pkexec sits in the working folder, and the leading and trailing empty PATH entries must not
// make the search look there.
TEST(FindPkexec, EmptyEntryIsNotTheWorkingFolder) {
  TempFolder folder("tarn-cwd");
  write_executable(folder / "pkexec", "#!/bin/sh\n");
  const fs::path before = fs::current_path();
  fs::current_path(folder.path());
  {
    ScopedEnv path("PATH", std::string(":/nonexistent:"));
    EXPECT_FALSE(find_pkexec());
  }
  fs::current_path(before);
}

// Exit code 126 gets the dismissed sentence, 127 the missing-sysctl sentence, and any other code
// the generic one; in every case pkexec receives the sysctl tool's full path, -w and the setting.
TEST(GrantCounterAccess, ExitCodesOfPkexec) {
  const auto tool = sysctl_path();
  if (!tool) GTEST_SKIP() << "this machine has neither /usr/sbin/sysctl nor /sbin/sysctl";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"126",
       "The permission request was dismissed, so nothing was changed. Try again, or run the command yourself from a "
       "terminal."},
      {"127", std::string("The privilege helper could not find 'sysctl'. Run this from a terminal instead:") +
                  kTerminalTail},
      {"1", std::string("The setting could not be changed. Run this from a terminal instead:") + kTerminalTail},
      {"255", std::string("The setting could not be changed. Run this from a terminal instead:") + kTerminalTail},
  };
  for (const auto& [code, sentence] : cases) {
    SCOPED_TRACE(code);
    // A fresh fake for each case, so an args.txt left by an earlier case cannot satisfy the
    // argument check.
    FakePkexec fake;
    ScopedEnv exit_code("FAKE_PKEXEC_EXIT", code);
    auto answer = grant_counter_access();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.message(), sentence);
    EXPECT_EQ(fake.arguments(), (std::vector<std::string>{*tool, "-w", "kernel.perf_event_paranoid=0"}));
  }
}

TEST(GrantCounterAccess, NoPkexec) {
  if (!sysctl_path()) GTEST_SKIP() << "this machine has neither /usr/sbin/sysctl nor /sbin/sysctl";
  TempFolder empty("tarn-empty-path");
  // PATH names only an empty folder, so no pkexec can be found on it.
  ScopedEnv path("PATH", empty.path().string());
  auto answer = grant_counter_access();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.message(),
            std::string("This machine has no pkexec, so the setting has to be changed from a terminal:") +
                kTerminalTail);
}

// The 0.5-second limit is far below the fake's 600-second sleep, so the answer is the timeout
// sentence rather than a wait for approval.
TEST(GrantCounterAccess, ApprovalThatNeverComesIsStoppedAtTheLimit) {
  if (!sysctl_path()) GTEST_SKIP() << "this machine has neither /usr/sbin/sysctl nor /sbin/sysctl";
  FakePkexec fake;
  ScopedEnv sleep("FAKE_PKEXEC_SLEEP", std::string("600"));
  auto answer = grant_counter_access(0.5);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.message(), "Could not ask for permission: The operation timed out. Try again after checking the "
                              "local tools.");
}

// FAKE_PKEXEC_SETTING names the namespace's setting file, so the level the fake writes is what
// grant_counter_access reads back. Writing 0 or -1 succeeds, with blocking false and can_elevate
// true; writing nothing leaves 1 and gives the "still 1" sentence; garbage gives the read-back
// sentence.
TEST(GrantCounterAccess, ReadsTheLevelBack) {
  if (!inside_setting_namespace()) return run_in_setting_namespace();
  const auto tool = sysctl_path();
  if (!tool) GTEST_SKIP() << "this machine has neither /usr/sbin/sysctl nor /sbin/sysctl";
  ScopedEnv setting("FAKE_PKEXEC_SETTING", std::string(std::getenv(testing::kSettingFileVariable)));
  struct Case {
    std::string before;
    std::optional<std::string> written;  // by the fake pkexec
    std::optional<std::int64_t> answer;  // the record's value, or none for the sentence
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {"2\n", "0", 0, ""},
      {"2\n", "-1", -1, ""},
      {"1\n", std::nullopt, std::nullopt,
       std::string("kernel.perf_event_paranoid is still 1. Run this from a terminal instead:") + kTerminalTail},
      {"2\n", "garbage", std::nullopt,
       "The setting could not be read back from /proc/sys/kernel/perf_event_paranoid."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written.value_or("(unchanged)"));
    ASSERT_NO_FATAL_FAILURE(set_setting_text(c.before));
    FakePkexec fake;
    // With std::nullopt the variable is unset, so the fake writes nothing and the before text
    // stays.
    ScopedEnv level("FAKE_PKEXEC_LEVEL", c.written);
    auto answer = grant_counter_access();
    EXPECT_EQ(fake.arguments(), (std::vector<std::string>{*tool, "-w", "kernel.perf_event_paranoid=0"}));
    if (c.answer) {
      ASSERT_TRUE(answer) << answer.message();
      EXPECT_EQ(answer->value, c.answer);
      EXPECT_FALSE(answer->blocking);
      EXPECT_TRUE(answer->can_elevate);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.message(), c.sentence);
    }
  }
}

// Inside the namespace, a tmpfs mounted over each sysctl folder hides the tool; the grant must
// then answer the sysctl sentence without ever starting pkexec.
TEST(GrantCounterAccess, NoSysctlTool) {
  if (!inside_setting_namespace()) return run_in_setting_namespace();
  ASSERT_NO_FATAL_FAILURE(set_setting_text("2\n"));
  // Empty folders over the places the tool is looked for.
  for (const char* tool : kSysctlPaths) {
    const fs::path folder = fs::path(tool).parent_path();
    if (fs::is_symlink(folder)) continue;  // /sbin -> usr/sbin
    // A symlinked folder was skipped above because the folder it points to is mounted over in its
    // own turn.
    auto mounted = testing::run_program("mount", {"-t", "tmpfs", "tmpfs", folder.string()});
    ASSERT_EQ(mounted.exit_code, 0) << mounted.err;
  }
  FakePkexec fake;
  auto answer = grant_counter_access();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.message(), "The system sysctl tool could not be found.");
  EXPECT_FALSE(fake.ran());
}

}  // namespace
}  // namespace tarn
