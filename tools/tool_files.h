#pragma once
// What the build-time tools share: failing with a message (main prints it
// and exits 1) and reading a whole file.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace tools {

[[noreturn]] inline void fail(const std::string& message) { throw std::runtime_error(message); }

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  if (!in && !in.eof()) fail("cannot read " + path.string());
  return text.str();
}

}  // namespace tools
