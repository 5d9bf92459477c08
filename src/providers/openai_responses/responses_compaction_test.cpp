// Native compaction over the Responses endpoint: a recorded stream against the fake server gives
// the continuation; each broken stream gives its own error; the 16 MiB budget counts retained
// items, the captured item and the unconsumed bytes, and fails on one event larger than it.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "base/record/api.hpp"
#include "httpc/fake_server.hpp"
#include "providers/openai_responses/compaction.hpp"
#include "providers/openai_responses/provider.hpp"
#include "providers/testing/harness.hpp"
#include "rt/runtime.hpp"

namespace ow::providers::openai_responses {
namespace {

using core::ProviderError;
using httpc::testing::FakeServer;
using httpc::testing::Recorded;
using namespace providers::testing;

std::string sse(const std::vector<std::string>& payloads) {
  std::string out;
  for (const auto& p : payloads) out.append("data: ").append(p).append("\n\n");
  return out;
}

const std::string kItem = R"({"id":"cmp_01","type":"compaction","encrypted_content":"enc"})";
const std::string kAdded = R"({"type":"response.output_item.added","output_index":0,"item":)" + kItem + "}";
const std::string kDone = R"({"type":"response.output_item.done","output_index":0,"item":)" + kItem + "}";
const std::string kCompleted =
    R"({"type":"response.completed","response":{"id":"resp_2","usage":{"input_tokens":10,"output_tokens":2}}})";

std::expected<NativeCompactionResult, ProviderError> read(const std::string& body, std::vector<rl::Json> retained = {}) {
  NativeCompactionReader reader(std::move(retained));
  for (char byte : body)
    if (auto step = reader.feed(std::string_view(&byte, 1)); !step) return std::unexpected(std::move(step.error()));
  return reader.finish();
}

ProviderError malformed(std::string detail) { return ProviderError{ProviderError::ProtocolMalformed{std::move(detail)}}; }
ProviderError transport(std::string message) {
  return ProviderError{ProviderError::Transport{std::move(message), core::TransportKind::other, std::nullopt}};
}
const ProviderError kBudget = malformed("native compaction response exceeded the 16777216 byte limit");

TEST(ResponsesCompaction, RecordedStreamGivesTheContinuation) {
  std::vector<Recorded> seen;
  for (Delivery delivery : {Delivery::whole, Delivery::byte_by_byte}) {
    const std::string body = read_capture("responses_compaction.sse");
    FakeServer server([&](const Recorded&) { return sse_answer(body, delivery); });
    auto provider = *OpenAiResponsesProvider::new_with_roots(
        provider_entry(config::ApiType::OpenAi, server.url("/v1"), std::pair{std::string("sk"), config::AuthFormat::bearer_token}),
        nullptr);
    TurnRequest turn = user_turn({"keep me", "and me"});
    turn.messages.insert(turn.messages.begin() + 1,
                         core::Message{core::Message::Assistant{{core::ContentBlock{core::ContentBlock::Text{"answer", std::nullopt}}}, {}, {}, {}, false}});
    rt::Runtime runtime({.worker_threads = 2});
    auto result = runtime.block_on(provider->native_compact(NativeCompactionRequest::responses_trigger_v1(turn)));
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->response_id, "resp_cmp_02");
    EXPECT_EQ(result->usage, (core::NativeCompactionUsageV1{900, 120, 300}));
    const auto& retained = result->continuation.retained_items();
    ASSERT_EQ(retained.size(), 2u);
    EXPECT_EQ(retained[0], parse_json(R"({"type":"message","role":"user","content":[{"type":"input_text","text":"keep me"}]})"));
    // The copy from the added event, not the done event's.
    EXPECT_EQ(result->continuation.opaque_item().value(),
              parse_json(R"({"id":"cmp_01","type":"compaction","encrypted_content":"gAAAAB-compacted-context"})"));
    ASSERT_EQ(server.requests().size(), 1u);
    const Recorded r = server.requests()[0];
    EXPECT_EQ(r.target, "/v1/responses");
    EXPECT_EQ(r.header("Authorization"), "Bearer sk");
    EXPECT_NE(r.body.find(R"({"type":"compaction_trigger"}],"stream":true,"store":false)"), std::string::npos) << r.body;
  }
}

TEST(ResponsesCompaction, BrokenStreams) {
  const std::string usage_without_cache =
      R"({"type":"response.completed","response":{"usage":{"input_tokens":1,"output_tokens":1,"input_tokens_details":{}}}})";
  struct Row {
    std::string name;
    std::string body;
    ProviderError want;
  };
  const std::vector<Row> rows = {
      {"two items with different ids",
       sse({kAdded, R"({"type":"response.output_item.added","output_index":1,"item":{"id":"cmp_02","type":"compaction","encrypted_content":"e"}})"}),
       malformed("native compaction response contained multiple compaction items")},
      {"a second item without an id",
       sse({kAdded, R"({"type":"response.output_item.done","output_index":1,"item":{"type":"compaction","encrypted_content":"e"}})"}),
       malformed("native compaction response contained multiple compaction items")},
      {"usage null", sse({kAdded, R"({"type":"response.completed","response":{"usage":null}})"}),
       malformed("native compaction response.completed omitted usage")},
      {"a torn trailing event", sse({kAdded, kCompleted}) + "data: {\"type\"",
       transport("native compaction stream ended with a torn SSE event")},
      {"an empty body", "", transport("native compaction stream ended before response.completed")},
      {"no compaction item",
       sse({R"({"type":"response.output_item.added","output_index":0,"item":{"type":"message","id":"m"}})", kCompleted}),
       malformed("native compaction response contained no compaction item")},
      {"incomplete", sse({kAdded, R"({"type":"response.incomplete"})"}),
       other_error("native_compaction_incomplete", "native compaction response ended incomplete")},
      {"failed without an error", sse({R"({"type":"response.failed","response":{}})"}),
       malformed("native compaction response.failed omitted error")},
      {"failed with an unreadable error", sse({R"({"type":"response.failed","error":{"code":"x"}})"}),
       malformed("invalid native compaction failure: ") },
      {"failed with a readable error", sse({R"({"type":"response.failed","response":{"error":{"code":"server_is_overloaded","message":"busy"}}})"}),
       ProviderError{ProviderError::RateLimited{std::nullopt}}},
      {"an error event with top-level members", sse({R"({"type":"error","code":"bad","message":"nope"})"}),
       other_error("bad", "nope")},
      {"an error event with neither error nor message", sse({R"({"type":"error","code":"bad"})"}),
       malformed("invalid native compaction error: ")},
      {"data that is not JSON", sse({"{oops"}), malformed("invalid native compaction SSE event: ")},
      {"invalid UTF-8", "data: {\"type\":\"\xff\"}\n\n", malformed("native compaction stream contained invalid UTF-8")},
      {"unreadable usage", sse({kAdded, R"({"type":"response.completed","response":{"usage":{"input_tokens":-1,"output_tokens":1}}})"}),
       malformed("invalid native compaction usage: ")},
      {"an item that is not valid", sse({R"({"type":"response.output_item.added","output_index":0,"item":{"type":"compaction","id":"k"}})", kCompleted}),
       other_error("native_compaction_invalid_result", "")},
      {"an error after completion still fails", sse({kAdded, kCompleted, R"({"type":"error","error":{"code":"model_not_found","message":"m"}})"}),
       ProviderError{ProviderError::ModelNotFound{std::nullopt}}},
  };
  for (const Row& row : rows) {
    auto got = read(row.body);
    ASSERT_FALSE(got) << row.name;
    // Parser and validation texts are the libraries'; their prefix is ours.
    const auto* want_malformed = std::get_if<ProviderError::ProtocolMalformed>(&row.want.v);
    const auto* got_malformed = std::get_if<ProviderError::ProtocolMalformed>(&got.error().v);
    const auto* want_other = std::get_if<ProviderError::Other>(&row.want.v);
    const auto* got_other = std::get_if<ProviderError::Other>(&got.error().v);
    if (want_malformed && want_malformed->detail.ends_with(": ")) {
      ASSERT_TRUE(got_malformed) << row.name << ": " << got.error().display();
      EXPECT_TRUE(got_malformed->detail.starts_with(want_malformed->detail)) << row.name << ": " << got_malformed->detail;
    } else if (want_other && want_other->message.empty() && want_other->code == "native_compaction_invalid_result") {
      ASSERT_TRUE(got_other) << row.name;
      EXPECT_EQ(got_other->code, want_other->code);
    } else {
      EXPECT_EQ(got.error(), row.want) << row.name << ": " << got.error().display();
    }
  }
  // Trailing blank lines are fine; cached tokens absent stay absent.
  auto ok = read(sse({kAdded, kDone, usage_without_cache}) + "\r\n\n");
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->usage.cache_read_input_tokens, std::nullopt);
}

TEST(ResponsesCompaction, ByteBudget) {
  // Unconsumed bytes up to exactly the limit pass; one more fails.
  {
    NativeCompactionReader reader({});
    EXPECT_TRUE(reader.feed(std::string(kNativeCompactionByteLimit, 'x')));
    EXPECT_EQ(reader.feed("x").error(), kBudget);
  }
  // One event larger than the limit, even in small chunks.
  {
    NativeCompactionReader reader({});
    const std::string big = "data: {\"type\":\"response.output_text.delta\",\"delta\":\"" +
                            std::string(kNativeCompactionByteLimit, 'a') + "\"}\n\n";
    std::expected<void, ProviderError> step;
    for (std::size_t at = 0; at < big.size() && step; at += 1 << 20) step = reader.feed(std::string_view(big).substr(at, 1 << 20));
    ASSERT_FALSE(step);
    EXPECT_EQ(step.error(), kBudget);
  }
  // A long stream whose events are consumed as they complete never reaches it.
  {
    NativeCompactionReader reader({parse_json(R"({"type":"message","role":"user","content":[]})")});
    const std::string filler = sse({R"({"type":"response.output_text.delta","delta":")" + std::string(60000, 'b') + "\"}"});
    for (int i = 0; i < 400; ++i) ASSERT_TRUE(reader.feed(filler));
    ASSERT_TRUE(reader.feed(sse({kAdded, kCompleted})));
    EXPECT_TRUE(reader.finish());
  }
  // Retained items that alone exceed the limit fail on the first chunk.
  {
    boost::json::object part{{"type", "input_text"}, {"text", std::string(kNativeCompactionByteLimit, 'r')}};
    NativeCompactionReader reader({rl::Json(boost::json::object{{"type", "message"}, {"role", "user"}, {"content", boost::json::array{part}}})});
    EXPECT_EQ(reader.feed("d").error(), kBudget);
  }
}

}  // namespace
}  // namespace ow::providers::openai_responses
