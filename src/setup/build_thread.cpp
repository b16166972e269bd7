// The build thread and finding cmake.
#include "setup/build_thread.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "paths/workspace.h"
#include "setup/installation.h"

namespace tarn {

namespace fs = std::filesystem;

// Bundles a step's program, arguments, label and progress range into a BuildStep, moving the label
// in.
BuildStep new_build_step(const fs::path& program, const std::vector<std::string>& arguments, std::string label,
                         double start, double end) {
  return BuildStep{program, arguments, std::move(label), start, end};
}

// The order matters: the build preset needs the configure step, and generate_code exists only once
// the compile has produced it. Each step's progress range ends below the next one's start, so the
// bar never moves back between steps.
std::vector<BuildStep> build_steps(const fs::path& cmake, const fs::path& root) {
  return {
      new_build_step(cmake, {"--preset", kBuildPreset}, "Preparing the build", 0.01, 0.12),
      new_build_step(cmake, {"--build", "--preset", kBuildPreset}, "Compiling Tarn", 0.14, 0.80),
      new_build_step(root / "build" / "bin" / "generate_code", {}, "Generating the memory kernels", 0.82, 0.99),
  };
}

std::optional<fs::path> find_cmake() {
  // Returned as it stands, even when it is empty, with no check that the file exists.
  if (const char* chosen = std::getenv("TARN_CMAKE")) return fs::path(chosen);
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  const std::string folders = path;
  std::size_t start = 0;
  // Splits PATH at each ':'; for "/usr/bin::/opt" it tries "/usr/bin/cmake", then "cmake" in the
  // current folder, then "/opt/cmake".
  for (;;) {
    const std::size_t colon = folders.find(':', start);
    std::string folder = folders.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    std::error_code ec;
    // An empty entry stands for the current folder, as for the shell; the
    // build runs elsewhere, so it is made absolute.
    fs::path candidate = (folder.empty() ? fs::current_path(ec) : fs::path(folder)) / "cmake";
    // When the current folder cannot be read, that empty entry is skipped.
    if (!ec) {
      const auto status = fs::status(candidate, ec);
      // Any existing non-folder is accepted, links followed, with no check that it can be run.
      if (!ec && fs::exists(status) && !fs::is_directory(status)) return candidate;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

std::string cmake_not_found_message() {
  return "Tarn could not be compiled because CMake was not found.\n\n"
         "Install CMake, Ninja and a C++ compiler from your distribution, for example, in a terminal:\n"
         "  sudo apt install cmake ninja-build g++\n\n"
         "Then reopen this window.";
}

std::string missing_presets_message(const fs::path& root) {
  return "This Tarn checkout cannot be compiled by this app: it has no CMakePresets.json.\n\n"
         "The app's build arrived with the CMake presets; " +
         root.string() +
         " predates them. Update the checkout, or compile it in a terminal with make, where the Makefile still "
         "applies.";
}

// The steps run in order: link the launcher, check for presets, find cmake, run the build steps,
// then check the compiled state. The first failure stops the rest and becomes the failure event's
// message.
void build_checkout(ShellHandle shell_handle, std::shared_ptr<SetupState> setup, fs::path root, SetupLimits limits) {
  Shell& shell = *shell_handle;
  auto outcome = run_setup_work([&]() -> Status {
    TRY(link_gui_launcher(root));
    std::error_code ec;
    (void)fs::status(root / "CMakePresets.json", ec);
    // Any error from the status query counts as a checkout without presets.
    if (ec) return error(missing_presets_message(root));
    auto cmake = find_cmake();
    if (!cmake) return error(cmake_not_found_message());

    for (const BuildStep& step : build_steps(*cmake, root)) {
      emit_setup_progress(shell, kBuildOperation, step.label, step.start);
      ChildCommand command;
      command.program = step.program.string();
      command.args = step.arguments;
      command.cwd = root;
      command.env = {{"TERM", std::string("dumb")}, {"TARN_GUI_SKIP", std::string("1")}};
      OutputTail tail;
      // On "Compiling Tarn" (0.14 to 0.80), the first output line moves the bar to 0.14 + 0.66 ×
      // 0.035 ≈ 0.163. It only approaches 0.80 and never passes it.
      StepProgress progress(step.start, step.end);
      const int exit_code = TRY(run_setup_child(
          *setup, command, limits.build_step_seconds,
          [&](const std::string& err) {
            return "Tarn could not be compiled because " + step.program.string() + " could not be started: " + err;
          },
          tail,
          [&](const std::string&) { emit_setup_progress(shell, kBuildOperation, step.label, progress.on_line()); }));
      if (exit_code != 0) {
        // The last lines of the child's output, or the stock sentence when it printed nothing.
        const std::string detail = tail.empty() ? kCompilerNoDetailSentence : tail.joined("\n");
        return error("Tarn could not be compiled.\n\n" + detail);
      }
      // Jumps to the step's end, however few lines it printed.
      emit_setup_progress(shell, kBuildOperation, step.label, step.end);
    }

    if (auto problem = compiled_state_problem(root, benchmark_binary_in(root))) return error(*problem);
    emit_setup_progress(shell, kBuildOperation, "Tarn is ready", 1.0);
    return {};
  });

  // The setup is ended on success and failure alike, before either event is sent.
  end_setup(*setup);
  if (outcome)
    emit_setup_done(shell, kBuildOperation, root);
  else
    emit_setup_failed(shell, outcome.message());
}

}  // namespace tarn
