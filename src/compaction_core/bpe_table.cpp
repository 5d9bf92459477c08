#include "compaction_core/bpe_table.hpp"

#include <fmt/format.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace ow::compaction_core {
namespace {

constexpr std::size_t kHeaderSize = 64;
constexpr std::string_view kMagic{"OWBPE\0\0\2", 8};

std::uint32_t u32_at(std::span<const std::byte> data, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, data.data() + at, sizeof v);
  return v;
}

std::uint64_t u64_at(std::span<const std::byte> data, std::size_t at) {
  std::uint64_t v;
  std::memcpy(&v, data.data() + at, sizeof v);
  return v;
}

std::uint64_t align8(std::uint64_t n) { return (n + 7) & ~std::uint64_t{7}; }

}  // namespace

std::expected<BpeTable, std::string> BpeTable::open(std::span<const std::byte> data,
                                                    const BpeTableExpectation& expected) {
  using Error = std::unexpected<std::string>;
  if (data.size() < kHeaderSize) return Error(fmt::format("the table has {} bytes, less than its header", data.size()));
  if (reinterpret_cast<std::uintptr_t>(data.data()) % 8 != 0) return Error("the table is not 8-byte aligned");
  const auto* bytes = reinterpret_cast<const char*>(data.data());
  if (std::string_view(bytes, kMagic.size()) != kMagic) return Error("the table does not start with its magic");
  std::string_view name(bytes + 8, 16);
  name = name.substr(0, name.find('\0'));
  if (name != expected.name) return Error(fmt::format("the table is {:?}, not {:?}", name, expected.name));

  const std::uint32_t ranks = u32_at(data, 24);
  const std::uint32_t specials = u32_at(data, 28);
  const std::uint32_t buckets = u32_at(data, 32);
  const std::uint32_t pool = u32_at(data, 36);
  const std::uint32_t special_pool = u32_at(data, 40);
  const std::uint32_t longest = u32_at(data, 44);
  const std::uint64_t digest = u64_at(data, 48);
  const std::uint32_t total = u32_at(data, 56);
  if (ranks != expected.ranks || specials != expected.special_tokens)
    return Error(fmt::format("the table holds {} ranks and {} special tokens, expected {} and {}", ranks, specials,
                             expected.ranks, expected.special_tokens));
  if (!std::has_single_bit(buckets) || buckets <= ranks || longest == 0 || longest >= (1u << kLengthBits))
    return Error("the table's index sizes are inconsistent");
  const std::uint64_t offsets_at = kHeaderSize + std::uint64_t{16} * buckets;
  const std::uint64_t pool_at = offsets_at + align8(std::uint64_t{4} * (specials + 1));
  const std::uint64_t special_pool_at = pool_at + align8(pool);
  const std::uint64_t end = special_pool_at + align8(special_pool);
  if (total != data.size() || end != data.size())
    return Error(fmt::format("the table has {} bytes, its header describes {}", data.size(), end));
  if (XXH64(bytes + kHeaderSize, data.size() - kHeaderSize, 0) != digest)
    return Error("the table's digest does not match its contents");

  BpeTable table;
  table.buckets_ = reinterpret_cast<const std::uint64_t*>(bytes + kHeaderSize);
  table.mask_ = buckets - 1;
  table.pool_ = bytes + pool_at;
  table.rank_count_ = ranks;
  table.longest_ = longest;
  std::uint32_t previous = u32_at(data, offsets_at);
  if (previous != 0) return Error("the special tokens' offsets are inconsistent");
  for (std::uint32_t i = 1; i <= specials; ++i) {
    const std::uint32_t next = u32_at(data, offsets_at + 4 * i);
    if (next <= previous || next > special_pool) return Error("the special tokens' offsets are inconsistent");
    table.specials_.emplace_back(bytes + special_pool_at + previous, next - previous);
    previous = next;
  }
  return table;
}

}  // namespace ow::compaction_core
