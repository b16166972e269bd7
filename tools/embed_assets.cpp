// Build-time tool that embeds a folder's files in the program: each file
// Brotli-compressed, as a sorted table of paths and bytes
// (src/assets/embedded_table.h).
//
//   embed_assets page <built page folder> <out.cpp>
//       the files that <folder>/manifest.txt names: the table behind
//       load_page_asset
//   embed_assets shell <shell folder> <out.cpp>
//       every file under the folder (shell/*.json and the icons): the table
//       behind load_shell_file, read at start-up
//
// The tool only checks that a path is safe to serve; what the files say is
// read (and checked) by the program.

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tool_files.h"

namespace fs = std::filesystem;

namespace {

using tools::fail;
using tools::read_file;

void write_file(const fs::path& path, const std::string& text) {
  const fs::path temp = path.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) fail("cannot write " + temp.string());
  }
  fs::rename(temp, path);
}

// A C++ string literal; every byte outside printable ASCII, and the quote,
// backslash and '?' (trigraphs), as a three-digit octal escape.
std::string cpp_literal(std::string_view bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += static_cast<char>(c);
    } else {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\%03o", c);
      out += escape;
    }
  }
  return out + "\"";
}

std::string byte_array(const std::string& name, std::string_view bytes) {
  std::string out = "const unsigned char " + name + "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) out += "\n  ";
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
    out += ',';
  }
  if (bytes.empty()) out += "0";
  return out + "\n};\n";
}

std::string brotli_compress(const std::string& raw, const std::string& what) {
  std::size_t size = BrotliEncoderMaxCompressedSize(raw.size());
  if (size == 0) size = raw.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                             reinterpret_cast<const uint8_t*>(raw.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    fail("Brotli could not compress " + what);
  }
  out.resize(size);
  // Read it back, so that a table that builds is a table that serves.
  std::string check(raw.size(), '\0');
  std::size_t check_size = check.size();
  if (BrotliDecoderDecompress(out.size(), reinterpret_cast<const uint8_t*>(out.data()), &check_size,
                              reinterpret_cast<uint8_t*>(check.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      check_size != raw.size() || check != raw) {
    fail("Brotli round trip failed for " + what);
  }
  return out;
}

bool safe_asset_path(const std::string& path) {
  if (path.empty() || path.front() == '/' || path.find('\\') != std::string::npos) return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return std::all_of(path.begin(), path.end(), [](unsigned char c) { return c > 0x20 && c < 0x7f; });
}

// The paths manifest.txt names, one a line.
std::vector<std::string> manifest_paths(const fs::path& folder) {
  std::istringstream manifest(read_file(folder / "manifest.txt"));
  std::vector<std::string> paths;
  for (std::string line; std::getline(manifest, line);) {
    if (line.empty()) continue;
    if (!safe_asset_path(line)) fail("manifest.txt: unsafe asset path \"" + line + "\"");
    paths.push_back(line);
  }
  return paths;
}

// Every regular file under the folder, relative to it.
std::vector<std::string> folder_paths(const fs::path& folder) {
  std::vector<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    const std::string path = fs::relative(entry.path(), folder).generic_string();
    if (!safe_asset_path(path)) fail("unsafe file name \"" + path + "\"");
    paths.push_back(path);
  }
  return paths;
}

// The table `<name>_files` of the paths' files, sorted by path.
void embed(const std::string& name, const fs::path& folder, std::vector<std::string> paths, const fs::path& out_cpp) {
  std::sort(paths.begin(), paths.end());
  if (std::adjacent_find(paths.begin(), paths.end()) != paths.end()) fail("repeated path");
  if (paths.empty()) fail("no file to embed");

  std::string code = "// Generated by embed_assets from " + name +
                     " files. Do not edit.\n"
                     "#include \"assets/embedded_table.h\"\n\n"
                     "namespace tarn::embedded {\nnamespace {\n";
  std::string table = "const Entry entries[] = {\n";
  std::size_t raw_total = 0, packed_total = 0;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string raw = read_file(folder / paths[i]);
    const std::string packed = brotli_compress(raw, paths[i]);
    raw_total += raw.size();
    packed_total += packed.size();
    const std::string array = "file_" + std::to_string(i);
    code += byte_array(array, packed);
    table += "  {" + cpp_literal(paths[i]) + ", " + array + ", " + std::to_string(packed.size()) + ", " +
             std::to_string(raw.size()) + "},\n";
  }
  table += "};\n\n}  // namespace\n\nconst Table " + name + "_files{entries, " + std::to_string(paths.size()) +
           "};\n\n}  // namespace tarn::embedded\n";
  write_file(out_cpp, code + table);
  std::cout << "embed_assets: " << paths.size() << " " << name << " files, " << raw_total << " bytes stored as "
            << packed_total << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "page") {
      embed("page", args[1], manifest_paths(args[1]), args[2]);
    } else if (args.size() == 3 && args[0] == "shell") {
      embed("shell", args[1], folder_paths(args[1]), args[2]);
    } else {
      std::cerr << "usage: embed_assets page <built page folder> <out.cpp>\n"
                   "       embed_assets shell <shell folder> <out.cpp>\n";
      return 2;
    }
  } catch (const std::exception& error) {
    std::cerr << "embed_assets: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
