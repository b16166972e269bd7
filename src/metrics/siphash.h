#pragma once
// SipHash-1-3 (one compression round per block, three finalisation rounds),
// fed incrementally: the result equals that of hashing everything fed as one
// continuous message.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarn {

class SipHash13 {
 public:
  SipHash13(std::uint64_t key0 = 0, std::uint64_t key1 = 0);

  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // The value as little-endian bytes.
  void update_u64_le(std::uint64_t value);

  // The hash of everything fed so far; the state is left as it was.
  std::uint64_t finish() const;

 private:
  void compress(std::uint64_t block);

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;     // pending bytes, little-endian
  std::size_t tail_size_ = 0;  // 0 to 7
  std::uint64_t length_ = 0;   // bytes fed in all
};

}  // namespace tarn
