// Real Chat Completions turns: recorded event streams through the real client, whole and one byte
// per chunk; the chunk conversion's edge cases; every error classification against the fake
// server (the 5-second bounded read on a manual clock); a consumer that drops its stream.
#include <thread>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "httpc/fake_server.hpp"
#include "providers/event_source.hpp"
#include "providers/openai_chat/errors.hpp"
#include "providers/openai_chat/generic.hpp"
#include "providers/openai_chat/stream.hpp"
#include "providers/outcome.hpp"
#include "providers/testing/harness.hpp"
#include "rt/runtime.hpp"

namespace ow::providers::openai_chat::chat_stream_test {
namespace {

using core::ProviderError;
using httpc::testing::FakeServer;
using httpc::testing::Recorded;
using httpc::testing::Script;
using namespace providers::testing;
using Status = core::InferenceCompletionStatusKnown;

rl::Json json(std::string_view text) { return boost::json::parse(text); }

ProviderHandle chat_provider(const FakeServer& server,
                             std::optional<std::pair<std::string, config::AuthFormat>> key = std::nullopt) {
  return *ChatCompletionsGenericProvider::new_with_roots(provider_entry(config::ApiType::OpenAiChatCompletions, server.url(""), key),
                                                         nullptr);
}

TurnStreamItem outcome_item(const core::ResolvedSelectionV1& selection, std::string served) {
  auto o = outcome::terminal_outcome(selection, core::InferenceCompletionStatus{Status::Completed}, "service_tier", served);
  return core::TurnChunk{core::TurnChunk::InferenceOutcome{std::move(*o)}};
}

TEST(ChatStream, RecordedCapturesWholeAndByteByByte) {
  const TurnRequest request = user_turn({"hi"});
  struct Row {
    std::string capture;
    std::vector<TurnStreamItem> expected;
  };
  const std::vector<Row> rows = {
      {"chat_text.sse",
       {start_thinking(0), thinking_delta(0, "Let me think."), start_text(1), text_delta(1, "Hi"), text_delta(1, " th\u00e9re"),
        usage(12, 7, std::nullopt, 4), block_stop(0), block_stop(1), outcome_item(*request.resolved_selection, "default")}},
      {"chat_tools.sse",
       {start_tool(0, "call_b", "read"), input_delta(0, R"({"path")"), input_delta(0, R"(: "a.txt"})"),
        start_tool(1, "call_a", "glob", json(R"({"extra_content":{"google":{"thought_signature":"c2ln"}}})")),
        input_delta(1, "{}"), usage(30, 9), usage(0, 0), block_stop(1), block_stop(0)}},
      {"chat_early_end.sse", {start_text(0), text_delta(0, "cut"), transport_failure("stream ended before [DONE]")}},
  };
  rt::Runtime runtime({.worker_threads = 2});
  base::log::Capture capture;
  for (const Row& row : rows)
    for (const auto& [delivery, items] : replay_capture(runtime, row.capture, request, [](const FakeServer& s) { return chat_provider(s); }))
      EXPECT_EQ(items, shown(row.expected)) << row.capture << (delivery == Delivery::whole ? " whole" : " by byte");
  const auto pending = capture.lines_with_message("OW-212: tool call has pending arguments that were never flushed at stream finish");
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_NE(pending[0].find("\"block_started\":false"), std::string::npos);
}

TEST(ChatStream, ConversionEdgeCases) {
  auto chunk = [](std::string_view text) { return *rl::try_from_json<ChatCompletionsChunk>(text); };
  ChatStreamState state;
  // Text first, reasoning later: indices follow opening order, stops thinking first.
  auto first = convert_chat_chunk(state, chunk(R"({"choices":[{"delta":{"content":"a"}}]})"));
  auto second = convert_chat_chunk(state, chunk(R"({"choices":[{"delta":{"reasoning_content":"","reasoning":"q"}}]})"));
  auto third = convert_chat_chunk(state, chunk(R"({"choices":[{"delta":{"reasoning_content":"r","reasoning":"q"}}],"service_tier":"  "})"));
  std::vector<TurnStreamItem> items;
  for (auto* list : {&first, &second, &third})
    for (auto& c : *list) items.push_back(c);
  for (auto& c : finish_chat_blocks(state)) items.push_back(c);
  EXPECT_EQ(shown(items), shown(std::vector<TurnStreamItem>{start_text(0), text_delta(0, "a"), start_thinking(1),
                                                            thinking_delta(1, "r"), block_stop(1), block_stop(0)}));
  EXPECT_EQ(state.served_service_tier, std::nullopt);

  // Deltas without an index: the position within the chunk's own list.
  ChatStreamState calls;
  convert_chat_chunk(calls, chunk(R"({"choices":[{"delta":{"tool_calls":[{"id":"a","function":{"name":"x"}},{"id":"b","function":{"name":"y"}}]}}]})"));
  auto later = convert_chat_chunk(calls, chunk(R"({"choices":[{"delta":{"tool_calls":[{"function":{"arguments":"{}"}}]}}]})"));
  EXPECT_EQ(shown(std::vector<TurnStreamItem>(later.begin(), later.end())), shown(std::vector<TurnStreamItem>{input_delta(0, "{}")}));

  // Cumulative usage reported twice; details without cached tokens.
  ChatStreamState usage_state;
  auto u1 = convert_chat_chunk(usage_state, chunk(R"({"usage":{"prompt_tokens":5,"completion_tokens":2,"prompt_tokens_details":{}}})"));
  auto u2 = convert_chat_chunk(usage_state, chunk(R"({"usage":{"prompt_tokens":4}})"));
  EXPECT_EQ(shown(std::vector<TurnStreamItem>{u1[0], u2[0]}), shown(std::vector<TurnStreamItem>{usage(5, 2), usage(0, 0)}));
}

rt::Task<std::vector<TurnStreamItem>> chat_items(std::string url, ChatStreamInputs inputs) {
  auto stream = spawn_chat_stream(EventSource(httpc::Client(), httpc::Request::json("POST", std::move(url), "{}")), std::move(inputs));
  co_return co_await drain(std::move(stream));
}

rt::Task<std::vector<TurnStreamItem>> deepinfra_items(std::string url, std::optional<DeepInfraOutcomeContext> context) {
  auto stream = spawn_deepinfra_chat_stream(EventSource(httpc::Client(), httpc::Request::json("POST", std::move(url), "{}")),
                                            "deepinfra", "m", std::move(context), 7);
  co_return co_await drain(std::move(stream));
}

TEST(ChatStream, UndecodableDataEndsTheStream) {
  const std::string good = R"({"choices":[{"delta":{"content":"ok"}}]})";
  const std::string no_delta = R"({"choices":[{"index":0,"finish_reason":"stop"}]})";
  FakeServer server([&](const Recorded& r) {
    if (r.target == "/no-delta") return sse_answer("data: " + good + "\n\ndata: " + no_delta + "\n\ndata: [DONE]\n\n", Delivery::whole);
    if (r.target == "/error-object")
      return sse_answer("data: {\"error\":{\"message\":\"later\"}}\n\ndata: {}\n\ndata: " + good + "\n\ndata: [DONE]\n\n", Delivery::whole);
    return sse_answer("data: " + good + "\n\ndata: not json\n\n", Delivery::whole);
  });
  rt::Runtime runtime({.worker_threads = 2});
  ChatStreamInputs inputs{"p", "chat-generic", "m", {}, true, 1};
  auto items = runtime.block_on(chat_items(server.url("/no-delta"), inputs));
  ASSERT_EQ(items.size(), 3u);
  const auto& parse = std::get<ProviderError::Other>(items[2].error().v);
  EXPECT_EQ(parse.code, "chat_completions_parse");
  EXPECT_TRUE(parse.message.starts_with("missing field `delta` at line 1 column ")) << parse.message;
  EXPECT_TRUE(parse.message.ends_with("\n\nSSE data:\n" + no_delta));
  EXPECT_EQ(std::get<ProviderError::Other>(runtime.block_on(chat_items(server.url("/text"), inputs)).back().error().v).code,
            "chat_completions_parse");
  // An in-stream error object and an empty object are ignored.
  EXPECT_EQ(shown(runtime.block_on(chat_items(server.url("/error-object"), inputs))),
            shown(std::vector<TurnStreamItem>{start_text(0), text_delta(0, "ok"), block_stop(0)}));
}

ProviderError context_too_large(std::optional<std::string> code, std::uint64_t chars) {
  core::ProviderUpstreamErrorMetadata upstream;
  upstream.phase = core::ProviderErrorPhase::http_response;
  upstream.http_status = 400;
  upstream.code = std::move(code);
  upstream.message_char_length = chars;
  return ProviderError{ProviderError::ContextTooLarge{upstream}};
}

TEST(ChatStream, ErrorClassificationByStatus) {
  const std::string phrases = R"j({"error":{"message":"This model's MAXIMUM   context length is 8192 tokens. However, you requested 9000 tokens (8000 in the Messages)"}})j";
  const std::string unmatched = R"({"error":{"code":400,"message":"bad thing"}})";
  const std::string big(20000, 'b');
  const std::string exact(16384, 'e');
  const std::string body_prefix = "\n\nResponse body:\n";
  struct Row {
    Answer answer;
    ProviderError expected;
  };
  const std::vector<Row> rows = {
      {{400, {}, R"({"error":{"code":"context_length_exceeded","message":"x"}})"}, context_too_large("context_length_exceeded", 1)},
      {{400, {}, R"({"error":{"code":"array_above_max_length"}})"}, context_too_large("array_above_max_length", 0)},
      {{400, {}, phrases}, context_too_large(std::nullopt, 111)},
      {{400, {}, R"({"message":"Input length 9000 exceeds the model's maximum context length of 8192 tokens"})"}, context_too_large(std::nullopt, 75)},
      {{400, {}, R"({"error":"bad","code":"context_length_exceeded","message":"m"})"}, context_too_large("context_length_exceeded", 1)},
      {{400, {}, unmatched}, other_error("http_400", "400 Bad Request" + body_prefix + unmatched)},
      {{400, {}, "not json"}, other_error("http_400", "400 Bad Request" + body_prefix + "not json")},
      {{400, {}, ""}, other_error("http_400", "400 Bad Request\n\nResponse body: <empty>")},
      {{401, {}, ""}, ProviderError{ProviderError::AuthFailed{}}},
      {{403, {}, "{}"}, ProviderError{ProviderError::AuthFailed{}}},
      {{404, {}, R"([{"error":{"message":"No such model: m"}}])"},
       ProviderError{ProviderError::ModelNotFound{core::ModelNotFoundDetail::create("No such model: m")}}},
      {{404, {}, "[]"}, ProviderError{ProviderError::ModelNotFound{}}},
      {{404, {}, R"({"message":"gone"})"}, ProviderError{ProviderError::ModelNotFound{core::ModelNotFoundDetail::create("gone")}}},
      {{404, {}, R"({"error":{"code":"x"},"message":"beside"})"}, ProviderError{ProviderError::ModelNotFound{}}},
      {{408, {}, ""}, ProviderError{ProviderError::Transport{"408 Request Timeout", core::TransportKind::timeout, std::nullopt}}},
      {{429, {"Retry-After: 7"}, R"({"error":{"code":"engine_overloaded"}})"}, ProviderError{ProviderError::RateLimited{7}}},
      {{429, {"Retry-After: Wed, 21 Oct 2015 07:28:00 GMT"}, ""}, ProviderError{ProviderError::RateLimited{}}},
      {{503, {"Retry-After: 7"}, R"({"error":{"code":"slow_down"}})"}, ProviderError{ProviderError::RateLimited{7}}},
      {{502, {}, R"({"code":"no_capacity"})"}, ProviderError{ProviderError::RateLimited{}}},
      {{503, {}, big}, transport_failure("503 Service Unavailable" + body_prefix + big.substr(0, 16384) + "\u2026 (truncated)").error()},
      {{503, {}, exact}, transport_failure("503 Service Unavailable" + body_prefix + exact + "\u2026 (truncated)").error()},
      {{500, {}, ""}, transport_failure("500 Internal Server Error" + body_prefix).error()},
      {{402, {}, "pay"}, other_error("chat_completions_sse", "402 Payment Required" + body_prefix + "pay")},
      {{200, {"Content-Type: text/plain"}, "hello"},
       transport_failure("invalid content-type \"text/plain\" for HTTP 200 OK" + body_prefix + "hello").error()},
  };
  std::vector<Answer> answers;
  for (const Row& row : rows) answers.push_back(row.answer);
  rt::Runtime runtime({.worker_threads = 2});
  const auto turns = turns_against_answers(runtime, answers, [](const FakeServer& s) { return chat_provider(s); });
  for (std::size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ(turns[i], shown(std::vector<TurnStreamItem>{failure(rows[i].expected)})) << rows[i].answer.status;
}

TEST(ChatStream, VendorAndDeepInfraForms) {
  const std::string phrases = R"({"error":{"message":"the input is 9000 tokens, which is longer than the model's context length"}})";
  const std::string expiry = R"({"error":{"code":"engine_overloaded","message":"queue"}})";
  std::string answer;
  FakeServer server([&](const Recorded& r) {
    if (r.target == "/400") return plain_answer(400, {}, phrases);
    if (r.target == "/429") return plain_answer(429, {"Retry-After: 3"}, expiry);
    if (r.target == "/503") return plain_answer(503, {}, R"({"error":{"code":"slow_down"}})");
    return sse_answer(answer, Delivery::whole);
  });
  rt::Runtime runtime({.worker_threads = 2});
  // Vendors match context phrases only by code.
  ChatStreamInputs vendor{"p", "chat-mistral", "m", {}, false, 3};
  EXPECT_EQ(std::get<ProviderError::Other>(runtime.block_on(chat_items(server.url("/400"), vendor)).back().error().v).code, "http_400");

  DeepInfraOutcomeContext context{core::ResolvedSelectionV1{"m", std::nullopt, {}, std::nullopt}, "priority", std::nullopt, false};
  auto failed_outcome = [&](Status status, std::optional<std::string> served) {
    DeepInfraOutcomeContext c = context;
    c.served_service_tier = std::move(served);
    return TurnStreamItem(core::TurnChunk{core::TurnChunk::InferenceOutcome{*deepinfra_outcome(c, status)}});
  };
  EXPECT_EQ(shown(runtime.block_on(deepinfra_items(server.url("/400"), context))),
            shown(std::vector<TurnStreamItem>{failed_outcome(Status::Failed, std::nullopt), failure(context_too_large(std::nullopt, 73))}));
  EXPECT_EQ(shown(runtime.block_on(deepinfra_items(server.url("/429"), std::nullopt))),
            shown(std::vector<TurnStreamItem>{failure(other_error(
                "deepinfra_flex_queue_expiry",
                "DeepInfra rejected the request because capacity was unavailable (flex queue expiry or fail_fast)\n\nResponse body:\n" +
                    expiry))}));
  EXPECT_EQ(shown(runtime.block_on(deepinfra_items(server.url("/503"), std::nullopt))),
            shown(std::vector<TurnStreamItem>{
                transport_failure("503 Service Unavailable\n\nResponse body:\n{\"error\":{\"code\":\"slow_down\"}}")}));

  // The DeepInfra outcome comes before the stops; served tiers are tracked whatever their text.
  answer = "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}],\"service_tier\":\"default\"}\n\ndata: [DONE]\n\n";
  EXPECT_EQ(shown(runtime.block_on(deepinfra_items(server.url("/ok"), context))),
            shown(std::vector<TurnStreamItem>{start_text(0), text_delta(0, "x"), failed_outcome(Status::Completed, "default"),
                                              block_stop(0)}));
  answer = "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n";
  EXPECT_EQ(shown(runtime.block_on(deepinfra_items(server.url("/ok"), context))),
            shown(std::vector<TurnStreamItem>{start_text(0), text_delta(0, "x"), failed_outcome(Status::Incomplete, std::nullopt),
                                              transport_failure("stream ended before [DONE]")}));
  EXPECT_EQ(shown(runtime.block_on(deepinfra_items(server.url("/ok"), std::nullopt))),
            shown(std::vector<TurnStreamItem>{start_text(0), text_delta(0, "x"), transport_failure("stream ended before [DONE]")}));
}

TEST(ChatStream, DeepInfraOutcomeInterpretation) {
  struct Row {
    std::optional<std::string> requested, served;
    std::string interpretation;
  };
  const std::vector<Row> rows = {
      {"priority", "default", "downgraded"}, {std::nullopt, "priority", "upgraded"}, {"flex", "flex", "equivalent"},
      {"flex", "priority", "priority"},      {std::nullopt, std::nullopt, "unreported"},
  };
  for (const Row& row : rows) {
    DeepInfraOutcomeContext context{core::ResolvedSelectionV1{"m", std::nullopt, {}, std::nullopt}, row.requested, row.served, false};
    auto outcome = deepinfra_outcome(context, Status::Completed);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(core::as_str(outcome->normalized_interpretation), row.interpretation);
    EXPECT_EQ(outcome->raw_provider_values.len(), row.served ? 1u : 0u);
    EXPECT_EQ(deepinfra_outcome(context, Status::Completed), std::nullopt);   // once per stream
  }
}

TEST(ChatStream, StalledErrorBodyGivesUpAfterFiveSecondsOnTheRuntimeClock) {
  FakeServer server([](const Recorded&) {
    Script s;
    s.steps.push_back({httpc::testing::head(503, "Service Unavailable", {"Content-Length: 100"}) + "partial"});
    s.hold_open = true;
    return s;
  });
  auto clock = std::make_shared<rt::ManualClock>();
  rt::Runtime runtime({.worker_threads = 2, .clock = clock});
  std::thread advancer([&] {
    while (!clock->next_deadline()) std::this_thread::yield();
    clock->advance(std::chrono::seconds(5));
  });
  auto items = runtime.block_on(chat_items(server.url("/"), ChatStreamInputs{"p", "chat-generic", "m", {}, true, 5}));
  advancer.join();
  EXPECT_EQ(shown(items), shown(std::vector<TurnStreamItem>{transport_failure("503 Service Unavailable")}));
}

rt::Task<std::optional<TurnStreamItem>> first_item(ProviderHandle provider) {
  TurnRequest request = user_turn({"hi"});
  auto shared = std::make_shared<const TurnRequest>(std::move(request));
  auto stream = co_await provider->stream_turn(std::move(shared));
  auto item = co_await (*stream)->next();
  co_return item;   // the stream is dropped here while the server stays silent
}

TEST(ChatStream, ADroppedConsumerEndsTheParserWhileTheServerIsSilent) {
  FakeServer server([](const Recorded&) {
    Script s = sse_answer("data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n", Delivery::whole);
    s.steps.pop_back();
    s.hold_open = true;
    return s;
  });
  rt::Runtime runtime({.worker_threads = 2});
  auto item = runtime.block_on(first_item(chat_provider(server)));
  ASSERT_TRUE(item && *item);
  for (int i = 0; i < 1000 && server.client_hangups() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server.client_hangups(), 1);
}

TEST(ChatGeneric, HeadersConstructionAndModels) {
  FakeServer server([](const Recorded& r) {
    if (r.target == "/models") return plain_answer(200, {}, R"({"data":[{"id":"a"}]})");
    return sse_answer("data: [DONE]\n\n", Delivery::whole);
  });
  rt::Runtime runtime({.worker_threads = 2});
  TurnRequest request = user_turn({"hi"});
  request.send_session_header = true;
  request.set_turn_identity(ProviderTurnIdentity{"sess", "thr", "conv", "", {}, std::nullopt});
  EXPECT_TRUE(runtime.block_on(run_turn(chat_provider(server), request))->empty());
  EXPECT_TRUE(runtime.block_on(run_turn(chat_provider(server, std::pair{std::string("az"), config::AuthFormat::azure_api_key}), user_turn({"hi"}))));
  auto bearer = chat_provider(server, std::pair{std::string("sk"), config::AuthFormat::bearer_token});
  EXPECT_EQ(runtime.block_on(bearer->list_models()).value_or(std::vector<std::string>{}), std::vector<std::string>{"a"});
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/chat/completions");
  EXPECT_EQ(seen[0].header("authorization"), "");
  EXPECT_EQ(seen[0].header("api-key"), "");
  EXPECT_EQ(seen[0].header("x-ostrawind-session"), "sess");
  EXPECT_EQ(seen[0].header("x-ostrawind-conversation"), "conv");
  EXPECT_EQ(seen[0].body, R"({"model":"m-1","messages":[{"role":"user","content":"hi"}],"stream":true})");
  EXPECT_EQ(seen[1].header("api-key"), "az");
  EXPECT_EQ(seen[1].header("authorization"), "");
  EXPECT_EQ(seen[2].method, "GET");
  EXPECT_EQ(seen[2].target, "/models");
  EXPECT_EQ(seen[2].header("authorization"), "Bearer sk");

  auto entry = provider_entry(config::ApiType::OpenAiChatCompletions, "https://x.example");
  entry.auth = config::RuntimeProviderAuthConfig{config::RuntimeProviderAuthConfig::CopilotCliLogin{}};
  EXPECT_EQ(ChatCompletionsGenericProvider::new_with_roots(entry, nullptr).error().display(),
            "provider error auth_kind_mismatch: Generic Chat Completions requires static_key or no_auth auth");
  entry = provider_entry(config::ApiType::OpenAiChatCompletions, "https://x.example",
                         std::pair{std::string("k"), config::AuthFormat::anthropic_x_api_key});
  EXPECT_EQ(ChatCompletionsGenericProvider::new_with_roots(entry, nullptr).error().display(),
            "provider error auth_format_mismatch: Generic Chat Completions expected BearerToken or AzureApiKey, got AnthropicXApiKey");

  // An invalid base URL fails after the body is built, before anything is sent; diagnostics are
  // always unsupported.
  auto bad = *ChatCompletionsGenericProvider::new_with_roots(provider_entry(config::ApiType::OpenAiChatCompletions, "x.example"), nullptr);
  EXPECT_EQ(std::get<ProviderError::Other>(runtime.block_on(run_turn(bad, user_turn({"hi"}))).error().v).code, "invalid_provider_url");
  EXPECT_EQ(std::get<ProviderError::Other>(runtime.block_on(bad->list_models()).error().v).code, "invalid_provider_url");
  TurnRequest refused = user_turn({"hi"});
  refused.model.reasoning = config::ModelReasoningCapability{config::ModelReasoningCapability::Thinking{true}};
  refused.reasoning_effort = core::ReasoningEffort::from_wire("none");
  EXPECT_EQ(bad->request_diagnostics(refused), ProviderRequestDiagnostics::unsupported("openai_chat_completions"));
}

TEST(ChatErrors, TruncationAndBodies) {
  EXPECT_EQ(truncate_for_error(std::string(16384, 'a'), 16384), std::string(16384, 'a'));
  EXPECT_EQ(truncate_for_error(std::string(16385, 'a'), 16384),
            std::string(16384, 'a') + "\u2026 <truncated after 16384 bytes>");
  const std::string split = std::string(16383, 'a') + "\u00e9";   // byte 16384 is inside the last character
  EXPECT_EQ(truncate_for_error(split + "z", 16384), std::string(16383, 'a') + "\u2026 <truncated after 16383 bytes>");
  EXPECT_EQ(format_bounded_error_body_message("500 Internal Server Error", "b", false), "500 Internal Server Error\n\nResponse body:\nb");
  EXPECT_FALSE(classify_chat_http_400("Response body:\n" + truncate_for_error(std::string(20000, '{'), 16384), true));
  EXPECT_TRUE(deepinfra_body_is_queue_expiry("Response body:\n{\"error\":{\"code\":\"engine_overloaded\"}}"));
  EXPECT_FALSE(deepinfra_body_is_queue_expiry("{\"error\":{\"code\":503}}"));
  EXPECT_EQ(chat_404_upstream_message(R"({"error":{"message":"inner"},"message":"outer"})"), "inner");
  EXPECT_EQ(chat_404_upstream_message("not json"), std::nullopt);
}

}  // namespace
}  // namespace ow::providers::openai_chat::chat_stream_test
