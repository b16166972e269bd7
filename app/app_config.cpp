// The shell configuration from the embedded shell/ files.
#include "app_config.h"

#include "assets/page_assets.h"
#include "main/shell_config.h"

namespace tarn {

Result<ShellConfig> embedded_shell_config() { return read_shell_config(load_shell_file); }

}  // namespace tarn
