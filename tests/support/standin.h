#pragma once
// The stand-in benchmark for tests.
//
// Link `tarn_test_standin` (declared in tests/benchmark/CMakeLists.txt). It
// depends on the custom target `standin_checkout`, which compiles benchmark/
// into <build dir>/standin/Tarn-2.0 with scripts/prepare-standin.sh (the
// three build steps), so a test program that links the library always finds a
// compiled checkout. A target that only needs the checkout without linking
// can `add_dependencies(<target> standin_checkout)`.
//
// Environment variables that steer the stand-in (synthetic curves, time per
// point, failures, hangs, a chosen --help or dry-run report) are listed in
// benchmark/README.md.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/temp_folder.h"

namespace tarn::testing {

// Environment variables that point standin_checkout() and standin_sources()
// at copies (set for a test that re-runs itself as another user, who may not
// be able to enter the build folder).
inline constexpr const char* kStagedCheckoutVariable = "TARN_TEST_STANDIN_CHECKOUT";
inline constexpr const char* kStagedSourcesVariable = "TARN_TEST_STANDIN_SOURCES";
// Where a test re-run as another user finds its copy of the script that starts
// processes leaving their job (support/escape.h).
inline constexpr const char* kStagedEscapeVariable = "TARN_TEST_ESCAPE_SCRIPT";

// The compiled stand-in checkout shared by every test of this build
// directory. Read-only: runs write into the workspace, so a test that runs the
// benchmark with its own run folders, or changes files, works on a copy.
std::filesystem::path standin_checkout();

// standin_checkout() / "build/bin/tarn".
std::filesystem::path standin_program();

// The stand-in's sources (benchmark/ in the source tree). Never write there.
std::filesystem::path standin_sources();

// Copies the compiled checkout (sources and build/bin, not CMake's build
// tree) to dest, which must not exist yet or be empty; answers dest.
std::filesystem::path copy_standin_checkout(const std::filesystem::path& dest);

// Copies the stand-in's sources (without a build folder) to dest; answers
// dest.
std::filesystem::path copy_standin_sources(const std::filesystem::path& dest);

// Makes dest_parent/"Tarn-2.0" a bare git repository holding the stand-in's
// sources in one commit on branch "main" (user name and e-mail set in the
// repository only); answers its path. Clone it with a file:// address or the
// plain path.
std::filesystem::path make_bare_standin_repo(const std::filesystem::path& dest_parent);

// The whole file as bytes; empty when it cannot be read.
std::string read_whole_file(const std::filesystem::path& path);

struct ProgramResult {
  int exit_code = -1;  // 128 + signal when the program died by a signal
  std::string out;     // standard output
  std::string err;     // standard error
};

// Runs a program to its end with extra environment variables (added to the
// inherited environment) and an optional working folder; standard input is
// the null device. Throws std::runtime_error when it cannot start.
ProgramResult run_program(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                          const std::map<std::string, std::string>& environment = {},
                          const std::filesystem::path& working_folder = {});

}  // namespace tarn::testing
