// Streaming SipHash-1-3, apart from digest.hpp, which nearly every file includes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/digest.hpp"

namespace ow::base {

// SipHash-1-3 over a stream: `finish` after any split of the input into `write` calls equals
// `siphash_1_3` over the whole. Holds eight bytes of pending input, never the stream itself.
class SipHasher13 {
 public:
  explicit SipHasher13(const SipKey& key = SipKey{}) noexcept;

  void write(std::span<const std::uint8_t> data) noexcept;
  void write(std::string_view data) noexcept;
  void write_u8(std::uint8_t v) noexcept { write(std::span<const std::uint8_t>(&v, 1)); }
  void write_u16(std::uint16_t v) noexcept;
  void write_u32(std::uint32_t v) noexcept;
  void write_u64(std::uint64_t v) noexcept;
  // The hash of what was written so far; writing may continue afterwards.
  std::uint64_t finish() const noexcept;

 private:
  void absorb(std::uint64_t word) noexcept;

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;  // pending bytes, little-endian
  std::size_t tail_len_ = 0;
  std::uint64_t length_ = 0;
};

}  // namespace ow::base
