// A Copilot turn through the provider against the CLI stand-in: a one-off session seeded,
// stepped, torn down, and the turn stream that ends only after the teardown report.
#include "httpc/fake_server.hpp"
#include "providers/copilot/provider_testing.hpp"
#include "providers/copilot/seeding.hpp"
#include "rt/runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ow::providers::copilot {
namespace turn_tests {
namespace {

namespace cp = ow::copilot;
using cp::testing::received;
using cp::testing::StandIn;
using httpc::testing::FakeServer;
using httpc::testing::Recorded;
using httpc::testing::Script;
using ::testing::ElementsAre;

Script answer(int status, std::string_view reason, std::string body, std::vector<std::string> headers = {}) {
  headers.push_back("Content-Length: " + std::to_string(body.size()));
  return Script{{{httpc::testing::head(status, reason, std::move(headers)) + body}}};
}

std::string describe_item(const TurnStreamItem& item) {
  if (!item) return "error " + testing::describe(item.error());
  using core::TurnChunk;
  if (const auto* start = std::get_if<TurnChunk::BlockStart>(&item->v)) return "start " + std::to_string(start->index);
  if (const auto* delta = std::get_if<TurnChunk::Delta>(&item->v)) {
    const auto* text = std::get_if<core::BlockDeltaPayload::Text>(&delta->delta.value);
    return "delta " + std::to_string(delta->index) + " " + (text ? text->text : "?");
  }
  if (const auto* stop = std::get_if<TurnChunk::BlockStop>(&item->v)) return "stop " + std::to_string(stop->index);
  if (std::holds_alternative<TurnChunk::Usage>(item->v)) return "usage";
  return "other";
}

struct Turn {
  std::vector<std::string> items;
  std::vector<std::string> methods_at_end;  // what the stand-in had received when the stream ended
};

rt::Task<Turn> run_turn(std::shared_ptr<CopilotProvider> provider, std::shared_ptr<const TurnRequest> request,
                        std::filesystem::path log) {
  Turn turn;
  auto starting = provider->stream_turn(std::move(request));
  auto started = co_await std::move(starting);
  if (!started) {
    turn.items.push_back("error " + testing::describe(started.error()));
    co_return turn;
  }
  while (true) {
    auto reading = (*started)->next();
    auto item = co_await std::move(reading);
    if (!item) break;
    turn.items.push_back(describe_item(*item));
  }
  turn.methods_at_end = received(log);
  co_return turn;
}

std::shared_ptr<const TurnRequest> hello_request(std::string account = "octo") {
  std::vector<core::Message> history{core::Message{core::Message::User{"hello", core::PromptId::new_v7(), core::MessageUserKind::human, {}}}};
  TurnRequest request = TurnRequest::make(std::move(history), config::ModelConfig{}, "copilot/gpt-5");
  request.model.context_window = 200000;
  request.selection_route =
      core::CopilotSelectionV1{*core::CopilotAccountLoginV1::make(std::move(account)), {*core::CopilotUpstreamModelIdV1::make("gpt-5"), {}}};
  return std::make_shared<const TurnRequest>(std::move(request));
}

struct Fixture {
  explicit Fixture(std::string scenario = "", FakeServer::Handler handler = {})
      : upstream(handler ? std::move(handler) : [](const Recorded&) { return answer(200, "OK", R"({"ok":true})"); }),
        stand_in(R"(, "upstream": ")" + upstream.url("/v1/chat/completions") + "\"" + scenario) {
    auto config = stand_in.config();
    config.boundary = *cp::CopilotRequestBoundary::create(true);
    provider = std::make_shared<CopilotProvider>("gh", stand_in.runtime, [config](std::shared_ptr<cp::RuntimeManager> runtime) {
      return std::make_shared<cp::CopilotClient>(std::move(runtime), config);
    });
  }
  ~Fixture() { runtime.block_on(provider->shutdown()); }
  Turn turn(std::shared_ptr<const TurnRequest> request = hello_request()) { return runtime.block_on(run_turn(provider, request, stand_in.log)); }

  FakeServer upstream;
  StandIn stand_in;
  rt::Runtime runtime{{.worker_threads = 2, .thread_name = "ow-test"}};
  std::shared_ptr<CopilotProvider> provider;
};

std::vector<std::string> after_last_create(std::vector<std::string> methods) {
  methods.erase(methods.begin(), std::find(methods.rbegin(), methods.rend(), "session.create").base());
  std::erase_if(methods, [](const std::string& m) { return m.starts_with("llmInference."); });
  return methods;
}

TEST(CopilotTurn, AOneOffTurnStreamsItsTextAndEndsAfterItsSessionWasTornDown) {
  Fixture f;
  Turn turn = f.turn();
  EXPECT_THAT(turn.items, ElementsAre("start 0", "delta 0 Hel", "delta 0 lo", "usage", "stop 0"));
  EXPECT_THAT(after_last_create(turn.methods_at_end),
              ElementsAre("session.mcp.list", "session.send", "session.abort", "session.detach", "session.delete"));
  EXPECT_EQ(f.upstream.requests().size(), 1u);
  // A second turn runs on a new session of the same CLI.
  EXPECT_THAT(f.turn().items, ElementsAre("start 0", "delta 0 Hel", "delta 0 lo", "usage", "stop 0"));
  auto methods = received(f.stand_in.log);
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "start"), 1);
}

TEST(CopilotTurn, FailedAndOutOfBoundsInferencesEndTheStreamWithTheirError) {
  struct Row {
    const char* name;
    std::string scenario;
    std::vector<std::string> items;
  } rows[] = {
      {"a completed inference without a forwarded request withholds its output",
       R"(, "inferences": [["turn_start", "deltas", "idle"]])",
       {"start 0", "delta 0 Hel", "delta 0 lo", "stop 0",
        "error copilot_runtime_bounds_violated | the Copilot runtime stepped outside Ostrawind's bounds (model requests forwarded: 0, "
        "redispatches refused: 0, WebSocket openings attempted: 0, tool executed by the runtime: false, tool requested on a turn that "
        "declared none: false), so this turn's output was withheld"}},
      {"a tool request on a turn that offered none",
       R"(, "inferences": [["turn_start", "http", {"event": "assistant.message", "data": {"messageId": "m", "content": "", "toolRequests": [{"toolCallId": "c1", "name": "bash", "arguments": {"command": "ls"}}]}}, "idle"]])",
       {"error copilot_runtime_bounds_violated | the Copilot runtime stepped outside Ostrawind's bounds (model requests forwarded: 1, "
        "redispatches refused: 0, WebSocket openings attempted: 0, tool executed by the runtime: false, tool requested on a turn that "
        "declared none: true), so this turn's output was withheld"}},
      {"the runtime dying mid-stream", R"(, "inferences": [["turn_start", "http", {"event": "assistant.message_delta", "data": {"messageId": "m", "deltaContent": "Hel"}}, "die"]])",
       {"start 0", "delta 0 Hel", "stop 0",
        "error copilot_stream_closed | the Copilot event stream closed before a terminal outcome: session event stream closed"}},
  };
  for (const Row& row : rows) {
    Fixture f(row.scenario);
    EXPECT_THAT(f.turn().items, ::testing::ElementsAreArray(row.items)) << row.name;
  }
}

TEST(CopilotSeeding, ARejectedImportTearsTheNewSessionDownOnceAndReturnsTheImportError) {
  Fixture f(R"(, "import": "fail", "session_delete": "fail_opened")");
  auto client = f.runtime.block_on(f.provider->client());
  ASSERT_TRUE(client.has_value());
  std::vector<boost::json::object> events{boost::json::object{{"type", "user.message"}, {"data", boost::json::object{{"content", "hi"}}}}};
  auto seeded = f.runtime.block_on(seed_session(*client, cp::SessionSpec("gpt-5"), events));
  ASSERT_FALSE(seeded.has_value());
  EXPECT_EQ(seeded.error().display(), "Copilot SDK error: the history import was refused by the scenario");
  EXPECT_THAT(after_last_create(received(f.stand_in.log)),
              ElementsAre("session.mcp.list", "session.history.importConversation", "session.abort", "session.detach", "session.delete"));
  // Without events no import is asked for.
  auto plain = f.runtime.block_on(seed_session(*client, cp::SessionSpec("gpt-5"), {}));
  ASSERT_TRUE(plain.has_value());
  EXPECT_THAT(after_last_create(received(f.stand_in.log)), ElementsAre("session.mcp.list"));
  plain->session.disarm();
}

}  // namespace
}  // namespace turn_tests
}  // namespace ow::providers::copilot
