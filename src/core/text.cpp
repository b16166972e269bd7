// Trimming and splitting text.
#include "core/text.h"

#include <limits>

#include "core/utf8.h"

namespace tarn {
namespace {

// Length of the white-space character at text[i], or 0 when there is none.
size_t white_space_at(std::string_view text, size_t i) {
  const DecodedChar c = decode_utf8_at(text, i);
  return is_unicode_white_space(c.code) ? c.length : 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) { return trim_if(text, is_unicode_white_space); }

std::vector<std::string_view> first_white_space_tokens(std::string_view text, size_t count) {
  std::vector<std::string_view> tokens;
  // token_start is npos outside a token, and the first byte of the current token inside one.
  size_t i = 0, token_start = std::string_view::npos;
  // Stops as soon as count tokens are collected, so the rest of the text is never scanned.
  while (i < text.size() && tokens.size() < count) {
    size_t n = white_space_at(text, i);
    if (n != 0) {
      if (token_start != std::string_view::npos) {
        tokens.push_back(text.substr(token_start, i - token_start));
        token_start = std::string_view::npos;
      }
      i += n;
    } else {
      if (token_start == std::string_view::npos) token_start = i;
      // A byte that is not white space advances by one, so invalid bytes and multibyte letters
      // stay inside the token.
      ++i;
    }
  }
  // A token that runs to the end has no white space after it, so it is added here: " a bc" with
  // count 2 gives "a" and "bc".
  if (token_start != std::string_view::npos && tokens.size() < count) tokens.push_back(text.substr(token_start));
  return tokens;
}

std::vector<std::string_view> white_space_tokens(std::string_view text) {
  // With the largest count, the limit never stops the scan.
  return first_white_space_tokens(text, std::numeric_limits<size_t>::max());
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::vector<std::string_view> split_at(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    // Consecutive separators give empty pieces: "a,,b" split at ',' gives "a", "", "b".
    start = at + 1;
  }
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines = split_at(text, '\n');
  // Every piece but the last ended at an LF.
  for (size_t i = 0; i + 1 < lines.size(); ++i)
    if (!lines[i].empty() && lines[i].back() == '\r') lines[i].remove_suffix(1);
  return lines;
}

}  // namespace tarn
