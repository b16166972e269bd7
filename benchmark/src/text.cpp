/*
 * Small text and file helpers: trimming, splitting and prefix tests on string views, strict
 * integer and decimal parsing that returns an empty optional instead of guessing, number and
 * duration formatting, and whole-file reading and replacing. The parsers reject any blank, sign or
 * character they do not expect, so callers can tell a malformed value from a real zero. Files are
 * replaced through a temporary sibling and a rename, and folder creation and the program's own
 * folder report failure through an error text or an empty result.
 */
#include "tarn/text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace tarn {

namespace {
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
}  // namespace

// Text made only of blanks leaves begin equal to end, so the result is empty.
std::string trim(std::string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end && is_blank(text[begin])) ++begin;
  while (end > begin && is_blank(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

// The result always holds one more part than there are separators: "a,,b" gives "a", "" and "b", a
// trailing separator adds an empty last part, and empty text gives one empty part.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, at - start));
    start = at + 1;
  }
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Accepts one optional sign followed by decimal digits only, with no blanks. Empty text or a lone
// sign gives an empty optional.
std::optional<long long> parse_integer(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  unsigned long long value = 0;
  // A negative result may reach one further than a positive one, so the magnitude limit depends on
  // the sign.
  const unsigned long long limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    unsigned digit = static_cast<unsigned>(c - '0');
    // Rejects before multiplying, so value * 10 + digit never passes the limit: with limit
    // 9223372036854775807 and value 922337203685477580, digit 8 gives (limit - 8) / 10 =
    // 922337203685477579, which value exceeds.
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // Negating the full magnitude 9223372036854775808 as a long long would overflow, so the minimum
  // is built from a representable value.
  if (negative) return value == limit ? (-9223372036854775807LL - 1) : -static_cast<long long>(value);
  return static_cast<long long>(value);
}

std::optional<double> parse_decimal(std::string_view text) {
  // Only digits, point, sign and exponent letters pass, so words such as inf or nan and
  // hexadecimal forms are refused.
  if (text.empty() || is_blank(text.front())) return std::nullopt;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) return std::nullopt;
  // from_chars takes no leading plus sign; one is allowed before the digits.
  if (text.front() == '+') {
    text.remove_prefix(1);
    // Refuses a second sign such as "+-5", which from_chars would otherwise read as negative.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Out of range, too small to keep full precision, or trailing text.
  if (ec != std::errc() || end != text.data() + text.size() || std::fpclassify(value) == FP_SUBNORMAL)
    return std::nullopt;
  return value;
}

// A comma goes before each digit whose remaining count is a multiple of three: 1234567 has seven
// digits, so commas fall before the second and fifth, giving "1,234,567".
std::string with_thousands(unsigned long long value) {
  std::string digits = std::to_string(value);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string fixed(double value, int decimals) {
  // The largest doubles have 309 digits before the point.
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  // If the digits and requested decimals do not fit the buffer, the result is "0".
  if (ec != std::errc()) return "0";
  return std::string(buffer, end);
}

std::string format_eta(double seconds) {
  // Written as a negated comparison so that NaN as well as negative values become zero.
  if (!(seconds > 0)) seconds = 0;
  // Clamping before rounding keeps the value within the range of llround and of the unsigned cast.
  // For example 3725 seconds gives "1h 2m 5s".
  unsigned long long total = static_cast<unsigned long long>(std::llround(std::min(seconds, 1e12)));
  unsigned long long h = total / 3600, m = total / 60 % 60, s = total % 60;
  std::ostringstream out;
  if (h > 0)
    out << h << "h " << m << "m " << s << "s";
  else if (m > 0)
    out << m << "m " << s << "s";
  else
    out << s << "s";
  return out.str();
}

std::optional<std::string> read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  // Only a read error fails; an empty file gives an empty string.
  if (in.bad()) return std::nullopt;
  return text.str();
}

bool write_whole_file(const std::string& path, const std::string& text, std::string& error) {
  std::filesystem::path target(path);
  // The temporary file sits in the target's folder so the rename below stays on one filesystem,
  // and the process id keeps two writers from sharing a name.
  std::filesystem::path temporary =
      target.parent_path() / ("." + target.filename().string() + "." + std::to_string(getpid()) + ".tmp");
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = "cannot create " + temporary.string() + ": " + std::strerror(errno);
    return false;
  }
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // An interrupted write is retried; a zero-byte write counts as failure so the loop cannot
    // spin.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = "cannot write " + temporary.string() + ": " + std::strerror(errno);
      ::close(fd);
      ::unlink(temporary.c_str());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // The rename replaces the target in one step, so a reader sees the old or the new text. errno
  // names whichever of close or rename failed, and the temporary file is removed either way.
  if (::close(fd) != 0 || ::rename(temporary.c_str(), target.c_str()) != 0) {
    error = "cannot put " + target.string() + " in place: " + std::strerror(errno);
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

bool make_folders(const std::string& path, std::string& error) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // An existing folder is success; a path naming something else fails, reported as "not a folder"
  // when no error code was set.
  if (ec || !std::filesystem::is_directory(path, ec)) {
    error = "cannot create the folder " + path + ": " + (ec ? ec.message() : "not a folder");
    return false;
  }
  return true;
}

std::string program_folder() {
  std::error_code ec;
  // Reads the running executable's link under /proc, so this works only where that exists; any
  // failure gives an empty string.
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return self.parent_path().string();
}

}  // namespace tarn
