#pragma once
// UTF-8: the one decoder of the program, lossy conversion, validation, and
// trimming by character class.
#include <cstddef>
#include <string>
#include <string_view>

namespace tarn {

// The character that starts at text[i] and its length in bytes. Bytes that do
// not start a valid sequence (cut, overlong, surrogate, out of range) decode
// as U+FFFD of length 1, so a stray byte is stepped over alone.
struct DecodedChar {
  char32_t code;
  std::size_t length;
};
DecodedChar decode_utf8_at(std::string_view text, std::size_t i);

// The start of the character that ends just before `end` (end - 1 when the
// bytes there are not one valid sequence).
std::size_t utf8_previous_start(std::string_view text, std::size_t end);

// The Unicode White_Space property: tab to CR, space, U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_unicode_white_space(char32_t c);
// Space, tab, line feed, vertical tab, form feed, carriage return.
bool is_ascii_blank(char32_t c);

// The text without the characters that `strip` selects at either end (or at
// its end only). Invalid bytes decode as U+FFFD.
std::string_view trim_if(std::string_view text, bool (*strip)(char32_t));
std::string_view trim_end_if(std::string_view text, bool (*strip)(char32_t));

// Decodes bytes as UTF-8, replacing every invalid or cut sequence with U+FFFD
// (one replacement per maximal invalid subpart, as the Unicode standard
// recommends), so the result is always valid UTF-8.
std::string lossy_utf8(std::string_view bytes);

// True when the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The longest start of the text that holds at most `max_bytes` bytes and ends
// between two characters, so a cut never splits a character.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

}  // namespace tarn
