#pragma once
// The backend's view of the generated application context (no window system;
// tarn-invoke uses it too).
#include "main/services.h"

namespace tarn {

ShellConfig shell_config_from_app_context();

}  // namespace tarn
