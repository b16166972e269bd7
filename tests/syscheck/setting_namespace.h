#pragma once
// Tests that need other contents of /proc/sys/kernel/perf_event_paranoid run
// again in a private mount namespace, where a temporary file is bound over
// the setting file. Only root can make one; elsewhere the test is skipped
// with the reason (also where root may not make a mount namespace).
//
//   TEST(Suite, Name) {
//     if (!inside_setting_namespace()) return run_in_setting_namespace();
//     set_setting_text("1\n");  // what the setting file now reads
//     ...
//   }
//
// Inside, the setting is only ever written through the bound temporary file,
// and only after reading the setting file has shown that the binding is in
// place, so the kernel's real setting is never touched.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "setup/counter_access.h"
#include "support/standin.h"
#include "support/temp_folder.h"

namespace tarn::testing {

inline constexpr const char* kSettingFileVariable = "TARN_TEST_SETTING_FILE";
inline constexpr const char* kNamespaceMarker = "-7\n";

inline bool inside_setting_namespace() { return std::getenv(kSettingFileVariable) != nullptr; }

// Writes the bound file. Fails the test (and writes nothing) unless the
// setting file already reads as that file.
inline void set_setting_text(const std::string& text) {
  const char* file = std::getenv(kSettingFileVariable);
  ASSERT_NE(file, nullptr);
  std::string seen;
  {
    std::ifstream in(file);
    seen.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::string current;
  {
    std::ifstream in(kPerfParanoidFile);
    current.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_EQ(current, seen) << "the setting file is not bound to " << file;
  std::ofstream(file, std::ios::trunc) << text;
}

// Runs the current test again in its own mount namespace and checks that it
// passed there.
inline void run_in_setting_namespace() {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to bind a file over " << kPerfParanoidFile
                                     << " in a private mount namespace";
  if (!std::filesystem::exists("/usr/bin/unshare")) GTEST_SKIP() << "needs unshare (util-linux)";
  const ProgramResult probe = run_program("/usr/bin/unshare", {"--mount", "--propagation", "private", "true"});
  if (probe.exit_code != 0) GTEST_SKIP() << "cannot make a private mount namespace here: " << probe.err;
  TempFolder folder("tarn-setting");
  const std::filesystem::path file = folder / "perf_event_paranoid";
  std::ofstream(file) << kNamespaceMarker;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  const ProgramResult run = run_program(
      "/usr/bin/unshare",
      {"--mount", "--propagation", "private", "/bin/sh", "-c",
       std::string("mount --bind \"$0\" ") + kPerfParanoidFile + " && exec \"$1\" --gtest_filter=\"$2\"",
       file.string(), self.string(), filter},
      {{kSettingFileVariable, file.string()}});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out << run.err;
}

}  // namespace tarn::testing
