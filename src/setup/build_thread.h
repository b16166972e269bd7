#pragma once
// The build thread: compiles the configured checkout with CMake in three
// steps (configure, compile, generate the memory kernels), reports each
// step's progress and ends once the checkout holds every program the
// benchmark needs.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell.h"
#include "setup/setup_operations.h"
#include "state/state.h"

namespace tarn {

// The configure and build preset every benchmark checkout declares in its
// CMakePresets.json.
inline constexpr const char* kBuildPreset = "windows-mingw";

inline constexpr const char* kCompilerNoDetailSentence = "The compiler did not provide any more detail.";

struct BuildStep {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  std::string label;  // shown while the step runs
  double start = 0;   // progress when the step begins
  double end = 0;     // progress when it has succeeded
};

BuildStep new_build_step(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                         std::string label, double start, double end);

// configure, compile, generate the kernels; `cmake` runs in the checkout.
std::vector<BuildStep> build_steps(const std::filesystem::path& cmake, const std::filesystem::path& root);

// "TARN_CMAKE" when it is set (to anything, even nothing), else the first
// "cmake" file in the folders of "PATH"; none when there is no such file.
std::optional<std::filesystem::path> find_cmake();
// What to tell a user who has no CMake.
std::string cmake_not_found_message();
// Why a checkout without CMakePresets.json cannot be built here.
std::string missing_presets_message(const std::filesystem::path& root);

// The thread body; reports by the setup events and ends with end_setup and
// exactly one of "setup:done" (operation "build") and "setup:failed".
void build_checkout(ShellHandle shell, std::shared_ptr<SetupState> setup, std::filesystem::path root,
                    SetupLimits limits = {});

// One step's bar: each output line moves it 3.5 % of the way to the end.
class StepProgress {
 public:
  StepProgress(double start, double end) : value_(start), end_(end) {}
  double on_line() {
    value_ += (end_ - value_) * 0.035;
    return std::min(value_, end_);
  }

 private:
  double value_;
  double end_;
};

}  // namespace tarn
