#pragma once
// The shell configuration as data: shell/identity.json, windows.json,
// security.json and permissions.json, and the icons identity.json names. The
// program carries the files embedded and reads them once at start-up; a file
// that does not read is a start-up error.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/shell_host.h"

namespace tarn {

// The bytes of one file of the shell folder ("identity.json",
// "icons/program-icon-16.png"); none when there is no such file.
using ShellFileSource = std::function<std::optional<std::string>(std::string_view path)>;

// Reads and checks the configuration. The error is one sentence that names
// the file and what is wrong in it.
Result<ShellConfig> read_shell_config(const ShellFileSource& files);

}  // namespace tarn
