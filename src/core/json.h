#pragma once
// JSON helpers shared by every subsystem.
//  - Answers and files are built as `Json` (nlohmann::ordered_json), so keys
//    come out in the order they were inserted (the declared order).
//  - Writing turns non-finite numbers into null and finite ones into the
//    shortest text that reads back as the same double.
//  - The strict reader refuses a repeated key in any object, trailing text and
//    every syntax error.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tarn {

using Json = nlohmann::ordered_json;

// Compact text (no white space).
std::string json_text(const Json& value);

// Pretty text with `indent` spaces per level and no final line break.
std::string json_pretty(const Json& value, int indent = 2);

// A number, or null when it is not finite.
Json json_number(double value);
Json json_number(std::optional<double> value);

// Parses a whole document strictly. The error names the problem, e.g.
// "duplicate key \"tarnRoot\"" or the parser's own message.
Result<Json> parse_json_strict(std::string_view text);

// A whole number read as a 64-bit value, unsigned or signed; none when the
// value is no whole number or does not fit (a negative one for unsigned).
std::optional<std::uint64_t> json_unsigned(const Json& value);
std::optional<std::int64_t> json_signed(const Json& value);

// Shortest decimal text that reads back as the same double ("0.1", "1e+300",
// "5"); "NaN", "inf" and "-inf" for non-finite values.
std::string shortest_double(double value);

}  // namespace tarn
