#pragma once
// The decimal number syntax of the benchmark's text files.
#include <optional>
#include <string_view>

namespace tarn {

// Reads a whole text as a decimal floating-point number: an optional sign,
// digits with an optional fraction and an optional exponent ("5", "-0.25",
// "1e9", ".5", "5."), or inf / infinity / nan in any letter case. No white
// space, thousands separators or hexadecimal forms. Values beyond the range
// of a double read as infinity or zero, as a correctly rounded reader would.
std::optional<double> parse_number(std::string_view text);

}  // namespace tarn
