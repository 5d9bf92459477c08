// The Copilot turn stream over scripted inference items: block bookkeeping, usage, the bounds
// check, and what comes when the inference ends without an outcome.
#include "providers/copilot/turn_stream.hpp"

#include "rt/runtime.hpp"

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ow::providers::copilot {
namespace turn_stream_tests {
namespace {

namespace cp = ow::copilot;
namespace json = boost::json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

cp::InferenceEvent text(std::string t) { return {cp::InferenceEvent::TextDelta{"m", std::move(t)}}; }
cp::InferenceEvent reasoning(std::string t) { return {cp::InferenceEvent::ReasoningDelta{"r", std::move(t)}}; }

cp::AttemptRecord forwarded(std::uint32_t n) {
  cp::AttemptRecord record;
  record.forwarded = n;
  return record;
}

cp::InferenceEvent completed(std::string full, std::uint32_t forwarded_requests = 1) {
  cp::InferenceResult result;
  result.text = std::move(full);
  result.attempt = forwarded(forwarded_requests);
  return {cp::InferenceEvent::Outcome{{cp::InferenceOutcome::Completed{std::move(result)}}}};
}

cp::InferenceEvent failed(cp::CopilotError error, std::uint32_t forwarded_requests) {
  return {cp::InferenceEvent::Outcome{{cp::InferenceOutcome::Failed{std::move(error), forwarded(forwarded_requests), false}}}};
}

// Each item as a short text: "start 0 text", "delta 0 text:Hel", "stop 0", "usage 12/3",
// "served gpt-5 fusion", "error CODE".
std::string describe(const TurnStreamItem& item) {
  if (!item) {
    const auto* other = std::get_if<core::ProviderError::Other>(&item.error().v);
    return "error " + (other ? other->code : std::string("kind"));
  }
  using core::TurnChunk;
  const TurnChunk& chunk = *item;
  if (const auto* start = std::get_if<TurnChunk::BlockStart>(&chunk.v)) {
    const auto& kind = start->kind.value;
    std::string name = std::holds_alternative<core::ContentBlockKind::Text>(kind)                ? "text"
                       : std::holds_alternative<core::ContentBlockKind::CopilotReasoning>(kind) ? "reasoning"
                                                                                                : "tool";
    return "start " + std::to_string(start->index) + " " + name;
  }
  if (const auto* delta = std::get_if<TurnChunk::Delta>(&chunk.v)) {
    using P = core::BlockDeltaPayload;
    std::string body = "?";
    if (const auto* t = std::get_if<P::Text>(&delta->delta.value)) body = "text:" + t->text;
    if (const auto* r = std::get_if<P::CopilotReasoningText>(&delta->delta.value)) body = "reasoning:" + r->text;
    if (const auto* e = std::get_if<P::CopilotReasoningEvidence>(&delta->delta.value)) body = "evidence:" + e->payload.debug_string();
    if (const auto* i = std::get_if<P::ToolUseInput>(&delta->delta.value)) body = "input:" + i->partial_json;
    return "delta " + std::to_string(delta->index) + " " + body;
  }
  if (const auto* stop = std::get_if<TurnChunk::BlockStop>(&chunk.v)) return "stop " + std::to_string(stop->index);
  if (const auto* usage = std::get_if<TurnChunk::Usage>(&chunk.v))
    return "usage " + std::to_string(usage->input_tokens) + "/" + std::to_string(usage->output_tokens);
  if (const auto* served = std::get_if<TurnChunk::ServedModel>(&chunk.v)) return "served " + served->served.model + " " + served->served.route;
  return "other";
}

rt::Task<std::vector<std::string>> drain(std::unique_ptr<CopilotTurnStream> stream) {
  std::vector<std::string> out;
  while (true) {
    auto reading = stream->next();
    auto item = co_await std::move(reading);
    if (!item) break;
    out.push_back(describe(*item));
  }
  co_return out;
}

// The stream over these items, read to its end.
std::vector<std::string> run(std::vector<cp::InferenceEvent> items, bool tools_offered = false) {
  rt::Runtime runtime({.worker_threads = 1, .thread_name = "ow-test"});
  auto [sender, receiver] = rt::mpsc::unbounded_channel<cp::InferenceEvent>();
  for (cp::InferenceEvent& item : items) (void)sender.send(std::move(item));
  { auto closing = std::move(sender); }
  cp::InferenceStream inference(std::move(receiver), std::make_shared<cp::CancelSignal>(), rt::JoinHandle<void>());
  auto stream = std::make_unique<CopilotTurnStream>(std::move(inference), tools_offered, nullptr, nullptr, std::nullopt);
  return runtime.block_on(drain(std::move(stream)));
}

TEST(CopilotTurnStream, BlocksOpenInArrivalOrderAndCloseAtTheOutcome) {
  EXPECT_THAT(run({text("Hel"), text("lo"), completed("Hello")}),
              ElementsAre("start 0 text", "delta 0 text:Hel", "delta 0 text:lo", "stop 0"));
  EXPECT_THAT(run({reasoning("hmm"), text("Hi"), completed("Hi")}),
              ElementsAre("start 0 reasoning", "delta 0 reasoning:hmm", "start 1 text", "delta 1 text:Hi", "stop 0", "stop 1"));
}

TEST(CopilotTurnStream, TheOutcomeAddsOnlyAMissingSuffixOfTheStreamedText) {
  struct Row {
    const char* full;
    std::vector<std::string> expected;
  } rows[] = {
      {"Hello", {"start 0 text", "delta 0 text:Hel", "delta 0 text:lo", "stop 0"}},
      {"Hel", {"start 0 text", "delta 0 text:Hel", "stop 0"}},
      {"Bye", {"start 0 text", "delta 0 text:Hel", "stop 0"}},
  };
  for (const Row& row : rows) EXPECT_THAT(run({text("Hel"), completed(row.full)}), ElementsAreArray(row.expected)) << row.full;
}

TEST(CopilotTurnStream, UsageSaturatesAndAnAutoModelReportsTheModelThatServed) {
  cp::UsageReport big;
  big.input_tokens = 5000000000u;
  big.output_tokens = 3;
  cp::UsageReport fusion = *cp::UsageReport::from_typed(json::value{{"model", "  "}, {"responseModel", " gpt-5 "}, {"isAuto", true}});
  cp::UsageReport plain = *cp::UsageReport::from_typed(json::value{{"model", "gpt-5"}, {"inputTokens", 1}});
  EXPECT_THAT(run({{cp::InferenceEvent::Usage{big}}, {cp::InferenceEvent::Usage{fusion}}, {cp::InferenceEvent::Usage{plain}}, completed("")}),
              ElementsAre("usage 4294967295/3", "served gpt-5 fusion", "usage 0/0", "usage 1/0"));
}

TEST(CopilotTurnStream, AnInferenceOutsideTheBoundsWithholdsItsOutput) {
  cp::InferenceResult result;
  result.attempt = forwarded(1);
  cp::InferenceEvent tools{cp::InferenceEvent::Outcome{
      {cp::InferenceOutcome::ToolRequests{{{"c1", "read", json::object{{"path", "a"}}}}, result}}}};
  const auto bounds = "error copilot_runtime_bounds_violated";
  struct Row {
    const char* name;
    std::vector<cp::InferenceEvent> items;
    bool tools_offered;
    std::vector<std::string> expected;
  } rows[] = {
      {"tool requests on a turn that offered none", {text("Hi"), tools}, false, {"start 0 text", "delta 0 text:Hi", "stop 0", bounds}},
      {"tool requests on a turn that offered tools", {tools}, true, {"start 0 tool", R"(delta 0 input:{"path":"a"})", "stop 0"}},
      {"a completed inference with no forwarded request", {completed("Hi", 0)}, false, {bounds}},
      {"a completed inference with two forwarded requests", {completed("Hi", 2)}, false, {bounds}},
      {"a failed inference with no forwarded request is mapped", {failed(cp::CopilotError::sdk("x"), 0)}, false, {"error copilot_sdk_error"}},
      {"a failed inference out of bounds gives only the bounds error", {failed(cp::CopilotError::sdk("x"), 2)}, false, {bounds}},
  };
  for (Row& row : rows) EXPECT_THAT(run(std::move(row.items), row.tools_offered), ElementsAreArray(row.expected)) << row.name;
}

TEST(CopilotTurnStream, AnInferenceEndingWithoutAnOutcomeClosesItsBlocksThenFails) {
  EXPECT_THAT(run({reasoning("a"), text("Hel")}), ElementsAre("start 0 reasoning", "delta 0 reasoning:a", "start 1 text", "delta 1 text:Hel",
                                                               "stop 0", "stop 1", "error copilot_stream_closed"));
}

TEST(CopilotTurnStream, AnthropicThinkingWithASummaryBecomesSessionBoundEvidence) {
  cp::InferenceResult result;
  result.attempt = forwarded(1);
  result.reasoning_text = "because";
  result.reasoning_records.push_back({"anthropic-messages", {json::value{{"type", "thinking"}}}, {}});
  std::vector<std::string> items = run({{cp::InferenceEvent::Outcome{{cp::InferenceOutcome::Completed{result}}}}});
  EXPECT_THAT(items, ElementsAre("start 0 reasoning", "delta 0 reasoning:because", "delta 0 evidence:SessionBound { data_bytes: 7 }", "stop 0"));
  // Bare OpenAI reasoning items carry nothing worth keeping.
  result.reasoning_text.reset();
  result.reasoning_records = {{"openai-responses", {json::value{{"type", "reasoning"}, {"encrypted_content", ""}}}, {}}};
  EXPECT_TRUE(run({{cp::InferenceEvent::Outcome{{cp::InferenceOutcome::Completed{result}}}}}).empty());
}

}  // namespace
}  // namespace turn_stream_tests
}  // namespace ow::providers::copilot
