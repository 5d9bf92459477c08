#include "compaction_core/token_estimate.hpp"

#include <gtest/gtest.h>

#include "base/log/log.hpp"

namespace ow::compaction_core {
namespace {

// Counts one token per byte: enough to tell the factor and the cap from the fallback.
class ByteEncoder final : public TokenEncoder {
 public:
  std::uint64_t count_tokens(std::string_view text) const override { return text.size(); }
};

TEST(TokenEstimate, CharacterFallbackCountsScalarsNotBytes) {
  EXPECT_EQ(char_fallback(""), 1u);
  EXPECT_EQ(char_fallback("ab"), 1u);
  EXPECT_EQ(char_fallback("abc"), 2u);
  EXPECT_EQ(char_fallback("\xc3\xa9\xc3\xa9\xc3\xa9"), 2u) << "three two-byte characters";
}

// The contract every encoder source keeps: the variant's factor truncated toward zero when an
// encoder counts, the character estimate when the encoding is unavailable.
TEST(TokenEstimate, EncoderContract) {
  const ByteEncoder bytes;
  struct Row {
    const TokenEncoder* encoder;
    std::string text;
    config::ModelVariant variant;
    std::uint64_t expected;
  };
  for (const Row& row : {Row{&bytes, std::string(100, 'a'), config::ModelVariant::claude, 105},
                         Row{&bytes, std::string(7, 'a'), config::ModelVariant::claude, 7},
                         Row{&bytes, std::string(7, 'a'), config::ModelVariant::openai, 7},
                         Row{nullptr, std::string(9, 'a'), config::ModelVariant::claude, 4}}) {
    EXPECT_EQ(estimate_tokens_with(row.encoder, row.text, row.variant), row.expected) << row.text.size();
  }
}

TEST(TokenEstimate, HistoryCountsFromTheProviderVisibleStart) {
  std::vector<core::Message> history;
  history.push_back({core::Message::User{"abcdefghi", {}, {}, {}}});   // 4
  history.push_back({core::Message::ContextCleared{"execute", std::nullopt, {}}});
  history.push_back({core::Message::User{"abc", {}, {}, {}}});   // 2
  core::Message::Assistant reply;
  reply.blocks.push_back({core::ContentBlock::Text{"abcdef", {}}});                         // 3
  reply.blocks.push_back({core::ContentBlock::RedactedThinking{std::string(40, 'r')}});   // 10
  history.push_back({std::move(reply)});
  EXPECT_EQ(estimate_history_tokens(history, config::ModelVariant::other), 15u);
  EXPECT_EQ(estimate_message_tokens(history[0], config::ModelVariant::other), 4u);
}

}  // namespace
}  // namespace ow::compaction_core
