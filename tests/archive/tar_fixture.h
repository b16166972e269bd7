#pragma once
// Hand-made tar streams for archive tests: entries of any name, type and size
// field, so that hostile archives can be built byte by byte.
#include <cstdint>
#include <string>
#include <vector>

namespace tarn::testing {

struct TarEntry {
  std::string name;
  std::string data;
  char type = '0';
  bool long_name = false;  // put the name in a GNU long-name record
  std::uint64_t size_field = UINT64_MAX;  // the size written in the header (default: data size)
};

// The tar stream of the entries followed by the 1,024-byte end marker.
std::string make_tar(const std::vector<TarEntry>& entries);

}  // namespace tarn::testing
