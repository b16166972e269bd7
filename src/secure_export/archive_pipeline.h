#pragma once
// The archive's streaming writer and reader: frames are sealed or opened on
// several cipher lanes while the file is read or written on a thread of its
// own, with bounded memory whatever the archive's size.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "core/result.h"
#include "platform/stream_file.h"
#include "secure_export/archive_cipher.h"
#include "secure_export/archive_frames.h"
#include "secure_export/frame_pipeline.h"

namespace tarn {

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

}  // namespace tarn
