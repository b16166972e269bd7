// AES-256-GCM through OpenSSL, Argon2id through libargon2.
#include "secure_export/archive_cipher.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

namespace tarn {

namespace {

// The cipher holds its OpenSSL context as an untyped pointer; this cast gives the context back its
// type.
EVP_CIPHER_CTX* ctx(void* context) { return static_cast<EVP_CIPHER_CTX*>(context); }

}  // namespace

// A null pointer or an empty range is skipped, so callers may pass buffers that were never filled.
void wipe_bytes(void* data, std::size_t size) {
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

void wipe_text(std::string& text) {
  // The whole buffer, not only the current length: a string that was moved
  // from, or shortened, still holds the old bytes behind its end. Growing
  // to the capacity never moves the buffer.
  text.resize(text.capacity());
  wipe_bytes(text.data(), text.size());
  text.clear();
}

bool password_meets_rule(std::string_view password) {
  // The byte limit is checked before counting. For example, twelve "é" take 24 bytes and count as
  // 12 characters, so they pass, while eleven characters fail.
  if (password.size() > 1024) return false;
  // Scalar values of well-formed UTF-8: every byte that is not a
  // continuation byte starts one.
  std::size_t characters = 0;
  for (unsigned char c : password)
    if ((c & 0xC0) != 0x80) ++characters;
  return characters >= 12;
}

ArchiveCipher::~ArchiveCipher() {
  // Freeing the context also cleanses the key schedule.
  if (context_ != nullptr) EVP_CIPHER_CTX_free(ctx(context_));
}

// The key and direction were fixed when the key was derived, so each call supplies only the nonce.
// The associated data goes in through an update with no output buffer. For example, a 100-byte
// frame fills `out` with 116 bytes.
bool ArchiveCipher::seal(const std::uint8_t* nonce, const std::uint8_t* aad, std::size_t aad_size,
                         const std::uint8_t* plain, std::size_t size, std::uint8_t* out) {
  EVP_CIPHER_CTX* c = ctx(context_);
  int length = 0;
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce) != 1) return false;
  if (EVP_EncryptUpdate(c, nullptr, &length, aad, static_cast<int>(aad_size)) != 1) return false;
  // Empty plaintext skips this update, and the frame is then only the tag over the associated
  // data.
  if (size > 0 && EVP_EncryptUpdate(c, out, &length, plain, static_cast<int>(size)) != 1) return false;
  if (EVP_EncryptFinal_ex(c, out + size, &length) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kArchiveTagBytes), out + size) == 1;
}

// The plaintext is written before the tag is checked in the final step, so on false `plain` holds
// unverified bytes.
bool ArchiveCipher::open(const std::uint8_t* nonce, const std::uint8_t* aad, std::size_t aad_size,
                         const std::uint8_t* cipher_text, std::size_t size, std::uint8_t* plain) {
  EVP_CIPHER_CTX* c = ctx(context_);
  int length = 0;
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce) != 1) return false;
  if (EVP_DecryptUpdate(c, nullptr, &length, aad, static_cast<int>(aad_size)) != 1) return false;
  if (size > 0 && EVP_DecryptUpdate(c, plain, &length, cipher_text, static_cast<int>(size)) != 1) return false;
  std::uint8_t tag[kArchiveTagBytes];
  std::memcpy(tag, cipher_text + size, sizeof tag);
  // The expected tag is read from just after the ciphertext and must be set before the final step,
  // which verifies it.
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, static_cast<int>(sizeof tag), tag) != 1) return false;
  return EVP_DecryptFinal_ex(c, plain + size, &length) == 1;
}

std::unique_ptr<ArchiveCipher> ArchiveCipher::clone() const {
  std::unique_ptr<ArchiveCipher> copy(new ArchiveCipher());
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (c == nullptr) return nullptr;
  // The context is attached to the copy before copying, so a failed copy is still freed by the
  // copy's destructor.
  copy->context_ = c;
  if (EVP_CIPHER_CTX_copy(c, ctx(context_)) != 1) return nullptr;
  return copy;
}

Result<std::unique_ptr<ArchiveCipher>> derive_archive_key(std::string_view password, const std::uint8_t* salt,
                                                          ArchiveCipher::Direction direction, KdfCost cost) {
  // The password rule is checked first, so a refused password costs no Argon2id work.
  if (!password_meets_rule(password)) return error(kPasswordRuleSentence);
  std::uint8_t key[32];
  int derived = argon2id_hash_raw(cost.passes, cost.memory_kib, kArchiveKdfLanes, password.data(),
                                  password.size(), salt, kArchiveSaltBytes, key, sizeof key);
  if (derived != ARGON2_OK) {
    wipe_bytes(key, sizeof key);
    return error(kKeyDerivationSentence);
  }
  std::unique_ptr<ArchiveCipher> cipher(new ArchiveCipher());
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  // The context is attached before any setup step, so a failed step still frees it when the cipher
  // is dropped.
  cipher->context_ = c;
  const int encrypt = direction == ArchiveCipher::Direction::Encrypt ? 1 : 0;
  // The cipher type and direction are set first, then a 12-byte nonce length, then the key; each
  // frame supplies its own nonce.
  bool ok = c != nullptr && EVP_CipherInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_CipherInit_ex(c, nullptr, nullptr, key, nullptr, encrypt) == 1;
  // The key is wiped before the setup result is checked, so it is wiped whether setup succeeded or
  // failed.
  wipe_bytes(key, sizeof key);
  if (!ok) return error(kKeyDerivationSentence);
  return cipher;
}

}  // namespace tarn
