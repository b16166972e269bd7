// The UTF-8 decoder and what is built on it.
#include "core/utf8.h"

namespace tarn {
namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the bytes
// there do not start a valid sequence; `consumed` then holds the length of
// the maximal invalid subpart (at least 1).
size_t valid_sequence(std::string_view s, size_t i, size_t& consumed) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  consumed = 1;
  if (c < 0x80) return 1;
  size_t need;
  // lo and hi bound only the first continuation byte; for the lead bytes E0, ED, F0 and F4 they
  // reject overlong forms, surrogates and values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    // A sequence cut by the end of the text is invalid; consumed keeps the bytes matched so far as
    // the maximal invalid subpart.
    if (i + k >= s.size()) return 0;
    unsigned char t = b(i + k);
    unsigned char l = (k == 1) ? lo : 0x80, h = (k == 1) ? hi : 0xBF;
    if (t < l || t > h) return 0;
    consumed = k + 1;
  }
  return need + 1;
}

}  // namespace

DecodedChar decode_utf8_at(std::string_view text, std::size_t i) {
  size_t consumed = 1;
  const size_t n = valid_sequence(text, i, consumed);
  // An invalid start gives length 1 even when consumed is longer, so callers step over one byte at
  // a time.
  if (!n) return {0xFFFD, 1};
  const auto b = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
  // The lead byte keeps its low 7 - n bits: for n = 3, 0xFF >> 4 keeps 4 bits.
  char32_t c = n == 1 ? b(0) : b(0) & (0xFF >> (n + 1));
  for (size_t k = 1; k < n; ++k) c = (c << 6) | (b(k) & 0x3F);
  return {c, n};
}

std::size_t utf8_previous_start(std::string_view text, std::size_t end) {
  std::size_t back = 1;
  while (back < 4 && back < end && (static_cast<unsigned char>(text[end - back]) & 0xC0) == 0x80) ++back;
  const std::size_t start = end - back;
  // When the bytes found do not decode to exactly back bytes, the last byte alone is taken, the
  // same way decode_utf8_at steps over stray bytes.
  return decode_utf8_at(text, start).length == back ? start : end - 1;
}

bool is_unicode_white_space(char32_t c) {
  return c == 0x20 || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_ascii_blank(char32_t c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

std::string_view trim_end_if(std::string_view text, bool (*strip)(char32_t)) {
  std::size_t end = text.size();
  while (end > 0) {
    const std::size_t start = utf8_previous_start(text, end);
    if (!strip(decode_utf8_at(text, start).code)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_if(std::string_view text, bool (*strip)(char32_t)) {
  std::size_t start = 0;
  while (start < text.size()) {
    const DecodedChar c = decode_utf8_at(text, start);
    if (!strip(c.code)) break;
    start += c.length;
  }
  // The end is trimmed on what remains after the front, so a text made only of stripped characters
  // becomes empty.
  return trim_end_if(text.substr(start), strip);
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t consumed = 1;
    size_t n = valid_sequence(bytes, i, consumed);
    if (n) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += consumed;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    size_t consumed = 1;
    size_t n = valid_sequence(bytes, i, consumed);
    if (!n) return false;
    i += n;
  }
  return true;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = 0;
  for (;;) {
    const std::size_t next = end + decode_utf8_at(text, end).length;
    // Stops before the character that would go past max_bytes; invalid bytes count as one-byte
    // characters.
    if (next > max_bytes) break;
    end = next;
  }
  return text.substr(0, end);
}

}  // namespace tarn
