/*
 * Decodes base64 through a compile-time table that maps each alphabet character to its 6-bit value
 * and every other byte to kInvalid. After checking the length and setting aside the trailing '=',
 * it packs 6 bits per character and emits a byte whenever 8 are held.
 */
#include "exports/base64.h"

#include <array>
#include <cstdint>
#include <cstdio>

namespace tarn {

namespace {

constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> decoding_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
  return table;
}

constexpr auto kTable = decoding_table();

// Printable ASCII is quoted and any other byte is shown in hexadecimal, so the error sentence
// stays readable.
std::string describe(unsigned char c) {
  char text[48];
  if (c >= 0x20 && c < 0x7F)
    std::snprintf(text, sizeof text, "'%c'", c);
  else
    std::snprintf(text, sizeof text, "byte 0x%02X", c);
  return text;
}

}  // namespace

Result<std::string> decode_base64_strict(std::string_view text) {
  if (text.size() % 4 != 0)
    return error("the length " + std::to_string(text.size()) + " is not a multiple of 4 (missing or extra padding)");
  std::size_t padding = 0;
  // Only the last two characters can count as padding; an earlier '=' is not in the table and is
  // reported inside the loop.
  if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t data_end = text.size() - padding;

  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int held = 0;
  for (std::size_t i = 0; i < data_end; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const std::uint8_t v = kTable[c];
    if (v == kInvalid) {
      if (c == '=') return error("padding '=' at position " + std::to_string(i) + " before the end");
      return error("invalid character " + describe(c) + " at position " + std::to_string(i));
    }
    bits = (bits << 6) | v;
    held += 6;
    if (held >= 8) {
      // After "QQ==" the two data characters give 12 bits: one byte is emitted at the second
      // character and 4 bits stay held for the spare-bit check.
      held -= 8;
      out.push_back(static_cast<char>((bits >> held) & 0xFF));
    }
  }
  // 2 leftover bits after one padding character, 4 after two: they must be
  // zero in the canonical encoding.
  if (held > 0 && (bits & ((1u << held) - 1)) != 0)
    return error("the last character has non-zero spare bits (non-canonical encoding)");
  return out;
}

}  // namespace tarn
