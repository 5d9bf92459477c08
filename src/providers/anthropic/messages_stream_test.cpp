// Real Messages turns: recorded event streams served by the fake server through the real client,
// whole and one byte per chunk, give exact chunk sequences; error answers, broken connections and
// error events give the exact ProviderErrors; the request goes out only at the first poll.
#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "httpc/fake_server.hpp"
#include "providers/anthropic/generic.hpp"
#include "providers/outcome.hpp"
#include "providers/testing/harness.hpp"
#include "rt/runtime.hpp"

namespace ow::providers::anthropic {
namespace {

using core::ProviderError;
using httpc::testing::FakeServer;
using httpc::testing::Recorded;
using httpc::testing::Script;
using namespace providers::testing;

ProviderHandle messages_provider(const FakeServer& server, AnthropicSettings settings = {},
                                 config::AuthFormat format = config::AuthFormat::anthropic_x_api_key) {
  auto entry = provider_entry(config::ApiType::Anthropic, server.url(""), std::pair{std::string("sk-test"), format});
  return *AnthropicGenericProvider::new_with_roots(entry, nullptr, std::move(settings));
}

TurnStreamItem outcome_item(const TurnRequest& request, std::optional<std::string_view> speed) {
  auto o = outcome::terminal_outcome(*request.resolved_selection,
                                     core::InferenceCompletionStatus{core::InferenceCompletionStatusKnown::Completed}, "speed", speed);
  return core::TurnChunk{core::TurnChunk::InferenceOutcome{std::move(*o)}};
}

TEST(MessagesStream, RecordedCapturesWholeAndByteByByte) {
  const TurnRequest request = user_turn({"hi"}, "m-captures");
  using P = core::BlockDeltaPayload;
  struct Row {
    std::string capture;
    std::vector<TurnStreamItem> expected;
  };
  const std::vector<Row> rows = {
      {"messages_text.sse",
       {usage(100, 0), start_text(0), text_delta(0, "Hello"), text_delta(0, ", w\u00f6rld \u2014 \U0001F30D"), block_stop(0),
        usage(0, 50), outcome_item(request, std::nullopt)}},
      {"messages_tools.sse",
       {usage(2048, 3, 1024, 512), start_thinking(0), thinking_delta(0, "The user wants the files."),
        delta(0, P{P::SignatureDelta{"EqQBCgIYAhIM1gbcDa9GJwZA2b3hGgxBdjrkzLoky3dl1pkiMOYds"}}), block_stop(0),
        block_start(1, {core::ContentBlockKind::RedactedThinking{}}), block_stop(1),
        start_tool(2, "toolu_01A09q90qw90lq917835lq9", "glob"), input_delta(2, ""), input_delta(2, R"({"pattern": "src/)"),
        input_delta(2, R"(**/*.rs"})"), block_stop(2), usage(0, 86, 0, 0), outcome_item(request, "fast")}},
      {"messages_refusal.sse",
       {usage(10, 1), start_text(0), text_delta(0, "I can"), block_stop(0), usage(0, 3),
        core::TurnChunk{core::TurnChunk::Refusal{"cyber"}}, usage(0, 2), usage(0, 0), outcome_item(request, std::nullopt)}},
      {"messages_early_end.sse",
       {usage(10, 1), start_text(0), text_delta(0, "partial"), block_stop(0),
        transport_failure("stream ended before message_stop", core::TransportKind::other)}},
      {"messages_error_event.sse",
       {usage(10, 1), start_text(0), text_delta(0, "Sure"), failure(ProviderError{ProviderError::RateLimited{}})}},
  };
  rt::Runtime runtime({.worker_threads = 2});
  base::log::Capture capture;
  for (const Row& row : rows)
    for (const auto& [delivery, items] : replay_capture(runtime, row.capture, request, [](const FakeServer& s) { return messages_provider(s); }))
      EXPECT_EQ(items, shown(row.expected)) << row.capture << (delivery == Delivery::whole ? " whole" : " by byte");
  // The unknown event and the unknown delta: raw data logged only the first time for the triple.
  const auto unknown = capture.lines_with_message("ignoring unknown Anthropic event type");
  ASSERT_EQ(unknown.size(), 4u);
  EXPECT_NE(unknown[0].find("\"event_type\":\"citations_delta\""), std::string::npos);
  EXPECT_NE(unknown[0].find("first_detection"), std::string::npos);
  EXPECT_NE(unknown[1].find("\"event_type\":\"content_block_annotation\""), std::string::npos);
  EXPECT_EQ(unknown[2].find("first_detection"), std::string::npos);
  EXPECT_EQ(unknown[3].find("\"data\""), std::string::npos);
}

// Chunk sizes of a body as the client hands them over.
rt::Task<std::vector<std::size_t>> chunk_sizes(std::string url) {
  httpc::Client client;
  httpc::Request request;
  request.url = std::move(url);
  auto response = co_await client.send(std::move(request));
  std::vector<std::size_t> sizes;
  while (response) {
    auto chunk = co_await response->body.next();
    if (!chunk || !*chunk) break;
    sizes.push_back((*chunk)->size());
  }
  co_return sizes;
}

TEST(MessagesStream, ByteByByteDeliveryReallySplits) {
  const std::string body = read_capture("messages_text.sse");
  FakeServer server([&](const Recorded&) { return sse_answer(body, Delivery::byte_by_byte); });
  rt::Runtime runtime({.worker_threads = 1});
  EXPECT_EQ(runtime.block_on(chunk_sizes(server.url("/"))), std::vector<std::size_t>(body.size(), 1));
}

ProviderError with_upstream(std::optional<std::uint64_t> chars) {
  core::ProviderUpstreamErrorMetadata upstream;
  upstream.phase = core::ProviderErrorPhase::http_response;
  upstream.code = "request_too_large";
  upstream.http_status = 413;
  upstream.message_char_length = chars;
  return ProviderError{ProviderError::ContextTooLarge{upstream}};
}

TEST(MessagesStream, ErrorAnswersByStatus) {
  std::string wide;
  for (int i = 0; i < 20000; ++i) wide += "\u00e9";
  const std::string exact(16384, 'x');
  const std::string bad_request = R"({"type":"error","error":{"type":"invalid_request_error","message":"max_tokens: too big"}})";
  const std::string status_413 = "413 " + std::string(httpc::reason_phrase(413));
  struct Row {
    Answer answer;
    ProviderError expected;
  };
  const std::vector<Row> rows = {
      {{401, {}, "{}"}, ProviderError{ProviderError::AuthFailed{}}},
      {{403, {}, ""}, ProviderError{ProviderError::AuthFailed{}}},
      {{404, {}, "missing"}, ProviderError{ProviderError::ModelNotFound{}}},
      {{408, {}, ""}, ProviderError{ProviderError::Transport{"408", core::TransportKind::timeout, std::nullopt}}},
      {{413, {}, "  "}, with_upstream(status_413.size())},
      {{429, {"Retry-After: 7"}, ""}, ProviderError{ProviderError::RateLimited{7}}},
      {{429, {"Retry-After: -5"}, ""}, ProviderError{ProviderError::RateLimited{0}}},
      {{429, {"Retry-After: 1.5"}, ""}, ProviderError{ProviderError::RateLimited{}}},
      {{429, {"Retry-After: Wed, 21 Oct 2015 07:28:00 GMT"}, ""}, ProviderError{ProviderError::RateLimited{}}},
      {{529, {"Retry-After: 7"}, "overloaded"}, ProviderError{ProviderError::RateLimited{7}}},
      {{529, {}, ""}, ProviderError{ProviderError::RateLimited{}}},
      {{503, {}, "upstream body is dropped"}, ProviderError{ProviderError::Transport{"503", core::TransportKind::other, std::nullopt}}},
      {{400, {}, bad_request}, other_error("http_400", "400 Bad Request\n\nResponse body:\n" + bad_request)},
      {{400, {}, wide}, other_error("http_400", "400 Bad Request\n\nResponse body:\n" + wide.substr(0, 2 * 16384) + "\n...[truncated]")},
      {{400, {}, exact}, other_error("http_400", "400 Bad Request\n\nResponse body:\n" + exact)},
      {{409, {}, ""}, other_error("http_409", "409 Conflict")},
      {{200, {"Content-Type: application/json"}, "{}"},
       ProviderError{ProviderError::Transport{"invalid content type \"application/json\"", core::TransportKind::other, std::nullopt}}},
  };
  std::vector<Answer> answers;
  for (const Row& row : rows) answers.push_back(row.answer);
  rt::Runtime runtime({.worker_threads = 2});
  const auto turns = turns_against_answers(runtime, answers, [](const FakeServer& s) { return messages_provider(s); });
  for (std::size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ(turns[i], shown(std::vector<TurnStreamItem>{failure(rows[i].expected)})) << rows[i].answer.status;
}

TEST(MessagesStream, BrokenConnections) {
  rt::Runtime runtime({.worker_threads = 2});
  auto refused_entry = provider_entry(config::ApiType::Anthropic, "http://127.0.0.1:" + std::to_string(httpc::testing::free_port()),
                                      std::pair{std::string("k"), config::AuthFormat::anthropic_x_api_key});
  auto refused = runtime.block_on(run_turn(*AnthropicGenericProvider::new_with_roots(refused_entry, nullptr), user_turn({"hi"})));
  ASSERT_TRUE(refused);
  ASSERT_EQ(refused->size(), 1u);
  EXPECT_EQ(std::get<ProviderError::Transport>(refused->front().error().v).kind, core::TransportKind::connection_refused);

  const std::string body = read_capture("messages_text.sse");
  FakeServer resetting([&](const Recorded&) {
    Script s = sse_answer(body.substr(0, body.find("event: content_block_delta")), Delivery::whole);
    s.steps.pop_back();   // no final chunk: the connection is reset instead
    s.abort = true;
    return s;
  });
  auto reset = runtime.block_on(run_turn(messages_provider(resetting), user_turn({"hi"})));
  ASSERT_TRUE(reset);
  ASSERT_EQ(reset->size(), 3u);
  EXPECT_EQ(std::get<ProviderError::Transport>(reset->back().error().v).kind, core::TransportKind::stream_interrupted)
      << shown(reset->back());
}

TEST(MessagesStream, NothingIsSentBeforeTheFirstPollAndThePostIsGolden) {
  const std::string body = read_capture("messages_text.sse");
  FakeServer server([&](const Recorded&) { return sse_answer(body, Delivery::whole); });
  rt::Runtime runtime({.worker_threads = 2});
  // The local server plays first-party: bearer key and the beta header.
  auto p = messages_provider(server, AnthropicSettings{"127.0.0.1"}, config::AuthFormat::bearer_token);
  TurnRequest request = user_turn({"hi"});
  request.send_session_header = true;
  request.set_turn_identity(ProviderTurnIdentity{"sess-1", "thr", "conv-1", "", {}, std::nullopt});
  auto stream = runtime.block_on(p->stream_turn(std::make_shared<const TurnRequest>(std::move(request))));
  ASSERT_TRUE(stream);
  EXPECT_TRUE(server.requests().empty());
  auto first = runtime.block_on((*stream)->next());
  ASSERT_TRUE(first && *first);
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/messages");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer sk-test");
  EXPECT_EQ(seen[0].header("anthropic-beta"), "oauth-2025-04-20");
  EXPECT_EQ(seen[0].header("x-api-key"), "");
  EXPECT_EQ(seen[0].header("user-agent"), "Ostrawind v0.10.2");
  EXPECT_EQ(seen[0].header("x-ostrawind-session"), "sess-1");
  EXPECT_EQ(seen[0].header("x-ostrawind-conversation"), "conv-1");
  // First-party by default: the last markable block carries the cache marker.
  EXPECT_EQ(seen[0].body,
            R"({"model":"m-1","max_tokens":8192,"stream":true,"messages":[{"role":"user","content":)"
            R"([{"type":"text","text":"hi","cache_control":{"type":"ephemeral","ttl":"1h"}}]}]})");
}

TEST(MessagesStream, ListModels) {
  FakeServer server([](const Recorded&) { return plain_answer(200, {}, R"({"data":[{"id":"claude-a"},{"id":"claude-b"}]})"); });
  rt::Runtime runtime({.worker_threads = 1});
  auto p = messages_provider(server);
  auto ids = runtime.block_on(p->list_models());
  EXPECT_EQ(ids.value_or(std::vector<std::string>{}), (std::vector<std::string>{"claude-a", "claude-b"}));
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/v1/models");
  EXPECT_EQ(seen[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(seen[0].header("x-api-key"), "sk-test");
  EXPECT_EQ(seen[0].header("anthropic-beta"), "");
}

}  // namespace
}  // namespace ow::providers::anthropic
