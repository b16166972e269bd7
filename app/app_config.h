#pragma once
// The shell configuration embedded in the program (no window system;
// tarn-invoke uses it too).
#include "core/result.h"
#include "platform/shell_host.h"

namespace tarn {

// shell/*.json as the build embedded them, read and checked.
Result<ShellConfig> embedded_shell_config();

}  // namespace tarn
