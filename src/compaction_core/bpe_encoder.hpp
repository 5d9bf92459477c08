// A byte-pair encoder that counts tokens over a linked rank table: the special tokens' texts
// first (one token each), then the encoding's pre-tokeniser, then the rank-ordered merge of
// each piece. Read-only after construction; any thread may count.
#pragma once

#include <cstdint>
#include <string_view>

#include "compaction_core/bpe_split.hpp"
#include "compaction_core/bpe_table.hpp"
#include "compaction_core/token_estimate.hpp"

namespace ow::compaction_core {

class BpeEncoder final : public TokenEncoder {
 public:
  BpeEncoder(BpeTable table, SplitPattern pattern);
  std::uint64_t count_tokens(std::string_view text) const override;

 private:
  std::uint64_t count_ordinary(std::string_view text) const;

  BpeTable table_;
  SplitPattern pattern_;
  bool specials_share_first_byte_ = false;
};

// The tokens the merge leaves of one piece: the lowest-ranked adjacent pair (the leftmost on a
// tie) merges first until no adjacent pair is a token. Near linear in the piece's length.
std::uint64_t piece_token_count(const BpeTable& table, std::string_view piece);

}  // namespace ow::compaction_core
