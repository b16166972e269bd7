#pragma once
// A strict decoder of standard base64 (RFC 4648, alphabet A-Z a-z 0-9 + /):
// the length a multiple of 4, padding with "=" present and canonical (no
// missing or extra "=", the spare low bits of the last character zero), and
// nothing else, not even white space, inside the text.
#include <string>
#include <string_view>

#include "core/result.h"

namespace tarn {

// The decoded bytes, or the reason the text is not canonical base64 (for
// example "invalid character ':' at position 4").
Result<std::string> decode_base64_strict(std::string_view text);

}  // namespace tarn
