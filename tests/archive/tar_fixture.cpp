/*
 * Builds tar streams by hand: each entry becomes a 512-byte header and its data padded to a
 * 512-byte boundary, optionally preceded by a GNU long-name record, and two zero blocks close the
 * stream.
 */
#include "tar_fixture.h"

#include <cstdio>
#include <cstring>

namespace tarn::testing {

namespace {

std::string header_block(const std::string& name, char type, std::uint64_t size) {
  std::string block(512, '\0');
  std::memcpy(block.data(), name.data(), std::min<std::size_t>(name.size(), 100));
  std::snprintf(block.data() + 100, 8, "%07o", 0644);
  std::snprintf(block.data() + 108, 8, "%07o", 0);
  std::snprintf(block.data() + 116, 8, "%07o", 0);
  // Octal fits below 2^33 in eleven digits; larger sizes use base-256, with a 0x80 flag byte and
  // eight big-endian bytes ending at offset 135.
  if (size < (1ull << 33)) {
    std::snprintf(block.data() + 124, 12, "%011llo", static_cast<unsigned long long>(size));
  } else {  // base-256
    block[124] = static_cast<char>(0x80);
    for (int i = 0; i < 8; ++i) block[135 - i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  }
  std::snprintf(block.data() + 136, 12, "%011o", 0);
  block[156] = type;
  std::memcpy(block.data() + 257, "ustar  ", 8);
  // The checksum is summed with its own field set to spaces, then written as six octal digits, a
  // NUL and a space.
  std::memset(block.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : block) sum += c;
  std::snprintf(block.data() + 148, 8, "%06o", sum);
  block[155] = ' ';
  return block;
}

// Pads with zeros up to the next multiple of 512: 1030 bytes gain 506, 1024 gain none.
void pad(std::string& out) { out.append((512 - out.size() % 512) % 512, '\0'); }

}  // namespace

std::string make_tar(const std::vector<TarEntry>& entries) {
  std::string out;
  for (const TarEntry& e : entries) {
    if (e.long_name) {
      out += header_block("././@LongLink", 'L', e.name.size() + 1);
      out += e.name;
      out.push_back('\0');
      pad(out);
    }
    out += header_block(e.long_name ? e.name.substr(0, 99) : e.name, e.type,
                        e.size_field == UINT64_MAX ? e.data.size() : e.size_field);
    out += e.data;
    pad(out);
  }
  out.append(1024, '\0');
  return out;
}

}  // namespace tarn::testing
