/*
 * Computes a keyed 64-bit SipHash-1-3 digest of bytes fed in any number of pieces. update packs
 * bytes little-endian into 8-byte blocks and hands each full block to compress, keeping up to
 * seven leftover bytes in tail_ until more arrive. finish hashes a copy of the state, so more
 * bytes may still be fed after it.
 */
#include "metrics/siphash.h"

#include <bit>

namespace tarn {

namespace {

struct State {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

}  // namespace

SipHash13::SipHash13(std::uint64_t key0, std::uint64_t key1)
    : v0_(key0 ^ 0x736f6d6570736575ULL),
      v1_(key1 ^ 0x646f72616e646f6dULL),
      v2_(key0 ^ 0x6c7967656e657261ULL),
      v3_(key1 ^ 0x7465646279746573ULL) {}

void SipHash13::compress(std::uint64_t block) {
  State s{v0_, v1_, v2_, v3_};
  s.v3 ^= block;
  s.round();
  s.v0 ^= block;
  v0_ = s.v0;
  v1_ = s.v1;
  v2_ = s.v2;
  v3_ = s.v3;
}

void SipHash13::update(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  length_ += size;
  std::size_t i = 0;
  // Fill the pending block first.
  while (tail_size_ != 0 && i < size) {
    tail_ |= static_cast<std::uint64_t>(bytes[i++]) << (8 * tail_size_);
    if (++tail_size_ == 8) {
      compress(tail_);
      tail_ = 0;
      tail_size_ = 0;
    }
  }
  for (; i + 8 <= size; i += 8) {
    std::uint64_t block = 0;
    for (int b = 0; b < 8; ++b) block |= static_cast<std::uint64_t>(bytes[i + b]) << (8 * b);
    compress(block);
  }
  // Leftover bytes wait in tail_; the next update completes that block before taking whole blocks.
  for (; i < size; ++i) tail_ |= static_cast<std::uint64_t>(bytes[i]) << (8 * tail_size_++);
}

void SipHash13::update_u64_le(std::uint64_t value) {
  unsigned char bytes[8];
  for (int b = 0; b < 8; ++b) bytes[b] = static_cast<unsigned char>(value >> (8 * b));
  update(bytes, sizeof bytes);
}

std::uint64_t SipHash13::finish() const {
  State s{v0_, v1_, v2_, v3_};
  // Only the low 8 bits of the length survive the shift: after 11 bytes, 3 are pending and the
  // last block is those bytes ORed with 11 << 56.
  const std::uint64_t last = tail_ | (length_ << 56);
  s.v3 ^= last;
  s.round();
  s.v0 ^= last;
  s.v2 ^= 0xff;
  for (int r = 0; r < 3; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace tarn
