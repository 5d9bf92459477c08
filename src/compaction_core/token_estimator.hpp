// The estimator behind `estimate_tokens`: a memo of results keyed by digest (the texts are not
// kept), the four estimation counters with their periodic report, and the encoders of the two
// encodings. The process holds one for its lifetime; tests build their own around a manual
// clock and encoders of their choice.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "compaction_core/bpe_split.hpp"
#include "compaction_core/bpe_table.hpp"
#include "compaction_core/token_estimate.hpp"
#include "rt/clock.hpp"

namespace ow::compaction_core {

// Two texts with equal digest (XXH64, seed 0), byte length and variant share an entry.
struct TokenMemoKey {
  std::uint64_t digest = 0;
  std::uint64_t length = 0;
  config::ModelVariant variant = config::ModelVariant::other;
  friend bool operator==(const TokenMemoKey&, const TokenMemoKey&) = default;
};

class TokenEstimateMemo {
 public:
  static constexpr std::size_t kShards = 8;
  // A shard that holds this many entries is emptied whole before the next insert into it.
  static constexpr std::size_t kShardBound = 4096;

  static TokenMemoKey key_of(std::string_view text, config::ModelVariant variant);
  static std::size_t shard_of(const TokenMemoKey& key) { return key.digest & (kShards - 1); }

  std::optional<std::uint32_t> find(const TokenMemoKey& key) const;
  void insert(const TokenMemoKey& key, std::uint32_t estimate);
  std::size_t shard_size(std::size_t shard) const;
  std::size_t size() const;

 private:
  struct KeyHash {
    std::size_t operator()(const TokenMemoKey& key) const { return key.digest; }
  };
  struct Shard {
    mutable std::mutex mutex;
    std::unordered_map<TokenMemoKey, std::uint32_t, KeyHash> entries;
  };
  std::array<Shard, kShards> shards_;
};

struct EstimationCounts {
  std::uint64_t bpe_encodes = 0;
  std::uint64_t memo_hits = 0;
  std::uint64_t memo_misses = 0;
  std::uint64_t bytes_estimated = 0;
  friend bool operator==(const EstimationCounts&, const EstimationCounts&) = default;
};

class TokenEstimator {
 public:
  // The encoder of an encoding ("cl100k_base", "o200k_base"), null when it is unavailable.
  using EncoderOf = std::function<const TokenEncoder*(std::string_view encoding)>;
  static constexpr rt::Duration kReportInterval = std::chrono::seconds(10);

  // `clock` null: the current runtime's clock at each call.
  TokenEstimator(rt::Clock* clock, EncoderOf encoder_of);

  std::uint64_t estimate(std::string_view text, config::ModelVariant variant);

  EstimationCounts counts() const;
  const TokenEstimateMemo& memo() const { return memo_; }
  TokenEstimateMemo& memo() { return memo_; }

 private:
  rt::Instant now() const { return clock_ != nullptr ? clock_->now() : rt::current_clock().now(); }
  // At most every kReportInterval, and only when a counter moved since the last report.
  void report();

  rt::Clock* clock_;
  EncoderOf encoder_of_;
  TokenEstimateMemo memo_;
  std::atomic<std::uint64_t> bpe_encodes_{0};
  std::atomic<std::uint64_t> memo_hits_{0};
  std::atomic<std::uint64_t> memo_misses_{0};
  std::atomic<std::uint64_t> bytes_estimated_{0};
  std::mutex report_mutex_;
  rt::Instant reported_at_;
  EstimationCounts reported_;
};

// The rank table linked into the program for an encoding ("o200k_base", else cl100k_base),
// with what it must hold and the split pattern it is used with.
struct LinkedTable {
  std::span<const std::byte> data;
  BpeTableExpectation expected;
  SplitPattern pattern;
};
LinkedTable linked_table(std::string_view encoding);

// An encoder over the rank table in `data` (which must outlive it), or null after one WARN
// saying the character estimate is used and what check the table failed.
std::unique_ptr<const TokenEncoder> encoder_from_table(std::span<const std::byte> data,
                                                       const BpeTableExpectation& expected, SplitPattern pattern);

// The process's estimator, created on first use and never destroyed.
TokenEstimator& process_token_estimator();

}  // namespace ow::compaction_core
