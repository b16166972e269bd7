#include "core/number_text.h"

#include <charconv>

namespace tarn {

std::string fixed_decimals(double value, int decimals) {
  // The largest doubles have 309 digits before the point.
  char text[400];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
  if (ec != std::errc()) return "0";
  return std::string(text, end);
}

}  // namespace tarn
