#pragma once
// The byte layout of the encrypted run archive ("*.tarnenc"): a 32-byte
// header ("TARNENC1", 16 salt bytes, 8 nonce-prefix bytes) followed by frames
// of a 4-byte big-endian length, at most 64 KiB of ciphertext and a 16-byte
// tag, closed by one empty end frame. Each frame's nonce and associated data
// bind it to the header, its number and its length field.
#include <array>
#include <cstddef>
#include <cstdint>

#include "core/result.h"
#include "platform/stream_file.h"

namespace tarn {

inline constexpr char kArchiveMagic[] = "TARNENC1";
inline constexpr std::size_t kArchiveHeaderBytes = 32;
inline constexpr std::size_t kArchiveSaltBytes = 16;
inline constexpr std::size_t kArchiveNoncePrefixBytes = 8;
inline constexpr std::size_t kArchiveFrameBytes = 65536;
inline constexpr std::size_t kArchiveTagBytes = 16;
inline constexpr std::uint32_t kArchiveLastFrameNumber = 0xFFFFFFFFu;

inline constexpr const char* kArchiveTooLargeSentence = "Archive is too large.";
inline constexpr const char* kArchiveTruncatedSentence = "The encrypted archive is truncated.";
inline constexpr const char* kArchiveInvalidFrameSentence = "The encrypted archive has an invalid frame.";
inline constexpr const char* kArchiveDamagedSentence = "The password is incorrect or the archive has been damaged.";
inline constexpr const char* kArchiveTrailingSentence = "The encrypted archive has unexpected trailing data.";

using ArchiveHeader = std::array<std::uint8_t, kArchiveHeaderBytes>;

// Big-endian 32-bit fields, as the length field and the frame number are
// stored.
inline void put_u32(std::uint8_t* out, std::uint32_t value) {
  out[0] = static_cast<std::uint8_t>(value >> 24);
  out[1] = static_cast<std::uint8_t>(value >> 16);
  out[2] = static_cast<std::uint8_t>(value >> 8);
  out[3] = static_cast<std::uint8_t>(value);
}

inline std::uint32_t get_u32(const std::uint8_t* in) {
  return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) |
         std::uint32_t{in[3]};
}

// The nonce of frame `number` and its associated data (header, number,
// length field as stored).
std::array<std::uint8_t, 12> frame_nonce(const ArchiveHeader& header, std::uint32_t number);
std::array<std::uint8_t, 40> frame_associated_data(const ArchiveHeader& header, std::uint32_t number,
                                                   const std::uint8_t* length_field);

// Reads and checks the 32-byte header of an archive file.
Result<ArchiveHeader> read_archive_header(InputFile& file);

}  // namespace tarn
