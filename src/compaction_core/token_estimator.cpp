#include "compaction_core/token_estimator.hpp"

#include <limits>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "base/log/log.hpp"
#include "compaction_core/bpe_encoder.hpp"

// The rank tables, linked as data (bpe_tables/*.S, written by make_bpe_table.py).
extern "C" {
extern const unsigned char ow_bpe_table_cl100k_base[];
extern const unsigned char ow_bpe_table_cl100k_base_end[];
extern const unsigned char ow_bpe_table_o200k_base[];
extern const unsigned char ow_bpe_table_o200k_base_end[];
}

namespace ow::compaction_core {
namespace {

constexpr std::string_view kTokenizerTarget = "ostrawind_daemon::compaction_core::tokenizer";
constexpr std::string_view kMetricsTarget = "ostrawind_daemon::estimation_metrics";

const TokenEncoder* linked_encoder(std::string_view encoding) {
  const LinkedTable linked = linked_table(encoding);
  // Lives as long as the process: estimates may run on threads that outlive static destruction.
  return encoder_from_table(linked.data, linked.expected, linked.pattern).release();
}

std::span<const std::byte> bytes_between(const unsigned char* begin, const unsigned char* end) {
  return {reinterpret_cast<const std::byte*>(begin), static_cast<std::size_t>(end - begin)};
}

std::uint64_t sub_or_zero(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

std::unique_ptr<const TokenEncoder> encoder_from_table(std::span<const std::byte> data,
                                                       const BpeTableExpectation& expected, SplitPattern pattern) {
  auto table = BpeTable::open(data, expected);
  if (!table) {
    OW_LOG_WARN(kTokenizerTarget, "tokenizer could not be initialised; using the character estimate",
                {"encoding", expected.name}, {"err", table.error()});
    return nullptr;
  }
  return std::make_unique<BpeEncoder>(std::move(*table), pattern);
}

LinkedTable linked_table(std::string_view encoding) {
  if (encoding == "o200k_base")
    return {bytes_between(ow_bpe_table_o200k_base, ow_bpe_table_o200k_base_end), {"o200k_base", 199998, 2},
            SplitPattern::o200k};
  return {bytes_between(ow_bpe_table_cl100k_base, ow_bpe_table_cl100k_base_end), {"cl100k_base", 100256, 5},
          SplitPattern::cl100k};
}

const TokenEncoder* process_encoder(std::string_view encoding) {
  // Each built once, on its first use; a failed one stays null.
  if (encoding == "o200k_base") {
    static const TokenEncoder* const o200k = linked_encoder("o200k_base");
    return o200k;
  }
  static const TokenEncoder* const cl100k = linked_encoder("cl100k_base");
  return cl100k;
}

TokenMemoKey TokenEstimateMemo::key_of(std::string_view text, config::ModelVariant variant) {
  return {XXH64(text.data(), text.size(), 0), text.size(), variant};
}

std::optional<std::uint32_t> TokenEstimateMemo::find(const TokenMemoKey& key) const {
  const Shard& shard = shards_[shard_of(key)];
  std::lock_guard lock(shard.mutex);
  const auto it = shard.entries.find(key);
  if (it == shard.entries.end()) return std::nullopt;
  return it->second;
}

void TokenEstimateMemo::insert(const TokenMemoKey& key, std::uint32_t estimate) {
  Shard& shard = shards_[shard_of(key)];
  std::lock_guard lock(shard.mutex);
  if (shard.entries.size() >= kShardBound) shard.entries.clear();
  shard.entries.insert_or_assign(key, estimate);
}

std::size_t TokenEstimateMemo::shard_size(std::size_t shard) const {
  std::lock_guard lock(shards_[shard].mutex);
  return shards_[shard].entries.size();
}

std::size_t TokenEstimateMemo::size() const {
  std::size_t total = 0;
  for (std::size_t i = 0; i < kShards; ++i) total += shard_size(i);
  return total;
}

TokenEstimator::TokenEstimator(rt::Clock* clock, EncoderOf encoder_of)
    : clock_(clock), encoder_of_(std::move(encoder_of)), reported_at_(now()) {}

EstimationCounts TokenEstimator::counts() const {
  return {bpe_encodes_.load(std::memory_order_relaxed), memo_hits_.load(std::memory_order_relaxed),
          memo_misses_.load(std::memory_order_relaxed), bytes_estimated_.load(std::memory_order_relaxed)};
}

std::uint64_t TokenEstimator::estimate(std::string_view text, config::ModelVariant variant) {
  bytes_estimated_.fetch_add(text.size(), std::memory_order_relaxed);
  const TokenMemoKey key = TokenEstimateMemo::key_of(text, variant);
  std::uint64_t result = 0;
  if (const auto hit = memo_.find(key)) {
    memo_hits_.fetch_add(1, std::memory_order_relaxed);
    result = *hit;
  } else {
    memo_misses_.fetch_add(1, std::memory_order_relaxed);
    // Encoding runs outside every lock: two threads missing on one text both encode it and
    // insert the same value.
    const TokenEncoder* encoder = encoder_of_(encoding_of(variant).encoding);
    if (encoder != nullptr) bpe_encodes_.fetch_add(1, std::memory_order_relaxed);
    result = estimate_tokens_with(encoder, text, variant);
    memo_.insert(key, static_cast<std::uint32_t>(result));
  }
  report();
  return result;
}

void TokenEstimator::report() {
  const EstimationCounts current = counts();
  EstimationCounts change;
  {
    std::lock_guard lock(report_mutex_);
    const rt::Instant at = now();
    if (at - reported_at_ < kReportInterval || current == reported_) return;
    change = {sub_or_zero(current.bpe_encodes, reported_.bpe_encodes),
              sub_or_zero(current.memo_hits, reported_.memo_hits),
              sub_or_zero(current.memo_misses, reported_.memo_misses),
              sub_or_zero(current.bytes_estimated, reported_.bytes_estimated)};
    reported_ = current;
    reported_at_ = at;
  }
  OW_LOG_INFO(kMetricsTarget, "token estimation metrics", {"event", "token_estimation"},
              {"bpe_encodes", change.bpe_encodes}, {"memo_hits", change.memo_hits},
              {"memo_misses", change.memo_misses}, {"bytes_estimated", change.bytes_estimated});
}

TokenEstimator& process_token_estimator() {
  static TokenEstimator* const estimator = new TokenEstimator(nullptr, process_encoder);
  return *estimator;
}

}  // namespace ow::compaction_core
