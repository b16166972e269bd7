// The decimal number syntax of the benchmark's text files.
#include "measurements/text_numbers.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace tarn {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Folds only ASCII letters, so "INF" and "Infinity" match the words below while any other byte
// must match exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// The sign is taken off first and applied last, because std::from_chars does not accept a leading
// '+'; "-0" therefore gives -0.0.
std::optional<double> parse_number(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  std::string_view body = text.substr(i);
  if (body.empty()) return std::nullopt;

  if (equals_ignoring_ascii_case(body, "inf") || equals_ignoring_ascii_case(body, "infinity")) {
    double v = std::numeric_limits<double>::infinity();
    return negative ? -v : v;
  }
  if (equals_ignoring_ascii_case(body, "nan")) {
    double v = std::numeric_limits<double>::quiet_NaN();
    return negative ? -v : v;
  }

  // Validate the decimal form: digits, optional fraction, optional exponent,
  // with at least one digit in the mantissa.
  size_t k = 0;
  size_t int_digits = 0, frac_digits = 0;
  while (k < body.size() && is_digit(body[k])) ++k, ++int_digits;
  size_t int_end = k;
  if (k < body.size() && body[k] == '.') {
    ++k;
    while (k < body.size() && is_digit(body[k])) ++k, ++frac_digits;
  }
  // Rejects a mantissa with no digit at all, such as "." or "e5".
  if (int_digits + frac_digits == 0) return std::nullopt;
  size_t mantissa_end = k;
  if (k < body.size() && (body[k] == 'e' || body[k] == 'E')) {
    ++k;
    if (k < body.size() && (body[k] == '+' || body[k] == '-')) ++k;
    size_t exp_digits = 0;
    while (k < body.size() && is_digit(body[k])) ++k, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (k != body.size()) return std::nullopt;

  double value = 0;
  // The grammar was already checked above, so from_chars only converts; on result_out_of_range it
  // leaves `value` unset and cannot say whether the value overflowed or underflowed.
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Decide between overflow and underflow from the decimal magnitude:
    // position of the first non-zero mantissa digit plus the exponent.
    long long magnitude = 0;
    bool found = false;
    for (size_t p = 0; p < int_end; ++p)
      if (body[p] != '0') {
        // The count of integer digits from the first non-zero one, e.g. "00123e400": p is 2,
        // int_end is 5, so magnitude is 3.
        magnitude = static_cast<long long>(int_end - p);
        found = true;
        break;
      }
    if (!found) {
      for (size_t p = int_end + 1; p < mantissa_end; ++p)
        if (body[p] != '0') {
          // For a fraction, e.g. "0.001e-400": int_end is 1 and the first non-zero digit is at p
          // 4, so magnitude is -(4-1)+1 = -2.
          magnitude = -static_cast<long long>(p - int_end) + 1;
          found = true;
          break;
        }
    }
    long long exponent = 0;
    if (mantissa_end < body.size()) {
      size_t p = mantissa_end + 1;
      bool exp_negative = false;
      if (body[p] == '+' || body[p] == '-') exp_negative = body[p++] == '-';
      for (; p < body.size(); ++p) {
        // Stops growing the exponent near a billion so that the long long cannot overflow; longer
        // exponents stay far beyond any double either way.
        if (exponent < 1000000000LL) exponent = exponent * 10 + (body[p] - '0');
      }
      if (exp_negative) exponent = -exponent;
    }
    // A positive decimal magnitude means too large ("123e400": 3+400) and gives infinity;
    // otherwise ("0.001e-400": -2-400) it gives zero, as does a mantissa with no non-zero digit.
    value = (found && magnitude + exponent > 0) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  // The sign goes on after rounding, so "-1e999" gives -infinity and "-1e-999" gives -0.0.
  return negative ? -value : value;
}

}  // namespace tarn
