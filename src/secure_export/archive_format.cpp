// The encrypted archive's byte layout: key derivation, frame sealing and
// opening, the streaming writer and reader, and the safe file write.
#include "secure_export/archive_format.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "platform/process.h"

namespace tarn {
namespace fs = std::filesystem;

namespace {

void put_u32(std::uint8_t* out, std::uint32_t value) {
  out[0] = static_cast<std::uint8_t>(value >> 24);
  out[1] = static_cast<std::uint8_t>(value >> 16);
  out[2] = static_cast<std::uint8_t>(value >> 8);
  out[3] = static_cast<std::uint8_t>(value);
}

std::uint32_t get_u32(const std::uint8_t* in) {
  return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) |
         std::uint32_t{in[3]};
}

EVP_CIPHER_CTX* ctx(void* context) { return static_cast<EVP_CIPHER_CTX*>(context); }

}  // namespace

void wipe_bytes(void* data, std::size_t size) {
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

void wipe_text(std::string& text) {
  wipe_bytes(text.data(), text.size());
  text.clear();
}

Result<std::string> random_hex_name() {
  std::uint8_t bytes[12];
  if (!secure_random(bytes, sizeof bytes)) return error(kRandomUnavailableSentence);
  static constexpr char digits[] = "0123456789abcdef";
  std::string name;
  name.reserve(24);
  for (std::uint8_t b : bytes) {
    name.push_back(digits[b >> 4]);
    name.push_back(digits[b & 0x0F]);
  }
  return name;
}

bool password_meets_rule(std::string_view password) {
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

bool ArchiveCipher::seal(const std::uint8_t* nonce, const std::uint8_t* aad, std::size_t aad_size,
                         const std::uint8_t* plain, std::size_t size, std::uint8_t* out) {
  EVP_CIPHER_CTX* c = ctx(context_);
  int length = 0;
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce) != 1) return false;
  if (EVP_EncryptUpdate(c, nullptr, &length, aad, static_cast<int>(aad_size)) != 1) return false;
  if (size > 0 && EVP_EncryptUpdate(c, out, &length, plain, static_cast<int>(size)) != 1) return false;
  if (EVP_EncryptFinal_ex(c, out + size, &length) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kArchiveTagBytes), out + size) == 1;
}

bool ArchiveCipher::open(const std::uint8_t* nonce, const std::uint8_t* aad, std::size_t aad_size,
                         const std::uint8_t* cipher_text, std::size_t size, std::uint8_t* plain) {
  EVP_CIPHER_CTX* c = ctx(context_);
  int length = 0;
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce) != 1) return false;
  if (EVP_DecryptUpdate(c, nullptr, &length, aad, static_cast<int>(aad_size)) != 1) return false;
  if (size > 0 && EVP_DecryptUpdate(c, plain, &length, cipher_text, static_cast<int>(size)) != 1) return false;
  std::uint8_t tag[kArchiveTagBytes];
  std::memcpy(tag, cipher_text + size, sizeof tag);
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, static_cast<int>(sizeof tag), tag) != 1) return false;
  return EVP_DecryptFinal_ex(c, plain + size, &length) == 1;
}

Result<std::unique_ptr<ArchiveCipher>> derive_archive_key(std::string_view password, const std::uint8_t* salt,
                                                          ArchiveCipher::Direction direction, KdfCost cost) {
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
  cipher->context_ = c;
  const int encrypt = direction == ArchiveCipher::Direction::Encrypt ? 1 : 0;
  bool ok = c != nullptr && EVP_CipherInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_CipherInit_ex(c, nullptr, nullptr, key, nullptr, encrypt) == 1;
  wipe_bytes(key, sizeof key);
  if (!ok) return error(kKeyDerivationSentence);
  return cipher;
}

std::array<std::uint8_t, 12> frame_nonce(const ArchiveHeader& header, std::uint32_t number) {
  std::array<std::uint8_t, 12> nonce{};
  std::copy_n(header.begin() + 24, kArchiveNoncePrefixBytes, nonce.begin());
  put_u32(nonce.data() + 8, number);
  return nonce;
}

std::array<std::uint8_t, 40> frame_associated_data(const ArchiveHeader& header, std::uint32_t number,
                                                   const std::uint8_t* length_field) {
  std::array<std::uint8_t, 40> aad{};
  std::copy(header.begin(), header.end(), aad.begin());
  put_u32(aad.data() + 32, number);
  std::copy_n(length_field, 4, aad.begin() + 36);
  return aad;
}

// ---------------------------------------------------------------------------
// Writer

ArchiveWriter::ArchiveWriter(const ArchiveHeader& header, std::unique_ptr<ArchiveCipher> cipher, OutputFile& file)
    : header_(header),
      cipher_(std::move(cipher)),
      file_(file),
      buffer_(kArchiveFrameBytes),
      frame_(4 + kArchiveFrameBytes + kArchiveTagBytes) {}

ArchiveWriter::~ArchiveWriter() {
  wipe_bytes(buffer_.data(), buffer_.size());
  wipe_bytes(frame_.data(), frame_.size());
}

Status ArchiveWriter::write(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    const std::size_t take = std::min(size, kArchiveFrameBytes - filled_);
    std::memcpy(buffer_.data() + filled_, bytes, take);
    filled_ += take;
    bytes += take;
    size -= take;
    if (filled_ == kArchiveFrameBytes) {
      if (auto sealed = seal_frame(false); !sealed) return sealed;
    }
  }
  return {};
}

Status ArchiveWriter::seal_frame(bool end) {
  if (counter_ == kArchiveLastFrameNumber) return error(kArchiveTooLargeSentence);
  const std::size_t length = end ? 0 : filled_;
  put_u32(frame_.data(), static_cast<std::uint32_t>(length));
  const auto nonce = frame_nonce(header_, counter_);
  const auto aad = frame_associated_data(header_, counter_, frame_.data());
  const bool sealed = cipher_->seal(nonce.data(), aad.data(), aad.size(), buffer_.data(), length, frame_.data() + 4);
  wipe_bytes(buffer_.data(), filled_);
  filled_ = 0;
  if (!sealed) return error(kKeyDerivationSentence);
  if (auto written = file_.write(frame_.data(), 4 + length + kArchiveTagBytes); !written) return written;
  ++counter_;
  return {};
}

Status ArchiveWriter::finish() {
  if (filled_ > 0) {
    if (auto sealed = seal_frame(false); !sealed) return sealed;
  }
  return seal_frame(true);
}

// ---------------------------------------------------------------------------
// Reader

ArchiveReader::ArchiveReader(const ArchiveHeader& header, std::unique_ptr<ArchiveCipher> cipher, InputFile& file)
    : header_(header),
      cipher_(std::move(cipher)),
      file_(file),
      plain_(kArchiveFrameBytes),
      frame_(kArchiveFrameBytes + kArchiveTagBytes) {}

ArchiveReader::~ArchiveReader() {
  wipe_bytes(plain_.data(), plain_.size());
  wipe_bytes(frame_.data(), frame_.size());
}

Status ArchiveReader::next_frame() {
  std::uint8_t length_field[4];
  auto got = file_.read(length_field, sizeof length_field);
  if (!got || *got != sizeof length_field) return error(kArchiveTruncatedSentence);
  const std::uint32_t length = get_u32(length_field);
  if (length > kArchiveFrameBytes) return error(kArchiveInvalidFrameSentence);
  got = file_.read(frame_.data(), length + kArchiveTagBytes);
  if (!got || *got != length + kArchiveTagBytes) return error(kArchiveTruncatedSentence);

  const auto nonce = frame_nonce(header_, counter_);
  const auto aad = frame_associated_data(header_, counter_, length_field);
  wipe_bytes(plain_.data(), plain_size_);
  plain_size_ = 0;
  position_ = 0;
  if (!cipher_->open(nonce.data(), aad.data(), aad.size(), frame_.data(), length, plain_.data())) {
    wipe_bytes(plain_.data(), length);
    return error(kArchiveDamagedSentence);
  }
  plain_size_ = length;
  if (counter_ == kArchiveLastFrameNumber) return error(kArchiveTooLargeSentence);
  ++counter_;

  if (length == 0) {
    std::uint8_t extra;
    auto more = file_.read(&extra, 1);
    if (!more) return more.error();
    if (*more != 0) return error(kArchiveTrailingSentence);
    end_seen_ = true;
  }
  return {};
}

Result<std::size_t> ArchiveReader::read(void* buffer, std::size_t size) {
  if (size == 0 || end_seen_) return std::size_t{0};
  while (position_ == plain_size_) {
    if (auto next = next_frame(); !next) return next.error();
    if (end_seen_) return std::size_t{0};
  }
  const std::size_t take = std::min(size, plain_size_ - position_);
  std::memcpy(buffer, plain_.data() + position_, take);
  position_ += take;
  return take;
}

// ---------------------------------------------------------------------------
// Files

Status write_archive_file(const fs::path& destination, std::string_view password,
                          const std::function<Status(ArchiveWriter&)>& feed, KdfCost cost) {
  const fs::path folder = destination.parent_path();
  if (folder.empty()) return error(kNoDestinationFolderSentence);
  auto hex = random_hex_name();
  if (!hex) return hex.error();
  const fs::path temporary = folder / (".tarn-export-" + *hex);
  auto created = OutputFile::create_new(temporary);
  if (!created) return created.error();
  OutputFile file = std::move(*created);

  auto write_all = [&]() -> Status {
    ArchiveHeader header{};
    std::memcpy(header.data(), kArchiveMagic, 8);
    if (!secure_random(header.data() + 8, kArchiveSaltBytes + kArchiveNoncePrefixBytes))
      return error(kRandomUnavailableSentence);
    auto cipher = derive_archive_key(password, header.data() + 8, ArchiveCipher::Direction::Encrypt, cost);
    if (!cipher) return cipher.error();
    if (auto written = file.write(header.data(), header.size()); !written) return written;
    ArchiveWriter writer(header, std::move(*cipher), file);
    if (auto fed = feed(writer); !fed) return fed;
    if (auto finished = writer.finish(); !finished) return finished;
    if (auto synced = file.sync_and_close(); !synced) return synced;
    std::error_code ec;
    fs::rename(temporary, destination, ec);
    if (ec) return error(ec.message());
    (void)sync_folder(folder);
    return {};
  };
  Status outcome = write_all();
  if (!outcome) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
  }
  return outcome;
}

Result<ArchiveHeader> read_archive_header(InputFile& file) {
  ArchiveHeader header{};
  auto got = file.read(header.data(), header.size());
  if (!got) return got.error();
  if (*got < 8 || std::memcmp(header.data(), kArchiveMagic, 8) != 0)
    return error("This is not a supported encrypted Tarn archive.");
  if (*got != header.size()) return error(kArchiveTruncatedSentence);
  return header;
}

}  // namespace tarn
