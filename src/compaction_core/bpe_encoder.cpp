#include "compaction_core/bpe_encoder.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <vector>

namespace ow::compaction_core {
namespace {

constexpr std::uint32_t kNoRank = BpeTable::kNoRank;
// Up to this length a piece merges by rescanning its pairs, as the published encoder does:
// quadratic, but faster than a queue for the short pieces that nearly all text splits into.
constexpr std::size_t kScanLimit = 128;

std::uint64_t scan_merge(const BpeTable& table, std::string_view piece) {
  struct Part {
    std::uint32_t start;
    std::uint32_t rank;   // of this part joined with the next
  };
  std::array<Part, kScanLimit + 1> parts;
  const std::size_t n = piece.size();
  std::size_t count = n + 1;   // the parts and an end marker
  for (std::size_t i = 0; i + 1 < n; ++i)
    parts[i] = {static_cast<std::uint32_t>(i), table.rank(piece.substr(i, 2))};
  parts[n - 1] = {static_cast<std::uint32_t>(n - 1), kNoRank};
  parts[n] = {static_cast<std::uint32_t>(n), kNoRank};
  const auto span_rank = [&](std::size_t from, std::size_t to_part) {
    return to_part < count ? table.rank(piece.substr(parts[from].start, parts[to_part].start - parts[from].start))
                           : kNoRank;
  };
  while (true) {
    std::size_t best = 0;
    std::uint32_t best_rank = kNoRank;
    for (std::size_t i = 0; i + 1 < count; ++i) {
      if (parts[i].rank < best_rank) {
        best_rank = parts[i].rank;
        best = i;
      }
    }
    if (best_rank == kNoRank) break;
    // Part `best` absorbs the next one; its neighbours' pairs change.
    if (best > 0) parts[best - 1].rank = span_rank(best - 1, best + 2);
    parts[best].rank = span_rank(best, best + 3);
    std::memmove(&parts[best + 1], &parts[best + 2], (count - best - 2) * sizeof(Part));
    --count;
  }
  return count - 1;
}

// A min-heap of keys with four children to a node: half the depth of a binary heap, and a
// node's children share a cache line.
class QuadHeap {
 public:
  explicit QuadHeap(std::vector<std::uint64_t> keys) : keys_(std::move(keys)) {
    for (std::size_t i = keys_.size() / 4 + 1; i-- > 0;) sift_down(i);
  }
  bool empty() const { return keys_.empty(); }
  void push(std::uint64_t key) {
    std::size_t i = keys_.size();
    keys_.push_back(key);
    while (i > 0 && key < keys_[(i - 1) / 4]) {
      keys_[i] = keys_[(i - 1) / 4];
      i = (i - 1) / 4;
    }
    keys_[i] = key;
  }
  std::uint64_t pop() {
    const std::uint64_t top = keys_.front();
    keys_.front() = keys_.back();
    keys_.pop_back();
    if (!keys_.empty()) sift_down(0);
    return top;
  }

 private:
  void sift_down(std::size_t i) {
    const std::size_t n = keys_.size();
    if (i >= n) return;
    const std::uint64_t key = keys_[i];
    while (true) {
      const std::size_t first = 4 * i + 1;
      if (first >= n) break;
      std::size_t best = first;
      for (std::size_t c = first + 1; c < first + 4 && c < n; ++c)
        if (keys_[c] < keys_[best]) best = c;
      if (keys_[best] >= key) break;
      keys_[i] = keys_[best];
      i = best;
    }
    keys_[i] = key;
  }

  std::vector<std::uint64_t> keys_;
};

// The same merge over a linked list of parts with a queue of candidate pairs keyed by (rank,
// start), so that a long piece (a megabyte of base64 without a break) costs n log n. A queued
// pair is stale once either part has merged since; it is dropped when it comes up.
std::uint64_t queue_merge(const BpeTable& table, std::string_view piece) {
  const std::size_t n = piece.size();
  std::vector<std::uint32_t> next(n + 1), prev(n + 1), rank(n + 1, kNoRank);
  const auto key = [](std::uint32_t r, std::size_t start) { return std::uint64_t{r} << 32 | start; };
  std::vector<std::uint64_t> pairs;
  pairs.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    next[i] = static_cast<std::uint32_t>(i + 1);
    prev[i + 1] = static_cast<std::uint32_t>(i);
    if (i + 1 < n) {
      rank[i] = table.rank(piece.substr(i, 2));
      if (rank[i] != kNoRank) pairs.push_back(key(rank[i], i));
    }
  }
  QuadHeap queue(std::move(pairs));
  std::uint64_t parts = n;
  const auto pair_rank = [&](std::uint32_t from) {
    const std::uint32_t second = next[from];
    if (second >= n) return kNoRank;
    return table.rank(piece.substr(from, next[second] - from));
  };
  while (!queue.empty()) {
    const std::uint64_t top = queue.pop();
    const auto start = static_cast<std::uint32_t>(top & 0xFFFFFFFF);
    const auto r = static_cast<std::uint32_t>(top >> 32);
    // A merged-away part has no rank; a part whose pair changed has another one.
    if (rank[start] != r) continue;
    const std::uint32_t absorbed = next[start];
    next[start] = next[absorbed];
    prev[next[start]] = start;
    rank[absorbed] = kNoRank;
    --parts;
    rank[start] = pair_rank(start);
    if (rank[start] != kNoRank) queue.push(key(rank[start], start));
    if (start > 0) {
      const std::uint32_t before = prev[start];
      rank[before] = pair_rank(before);
      if (rank[before] != kNoRank) queue.push(key(rank[before], before));
    }
  }
  return parts;
}

}  // namespace

std::uint64_t piece_token_count(const BpeTable& table, std::string_view piece) {
  if (piece.size() <= 1) return piece.size();
  if (table.rank(piece) != kNoRank) return 1;
  if (piece.size() <= kScanLimit) return scan_merge(table, piece);
  // Positions are 32-bit: a longer run is counted in parts (an estimate off by a token or so
  // for each four gigabytes).
  constexpr std::size_t kMaxPiece = std::numeric_limits<std::uint32_t>::max() - 1;
  std::uint64_t tokens = 0;
  for (std::size_t at = 0; at < piece.size(); at += kMaxPiece)
    tokens += queue_merge(table, piece.substr(at, kMaxPiece));
  return tokens;
}

BpeEncoder::BpeEncoder(BpeTable table, SplitPattern pattern) : table_(std::move(table)), pattern_(pattern) {
  const auto& specials = table_.special_tokens();
  specials_share_first_byte_ = std::ranges::all_of(specials, [&](std::string_view s) { return s[0] == specials[0][0]; });
}

std::uint64_t BpeEncoder::count_ordinary(std::string_view text) const {
  std::uint64_t tokens = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = piece_end(pattern_, text, at);
    tokens += piece_token_count(table_, text.substr(at, end - at));
    at = end;
  }
  return tokens;
}

std::uint64_t BpeEncoder::count_tokens(std::string_view text) const {
  const auto& specials = table_.special_tokens();
  if (specials.empty()) return count_ordinary(text);
  std::uint64_t tokens = 0;
  std::size_t from = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    if (specials_share_first_byte_) {
      const void* hit = std::memchr(text.data() + at, specials[0][0], text.size() - at);
      if (hit == nullptr) break;
      at = static_cast<const char*>(hit) - text.data();
    }
    const std::string_view rest = text.substr(at);
    const auto special = std::ranges::find_if(specials, [&](std::string_view s) { return rest.starts_with(s); });
    if (special == specials.end()) {
      ++at;
      continue;
    }
    tokens += count_ordinary(text.substr(from, at - from)) + 1;
    at += special->size();
    from = at;
  }
  return tokens + count_ordinary(text.substr(from));
}

}  // namespace ow::compaction_core
