#pragma once
// Small operating-system services: the program's own path, the elevation
// test, secure random bytes, the per-user data folder and the numeric locale.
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

// Puts the C library's numbers (LC_NUMERIC) back in the C locale, once GTK's
// start has taken every category from the environment: printf, strtod and
// the JSON library then write and read a decimal point in every desktop
// language, while messages, dates and the rest stay the desktop's.
void use_c_locale_numbers();

}  // namespace tarn
