// The archive's frame nonces, associated data and header check.
#include "secure_export/archive_frames.h"

#include <algorithm>
#include <cstring>

namespace tarn {

std::array<std::uint8_t, 12> frame_nonce(const ArchiveHeader& header, std::uint32_t number) {
  std::array<std::uint8_t, 12> nonce{};
  // The nonce's first 8 bytes are the header's nonce prefix, which sits after the 8-byte magic and
  // 16 salt bytes, at offset 24; the frame number fills the last 4, so frame 1 ends in 00 00 00
  // 01.
  std::copy_n(header.begin() + 24, kArchiveNoncePrefixBytes, nonce.begin());
  put_u32(nonce.data() + 8, number);
  return nonce;
}

std::array<std::uint8_t, 40> frame_associated_data(const ArchiveHeader& header, std::uint32_t number,
                                                   const std::uint8_t* length_field) {
  std::array<std::uint8_t, 40> aad{};
  // The associated data is 32 header bytes, then the number at 32, then the stored length field at
  // 36: 32 + 4 + 4 = 40.
  std::copy(header.begin(), header.end(), aad.begin());
  put_u32(aad.data() + 32, number);
  std::copy_n(length_field, 4, aad.begin() + 36);
  return aad;
}

Result<ArchiveHeader> read_archive_header(InputFile& file) {
  ArchiveHeader header{};
  auto got = TRY(file.read(header.data(), header.size()));
  // The magic is checked first, so a short file with the wrong magic is reported as unsupported
  // rather than truncated.
  if (got < 8 || std::memcmp(header.data(), kArchiveMagic, 8) != 0)
    return error("This is not a supported encrypted Tarn archive.");
  if (got != header.size()) return error(kArchiveTruncatedSentence);
  return header;
}

}  // namespace tarn
