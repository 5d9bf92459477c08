#include "compaction_core/token_estimate.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/log/log.hpp"
#include "compaction_core/token_estimator.hpp"

namespace ow::compaction_core {
namespace {

using config::ModelVariant;

// Counts one token per byte: enough to tell the factor and the cap from the fallback.
class ByteEncoder final : public TokenEncoder {
 public:
  std::uint64_t count_tokens(std::string_view text) const override { return text.size(); }
};

TEST(TokenEstimate, FallbackAndFactor) {
  const ByteEncoder bytes;
  struct Row {
    const TokenEncoder* encoder;
    std::string text;
    ModelVariant variant;
    std::uint64_t expected;
  };
  const Row rows[] = {
      {nullptr, "", ModelVariant::openai, 1},
      {nullptr, "abcdef", ModelVariant::other, 3},
      {nullptr, "\xF0\x9F\x98\x80\xF0\x9F\x98\x81", ModelVariant::other, 1},   // two scalars, eight bytes
      {nullptr, "\xc3\xa9\xc3\xa9\xc3\xa9", ModelVariant::claude, 2},            // the factor is not applied
      {&bytes, std::string(100, 'a'), ModelVariant::claude, 105},
      {&bytes, std::string(7, 'a'), ModelVariant::claude, 7},
      {&bytes, std::string(7, 'a'), ModelVariant::openai, 7},
      {&bytes, "", ModelVariant::gemini, 0},
  };
  for (const Row& row : rows)
    EXPECT_EQ(estimate_tokens_with(row.encoder, row.text, row.variant), row.expected) << row.text.size();
}

TEST(TokenEstimate, TheProcessCountsWithTheLinkedEncodersWithoutWarning) {
  base::log::Capture logs;
  EXPECT_EQ(estimate_tokens("", ModelVariant::openai), 0u);
  EXPECT_EQ(estimate_tokens("hello world", ModelVariant::openai), 2u);
  EXPECT_EQ(estimate_tokens("hello world", ModelVariant::other), 2u);
  EXPECT_EQ(estimate_tokens("<|endoftext|>", ModelVariant::gemini), 1u);
  EXPECT_TRUE(logs.lines_with_message("tokenizer could not be initialised; using the character estimate").empty());
}

TEST(TokenEstimate, ClaudeAndGeminiShareTheEncodingButNotTheMemoEntry) {
  rt::ManualClock clock;
  TokenEstimator estimator(&clock, process_encoder);
  const std::string text(200, 'x');
  const std::uint64_t gemini = estimator.estimate(text, ModelVariant::gemini);
  const std::uint64_t claude = estimator.estimate(text, ModelVariant::claude);
  EXPECT_EQ(claude, static_cast<std::uint64_t>(1.05 * static_cast<double>(gemini)));
  EXPECT_GT(claude, gemini);
  EXPECT_EQ(estimator.memo().size(), 2u);
  EXPECT_EQ(estimator.estimate(text, ModelVariant::claude), claude);
  EXPECT_EQ(estimator.counts(), (EstimationCounts{2, 1, 2, 600}));
}

// Keys made straight into one shard: the bound holds per shard.
TEST(TokenEstimate, AFullShardIsEmptiedBeforeTheNextInsert) {
  TokenEstimateMemo memo;
  const auto key = [](std::uint64_t n) { return TokenMemoKey{3 + 8 * n, 10, ModelVariant::other}; };
  for (std::uint64_t n = 0; n < 4095; ++n) memo.insert(key(n), 7);
  memo.insert({4, 10, ModelVariant::other}, 9);   // another shard
  EXPECT_EQ(memo.shard_size(3), 4095u);
  memo.insert(key(4095), 7);
  EXPECT_EQ(memo.shard_size(3), 4096u) << "4095 entries are not emptied";
  EXPECT_EQ(memo.find(key(0)), std::optional<std::uint32_t>(7));
  memo.insert(key(4096), 8);
  EXPECT_EQ(memo.shard_size(3), 1u) << "4096 entries are emptied whole";
  EXPECT_EQ(memo.find(key(0)), std::nullopt);
  EXPECT_EQ(memo.find(key(4096)), std::optional<std::uint32_t>(8));
  EXPECT_EQ(memo.shard_size(4), 1u);
  // The same digest and length under another variant is another entry.
  EXPECT_EQ(memo.find({3 + 8 * 4096, 10, ModelVariant::claude}), std::nullopt);
}

TEST(TokenEstimate, MetricsAreReportedAtMostEveryTenSecondsAndOnlyAfterCalls) {
  rt::ManualClock clock;
  base::log::Capture logs;
  TokenEstimator estimator(&clock, process_encoder);
  const auto reports = [&] { return logs.lines_with_message("token estimation metrics"); };
  clock.advance(std::chrono::seconds(60));
  EXPECT_TRUE(reports().empty()) << "no calls, no report";

  estimator.estimate("hello world", ModelVariant::openai);   // a miss, the first report
  ASSERT_EQ(reports().size(), 1u);
  clock.advance(std::chrono::seconds(9));
  for (int i = 0; i < 3; ++i) estimator.estimate("hello world", ModelVariant::openai);
  EXPECT_EQ(reports().size(), 1u) << "within 10 s of the last report";
  clock.advance(std::chrono::seconds(1));
  estimator.estimate("hello world", ModelVariant::openai);
  const auto lines = reports();
  ASSERT_EQ(lines.size(), 2u);
  // Memo hits only since the last report: they still count, and the bytes they covered.
  const boost::json::value line = boost::json::parse(lines[1]);
  EXPECT_EQ(line.at("target"), "ostrawind_daemon::estimation_metrics");
  EXPECT_EQ(line.at("level"), "INFO");
  EXPECT_EQ(line.at("fields"), boost::json::parse(R"({"message":"token estimation metrics","event":"token_estimation",
      "bpe_encodes":0,"memo_hits":4,"memo_misses":0,"bytes_estimated":44})"));
}

TEST(TokenEstimate, ToolDefinitionIsNameDescriptionAndCompactSchema) {
  core::ToolDefinition tool;
  tool.name = "grep";
  tool.description = "Search files.";
  tool.input_schema = boost::json::parse(R"({ "type": "object", "properties": { "pattern": { "type": "string" } } })");
  EXPECT_EQ(estimate_tool_definition_tokens(tool, ModelVariant::openai),
            estimate_tokens("grep\nSearch files.\n{\"type\":\"object\",\"properties\":{\"pattern\":{\"type\":\"string\"}}}",
                            ModelVariant::openai));

  std::vector<core::Message> history;
  history.push_back({core::Message::User{"hello there", {}, {}, {}}});
  const std::vector<core::ToolDefinition> tools = {tool, tool};
  const RequestTokenAccount borrowed = account_request_tokens(history, "", tools, ModelVariant::openai);
  const RequestTokenAccount consumed =
      account_request_tokens(history, "", std::vector<std::reference_wrapper<const core::ToolDefinition>>{tool, tool},
                             ModelVariant::openai);
  EXPECT_EQ(borrowed, consumed);
  EXPECT_EQ(borrowed.system_prompt_tokens, 0u) << "an empty prompt encodes to no token";
  EXPECT_EQ(borrowed.tool_schema_tokens, 2 * estimate_tool_definition_tokens(tool, ModelVariant::openai));
  EXPECT_EQ(borrowed.history_tokens, 2u);
  EXPECT_EQ(borrowed.fixed_overhead_tokens, borrowed.tool_schema_tokens);
  EXPECT_EQ(borrowed.estimated_input_tokens, borrowed.history_tokens + borrowed.fixed_overhead_tokens);
}

core::Message user(std::string text) { return {core::Message::User{std::move(text), {}, {}, {}}}; }
core::Message cleared() { return {core::Message::ContextCleared{"execute", std::nullopt, {}}}; }
core::Message fencepost(std::string summary, std::optional<std::string> prompt, std::vector<core::Message> tail = {}) {
  core::Message::CompactionFencepost f;
  f.summary = std::move(summary);
  f.continuation_prompt = std::move(prompt);
  f.reattachment.tail_messages = std::move(tail);
  return {std::move(f)};
}

TEST(TokenEstimate, AFencepostCountsItsPromptOrElseItsSummaryAndTail) {
  const auto tokens = [](std::string_view text) { return estimate_tokens(text, ModelVariant::other); };
  EXPECT_EQ(estimate_message_tokens(fencepost("the summary", "the continuation prompt", {user("tail")}), ModelVariant::other),
            tokens("the continuation prompt"));
  EXPECT_EQ(estimate_message_tokens(fencepost("the summary", "", {user("tail one"), user("tail two")}), ModelVariant::other),
            tokens("the summary") + tokens("tail one") + tokens("tail two"));
  EXPECT_EQ(estimate_message_tokens(fencepost("the summary", std::nullopt), ModelVariant::other), tokens("the summary"));
}

TEST(TokenEstimate, TheVisibleHistoryStartsAtTheLastBoundary) {
  const auto log_with = [](core::Message at_five) {
    std::vector<core::Message> log;
    for (int i = 0; i < 5; ++i) log.push_back(user("old entry " + std::to_string(i)));
    log.push_back(std::move(at_five));
    log.push_back(user("new entry"));
    return log;
  };
  struct Row {
    const char* name;
    std::vector<core::Message> log;
    std::optional<std::size_t> boundary;
    std::optional<std::size_t> start;
  };
  const Row rows[] = {
      {"context_cleared at 5", log_with(cleared()), 5, 6},
      {"fencepost at 5", log_with(fencepost("summary", std::nullopt)), 5, 5},
      {"native boundary at 5", log_with({core::Message::NativeCompactionBoundaryV1{}}), 5, 5},
      {"portable transition at 5", log_with({core::Message::PortableContextTransitionV1{}}), 5, 5},
      {"no boundary", log_with(user("plain")), std::nullopt, std::nullopt},
      {"empty", {}, std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(latest_provider_visibility_boundary(row.log), row.boundary) << row.name;
    EXPECT_EQ(provider_visibility_boundary_start(row.log), row.start) << row.name;
    EXPECT_EQ(provider_visibility_start(row.log), row.start.value_or(0)) << row.name;
    EXPECT_EQ(core::provider_visible_start(row.log), row.start.value_or(0)) << row.name << ": the core's start agrees";
    std::uint64_t expected = 0;
    for (std::size_t i = row.start.value_or(0); i < row.log.size(); ++i)
      expected += estimate_message_tokens(row.log[i], ModelVariant::other);
    EXPECT_EQ(estimate_history_tokens(row.log, ModelVariant::other), expected) << row.name;
  }
  // The fencepost itself is counted; the cleared marker is not.
  EXPECT_EQ(estimate_history_tokens(log_with(fencepost("summary", std::nullopt)), ModelVariant::other),
            estimate_tokens("summary", ModelVariant::other) + estimate_tokens("new entry", ModelVariant::other));
  EXPECT_EQ(estimate_history_tokens(log_with(cleared()), ModelVariant::other),
            estimate_tokens("new entry", ModelVariant::other));
}

TEST(TokenEstimate, OpaqueBlocksCountByByteLength) {
  core::Message::Assistant reply;
  reply.blocks.push_back({core::ContentBlock::RedactedThinking{std::string(41, 'r')}});   // 10
  core::ContentBlock::OpenAiReasoningOpaque opaque;
  opaque.data = std::string(9, 'd');      // 2
  opaque.summary = std::string(13, 's');  // 3
  reply.blocks.push_back({std::move(opaque)});
  EXPECT_EQ(estimate_message_tokens({std::move(reply)}, ModelVariant::other), 15u);
}

}  // namespace
}  // namespace ow::compaction_core
