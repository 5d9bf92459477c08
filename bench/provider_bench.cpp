// Provider turns through the real client: a long answer served by the fake server on 127.0.0.1
// and read by the Messages reader, the Chat Completions parser and the Responses reader (chunks
// per second); and the request body of a 200-message history estimated and written for each
// dialect.
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>

#include "base/record/api.hpp"
#include "httpc/fake_server.hpp"
#include "providers/anthropic/generic.hpp"
#include "providers/openai_chat/generic.hpp"
#include "providers/openai_chat/request.hpp"
#include "providers/openai_responses/provider.hpp"
#include "providers/serialize_offload.hpp"
#include "providers/testing/harness.hpp"
#include "rt/runtime.hpp"

namespace {

using namespace ow;
using namespace ow::providers;
using providers::testing::Delivery;

constexpr int kDeltas = 2000;

std::string messages_answer() {
  std::string body =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":10,\"output_tokens\":1}}}\n\n"
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\"}}\n\n";
  for (int i = 0; i < kDeltas; ++i)
    body.append("event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",")
        .append("\"text\":\"token ")
        .append(std::to_string(i))
        .append(" \"}}\n\n");
  body += "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
          "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"output_tokens\":2000}}\n\n"
          "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  return body;
}

std::string chat_answer() {
  std::string body;
  for (int i = 0; i < kDeltas; ++i)
    body.append("data: {\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"token ")
        .append(std::to_string(i))
        .append(" \"},\"finish_reason\":null}]}\n\n");
  body += "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":2000}}\n\ndata: [DONE]\n\n";
  return body;
}

std::string responses_answer() {
  std::string body =
      "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"id\":\"resp_b\"}}\n\n"
      "event: response.output_item.added\ndata: {\"type\":\"response.output_item.added\",\"output_index\":0,"
      "\"item\":{\"id\":\"msg_b\",\"type\":\"message\"}}\n\n";
  for (int i = 0; i < kDeltas; ++i)
    body.append("event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"sequence_number\":")
        .append(std::to_string(i))
        .append(",\"item_id\":\"msg_b\",\"output_index\":0,\"content_index\":0,\"delta\":\"token ")
        .append(std::to_string(i))
        .append(" \"}\n\n");
  body += "event: response.output_item.done\ndata: {\"type\":\"response.output_item.done\",\"output_index\":0}\n\n"
          "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"id\":\"resp_b\","
          "\"usage\":{\"input_tokens\":10,\"output_tokens\":2000}}}\n\n";
  return body;
}

void stream_turns(benchmark::State& state, ProviderHandle provider) {
  rt::Runtime runtime({.worker_threads = 3, .thread_name = "ow-bench"});
  std::size_t chunks = 0;
  for (auto _ : state) {
    auto items = runtime.block_on(providers::testing::run_turn(provider, providers::testing::user_turn({"go"})));
    if (!items || items->empty() || !items->back()) state.SkipWithError("turn failed");
    chunks += items ? items->size() : 0;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(chunks));
}

void BM_MessagesStreamChunks(benchmark::State& state) {
  const std::string body = messages_answer();
  httpc::testing::FakeServer server([&](const httpc::testing::Recorded&) { return providers::testing::sse_answer(body, Delivery::whole); });
  auto entry = providers::testing::provider_entry(config::ApiType::Anthropic, server.url(""),
                                                  std::pair{std::string("k"), config::AuthFormat::anthropic_x_api_key});
  stream_turns(state, *anthropic::AnthropicGenericProvider::new_with_roots(entry, nullptr));
}
BENCHMARK(BM_MessagesStreamChunks)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ChatStreamChunks(benchmark::State& state) {
  const std::string body = chat_answer();
  httpc::testing::FakeServer server([&](const httpc::testing::Recorded&) { return providers::testing::sse_answer(body, Delivery::whole); });
  auto entry = providers::testing::provider_entry(config::ApiType::OpenAiChatCompletions, server.url(""));
  stream_turns(state, *openai_chat::ChatCompletionsGenericProvider::new_with_roots(entry, nullptr));
}
BENCHMARK(BM_ChatStreamChunks)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ResponsesStreamChunks(benchmark::State& state) {
  const std::string body = responses_answer();
  httpc::testing::FakeServer server([&](const httpc::testing::Recorded&) { return providers::testing::sse_answer(body, Delivery::whole); });
  auto entry = providers::testing::provider_entry(config::ApiType::OpenAi, server.url(""));
  stream_turns(state, *openai_responses::OpenAiResponsesProvider::new_with_roots(entry, nullptr));
}
BENCHMARK(BM_ResponsesStreamChunks)->Unit(benchmark::kMillisecond)->UseRealTime();

// 200 messages: user prompts, assistant text with a tool call, tool results of a few KiB.
TurnRequest long_history() {
  std::vector<std::string> none;
  TurnRequest request = providers::testing::user_turn(none);
  request.instructions = std::string(8000, 's');
  const std::string output(3000, 'o');
  for (int i = 0; i < 200; ++i) {
    using core::Message;
    switch (i % 3) {
      case 0:
        request.messages.push_back(Message{Message::User{std::string("please look at file ").append(std::to_string(i)), {}, {}, {}}});
        break;
      case 1:
        request.messages.push_back(Message{Message::Assistant{
            {core::ContentBlock{core::ContentBlock::Text{"I will read it.", std::nullopt}},
             core::ContentBlock{core::ContentBlock::ToolUse{std::string("call_").append(std::to_string(i)), "read",
                                                           boost::json::parse(R"({"path":"src/main.rs","limit":200})"), std::nullopt}}},
            {}, {}, {}, false}});
        break;
      default:
        request.messages.push_back(Message{Message::ToolResult{
            {core::ToolResult{std::string("call_").append(std::to_string(i - 1)), core::ToolResultContent::text(output), std::nullopt,
                              std::nullopt, std::nullopt}},
            {},
            {}}});
    }
  }
  return request;
}

template <class Body>
void serialise(benchmark::State& state, const TurnRequest& request, const Body& body) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::uint64_t estimate = serialize_offload::estimate_serialized_size(request);
    benchmark::DoNotOptimize(estimate);
    std::string text = rl::to_json(body);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_MessagesRequestSerialisation(benchmark::State& state) {
  const TurnRequest request = long_history();
  auto entry = providers::testing::provider_entry(config::ApiType::Anthropic, "https://gateway.example",
                                                  std::pair{std::string("k"), config::AuthFormat::anthropic_x_api_key});
  auto provider = *anthropic::AnthropicGenericProvider::new_with_roots(entry, nullptr);
  serialise(state, request, *provider->build_generic_messages_request(request));
}
BENCHMARK(BM_MessagesRequestSerialisation)->Unit(benchmark::kMicrosecond);

void BM_ChatRequestSerialisation(benchmark::State& state) {
  const TurnRequest request = long_history();
  serialise(state, request, *openai_chat::build_chat_request(request, config::ApiType::OpenAiChatCompletions));
}
BENCHMARK(BM_ChatRequestSerialisation)->Unit(benchmark::kMicrosecond);

void BM_ResponsesRequestSerialisation(benchmark::State& state) {
  const TurnRequest request = long_history();
  auto entry = providers::testing::provider_entry(config::ApiType::OpenAi, "https://gateway.example");
  auto provider = *openai_responses::OpenAiResponsesProvider::new_with_roots(entry, nullptr);
  serialise(state, request, *provider->build_responses_request(request));
}
BENCHMARK(BM_ResponsesRequestSerialisation)->Unit(benchmark::kMicrosecond);

}  // namespace
