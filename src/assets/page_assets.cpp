// The embedded files: lookup, MIME types, decompression.
#include "assets/page_assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

#include "assets/embedded_table.h"

namespace tarn {
namespace {

// Binary search that relies on the entries being sorted by path: lower_bound finds the first entry
// not less than `path`, and the equality check turns a near miss into nullptr.
const embedded::Entry* find_entry(const embedded::Table& table, std::string_view path) {
  const auto* begin = table.entries;
  const auto* end = begin + table.count;
  const auto* it =
      std::lower_bound(begin, end, path, [](const embedded::Entry& e, std::string_view p) { return e.path < p; });
  return it != end && it->path == path ? it : nullptr;
}

std::optional<std::string> load(const embedded::Table& table, std::string_view path) {
  const embedded::Entry* entry = find_entry(table, path);
  if (!entry) return std::nullopt;
  // The output buffer is sized from the stored raw size, so a single decoder call fills it; `size`
  // goes in as the capacity and comes back as the bytes written.
  std::string body(entry->raw_size, '\0');
  std::size_t size = entry->raw_size;
  const BrotliDecoderResult result =
      BrotliDecoderDecompress(entry->size, entry->data, &size, reinterpret_cast<uint8_t*>(body.data()));
  // A stream that decodes to fewer bytes than recorded counts as damaged, not as a shorter file.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != entry->raw_size) return std::nullopt;
  return body;
}

// Only the last component counts: "a.b/c" gives "", "x.tar.gz" gives "gz", "file." gives "".
std::string_view extension_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return path.substr(dot + 1);
}

}  // namespace

std::string page_asset_mime(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> types{{
      {"html", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"ico", "image/x-icon"},
      {"json", "application/json"},
      {"md", "text/markdown"},
      {"txt", "text/plain"},
      {"woff2", "font/woff2"},
      {"webp", "image/webp"},
  }};
  const std::string_view ext = extension_of(path);
  for (const auto& [known, mime] : types) {
    // Matching is case-sensitive, so "INDEX.HTML" falls through to application/octet-stream.
    if (ext == known) return std::string(mime);
  }
  return "application/octet-stream";
}

std::optional<PageAsset> load_page_asset(std::string_view path) {
  // Only one leading '/' is removed, so "//index.html" matches nothing.
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  auto body = load(embedded::page_files, path);
  if (!body) return std::nullopt;
  return PageAsset{std::move(*body), page_asset_mime(path)};
}

std::vector<std::string> page_asset_paths() {
  std::vector<std::string> paths;
  paths.reserve(embedded::page_files.count);
  // Paths come out in table order, which is already sorted.
  for (std::size_t i = 0; i < embedded::page_files.count; ++i) paths.emplace_back(embedded::page_files.entries[i].path);
  return paths;
}

// Unlike page assets, a leading '/' is not stripped here.
std::optional<std::string> load_shell_file(std::string_view path) { return load(embedded::shell_files, path); }

}  // namespace tarn
