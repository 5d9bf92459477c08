// The size estimate, the in-place / blocking-pool split at the threshold, and the three failures
// of an offloaded serialisation (writer error, crashed job, time-out on a manual clock).
#include <atomic>
#include <latch>
#include <thread>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "base/record/api.hpp"
#include "providers/anthropic/wire.hpp"
#include "providers/serialize_offload.hpp"
#include "providers/testing/harness.hpp"
#include "rt/runtime.hpp"

namespace ow::providers::serialize_offload {
namespace {

using core::ContentBlock;
using core::Message;

Message assistant(std::vector<ContentBlock> blocks) { return Message{Message::Assistant{std::move(blocks), {}, {}, {}, false}}; }
Message lifecycle() { return Message{Message::SessionLifecycle{}}; }

TEST(Estimate, SumsTheTextsThatDominateABody) {
  TurnRequest empty = providers::testing::user_turn({});
  EXPECT_EQ(estimate_serialized_size(empty), 0u);
  EXPECT_EQ(estimate_serialized_size(providers::testing::user_turn({"0123456789"})), 138u);

  TurnRequest bookkeeping = providers::testing::user_turn({});
  bookkeeping.messages = {lifecycle(), lifecycle(), lifecycle()};
  EXPECT_EQ(estimate_serialized_size(bookkeeping), 384u);

  TurnRequest instructions = providers::testing::user_turn({});
  instructions.instructions = "";
  EXPECT_EQ(estimate_serialized_size(instructions), 128u);
  instructions.instructions = "abc";
  EXPECT_EQ(estimate_serialized_size(instructions), 131u);

  TurnRequest deferred = providers::testing::user_turn({});
  deferred.tools = core::ToolExposurePlan{};
  deferred.tools->deferred_catalog.push_back({"", ""});
  EXPECT_EQ(estimate_serialized_size(deferred), 64u);
  deferred.tools->full_schema.push_back({"read", "reads", boost::json::parse(R"({"type":"object"})"), true, {}});
  deferred.tools->revealed.push_back({"w", "", boost::json::parse("{}"), std::nullopt, {}});
  EXPECT_EQ(estimate_serialized_size(deferred), 64u + 4 + 5 + 17 + 1 + 0 + 2);

  TurnRequest blocks = providers::testing::user_turn({});
  blocks.messages.push_back(assistant({
      ContentBlock{ContentBlock::Text{"hello", std::nullopt}},                                     // 5
      ContentBlock{ContentBlock::ToolUse{"id-not-counted", "name", boost::json::parse(R"({"a": 1})"), std::nullopt}},   // 7
      ContentBlock{ContentBlock::Thinking{"th", "sig"}},                                           // 5
      ContentBlock{ContentBlock::RedactedThinking{"data"}},                                        // 4
      ContentBlock{ContentBlock::OpenAiReasoningOpaque{"rs_1", "enc", "sum"}},                     // 10
  }));
  core::ToolResultContent::Image image{"image/png", rl::Bytes{{1, 2, 3, 4}}, "fallback"};   // 8 base64 + 8
  blocks.messages.push_back(Message{Message::ToolResult{
      {core::ToolResult{"c1", core::ToolResultContent::text("out"), std::nullopt, std::nullopt, std::nullopt},
       core::ToolResult{"c2", core::ToolResultContent::image(image), std::nullopt, std::nullopt, std::nullopt}},
      {},
      {}}});
  blocks.messages.push_back(Message{Message::ToolExposureReminder{"tools", {}}});
  EXPECT_EQ(estimate_serialized_size(blocks), 128u + 31 + 128 + 3 + 16 + 128 + 5);
}

rt::Task<std::expected<std::string, SerializeOffloadError>> run(SerializeJob job, std::uint64_t estimate) {
  co_return co_await serialize_job_offloaded(std::move(job), estimate);
}

TEST(Offload, InPlaceBelowTheThresholdOnThePoolFromIt) {
  rt::TestRuntime runtime;
  const auto caller = std::this_thread::get_id();
  for (std::uint64_t estimate : {std::uint64_t{0}, kOffloadThreshold - 1, kOffloadThreshold, std::uint64_t{1} << 40}) {
    std::thread::id ran_on;
    auto text = runtime.block_on(run(
        [&]() -> std::expected<std::string, std::string> {
          ran_on = std::this_thread::get_id();
          return "{}";
        },
        estimate));
    EXPECT_EQ(text.value_or("<error>"), "{}");
    EXPECT_EQ(ran_on == caller, estimate < kOffloadThreshold) << estimate;
  }
}

TEST(Offload, WireBodiesAreWrittenAsCompactJson) {
  rt::TestRuntime runtime;
  anthropic::MessagesRequest body;
  body.model = "m";
  body.max_tokens = 5;
  const std::string expected = rl::to_json(body);
  for (std::uint64_t estimate : {std::uint64_t{0}, kOffloadThreshold}) {
    auto task = serialize_offloaded(body, estimate);
    EXPECT_EQ(runtime.block_on(std::move(task)).value_or("<error>"), expected);
  }
  EXPECT_EQ(expected, R"({"model":"m","max_tokens":5,"stream":true,"messages":[]})");
}

TEST(Offload, FailuresBecomeProviderErrors) {
  rt::TestRuntime runtime;
  for (std::uint64_t estimate : {std::uint64_t{0}, kOffloadThreshold}) {
    auto failed = runtime.block_on(run([]() -> std::expected<std::string, std::string> { return std::unexpected("boom"); }, estimate));
    ASSERT_FALSE(failed);
    EXPECT_EQ(rl::to_json(to_provider_error(std::move(failed.error()))),
              R"({"type":"protocol_malformed","detail":"failed to serialize request body: boom"})");
  }
  auto crashed = runtime.block_on(
      run([]() -> std::expected<std::string, std::string> { throw std::runtime_error("writer crashed"); }, kOffloadThreshold));
  ASSERT_FALSE(crashed);
  EXPECT_EQ(rl::to_json(to_provider_error(std::move(crashed.error()))),
            R"({"type":"other","code":"serialize_offload_join_error","message":"task panicked: writer crashed"})");
}

TEST(Offload, TimesOutAfter120SecondsOnTheRuntimeClock) {
  rt::TestRuntime runtime;
  std::latch release(1);
  std::atomic<bool> finished{false};
  // The job is stuck until released; the clock moves only when the time-out is armed.
  std::thread advancer([&] {
    while (!runtime.clock().next_deadline()) std::this_thread::yield();
    runtime.clock().advance(kOffloadTimeout);
  });
  auto outcome = runtime.block_on(run(
      [&]() -> std::expected<std::string, std::string> {
        release.wait();
        finished = true;
        return "late";
      },
      kOffloadThreshold));
  advancer.join();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(rl::to_json(to_provider_error(std::move(outcome.error()))),
            R"({"type":"transport","message":"offloaded serialization timed out","kind":"timeout"})");
  release.count_down();
  while (!finished) std::this_thread::yield();   // the job still runs to its end
}

}  // namespace
}  // namespace ow::providers::serialize_offload
