#pragma once
// The generated asset table behind load_page_asset (see embed_assets.cpp).

#include <cstddef>
#include <string_view>

namespace tarn::page_assets_data {

struct Entry {
  std::string_view path;      // relative to the page root, no leading '/'
  const unsigned char* data;  // Brotli stream
  std::size_t size;           // bytes of the Brotli stream
  std::size_t raw_size;       // bytes once decompressed
};

extern const Entry entries[];  // sorted by path
extern const std::size_t entry_count;

}  // namespace tarn::page_assets_data
