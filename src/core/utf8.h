#pragma once
#include <string>
#include <string_view>

namespace tarn {

// Decodes bytes as UTF-8, replacing every invalid or cut sequence with U+FFFD
// (one replacement per maximal invalid subpart, as the Unicode standard
// recommends), so the result is always valid UTF-8.
std::string lossy_utf8(std::string_view bytes);

// True when the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

}  // namespace tarn
