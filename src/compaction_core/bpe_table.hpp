// A byte-pair encoding's rank table, read in place from the bytes make_bpe_table.py wrote
// (linked into the program as data): token bytes to rank through an open-addressing index,
// and the special tokens' texts. Opening checks the header, the section sizes, the counts the
// caller expects and the digest; nothing is parsed or copied.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ow::compaction_core {

static_assert(std::endian::native == std::endian::little, "the linked tables are little-endian");

// What the program knows of an encoding before reading its table.
struct BpeTableExpectation {
  std::string_view name;
  std::uint32_t ranks = 0;
  std::uint32_t special_tokens = 0;
};

class BpeTable {
 public:
  static constexpr std::uint32_t kNoRank = 0xFFFFFFFF;

  // `data` must outlive the table. The error says which check failed.
  static std::expected<BpeTable, std::string> open(std::span<const std::byte> data, const BpeTableExpectation& expected);

  // The rank of a token, or kNoRank when the bytes are no token.
  std::uint32_t rank(std::string_view bytes) const {
    if (bytes.empty() || bytes.size() > longest_) return kNoRank;
    std::uint64_t head = 0;
    const std::uint64_t h = bpe_hash(bytes, head);
    const std::uint64_t want = (h & kTagMask) | static_cast<std::uint64_t>(bytes.size()) << kRankBits;
    for (std::uint64_t slot = h & mask_;; slot = (slot + 1) & mask_) {
      const std::uint64_t meta = buckets_[2 * slot + 1];
      if (meta == 0) return kNoRank;
      if ((meta & ~kRankMask) != want) continue;
      const std::uint64_t first = buckets_[2 * slot];
      // Up to 8 bytes the token is in the bucket itself; longer ones are in the pool.
      if (bytes.size() <= kInlineBytes ? first == head : std::memcmp(pool_ + first, bytes.data(), bytes.size()) == 0)
        return static_cast<std::uint32_t>(meta & kRankMask);
    }
  }
  std::uint32_t rank_count() const { return rank_count_; }
  std::size_t longest_token() const { return longest_; }
  const std::vector<std::string_view>& special_tokens() const { return specials_; }

  // The index's hash, which make_bpe_table.py computes the same way; `head` receives the first
  // 8 bytes, zero-padded.
  static std::uint64_t bpe_hash(std::string_view bytes, std::uint64_t& head) {
    std::uint64_t h = bytes.size() * 0x9E3779B97F4A7C15ull;
    const char* at = bytes.data();
    std::size_t left = bytes.size();
    bool first = true;
    for (; left != 0; first = false) {
      const std::size_t n = left < 8 ? left : 8;
      const std::uint64_t word = load_le(at, n);
      if (first) head = word;
      at += n;
      left -= n;
      h = (h ^ word) * 0xBF58476D1CE4E5B9ull;
      h ^= h >> 31;
    }
    h *= 0x94D049BB133111EBull;
    return h ^ (h >> 29);
  }

 private:
  static constexpr unsigned kRankBits = 18;
  static constexpr unsigned kLengthBits = 8;
  static constexpr std::size_t kInlineBytes = 8;
  static constexpr std::uint64_t kRankMask = (1u << kRankBits) - 1;
  static constexpr std::uint64_t kTagMask = ~((std::uint64_t{1} << (kRankBits + kLengthBits)) - 1);

  BpeTable() = default;

  // `n` (1 to 8) bytes as a little-endian number, without reading past them.
  static std::uint64_t load_le(const char* at, std::size_t n) {
    if (n == 8) {
      std::uint64_t v;
      std::memcpy(&v, at, 8);
      return v;
    }
    if (n >= 4) {   // two overlapping 4-byte loads
      std::uint32_t low, high;
      std::memcpy(&low, at, 4);
      std::memcpy(&high, at + n - 4, 4);
      return low | std::uint64_t{high} << (8 * (n - 4));
    }
    const auto byte = [&](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(at[i])} << (8 * i); };
    return byte(0) | byte(n / 2) | byte(n - 1);
  }

  const std::uint64_t* buckets_ = nullptr;
  std::uint64_t mask_ = 0;
  const char* pool_ = nullptr;
  std::uint32_t rank_count_ = 0;
  std::size_t longest_ = 0;
  std::vector<std::string_view> specials_;
};

}  // namespace ow::compaction_core
