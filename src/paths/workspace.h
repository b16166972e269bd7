#pragma once
// The workspace: which checkout the program works in, the saved choice in
// settings.json, the benchmark program and the compiled-state check.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>

#include "core/result.h"

namespace tarn {

namespace fs = std::filesystem;

// Executable names in a checkout's build/bin folder.
inline constexpr const char* kBenchmarkProgram = "tarn";
inline constexpr const char* kTrafficGenProgram = "traffic_gen_multiseq.x";
inline constexpr const char* kPointerChaseProgram = "ptr_chase";
inline constexpr const char* kSettingsFile = "settings.json";
// A larger settings.json counts as no setting.
inline constexpr std::size_t kSettingsLimit = 1024 * 1024;

// `inner` equals `outer` or lies below it, compared component by component
// (not as text). Both should be canonical; a path holding a "." or ".."
// component is never within anything.
bool path_is_within(const fs::path& inner, const fs::path& outer);

bool is_checkout(const fs::path& dir);
std::optional<fs::path> checkout_containing(const fs::path& path);

fs::path benchmark_binary_in(const fs::path& root);

// The checkout the program works in. It holds the root saved in
// settings.json (behind a reader-writer lock, as commands read it from any
// thread) and resolves the workspace from the environment, that saved root
// and where the program lies.
class Workspace {
 public:
  std::optional<fs::path> saved_root() const;
  void set_saved_root(std::optional<fs::path> root);

  // "TARN_ROOT", the saved root, the checkout around the program: the first
  // that is a checkout.
  std::optional<fs::path> configured_root() const;
  // The configured root, else the checkout around the working folder, else
  // the working folder.
  fs::path root() const;
  // "TARN_BINARY" when it names something, else the root's build/bin/tarn.
  fs::path benchmark_binary() const;

  // Reads settings.json and makes the checkout containing its root the saved
  // root (always overwriting it, also with none).
  void load_saved_root(const fs::path& data_folder);
  // Saves the checkout containing `chosen` to settings.json and makes it the
  // saved root.
  Result<fs::path> save_root(const fs::path& data_folder, const std::string& chosen);

 private:
  mutable std::shared_mutex mutex_;
  std::optional<fs::path> saved_;
};

// settings.json: the "tarnRoot" value, or none for a missing, unreadable or
// invalid file (repeated key, wrong type, trailing text, syntax error, more
// than kSettingsLimit bytes).
std::optional<std::string> read_settings_root(const fs::path& data_folder);
// The exact file text for a root.
Result<std::string> settings_text(const std::string& root);
std::optional<std::string> compiled_state_problem(const fs::path& root, const fs::path& program);

}  // namespace tarn
