#pragma once
// The archive's cipher: AES-256-GCM under a key that Argon2id derives from
// the password over the header's salt, the password rule, and the wiping of
// secrets.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "secure_export/archive_frames.h"

namespace tarn {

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
  // A second cipher with the same key and direction, for another thread
  // (one cipher must not be used by two threads at once); none on failure.
  std::unique_ptr<ArchiveCipher> clone() const;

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

// Overwrites a buffer with zeros in a way the compiler keeps.
void wipe_bytes(void* data, std::size_t size);
void wipe_text(std::string& text);

// Wipes a text when the scope ends, however it ends.
struct WipeOnExit {
  std::string& text;
  ~WipeOnExit() { wipe_text(text); }
};

}  // namespace tarn
