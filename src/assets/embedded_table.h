#pragma once
// The tables of files that embed_assets (tools/) writes into the build: each
// file Brotli-compressed, sorted by path.
#include <cstddef>
#include <string_view>

namespace tarn::embedded {

struct Entry {
  std::string_view path;      // relative to the embedded folder, no leading '/'
  const unsigned char* data;  // Brotli stream
  std::size_t size;           // bytes of the Brotli stream
  std::size_t raw_size;       // bytes once decompressed
};

struct Table {
  const Entry* entries;  // sorted by path
  std::size_t count;
};

extern const Table page_files;   // the built page
extern const Table shell_files;  // shell/: the configuration files and icons

}  // namespace tarn::embedded
