// Real Responses turns: recorded event streams through the real client, whole and one byte per
// chunk (so every terminator and the byte-order mark arrive split); the event handling as a table
// of event sequences and the items they give, without a network; the scanner's edges; every
// status classification against the fake server; the stream summary log; a dropped consumer.
#include <thread>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "httpc/fake_server.hpp"
#include "providers/openai_responses/errors.hpp"
#include "providers/openai_responses/provider.hpp"
#include "providers/openai_responses/reader.hpp"
#include "providers/outcome.hpp"
#include "providers/testing/harness.hpp"
#include "rt/runtime.hpp"

namespace ow::providers::openai_responses::responses_stream_test {
namespace {

using core::ProviderError;
using httpc::testing::FakeServer;
using httpc::testing::Recorded;
using httpc::testing::Script;
using namespace providers::testing;
using Status = core::InferenceCompletionStatusKnown;
using Kind = core::ContentBlockKind;
using Payload = core::BlockDeltaPayload;

ProviderHandle responses_provider(const FakeServer& server,
                                  std::optional<std::pair<std::string, config::AuthFormat>> key = std::nullopt,
                                  std::string path = "") {
  return *OpenAiResponsesProvider::new_with_roots(provider_entry(config::ApiType::OpenAi, server.url(path), std::move(key)),
                                                  nullptr);
}

TurnStreamItem outcome_item(const core::ResolvedSelectionV1& selection, std::optional<std::string> served,
                            Status status = Status::Completed) {
  std::optional<std::string_view> view;
  if (served) view = *served;
  auto o = outcome::terminal_outcome(selection, core::InferenceCompletionStatus{status}, "service_tier", view);
  return core::TurnChunk{core::TurnChunk::InferenceOutcome{std::move(*o)}};
}
TurnStreamItem usage_of(std::uint32_t input, std::uint32_t output, std::optional<std::uint32_t> cached, std::string id) {
  return core::TurnChunk{core::TurnChunk::Usage{input, output, std::nullopt, cached, std::move(id)}};
}
TurnStreamItem start_opaque(std::uint32_t index) { return block_start(index, Kind{Kind::OpenAiReasoningOpaque{}}); }
TurnStreamItem opaque_delta(std::uint32_t index, std::string id, std::string data) {
  return delta(index, Payload{Payload::OpenAiReasoningOpaque{std::move(id), std::move(data)}});
}
TurnStreamItem summary_delta(std::uint32_t index, std::string text) {
  return delta(index, Payload{Payload::OpenAiReasoningSummary{std::move(text)}});
}

TEST(ResponsesStream, RecordedCapturesWholeAndByteByByte) {
  const TurnRequest request = user_turn({"hi"});
  const auto& selection = *request.resolved_selection;
  struct Row {
    std::string capture;
    std::vector<TurnStreamItem> expected;
  };
  const std::vector<Row> rows = {
      // Starts with a byte-order mark; one event-name line names the done event over a delta payload.
      {"responses_text.sse",
       {start_text(0), text_delta(0, "Hello"), text_delta(0, ", world"), block_stop(0),
        usage_of(12, 3, 4, "resp_text_01"), outcome_item(selection, "default")}},
      // The second summary part only arrives whole; the answer text only in its done event; a
      // "[DONE]" block before the terminal event is skipped.
      {"responses_reasoning.sse",
       {start_opaque(0), opaque_delta(0, "rs_01", "gAAAAB-opaque-01"), summary_delta(0, "Reading the"),
        summary_delta(0, " question."), summary_delta(0, "\n"), summary_delta(0, "Only sent whole."),
        summary_delta(0, "\n"), summary_delta(0, "Answering."), block_stop(0), start_text(1),
        text_delta(1, "Forty-two."), block_stop(1), usage_of(40, 25, std::nullopt, "resp_reason_01"),
        outcome_item(selection, std::nullopt)}},
      // Parallel calls, CR LF framing, arguments only at the done events, an unknown event type.
      {"responses_tools.sse",
       {start_tool(0, "call_read", "read_file"), start_tool(1, "call_grep", "grep"),
        input_delta(1, R"({"pattern":"TODO"})"), block_stop(1), input_delta(0, R"({"path":"src/main.cpp"})"),
        block_stop(0), usage_of(300, 41, 0, "resp_tools_01"), outcome_item(selection, "priority")}},
  };
  rt::Runtime runtime({.worker_threads = 2});
  for (const Row& row : rows)
    for (const auto& [delivery, items] :
         replay_capture(runtime, row.capture, request, [](const FakeServer& s) { return responses_provider(s); }))
      EXPECT_EQ(items, shown(row.expected)) << row.capture << (delivery == Delivery::whole ? " whole" : " by byte");
}

// ---- event handling without a network -------------------------------------------------------

std::string sse(const std::vector<std::string>& payloads) {
  std::string out;
  for (const auto& p : payloads) out.append("data: ").append(p).append("\n\n");
  return out;
}

std::vector<std::string> shown_items(const std::vector<HandlerItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    if (const auto* c = std::get_if<core::TurnChunk>(&item.v)) out.push_back(rl::to_json(*c));
    else if (const auto* e = std::get_if<ProviderError>(&item.v)) out.push_back("error " + rl::to_json(*e));
    else out.push_back("end");
  }
  return out;
}

std::vector<std::string> expected(const std::vector<TurnStreamItem>& items, bool end = false) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i ? rl::to_json(*i) : "error " + rl::to_json(i.error()));
  if (end) out.push_back("end");
  return out;
}

std::vector<std::string> run_events(const std::vector<std::string>& payloads) {
  ResponsesEventReader reader("openai", "m-1", core::ResolvedSelectionV1{});
  std::vector<HandlerItem> items;
  reader.feed(sse(payloads), items);
  return shown_items(items);
}

constexpr std::string_view kMessageAdded =
    R"({"type":"response.output_item.added","output_index":0,"item":{"id":"m","type":"message"}})";
constexpr std::string_view kCallAdded =
    R"({"type":"response.output_item.added","output_index":2,"item":{"type":"function_call","call_id":"c1","name":"edit"}})";
constexpr std::string_view kThinkingAdded =
    R"({"type":"response.output_item.added","output_index":1,"item":{"id":"r","type":"reasoning"}})";

ProviderError malformed(std::string detail) { return ProviderError{ProviderError::ProtocolMalformed{std::move(detail)}}; }
ProviderError transport(std::string message, std::optional<std::string> detail) {
  return ProviderError{ProviderError::Transport{std::move(message), core::TransportKind::other, std::move(detail)}};
}

TEST(ResponsesEvents, SequencesGiveTheirChunks) {
  struct Row {
    std::string name;
    std::vector<std::string> events;
    std::vector<std::string> want;
  };
  const std::vector<Row> rows = {
      {"text only in its done event is emitted before the stop",
       {std::string(kMessageAdded),
        R"({"type":"response.output_text.done","output_index":0,"content_index":0,"text":"whole"})",
        R"({"type":"response.output_item.done","output_index":0})"},
       expected({start_text(0), text_delta(0, "whole"), block_stop(0)})},
      {"a second content part only in its done event follows a line feed",
       {std::string(kMessageAdded), R"({"type":"response.content_part.added","item_id":"m","output_index":0,"content_index":0})",
        R"({"type":"response.output_text.delta","output_index":0,"delta":"one"})",
        R"({"type":"response.output_text.done","output_index":0,"content_index":0,"text":"one"})",
        R"({"type":"response.content_part.added","item_id":"m","output_index":0,"content_index":1})",
        R"({"type":"response.output_text.done","output_index":0,"content_index":1,"text":"two"})",
        R"({"type":"response.output_item.done","output_index":0})"},
       expected({start_text(0), text_delta(0, "one"), text_delta(0, "\n"), text_delta(0, "two"), block_stop(0)})},
      {"arguments only in fragments, the done item empty",
       {std::string(kCallAdded), R"({"type":"response.function_call_arguments.delta","output_index":2,"delta":"{\"a\""})",
        R"({"type":"response.function_call_arguments.delta","output_index":2,"delta":":"})",
        R"({"type":"response.function_call_arguments.delta","output_index":2,"delta":"1}"})",
        R"({"type":"response.output_item.done","output_index":2,"item":{"type":"function_call","arguments":""}})"},
       expected({start_tool(2, "c1", "edit"), input_delta(2, R"({"a":1})"), block_stop(2)})},
      {"arguments from the done event when the item has none",
       {std::string(kCallAdded), R"({"type":"response.function_call_arguments.done","output_index":2,"arguments":"{}"})",
        R"({"type":"response.output_item.done","output_index":2})"},
       expected({start_tool(2, "c1", "edit"), input_delta(2, "{}"), block_stop(2)})},
      {"no arguments at all give an empty input",
       {std::string(kCallAdded), R"({"type":"response.output_item.done","output_index":2})"},
       expected({start_tool(2, "c1", "edit"), input_delta(2, ""), block_stop(2)})},
      {"a plain reasoning item streams thinking; a later summary part gets a separator",
       {std::string(kThinkingAdded), R"({"type":"response.reasoning_summary_text.delta","output_index":1,"delta":"a"})",
        R"({"type":"response.reasoning_summary_part.added","output_index":1,"summary_index":1})",
        R"({"type":"response.reasoning_summary_text.delta","output_index":1,"delta":"b"})",
        R"({"type":"response.reasoning_summary_text.delta","output_index":1,"delta":""})",
        R"({"type":"response.output_item.done","output_index":1})"},
       expected({start_thinking(1), thinking_delta(1, "a"), thinking_delta(1, "\n"), thinking_delta(1, "b"), block_stop(1)})},
      {"an unknown item kind gives nothing, also at its done event",
       {R"({"type":"response.output_item.added","output_index":0,"item":{"type":"web_search_call"}})",
        R"({"type":"response.output_text.delta","output_index":0,"delta":"x"})",
        R"({"type":"response.output_item.done","output_index":0})"},
       {}},
      {"completed without a response: no usage, no outcome, the end marker", {R"({"type":"response.completed"})"},
       {"end"}},
      {"the end marker stops reading", {R"({"type":"response.completed"})", std::string(kMessageAdded)}, {"end"}},
      {"a function call without call_id",
       {R"({"type":"response.output_item.added","output_index":0,"item":{"type":"function_call","name":"x"}})"},
       expected({failure(malformed("function_call output_item.added missing non-empty `call_id`"))})},
      {"a function call without a name",
       {R"({"type":"response.output_item.added","output_index":0,"item":{"type":"function_call","call_id":"c"}})"},
       expected({failure(malformed("function_call output_item.added missing non-empty `name`"))})},
      {"opaque reasoning without an id",
       {R"({"type":"response.output_item.added","output_index":0,"item":{"type":"reasoning","encrypted_content":""}})"},
       expected({failure(malformed("opaque reasoning output_item.added missing non-empty `id`"))})},
      {"an error event with a code only",
       {R"({"type":"error","code":"weird"})"}, expected({failure(other_error("weird", ""))})},
      {"an error event without anything",
       {R"({"type":"error"})"}, expected({failure(malformed("OpenAI error event missing response.error/message"))})},
      {"response.failed whose error has no code",
       {R"({"type":"response.failed","response":{"id":"r","error":{"message":"boom"}}})"},
       expected({failure(transport("boom", "OpenAI response.failed event (code: <none>)"))})},
      {"response.failed with invalid_api_key is an authentication failure",
       {R"({"type":"response.failed","error":{"code":"invalid_api_key","message":"no"}})"},
       expected({failure(ProviderError{ProviderError::AuthFailed{}})})},
      {"an error event with invalid_api_key is not",
       {R"({"type":"error","error":{"code":"invalid_api_key","message":"no"}})"},
       expected({failure(other_error("invalid_api_key", "no"))})},
      {"an output index out of range fails the event",
       {R"({"type":"response.output_text.delta","output_index":4294967296,"delta":"x"})"}, {"decode"}},
      {"data that is not JSON", {"{not json"}, {"decode"}},
  };
  for (const Row& row : rows) {
    auto got = run_events(row.events);
    if (row.want == std::vector<std::string>{"decode"}) {
      ASSERT_EQ(got.size(), 1u) << row.name;
      EXPECT_NE(got[0].find("event decode: "), std::string::npos) << row.name << ": " << got[0];
      continue;
    }
    EXPECT_EQ(got, row.want) << row.name;
  }
}

TEST(ResponsesEvents, WarnsWhenArgumentsComeFromFragments) {
  base::log::Capture capture;
  run_events({std::string(kCallAdded), R"({"type":"response.function_call_arguments.delta","output_index":2,"delta":"{}"})",
              R"({"type":"response.output_item.done","output_index":2})"});
  EXPECT_EQ(capture
                .lines_with_message("OpenAI Responses output_item.done had no arguments; using accumulated delta "
                                    "fragments as fallback for tool call")
                .size(),
            1u);
  run_events({R"({"type":"response.completed"})"});
  EXPECT_EQ(capture
                .lines_with_message("OpenAI Responses-API emitted response.completed without a usage object; "
                                    "threshold-trigger compaction will not observe this turn")
                .size(),
            1u);
}

TEST(ResponsesEvents, DataLinesJoinAndEventNamesAreIgnored) {
  ResponsesEventReader reader("openai", "m-1", core::ResolvedSelectionV1{});
  std::vector<HandlerItem> items;
  reader.feed("event: response.completed\nid: 7\n: comment\ndata: {\"type\":\"response.output_item.added\",\n"
              "data: \"output_index\":0,\"item\":{\"type\":\"message\"}}\n\n",
              items);
  EXPECT_EQ(shown_items(items), expected({start_text(0)}));
  EXPECT_FALSE(reader.terminal());
}

TEST(ResponsesEvents, UnknownTypeLogsItsDataOnlyOnce) {
  base::log::Capture capture;
  // The memory of unknown types lives as long as the process: a model name of this run only.
  static int run = 0;
  const std::string model = "unknown-once-" + std::to_string(run++);
  for (int i = 0; i < 2; ++i) {
    ResponsesEventReader reader("openai", model, core::ResolvedSelectionV1{});
    std::vector<HandlerItem> items;
    reader.feed(sse({R"({"type":"response.novel","x":1})"}), items);
    EXPECT_TRUE(items.empty());
    EXPECT_EQ(reader.tracker().known_event_counts.at("response.novel"), 1u);
  }
  const auto lines = capture.lines_with_message("ignoring unknown OpenAI event type");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"first_detection\":true"), std::string::npos);
  EXPECT_EQ(lines[1].find("\"data\""), std::string::npos);
}

// ---- scanner ----------------------------------------------------------------------------------

TEST(ResponsesScanner, ByteOrderMarkAndSplitTerminators) {
  struct Row {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<std::string> blocks;
  };
  const std::vector<Row> rows = {
      {"a mark split EF | BB BF is dropped", {"\xEF", "\xBB\xBF", "data: a\n\n"}, {"data: a"}},
      {"EF followed by other bytes is kept", {"\xEF", "x\n\n"}, {"\xEFx"}},
      {"CR LF CR LF split across chunks", {"data: a\r\n", "\r", "\ndata: b\r\n\r\n"}, {"data: a", "data: b"}},
      {"LF LF split across chunks", {"data: a\n", "\n"}, {"data: a"}},
      {"a lone CR LF is no terminator", {"data: a\r\n", "data: b\r\n"}, {}},
  };
  for (const Row& row : rows) {
    std::string buffer;
    SseScanState scan;
    std::vector<std::string> blocks;
    for (const auto& chunk : row.chunks) {
      buffer += chunk;
      scan.strip_leading_bom(buffer);
      while (auto b = find_event_boundary(buffer, scan)) {
        blocks.push_back(buffer.substr(scan.consumed, b->block_end - scan.consumed));
        scan.consume(*b);
      }
      scan.settle_chunk(buffer);
    }
    EXPECT_EQ(blocks, row.blocks) << row.name;
  }
}

TEST(ResponsesScanner, CompactsOnlyPastTheThresholdAndHalfTheBuffer) {
  std::string buffer(70000, 'x');
  SseScanState scan;
  scan.consumed = 65536;
  scan.resume_floor = 65536;
  scan.scan_position = 65540;
  scan.compact(buffer);
  EXPECT_EQ(scan.consumed, 65536u);   // exactly the threshold: kept
  scan.consumed = scan.resume_floor = 65537;
  scan.compact(buffer);
  EXPECT_EQ(scan.consumed, 0u);
  EXPECT_EQ(buffer.size(), 70000u - 65537u);
  EXPECT_EQ(scan.scan_position, 3u);
  std::string big(200000, 'x');
  SseScanState half;
  half.consumed = 70000;   // less than half of the buffer: no copy yet
  half.compact(big);
  EXPECT_EQ(half.consumed, 70000u);
}

// ---- against the fake server ------------------------------------------------------------------

TEST(ResponsesStream, StatusClassification) {
  const std::string slow_down = R"({"error":{"code":"slow_down","message":"later"}})";
  const std::string context = R"({"error":{"code":"context_length_exceeded","message":"too long"}})";
  const std::string mismatch =
      R"({"detail":"The 'gpt-x'   model is not supported when using Codex with a ChatGPT ACCOUNT."})";
  core::ProviderUpstreamErrorMetadata upstream;
  upstream.phase = core::ProviderErrorPhase::http_response;
  upstream.code = "context_length_exceeded";
  upstream.message_char_length = 8;
  upstream.http_status = 400;
  struct Row {
    Answer answer;
    std::string want;
  };
  const std::vector<Row> rows = {
      {{401, {}, "ignored"}, ProviderError{ProviderError::AuthFailed{}}.display()},
      {{403, {}, ""}, ProviderError{ProviderError::AuthFailed{}}.display()},
      {{404, {}, R"({"error":{"code":"model_not_found","message":"no"}})"},
       ProviderError{ProviderError::ModelNotFound{std::nullopt}}.display()},
      {{404, {}, R"({"error":{"code":"other","message":"no"}})"},
       other_error("http_error", "404 Not Found\n\nResponse body:\n{\"error\":{\"code\":\"other\",\"message\":\"no\"}}").display()},
      {{404, {}, "<html>"}, other_error("http_error", "404 Not Found").display()},
      {{408, {}, ""}, ProviderError{ProviderError::Transport{"408 Request Timeout", core::TransportKind::timeout, std::nullopt}}.display()},
      {{429, {"Retry-After: 3"}, ""}, ProviderError{ProviderError::RateLimited{3}}.display()},
      {{503, {"Retry-After: 7"}, slow_down}, ProviderError{ProviderError::RateLimited{7}}.display()},
      {{503, {}, ""}, transport("503 Service Unavailable", std::nullopt).display()},
      {{400, {}, context}, ProviderError{ProviderError::ContextTooLarge{upstream}}.display()},
      {{400, {}, mismatch},
       ProviderError{ProviderError::AccountModelMismatch{"gpt-x", "The 'gpt-x'   model is not supported when using Codex with a ChatGPT ACCOUNT."}}
           .display()},
      {{400, {}, R"({"detail":"The 'gpt-x' model is not supported."})"},
       other_error("http_400", "400 Bad Request\n\nResponse body:\n{\"detail\":\"The 'gpt-x' model is not supported.\"}").display()},
      {{402, {}, " \n"}, other_error("http_error", "402 Payment Required").display()},
      {{400, {}, R"({"error":{"code":"string_above_max_length","message":"got a string with length 2000000, max 1048576"}})"},
       ProviderError{ProviderError::InstructionsTooLarge{2000000, 1048576}}.display()},
  };
  std::vector<Answer> answers;
  for (const auto& r : rows) answers.push_back(r.answer);
  rt::Runtime runtime({.worker_threads = 2});
  auto turns = turns_against_answers(runtime, answers, [](const FakeServer& s) { return responses_provider(s); });
  ASSERT_EQ(turns.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ(turns[i], std::vector<std::string>{"stream_turn failed: " + rows[i].want}) << rows[i].answer.status;
}

TEST(ResponsesStream, EarlyEndSummaryAndUsage) {
  const std::string body = sse({R"({"type":"response.created","response":{"id":"resp_e"}})",
                                R"({"type":"response.output_item.added","output_index":0,"item":{"type":"message"}})",
                                R"({"type":"response.output_item.added","output_index":1,"item":{"type":"function_call","call_id":"c","name":"n"}})",
                                R"({"type":"response.output_text.delta","output_index":0,"delta":"cut"})"}) +
                           "data: [DONE]\n\n";
  FakeServer server([&](const Recorded&) { return sse_answer(body, Delivery::whole); });
  rt::Runtime runtime({.worker_threads = 2});
  base::log::Capture capture;
  auto items = runtime.block_on(run_turn(responses_provider(server), user_turn({"hi"})));
  ASSERT_TRUE(items);
  EXPECT_EQ(shown(*items), shown(std::vector<TurnStreamItem>{start_text(0), start_tool(1, "c", "n"), text_delta(0, "cut"),
                                                            failure(transport("stream ended before response.completed",
                                                                              std::nullopt))}));
  const auto summary = capture.lines_with_message("OpenAI Responses-API stream summary");
  ASSERT_EQ(summary.size(), 1u);
  for (std::string_view field :
       {"\"premature_eof\":true", "\"consumer_closed\":false", "\"output_text_delta_count\":1", "\"function_call_count\":1",
        "\"visible_output_emitted\":true", "\"reasoning_item_count\":0", "\"terminal_event\":\"\"", "\"provider\":\"openai\""})
    EXPECT_NE(summary[0].find(field), std::string::npos) << field << " in " << summary[0];
}

rt::Task<void> open_and_drop(ProviderHandle provider) {
  TurnRequest request = user_turn({"hi"});
  auto shared = std::make_shared<const TurnRequest>(std::move(request));
  auto stream = co_await provider->stream_turn(std::move(shared));
  EXPECT_TRUE(stream);
  if (stream) stream->reset();
}

TEST(ResponsesStream, DroppedConsumerEndsTheTaskWithoutAnError) {
  Script script;
  script.steps.push_back({httpc::testing::head(200, "OK", {"Content-Type: text/event-stream", "Transfer-Encoding: chunked"})});
  script.steps.push_back({httpc::testing::chunk(sse({R"({"type":"response.created","response":{"id":"r"}})"}))});
  script.close = false;
  script.hold_open = true;
  FakeServer server([&](const Recorded&) { return script; });
  rt::Runtime runtime({.worker_threads = 2});
  base::log::Capture capture;
  runtime.block_on(open_and_drop(responses_provider(server)));
  for (int i = 0; i < 200 && capture.lines_with_message("OpenAI Responses-API stream summary").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto summary = capture.lines_with_message("OpenAI Responses-API stream summary");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_NE(summary[0].find("\"consumer_closed\":true"), std::string::npos);
  EXPECT_NE(summary[0].find("\"premature_eof\":false"), std::string::npos);
}

TEST(ResponsesProvider, EndpointsAndCredentials) {
  struct Row {
    std::string base_path;
    std::optional<std::pair<std::string, config::AuthFormat>> key;
    std::string target;
    std::string authorization;
    std::string api_key;
  };
  const std::vector<Row> rows = {
      {"/v1/", std::pair{std::string("sk-1"), config::AuthFormat::bearer_token}, "/v1/responses", "Bearer sk-1", ""},
      {"", std::pair{std::string("az-1"), config::AuthFormat::azure_api_key}, "/v1/responses", "", "az-1"},
      {"/v1/v1", std::nullopt, "/v1/v1/responses", "", ""},
      {"/proxy//", std::nullopt, "/proxy/v1/responses", "", ""},
  };
  rt::Runtime runtime({.worker_threads = 2});
  const std::string body = sse({R"({"type":"response.completed"})"});
  for (const Row& row : rows) {
    FakeServer server([&](const Recorded&) { return sse_answer(body, Delivery::whole); });
    auto items = runtime.block_on(run_turn(responses_provider(server, row.key, row.base_path), user_turn({"hi"})));
    ASSERT_TRUE(items) << row.base_path;
    EXPECT_TRUE(items->empty());
    ASSERT_EQ(server.requests().size(), 1u);
    const Recorded r = server.requests()[0];
    EXPECT_EQ(r.target, row.target);
    EXPECT_EQ(r.header("Authorization"), row.authorization);
    EXPECT_EQ(r.header("api-key"), row.api_key);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
}

TEST(ResponsesProvider, ModelListWithoutCredentials) {
  FakeServer server([](const Recorded&) {
    return plain_answer(200, {"Content-Type: application/json"}, R"({"data":[{"id":"gpt-a"},{"id":"gpt-b"}]})");
  });
  rt::Runtime runtime({.worker_threads = 2});
  auto models = runtime.block_on(responses_provider(server, std::nullopt, "/v1/")->list_models());
  ASSERT_TRUE(models);
  EXPECT_EQ(*models, (std::vector<std::string>{"gpt-a", "gpt-b"}));
  const Recorded r = server.requests().at(0);
  EXPECT_EQ(r.target, "/v1/models");
  EXPECT_EQ(r.header("Authorization"), "");
  EXPECT_EQ(r.header("api-key"), "");
}

TEST(ResponsesProvider, ConstructionRefusesOtherAuth) {
  auto entry = provider_entry(config::ApiType::OpenAi, "http://127.0.0.1:1", std::pair{std::string("k"), config::AuthFormat::anthropic_x_api_key});
  auto refused = OpenAiResponsesProvider::new_with_roots(entry, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            other_error("auth_format_mismatch", "OpenAI Responses expected BearerToken or AzureApiKey, got AnthropicXApiKey"));
  entry.auth = config::RuntimeProviderAuthConfig{config::RuntimeProviderAuthConfig::CodexDevice{}};
  refused = OpenAiResponsesProvider::new_with_roots(entry, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), other_error("auth_kind_mismatch", "OpenAI Responses requires static_key or no_auth auth"));
  // A production provider has no rule statistics at all, not an empty list.
  entry.auth = config::RuntimeProviderAuthConfig{config::RuntimeProviderAuthConfig::NoAuth{}};
  auto built = OpenAiResponsesProvider::new_with_roots(entry, nullptr);
  ASSERT_TRUE(built);
  EXPECT_FALSE((*built)->test_rule_stats().has_value());
}

TEST(ResponsesProvider, WarmRequestAppendsTheUserMessageAndFillsUsage) {
  const std::string body = sse({R"({"type":"response.output_item.added","output_index":0,"item":{"type":"message"}})",
                                R"({"type":"response.output_text.delta","output_index":0,"delta":"OK"})",
                                R"({"type":"response.output_item.done","output_index":0})",
                                R"({"type":"response.completed","response":{"usage":{"input_tokens":5000,"input_tokens_details":{"cached_tokens":4096,"cache_write_tokens":0},"output_tokens":2}}})"});
  FakeServer server([&](const Recorded&) { return sse_answer(body, Delivery::byte_by_byte); });
  auto request = std::make_shared<TurnRequest>(user_turn({"first", "second"}));
  request->tool_choice = core::ToolChoice{core::ToolChoice::Auto{}};
  request->instructions = "be brief";
  rt::Runtime runtime({.worker_threads = 2});
  auto outcome = runtime.block_on(responses_provider(server)->warm_prompt_cache(request));
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(*outcome, (WarmUsage{5000, 4096, 0, 2}));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body,
            R"({"model":"m-1","input":[)"
            R"({"type":"message","role":"user","content":[{"type":"input_text","text":"first"}]},)"
            R"({"type":"message","role":"user","content":[{"type":"input_text","text":"second"}]},)"
            R"({"type":"message","role":"user","content":[{"type":"input_text","text":"Reply only OK."}]}],)"
            R"("stream":true,"max_output_tokens":16,"store":false,"instructions":"be brief","tool_choice":"none"})");
}

TEST(ResponsesProvider, WarmRequestReturnsTheStreamError) {
  const std::string body = sse({R"({"type":"error","error":{"code":"rate_limit_exceeded","message":"slow"}})"});
  FakeServer server([&](const Recorded&) { return sse_answer(body, Delivery::whole); });
  rt::Runtime runtime({.worker_threads = 2});
  auto outcome = runtime.block_on(responses_provider(server)->warm_prompt_cache(std::make_shared<TurnRequest>(user_turn({"x"}))));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), (ProviderError{ProviderError::RateLimited{std::nullopt}}));
}

}  // namespace
}  // namespace ow::providers::openai_responses::responses_stream_test
