/*
 * Lower-cases UTF-8 text with ICU's case mapping in the root locale, after replacing invalid
 * bytes; whenever ICU fails, the repaired input comes back unchanged.
 */
#include "platform/unicode_text.h"

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <memory>

#include "core/utf8.h"

namespace tarn {

std::string unicode_lower(std::string_view utf8) {
  const std::string text = is_valid_utf8(utf8) ? std::string(utf8) : lossy_utf8(utf8);
  UErrorCode status = U_ZERO_ERROR;
  // The root locale: no language-specific rules (a Turkish user's "I" still
  // maps to "i").
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), ucasemap_close);
  if (U_FAILURE(status)) return text;
  // The first buffer leaves 16 spare bytes, because lower-casing can lengthen text; on overflow
  // ICU reports the length it needs, and the second attempt is sized from that.
  std::string out(text.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    const int32_t length = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                                static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<size_t>(length) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return text;
    out.resize(static_cast<size_t>(length));
    return out;
  }
  return text;
}

}  // namespace tarn
