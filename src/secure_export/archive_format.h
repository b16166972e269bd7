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
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/result.h"
#include "platform/stream_file.h"
#include "secure_export/frame_pipeline.h"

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

// The nonce of frame `number` and its associated data (header, number,
// length field as stored).
std::array<std::uint8_t, 12> frame_nonce(const ArchiveHeader& header, std::uint32_t number);
std::array<std::uint8_t, 40> frame_associated_data(const ArchiveHeader& header, std::uint32_t number,
                                                   const std::uint8_t* length_field);

// How many frames are encrypted or decrypted at once: frame n goes to lane
// n modulo this count, each lane a thread with its own cipher, so that the
// cipher keeps up with the file system even on a busy machine.
std::size_t archive_cipher_lanes();

// A thread that encrypts or decrypts every lanes-th frame, in order, with its
// own cipher: frames come in through `input` and leave through `output`.
struct CipherLane {
  CipherLane(std::size_t frames, std::size_t buffer_bytes)
      : input(frames), buffers(frames, buffer_bytes), output(frames) {}
  std::unique_ptr<ArchiveCipher> cipher;
  Handover<FrameSlot> input;
  BufferRing buffers;  // what this lane writes its frames into
  Handover<FrameSlot> output;
  std::thread thread;
};

// The encrypting writer: plaintext goes in, sealed frames go to the file.
// Sealing (on several lanes) and writing run on threads of their own, a few
// frames behind the caller, so that reading the run's files, encrypting and
// writing overlap; frames stay in order and the first failure ends the
// stream.
class ArchiveWriter {
 public:
  ArchiveWriter(const ArchiveHeader& header, std::unique_ptr<ArchiveCipher> cipher, OutputFile& file);
  ~ArchiveWriter();  // stops the stages; every frame buffer is wiped
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;

  // Appends bytes; every time the buffer holds 64 KiB it is handed over as
  // a data frame. A failure of a frame handed over earlier shows here.
  Status write(const void* data, std::size_t size);
  // Hands over the last data frame if any bytes are buffered, then the end
  // frame, and waits until every frame is in the file.
  Status finish();
  // The failure of writing the file (a full disk, the file-size limit), if
  // that is what ended the stream.
  std::optional<Error> file_failure();

 private:
  Status hand_over(bool end);
  void seal_stage(CipherLane& lane);
  void write_stage();
  void fail(Error failure, bool from_file = false);
  Status failure();
  void stop_stages();
  void join_stages();
  CipherLane& lane_of(std::uint32_t number) { return *lanes_[number % lanes_.size()]; }

  ArchiveHeader header_;
  OutputFile& file_;
  WipedBytes current_;
  std::size_t filled_ = 0;
  std::uint32_t next_number_ = 0;
  BufferRing free_plain_;
  std::vector<std::unique_ptr<CipherLane>> lanes_;
  std::mutex failure_mutex_;
  std::optional<Error> failure_;
  bool file_failed_ = false;
  std::thread writer_;
};

// The decrypting reader over an input file positioned after the header.
// After the first few frames, reading frames from the file and opening them
// (on several lanes) run on threads of their own, a few frames ahead of the
// caller; failures reach the caller at their place in the stream, after
// every frame before them.
class ArchiveReader {
 public:
  ArchiveReader(const ArchiveHeader& header, std::unique_ptr<ArchiveCipher> cipher, InputFile& file);
  ~ArchiveReader();  // stops the stages; every plaintext buffer is wiped
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  // Up to `size` plaintext bytes; 0 once the end frame has been read and
  // nothing follows it.
  Result<std::size_t> read(void* buffer, std::size_t size);
  // The same without a copy: up to `size` bytes of the current frame, valid
  // until the next call; empty at the end.
  Result<std::span<const std::uint8_t>> read_view(std::size_t size);
  // The same over several frames: views of up to `size` bytes in all, in
  // order, in as many frames as the reader can hold back at once, valid
  // until the next call; answers how many bytes they cover (0 at the end).
  // A failure after the first view waits for the next call.
  Result<std::size_t> read_views(std::size_t size, std::vector<std::span<const std::uint8_t>>& views);

 private:
  Result<std::size_t> read_stored(void* data, std::size_t size);
  FrameSlot read_frame(WipedBytes bytes);
  FrameSlot after_end_frame();
  FrameSlot open_frame(ArchiveCipher& cipher, const FrameSlot& stored, WipedBytes plain);
  FrameSlot next_frame_here();
  Result<std::span<const std::uint8_t>> next_view(std::size_t size, bool hold);
  void release_held();
  bool start_stages();
  void read_stage();
  void open_stage(CipherLane& lane);
  void stop_stages();
  CipherLane& lane_of(std::uint32_t number) { return *lanes_[number % lanes_.size()]; }

  ArchiveHeader header_;
  std::unique_ptr<ArchiveCipher> cipher_;
  InputFile& file_;
  std::vector<std::uint8_t> stock_;  // read from the file, not yet taken
  std::size_t stock_at_ = 0;
  std::size_t stock_end_ = 0;
  std::uint32_t counter_ = 0;     // the next frame to read from the file
  std::uint32_t next_take_ = 0;   // the next frame the caller takes
  bool started_ = false;
  std::size_t frames_here_ = 0;
  FrameSlot current_;
  std::size_t position_ = 0;
  std::vector<FrameSlot> held_;  // used frames whose views the caller still holds
  std::optional<Error> failure_;
  bool end_seen_ = false;
  BufferRing free_sealed_;
  std::vector<std::unique_ptr<CipherLane>> lanes_;
  std::thread file_reader_;
};

// Writes the whole plaintext through `feed` (which calls the writer) into a
// new archive at `destination`: a temporary sibling ".tarn-export-<hex>",
// flushed and renamed over the destination; deleted on any failure. A
// failure of the file itself answers "Could not save {destination}: {err}".
Status write_archive_file(const std::filesystem::path& destination, std::string_view password,
                          const std::function<Status(ArchiveWriter&)>& feed, KdfCost cost = {});

inline constexpr const char* kExportTemporaryPrefix = ".tarn-export-";

// Deletes the temporary files of archives still being written, for a
// program that ends while an export is under way: the destination's folder
// is the user's, and nothing could find such a file later. The export then
// fails when it tries to move its file into place.
void remove_unfinished_archives();

// Reads and checks the 32-byte header of an archive file.
Result<ArchiveHeader> read_archive_header(InputFile& file);

// Overwrites a buffer with zeros in a way the compiler keeps.
void wipe_bytes(void* data, std::size_t size);
void wipe_text(std::string& text);

// Wipes a text when the scope ends, however it ends.
struct WipeOnExit {
  std::string& text;
  ~WipeOnExit() { wipe_text(text); }
};

}  // namespace tarn
