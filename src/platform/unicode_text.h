#pragma once
// Unicode text operations that need the Unicode character database.
#include <string>
#include <string_view>

namespace tarn {

// The full Unicode lower-case mapping of UTF-8 text (a character may become
// several, as U+0130 does), independent of the user's locale. Invalid bytes
// come out as U+FFFD.
std::string unicode_lower(std::string_view utf8);

}  // namespace tarn
