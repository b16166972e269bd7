// The archive writer's and reader's stages and their frame buffers.
#include "secure_export/archive_pipeline.h"

#include <algorithm>
#include <cstring>

namespace tarn {

// ---------------------------------------------------------------------------
// Frame buffers

void WipedBytes::wipe(std::size_t count) { wipe_bytes(bytes_.get(), std::min(count, size_)); }

std::optional<WipedBytes> BufferRing::take() {
  if (auto returned = returned_.try_pop()) return returned;
  if (returned_.stopped()) return std::nullopt;
  if (made_ < limit_) {
    ++made_;
    return WipedBytes(size_);
  }
  return returned_.pop();
}

void WipedBytes::release() {
  wipe_bytes(bytes_.get(), size_);
  bytes_.reset();
  size_ = 0;
}

namespace {

// Frames in flight per stage: enough to keep every stage busy, a few MiB in
// all.
constexpr std::size_t kFramesInFlight = 16;
// Frames in each cipher lane: waiting for it, or done and not yet used. The
// file writer (export) and the caller (import) hold up to kFramesPerWrite of
// them across the lanes while they write, and the lanes need enough left to
// keep working meanwhile.
constexpr std::size_t kFramesPerLane = 16;
// Frames written to a file in one system call (512 KiB), when that many are
// ready.
constexpr std::size_t kFramesPerWrite = 8;
constexpr std::size_t kSealedFrameBytes = 4 + kArchiveFrameBytes + kArchiveTagBytes;
// How much written archive may wait in the page cache before its writing to
// the disk is started, so that the final flush overlaps the encryption.
constexpr std::uint64_t kWritebackBytes = 8 * 1024 * 1024;

void join(std::thread& thread) {
  if (thread.joinable()) thread.join();
}

// Closes a stage's output when the stage ends, however it ends, so that the
// stage after it drains what is left instead of waiting for more.
struct CloseOnExit {
  Handover<FrameSlot>& output;
  ~CloseOnExit() { output.close(); }
};

// Closes every lane's input when the stage feeding them ends.
struct CloseLanesOnExit {
  std::vector<std::unique_ptr<CipherLane>>& lanes;
  ~CloseLanesOnExit() {
    for (auto& lane : lanes) lane->input.close();
  }
};

void stop_lanes(std::vector<std::unique_ptr<CipherLane>>& lanes) {
  for (auto& lane : lanes) {
    lane->input.stop();
    lane->buffers.stop();
    lane->output.stop();
  }
}

void join_lanes(std::vector<std::unique_ptr<CipherLane>>& lanes) {
  for (auto& lane : lanes) join(lane->thread);
}

}  // namespace

std::size_t archive_cipher_lanes() {
  // One lane encrypts about 3 GB/s on one core, more than one disk writes;
  // a second and a third keep that pace while other programs share the
  // cores, and leave room for the threads that read and write.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(cores / 2, 1, 3);
}

// ---------------------------------------------------------------------------
// Writer

ArchiveWriter::ArchiveWriter(const ArchiveHeader& header, std::unique_ptr<ArchiveCipher> cipher, OutputFile& file)
    : header_(header), file_(file), free_plain_(kFramesInFlight, kArchiveFrameBytes) {
  current_ = std::move(*free_plain_.take());
  const std::size_t count = archive_cipher_lanes();
  for (std::size_t i = 0; i < count; ++i) {
    auto lane = std::make_unique<CipherLane>(kFramesPerLane, kSealedFrameBytes);
    // The first lane takes the cipher itself; a lane whose copy fails stays
    // out, and the frames go round the lanes that have one.
    lane->cipher = i == 0 ? std::move(cipher) : lanes_.front()->cipher->clone();
    if (!lane->cipher) break;
    lanes_.push_back(std::move(lane));
  }
  for (auto& lane : lanes_) {
    CipherLane* it = lane.get();
    lane->thread = std::thread([this, it] { seal_stage(*it); });
  }
  writer_ = std::thread([this] { write_stage(); });
}

ArchiveWriter::~ArchiveWriter() {
  stop_stages();
  join_stages();
}

void ArchiveWriter::stop_stages() {
  free_plain_.stop();
  stop_lanes(lanes_);
}

void ArchiveWriter::join_stages() {
  join_lanes(lanes_);
  join(writer_);
}

void ArchiveWriter::fail(Error failure, bool from_file) {
  {
    std::lock_guard lock(failure_mutex_);
    if (!failure_) {
      failure_ = std::move(failure);
      file_failed_ = from_file;
    }
  }
  stop_stages();
}

std::optional<Error> ArchiveWriter::file_failure() {
  std::lock_guard lock(failure_mutex_);
  if (file_failed_) return failure_;
  return std::nullopt;
}

Status ArchiveWriter::failure() {
  std::lock_guard lock(failure_mutex_);
  if (failure_) return *failure_;
  return error(kArchiveTruncatedSentence);
}

Status ArchiveWriter::write(const void* data, std::size_t size) {
  // A hand-over that failed kept no frame buffer: the stream has ended, and
  // whatever still comes (a tar writer's end marker, say) is refused.
  if (current_.size() == 0) return failure();
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    const std::size_t take = std::min(size, kArchiveFrameBytes - filled_);
    std::memcpy(current_.data() + filled_, bytes, take);
    filled_ += take;
    bytes += take;
    size -= take;
    if (filled_ == kArchiveFrameBytes) TRY(hand_over(false));
  }
  return {};
}

Status ArchiveWriter::hand_over(bool end) {
  if (next_number_ == kArchiveLastFrameNumber) {
    fail(error(kArchiveTooLargeSentence));
    return failure();
  }
  FrameSlot slot;
  slot.bytes = std::move(current_);
  slot.length = end ? 0 : filled_;
  slot.end = end;
  slot.number = next_number_++;
  filled_ = 0;
  if (!lane_of(slot.number).input.push(std::move(slot))) return failure();
  if (end) {
    for (auto& lane : lanes_) lane->input.close();
    return {};
  }
  auto next = free_plain_.take();
  if (!next) return failure();
  current_ = std::move(*next);
  return {};
}

Status ArchiveWriter::finish() {
  if (current_.size() == 0) return failure();
  if (filled_ > 0) TRY(hand_over(false));
  TRY(hand_over(true));
  join_stages();
  std::lock_guard lock(failure_mutex_);
  if (failure_) return *failure_;
  return {};
}

void ArchiveWriter::seal_stage(CipherLane& lane) {
  CloseOnExit closing{lane.output};
  while (auto slot = lane.input.pop()) {
    auto sealed = lane.buffers.take();
    if (!sealed) return;
    const std::size_t length = slot->length;
    std::uint8_t* out = sealed->data();
    put_u32(out, static_cast<std::uint32_t>(length));
    const auto nonce = frame_nonce(header_, slot->number);
    const auto aad = frame_associated_data(header_, slot->number, out);
    // The plaintext buffer goes back to the caller, who writes a later frame
    // over it; buffers are wiped when they are released.
    const bool ok = lane.cipher->seal(nonce.data(), aad.data(), aad.size(), slot->bytes.data(), length, out + 4);
    if (!ok) return fail(error(kKeyDerivationSentence));
    FrameSlot frame;
    frame.bytes = std::move(*sealed);
    frame.length = 4 + length + kArchiveTagBytes;
    frame.number = slot->number;
    frame.end = slot->end;
    if (!slot->end && !free_plain_.give_back(std::move(slot->bytes))) return;
    if (!lane.output.push(std::move(frame))) return;
    if (slot->end) return;
  }
}

// Takes the sealed frames from the lanes in their order and writes them:
// the next one, waiting for it, and those sealed after it that are ready,
// up to kFramesPerWrite, in one write.
void ArchiveWriter::write_stage() {
  file_.pace_writeback(kWritebackBytes);
  std::uint32_t number = 0;
  std::vector<FrameSlot> batch;
  std::vector<std::span<const std::uint8_t>> pieces;
  while (true) {
    batch.clear();
    pieces.clear();
    auto first = lane_of(number).output.pop();
    if (!first) return;
    bool end = first->end;
    batch.push_back(std::move(*first));
    ++number;
    while (!end && batch.size() < kFramesPerWrite) {
      auto next = lane_of(number).output.try_pop();
      if (!next) break;
      end = next->end;
      batch.push_back(std::move(*next));
      ++number;
    }
    for (const FrameSlot& frame : batch) pieces.emplace_back(frame.bytes.data(), frame.length);
    if (auto done = file_.write_pieces(pieces); !done) return fail(done.error(), true);
    if (end) return;
    for (FrameSlot& frame : batch)
      if (!lane_of(frame.number).buffers.give_back(std::move(frame.bytes))) return;
  }
}

// ---------------------------------------------------------------------------
// Reader

ArchiveReader::ArchiveReader(const ArchiveHeader& header, std::unique_ptr<ArchiveCipher> cipher, InputFile& file)
    : header_(header), cipher_(std::move(cipher)), file_(file), free_sealed_(kFramesInFlight, kSealedFrameBytes) {
  // The lanes' buffers are made as first needed: the first frames, read on
  // the caller's thread, use them too.
  const std::size_t count = archive_cipher_lanes();
  for (std::size_t i = 0; i < count; ++i)
    lanes_.push_back(std::make_unique<CipherLane>(kFramesPerLane, kArchiveFrameBytes));
}

ArchiveReader::~ArchiveReader() {
  stop_stages();
  join(file_reader_);
  join_lanes(lanes_);
}

void ArchiveReader::stop_stages() {
  free_sealed_.stop();
  stop_lanes(lanes_);
}

// The first frames are read on the caller's thread, so that a short archive
// (or one that fails at once) costs no threads; from there on the file is
// read and the frames opened ahead of the caller. False when no cipher copy
// could be made.
bool ArchiveReader::start_stages() {
  started_ = true;
  for (auto& lane : lanes_) {
    lane->cipher = cipher_->clone();
    if (!lane->cipher) return false;
  }
  next_take_ = counter_;
  file_reader_ = std::thread([this] { read_stage(); });
  for (auto& lane : lanes_) {
    CipherLane* it = lane.get();
    lane->thread = std::thread([this, it] { open_stage(*it); });
  }
  return true;
}

// The stored bytes come from the file in pieces of up to 1 MiB, one read for
// many frames instead of two for each.
Result<std::size_t> ArchiveReader::read_stored(void* data, std::size_t size) {
  constexpr std::size_t kStockBytes = 1024 * 1024;
  auto* out = static_cast<std::uint8_t*>(data);
  std::size_t done = 0;
  while (done < size) {
    if (stock_at_ == stock_end_) {
      if (stock_.empty()) stock_.resize(kStockBytes);
      auto got = TRY(file_.read(stock_.data(), stock_.size()));
      stock_at_ = 0;
      stock_end_ = got;
      if (got == 0) break;  // the end of the file
    }
    const std::size_t take = std::min(size - done, stock_end_ - stock_at_);
    std::memcpy(out + done, stock_.data() + stock_at_, take);
    stock_at_ += take;
    done += take;
  }
  return done;
}

FrameSlot ArchiveReader::read_frame(WipedBytes bytes) {
  FrameSlot slot;
  slot.bytes = std::move(bytes);
  slot.number = counter_;
  std::uint8_t* stored = slot.bytes.data();
  auto got = read_stored(stored, 4);
  if (!got || *got != 4) {
    slot.failure = error(kArchiveTruncatedSentence);
    return slot;
  }
  const std::uint32_t length = get_u32(stored);
  if (length > kArchiveFrameBytes) {
    slot.failure = error(kArchiveInvalidFrameSentence);
    return slot;
  }
  got = read_stored(stored + 4, length + kArchiveTagBytes);
  if (!got || *got != length + kArchiveTagBytes) {
    slot.failure = error(kArchiveTruncatedSentence);
    return slot;
  }
  slot.length = length;
  ++counter_;
  return slot;
}

FrameSlot ArchiveReader::after_end_frame() {
  FrameSlot after;
  after.number = counter_;
  std::uint8_t extra;
  auto more = read_stored(&extra, 1);
  if (!more)
    after.failure = more.error();
  else if (*more != 0)
    after.failure = error(kArchiveTrailingSentence);
  else
    after.end = true;
  return after;
}

FrameSlot ArchiveReader::open_frame(ArchiveCipher& cipher, const FrameSlot& stored, WipedBytes plain) {
  const std::size_t length = stored.length;
  const auto nonce = frame_nonce(header_, stored.number);
  const auto aad = frame_associated_data(header_, stored.number, stored.bytes.data());
  FrameSlot out;
  out.bytes = std::move(plain);
  out.length = length;
  out.number = stored.number;
  const bool ok = cipher.open(nonce.data(), aad.data(), aad.size(), stored.bytes.data() + 4, length, out.bytes.data());
  if (!ok || stored.number == kArchiveLastFrameNumber) {
    out.bytes.wipe(length);
    out.length = 0;
    out.failure = error(ok ? kArchiveTooLargeSentence : kArchiveDamagedSentence);
  }
  return out;
}

FrameSlot ArchiveReader::next_frame_here() {
  // No ring is shared yet, so taking a buffer never waits.
  FrameSlot stored = read_frame(std::move(*free_sealed_.take()));
  if (stored.failure) return stored;
  CipherLane& lane = lane_of(stored.number);
  FrameSlot out = open_frame(*cipher_, stored, std::move(*lane.buffers.take()));
  (void)free_sealed_.give_back(std::move(stored.bytes));
  if (out.failure) return out;
  if (stored.length == 0) {
    (void)lane.buffers.give_back(std::move(out.bytes));
    return after_end_frame();
  }
  return out;
}

// Reads frames as stored until the end frame and what follows it, or the
// first frame that cannot be read, and deals them to the lanes in turn.
void ArchiveReader::read_stage() {
  CloseLanesOnExit closing{lanes_};
  while (auto bytes = free_sealed_.take()) {
    FrameSlot slot = read_frame(std::move(*bytes));
    const bool failed = slot.failure.has_value();
    const bool end_frame = !failed && slot.length == 0;
    const bool last_number = !failed && slot.number == kArchiveLastFrameNumber;
    if (!lane_of(slot.number).input.push(std::move(slot)) || failed || last_number) return;
    if (end_frame) {
      FrameSlot after = after_end_frame();
      (void)lane_of(after.number).input.push(std::move(after));
      return;
    }
  }
}

// Opens this lane's frames in order; a failure read from the file, and the
// clean end after the end frame, pass on at their place. The verified end
// frame passes on empty, so that the caller takes every frame number from
// its lane.
void ArchiveReader::open_stage(CipherLane& lane) {
  CloseOnExit closing{lane.output};
  while (auto slot = lane.input.pop()) {
    if (slot->failure || slot->end) {
      (void)lane.output.push(std::move(*slot));
      return;
    }
    auto plain = lane.buffers.take();
    if (!plain) return;
    FrameSlot out = open_frame(*lane.cipher, *slot, std::move(*plain));
    if (!free_sealed_.give_back(std::move(slot->bytes))) return;
    const bool last = out.failure.has_value();
    if (!lane.output.push(std::move(out)) || last) return;
  }
}

void ArchiveReader::release_held() {
  // A used frame goes back to its lane, which writes a later frame over it;
  // buffers are wiped when they are released.
  for (FrameSlot& frame : held_) (void)lane_of(frame.number).buffers.give_back(std::move(frame.bytes));
  held_.clear();
}

// The next piece of the current frame, moving on to the next frame when it is
// used up; the used frame is held back for the caller's views when `hold`.
Result<std::span<const std::uint8_t>> ArchiveReader::next_view(std::size_t size, bool hold) {
  using View = std::span<const std::uint8_t>;
  if (size == 0 || end_seen_) return View{};
  if (failure_) return *failure_;
  while (position_ == current_.length) {
    if (current_.bytes.size() > 0) {
      if (hold)
        held_.push_back(std::move(current_));
      else
        (void)lane_of(current_.number).buffers.give_back(std::move(current_.bytes));
    }
    current_ = FrameSlot{};
    position_ = 0;
    std::optional<FrameSlot> next;
    if (!started_ && frames_here_ < kFramesInFlight) {
      ++frames_here_;
      next = next_frame_here();
    } else if (!started_ && !start_stages()) {
      failure_ = error(kKeyDerivationSentence);
      return *failure_;
    } else {
      next = lane_of(next_take_).output.pop();
      ++next_take_;
    }
    if (!next) {
      failure_ = error(kArchiveTruncatedSentence);
      return *failure_;
    }
    if (next->failure) {
      failure_ = next->failure;
      return *failure_;
    }
    if (next->end) {
      end_seen_ = true;
      return View{};
    }
    current_ = std::move(*next);
  }
  const std::size_t take = std::min(size, current_.length - position_);
  const View view(current_.bytes.data() + position_, take);
  position_ += take;
  return view;
}

Result<std::span<const std::uint8_t>> ArchiveReader::read_view(std::size_t size) {
  release_held();
  return next_view(size, false);
}

Result<std::size_t> ArchiveReader::read_views(std::size_t size, std::vector<std::span<const std::uint8_t>>& views) {
  release_held();
  views.clear();
  // Frames held back stay out of their lanes' rings; the lanes keep enough
  // to go on opening frames meanwhile.
  const std::size_t hold_limit = std::min(kFramesPerWrite, kFramesPerLane / 2);
  std::size_t total = 0;
  while (total < size) {
    if (position_ == current_.length && held_.size() >= hold_limit && !views.empty()) break;
    auto view = next_view(size - total, true);
    if (!view) {
      if (views.empty()) return view.error();
      break;  // failure_ keeps it for the next call
    }
    if (view->empty()) break;
    views.push_back(*view);
    total += view->size();
  }
  return total;
}

Result<std::size_t> ArchiveReader::read(void* buffer, std::size_t size) {
  auto view = TRY(read_view(size));
  if (!view.empty()) std::memcpy(buffer, view.data(), view.size());
  return view.size();
}

}  // namespace tarn
