#pragma once
// The encrypted run archive ("*.tarnenc"): a 32-byte header ("TARNENC1",
// 16 salt bytes, 8 nonce-prefix bytes) followed by AES-256-GCM frames of at
// most 64 KiB of plaintext, each bound to the header, its number and its
// length field, and closed by one empty end frame. The key is Argon2id of the
// password over the salt. Written and read in one pass with bounded memory.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// Argon2id parameters of the key derivation.
inline constexpr std::uint32_t kArchiveKdfMemoryKib = 65536;
inline constexpr std::uint32_t kArchiveKdfPasses = 3;
inline constexpr std::uint32_t kArchiveKdfLanes = 1;

// The cost of the key derivation: the format's numbers, or smaller ones in
// tests that derive keys by the thousand.
struct KdfCost {
  std::uint32_t memory_kib = kArchiveKdfMemoryKib;
  std::uint32_t passes = kArchiveKdfPasses;
};

inline constexpr const char* kPasswordRuleSentence = "Use a password of at least 12 characters, at most 1024 bytes.";
inline constexpr const char* kRandomUnavailableSentence = "Secure randomness is unavailable.";
inline constexpr const char* kKeyDerivationSentence = "Could not derive the encryption key.";
inline constexpr const char* kArchiveTooLargeSentence = "Archive is too large.";
inline constexpr const char* kArchiveTruncatedSentence = "The encrypted archive is truncated.";
inline constexpr const char* kArchiveInvalidFrameSentence = "The encrypted archive has an invalid frame.";
inline constexpr const char* kArchiveDamagedSentence = "The password is incorrect or the archive has been damaged.";
inline constexpr const char* kArchiveTrailingSentence = "The encrypted archive has unexpected trailing data.";
inline constexpr const char* kNoDestinationFolderSentence = "No destination folder.";

using ArchiveHeader = std::array<std::uint8_t, kArchiveHeaderBytes>;

// 12 secure random bytes as 24 lowercase hexadecimal digits.
Result<std::string> random_hex_name();

// True when the password has at least 12 Unicode scalar values and at most
// 1,024 bytes of UTF-8.
bool password_meets_rule(std::string_view password);

// AES-256-GCM with one key, sealing or opening frames by number. The key
// schedule is wiped when the cipher is dropped.
class ArchiveCipher {
 public:
  enum class Direction { Encrypt, Decrypt };
  ~ArchiveCipher();
  ArchiveCipher(const ArchiveCipher&) = delete;
  ArchiveCipher& operator=(const ArchiveCipher&) = delete;

  // Encrypts `size` bytes of `plain` into `out` (size bytes of ciphertext
  // followed by the 16-byte tag) with the given nonce and associated data.
  bool seal(const std::uint8_t* nonce, const std::uint8_t* aad, std::size_t aad_size, const std::uint8_t* plain,
            std::size_t size, std::uint8_t* out);
  // Decrypts `size` bytes of ciphertext followed by its tag into `plain`;
  // false when the tag does not verify.
  bool open(const std::uint8_t* nonce, const std::uint8_t* aad, std::size_t aad_size, const std::uint8_t* cipher_text,
            std::size_t size, std::uint8_t* plain);

 private:
  friend Result<std::unique_ptr<ArchiveCipher>> derive_archive_key(std::string_view, const std::uint8_t*, Direction,
                                                                   KdfCost);
  ArchiveCipher() = default;
  void* context_ = nullptr;  // EVP_CIPHER_CTX
};

// Checks the password rule, derives the key with Argon2id over the 16-byte
// salt and sets up the cipher; the derived key is wiped at once.
Result<std::unique_ptr<ArchiveCipher>> derive_archive_key(std::string_view password, const std::uint8_t* salt,
                                                          ArchiveCipher::Direction direction, KdfCost cost = {});

// The nonce of frame `number` and its associated data (header, number,
// length field as stored).
std::array<std::uint8_t, 12> frame_nonce(const ArchiveHeader& header, std::uint32_t number);
std::array<std::uint8_t, 40> frame_associated_data(const ArchiveHeader& header, std::uint32_t number,
                                                   const std::uint8_t* length_field);

// The encrypting writer: plaintext goes in, sealed frames go to the file.
class ArchiveWriter {
 public:
  ArchiveWriter(const ArchiveHeader& header, std::unique_ptr<ArchiveCipher> cipher, OutputFile& file);
  ~ArchiveWriter();  // wipes the frame buffers
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;

  // Appends bytes; every time the buffer holds 64 KiB it is sealed as a data
  // frame.
  Status write(const void* data, std::size_t size);
  // Seals what the buffer holds (a data frame) or the empty end frame.
  Status seal_frame(bool end);
  // Seals the last data frame if any bytes are buffered, then the end frame.
  Status finish();

 private:
  ArchiveHeader header_;
  std::unique_ptr<ArchiveCipher> cipher_;
  OutputFile& file_;
  std::vector<std::uint8_t> buffer_;
  std::size_t filled_ = 0;
  std::vector<std::uint8_t> frame_;
  std::uint32_t counter_ = 0;
};

// The decrypting reader over an input file positioned after the header.
class ArchiveReader {
 public:
  ArchiveReader(const ArchiveHeader& header, std::unique_ptr<ArchiveCipher> cipher, InputFile& file);
  ~ArchiveReader();  // wipes the plaintext
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  // Up to `size` plaintext bytes; 0 once the end frame has been read and
  // nothing follows it.
  Result<std::size_t> read(void* buffer, std::size_t size);

 private:
  Status next_frame();

  ArchiveHeader header_;
  std::unique_ptr<ArchiveCipher> cipher_;
  InputFile& file_;
  std::vector<std::uint8_t> plain_;
  std::size_t plain_size_ = 0;
  std::size_t position_ = 0;
  std::vector<std::uint8_t> frame_;
  std::uint32_t counter_ = 0;
  bool end_seen_ = false;
};

// Writes the whole plaintext through `feed` (which calls the writer) into a
// new archive at `destination`: a temporary sibling ".tarn-export-<hex>",
// flushed and renamed over the destination; deleted on any failure.
Status write_archive_file(const std::filesystem::path& destination, std::string_view password,
                          const std::function<Status(ArchiveWriter&)>& feed, KdfCost cost = {});

// Reads and checks the 32-byte header of an archive file.
Result<ArchiveHeader> read_archive_header(InputFile& file);

// Overwrites a buffer with zeros in a way the compiler keeps.
void wipe_bytes(void* data, std::size_t size);
void wipe_text(std::string& text);

}  // namespace tarn
