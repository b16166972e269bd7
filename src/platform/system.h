#pragma once
// Small operating-system services: the program's own path, the elevation
// test, secure random bytes and the per-user data folder.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"

namespace tarn {

// The running program's own path (/proc/self/exe).
std::optional<std::filesystem::path> current_executable();

// The effective user is root.
bool process_is_elevated();

// Cryptographically secure random bytes: getrandom(2), falling back to
// /dev/urandom.
Status secure_random(void* buffer, size_t size);

// The per-user data folder: $XDG_CONFIG_HOME, else $HOME/.config, joined with
// the application identifier. Not created here.
Result<std::filesystem::path> user_data_folder(const std::string& app_identifier);

}  // namespace tarn
