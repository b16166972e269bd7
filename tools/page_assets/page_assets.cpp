// The embedded page assets: lookup, MIME types, decompression.
#include "page_assets/page_assets.h"

#include "page_assets/page_assets_data.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace tarn {
namespace {

// Binary search that relies on the entries being sorted by path in ascending order; lower_bound
// finds the first entry not less than the path, and only an exact match is returned, otherwise
// null.
const page_assets_data::Entry* find_entry(std::string_view path) {
  const auto* begin = page_assets_data::entries;
  const auto* end = begin + page_assets_data::entry_count;
  const auto* it = std::lower_bound(begin, end, path,
                                    [](const page_assets_data::Entry& e, std::string_view p) { return e.path < p; });
  return it != end && it->path == path ? it : nullptr;
}

// Takes the text after the last dot, but only when that dot is in the last segment: "x/app.min.js"
// gives "js", "a.b/c" gives empty, and "file." gives empty.
std::string_view extension_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return path.substr(dot + 1);
}

}  // namespace

// Matching is case-sensitive, so "LOGO.PNG", like a path with no extension, falls through to
// application/octet-stream.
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
    if (ext == known) return std::string(mime);
  }
  return "application/octet-stream";
}

std::optional<PageAsset> load_page_asset(std::string_view path) {
  // Strips one leading slash, so "/index.html" and "index.html" find the same entry.
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const page_assets_data::Entry* entry = find_entry(path);
  if (!entry) return std::nullopt;
  PageAsset asset;
  asset.body.resize(entry->raw_size);
  std::size_t size = entry->raw_size;
  const BrotliDecoderResult result =
      BrotliDecoderDecompress(entry->size, entry->data, &size, reinterpret_cast<uint8_t*>(asset.body.data()));
  // A corrupt entry or a size mismatch returns nullopt, the same as an unknown path, so callers
  // cannot tell the two apart.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != entry->raw_size) return std::nullopt;
  asset.mime = page_asset_mime(path);
  return asset;
}

// Returns the paths in table order, which is the sorted order find_entry relies on.
std::vector<std::string> page_asset_paths() {
  std::vector<std::string> paths;
  paths.reserve(page_assets_data::entry_count);
  for (std::size_t i = 0; i < page_assets_data::entry_count; ++i) {
    paths.emplace_back(page_assets_data::entries[i].path);
  }
  return paths;
}

}  // namespace tarn
