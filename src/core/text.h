#pragma once
// Text helpers over the UTF-8 decoder: trimming and splitting at Unicode
// white space, ASCII lower-casing and splitting into pieces and lines.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarn {

// Unicode white space is the White_Space property (is_unicode_white_space):
// tab to CR, space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000. Bytes that are not valid UTF-8 are never treated as
// white space.

// The text without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);

// The non-empty pieces of a text between Unicode white-space characters.
std::vector<std::string_view> white_space_tokens(std::string_view text);

// The first white-space token, or the first `count` of them (fewer when the
// text has fewer).
std::vector<std::string_view> first_white_space_tokens(std::string_view text, std::size_t count);

// ASCII A-Z mapped to a-z; every other byte unchanged.
std::string ascii_lower(std::string_view text);

// The pieces of a text between separators (one more than there are
// separators).
std::vector<std::string_view> split_at(std::string_view text, char separator);

// Splits at LF; one CR directly before an LF is dropped; a last piece
// without LF counts as a line (also when it is empty).
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace tarn
