#pragma once
// The system's own text for an error number ("No such file or directory").
#include <string>

namespace tarn {

std::string system_error_text(int error_number);

// system_error_text(errno), read at the call.
std::string last_system_error();

}  // namespace tarn
