#pragma once
// Small text and file helpers shared by the benchmark's programs.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn {

std::string trim(std::string_view text);
std::vector<std::string> split(std::string_view text, char separator);
bool starts_with(std::string_view text, std::string_view prefix);

// A whole decimal integer: optional sign, digits only, no overflow.
std::optional<long long> parse_integer(std::string_view text);
// A plain decimal floating-point number (no blanks, no trailing text). Numbers
// are read and written with a point whatever the C library's locale.
std::optional<double> parse_decimal(std::string_view text);

// 1234567 -> "1,234,567"
std::string with_thousands(unsigned long long value);
// Fixed-point text with the given number of decimals.
std::string fixed(double value, int decimals);
// Remaining time as "45s", "5m 12s" or "2h 3m 4s".
std::string format_eta(double seconds);

std::optional<std::string> read_text_file(const std::string& path);
// Writes the whole text under a temporary name in the same folder and renames
// it into place, so readers only ever see a complete file.
bool write_whole_file(const std::string& path, const std::string& text, std::string& error);
bool make_folders(const std::string& path, std::string& error);

// Folder of the running program (from /proc/self/exe), empty when unknown.
std::string program_folder();

}  // namespace tarn
