#pragma once
// Text handling shared by the readers of the benchmark's text files:
// the decimal number syntax, Unicode white space, ASCII lower-casing and
// line splitting.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn {

// Reads a whole text as a decimal floating-point number: an optional sign,
// digits with an optional fraction and an optional exponent ("5", "-0.25",
// "1e9", ".5", "5."), or inf / infinity / nan in any letter case. No white
// space, thousands separators or hexadecimal forms. Values beyond the range
// of a double read as infinity or zero, as a correctly rounded reader would.
std::optional<double> parse_number(std::string_view text);

// Unicode white space is the White_Space property: tab to CR, space, U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
// Bytes that are not valid UTF-8 are never treated as white space.

// The text without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);

// The non-empty pieces of a text between Unicode white-space characters.
std::vector<std::string_view> white_space_tokens(std::string_view text);

// The first white-space token, or the first `count` of them (fewer when the
// text has fewer).
std::vector<std::string_view> first_white_space_tokens(std::string_view text, size_t count);

// ASCII A-Z mapped to a-z; every other byte unchanged.
std::string ascii_lower(std::string_view text);

// The pieces of a text between separators (one more than there are
// separators).
std::vector<std::string_view> split_at(std::string_view text, char separator);

// Splits at LF; one CR directly before an LF is dropped; a last piece
// without LF counts as a line (also when it is empty).
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace tarn
