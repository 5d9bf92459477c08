// Whole turns through the real provider attempt, for each of the three dialects, against a fake
// server on 127.0.0.1 through the real HTTP client.
#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "daemon/agent_loop/stream_attempt/testing/dialect_testing.hpp"
#include "daemon/agent_loop/stream_consumer/stream_start.hpp"
#include "daemon/agent_loop/turn_runner_impl/text_policy.hpp"

namespace ow::daemon::agent_loop {
namespace {

using providers::testing::Delivery;
using providers::testing::plain_answer;
using providers::testing::read_capture;
using providers::testing::sse_answer;
using testing::Dialect;
using testing::DialectTest;

constexpr Dialect kDialects[] = {Dialect::messages, Dialect::chat_completions, Dialect::responses};

std::string rate_limit_body(Dialect d) {
  switch (d) {
    case Dialect::messages: return R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})";
    case Dialect::chat_completions: return R"({"error":{"message":"slow down","type":"rate_limit_exceeded"}})";
    case Dialect::responses: return R"({"error":{"message":"slow down","type":"rate_limit_exceeded"}})";
  }
  return "";
}

// The first `events` server-sent events of a capture.
std::string first_events(const std::string& capture, std::size_t events) {
  std::size_t cut = 0;
  for (std::size_t i = 0; i < events; ++i) cut = capture.find("\n\n", cut) + 2;
  return capture.substr(0, cut);
}

std::string model_error_of(const std::vector<core::DaemonEvent>& seen) {
  for (const auto& e : seen)
    if (const auto* m = e.get_if<core::DaemonEvent::ModelError>()) return m->error.display();
  return "";
}

class DialectTurnTest : public DialectTest {
 protected:
  void begin(Dialect d) {
    next_attempt_row();
    answers_.clear();
    next_answer_ = 0;
    requests_mark_ = server_.requests().size();
    use(d);
  }
  // The requests of this row.
  std::size_t requests() const { return server_.requests().size() - requests_mark_; }
  std::size_t requests_mark_ = 0;
};

TEST_F(DialectTurnTest, ATextAnswerWholeAndSplitAtEveryByte) {
  for (const Dialect d : kDialects) {
    for (const Delivery delivery : {Delivery::whole, Delivery::byte_by_byte}) {
      SCOPED_TRACE(std::string(testing::dialect_name(d)) + (delivery == Delivery::whole ? " whole" : " by byte"));
      begin(d);
      answers_.push_back(sse_answer(testing::text_capture(d), delivery));
      const TurnResult result = turn();
      ASSERT_TRUE(result) << result.error().display();
      EXPECT_FALSE(result->cancelled);
      EXPECT_EQ(text_on_disk(), testing::text_of_capture(d));
      EXPECT_EQ(count_seen<core::DaemonEvent::MessageComplete>(), 1u);
      EXPECT_EQ(model_error_of(seen_), "");
      expect_every_start_stopped();
      EXPECT_GE(count_seen<core::DaemonEvent::ContentBlockDelta>(), 2u);
    }
  }
}

TEST_F(DialectTurnTest, ARateLimitWithRetryAfterWaitsThenSucceeds) {
  for (const Dialect d : kDialects) {
    SCOPED_TRACE(testing::dialect_name(d));
    begin(d);
    answers_.push_back(plain_answer(429, {"Content-Type: application/json", "Retry-After: 1"}, rate_limit_body(d)));
    answers_.push_back(sse_answer(testing::text_capture(d), Delivery::whole));
    const TurnResult result = turn();
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(text_on_disk(), testing::text_of_capture(d));
    EXPECT_EQ(requests(), 2u);
    std::vector<core::DaemonEvent::RetryWait> waits;
    for (const auto& e : seen_)
      if (const auto* w = e.get_if<core::DaemonEvent::RetryWait>()) waits.push_back(*w);
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0].error_type, "rate_limited");
    EXPECT_EQ(waits[0].attempt, 1u);
    EXPECT_GE(waits[0].delay_ms, 6000u) << "the hint plus five seconds";
    EXPECT_LT(waits[0].delay_ms, 6500u);
    EXPECT_EQ(model_error_of(seen_), "");
  }
}

// The provider's measurement of what it sent, as the diagnostics line reports it.
std::string body_bytes_field(const std::string& body) { return "\"serialized_body_bytes\":" + std::to_string(body.size()); }

TEST_F(DialectTurnTest, RequestsAreDescribedWhenAskedAndAfterARefusedForcedToolChoice) {
  struct Row {
    const char* name;
    bool diagnostics;   // daemon.logging.provider_request_diagnostics
    bool forced;
    bool refused;       // the first request answered with an HTTP 400
  };
  const Row rows[] = {
      {"diagnostics on: every request measured before it is sent", true, false, false},
      {"off: skipped, and a refused forced choice is described and retried once", false, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    begin(Dialect::messages);
    base::log::Capture logs;
    auto config = std::make_shared<config::EffectiveConfig>();
    config->config.daemon.emplace().logging.provider_request_diagnostics = row.diagnostics;
    runner_->session.config = config;
    const bool forced = row.forced;
    phases_->request = [this, forced](const turn_runner::TurnRunner& runner) {
      providers::TurnRequest request = make_request(runner);
      if (forced) request.tool_choice = core::ToolChoice{core::ToolChoice::Tool{"finish"}};
      return turn_runner::InstalledAttemptRequest{std::move(request), capacity_};
    };
    if (row.refused) {
      answers_.push_back(plain_answer(400, {"Content-Type: application/json"},
                                      R"({"type":"error","error":{"type":"invalid_request_error","message":"no forced tools"}})"));
    }
    answers_.push_back(sse_answer(testing::text_capture(Dialect::messages), Delivery::whole));
    const TurnResult result = turn();
    ASSERT_TRUE(result) << result.error().display();
    ASSERT_EQ(requests(), row.refused ? 2u : 1u);
    const auto recorded = server_.requests();
    const std::string& first_body = recorded[requests_mark_].body;

    const auto measured = logs.lines_with_message("provider request diagnostics");
    ASSERT_EQ(measured.size(), 1u) << "before the one request, or after the refused one";
    EXPECT_NE(measured[0].find(body_bytes_field(first_body)), std::string::npos) << measured[0];
    EXPECT_EQ(logs.lines_with_message("provider request diagnostics skipped").size(), row.diagnostics ? 0u : requests());
    const auto refused = logs.lines_with_message("provider request terminated with HTTP 400 and zero accepted output");
    // The dialect reports an HTTP error as the stream's first item.
    const auto backstop = logs.lines_with_message(std::string(kMidStreamBackstopText));
    ASSERT_EQ(refused.size(), row.refused ? 1u : 0u);
    ASSERT_EQ(backstop.size(), row.refused ? 1u : 0u) << (refused.empty() ? "" : refused[0]);
    if (row.refused) {
      EXPECT_NE(refused[0].find("\"forced_tool_choice\":true"), std::string::npos) << refused[0];
      EXPECT_NE(refused[0].find("\"phase\":\"first_stream_item\""), std::string::npos) << refused[0];
      EXPECT_NE(refused[0].find("no forced tools"), std::string::npos) << refused[0];
    }
  }
}

TEST_F(DialectTurnTest, AnAnswerThatEndsEarlyKeepsItsPartialText) {
  struct Row {
    Dialect dialect;
    std::string body;
    std::string kept;
  };
  const std::vector<Row> rows = {
      {Dialect::messages, read_capture("messages_early_end.sse"), "partial"},
      {Dialect::chat_completions, read_capture("chat_early_end.sse"), "cut"},
      {Dialect::responses, first_events(read_capture("responses_text.sse"), 5), "Hello"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::dialect_name(row.dialect));
    begin(row.dialect);
    answers_.push_back(sse_answer(row.body, Delivery::whole));
    const TurnResult result = turn();
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_FALSE(result->cancelled);
    EXPECT_EQ(text_on_disk(), row.kept) << "the partial answer is persisted";
    EXPECT_NE(model_error_of(seen_), "");
    EXPECT_EQ(count_seen<core::DaemonEvent::MessageComplete>(), 0u);
    EXPECT_EQ(requests(), 1u) << "visible text is not asked for again";
    expect_every_start_stopped();
  }
}

// The transport reports an interrupted stream: the partial text is salvaged, the model is asked
// to continue, and the next request answers.
TEST_F(DialectTurnTest, AConnectionDroppedMidAnswerIsSalvagedAndContinued) {
  for (const Dialect d : kDialects) {
    SCOPED_TRACE(testing::dialect_name(d));
    begin(d);
    answers_.push_back(testing::dropped_after(testing::text_deltas(d, 3)));
    answers_.push_back(sse_answer(testing::text_capture(d), Delivery::whole));
    const TurnResult result = turn();
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_FALSE(result->cancelled);
    expect_every_start_stopped();
    bool partial_kept = false;
    bool continued = false;
    for (const auto& m : written_by_row()) {
      if (const auto* a = std::get_if<core::Message::Assistant>(&m.value))
        partial_kept |= a->blocks == std::vector<core::ContentBlock>{testing::text_block(testing::words(3))};
      if (const auto* u = std::get_if<core::Message::User>(&m.value))
        continued |= u->content == turn_runner_impl::text_policy::stream_lifetime_continuation_text();
    }
    EXPECT_TRUE(partial_kept);
    EXPECT_TRUE(continued);
    EXPECT_EQ(requests(), 2u);
    EXPECT_EQ(text_on_disk(), testing::text_of_capture(d));
    EXPECT_EQ(model_error_of(seen_), "");
  }
}

TEST_F(DialectTurnTest, AStallAfterTheHeadersEndsByTheIdleDeadline) {
  env_->set("OSTRAWIND_TEST_PROVIDER_STREAM_IDLE_TIMEOUT_SECS", "1");
  for (const Dialect d : kDialects) {
    SCOPED_TRACE(testing::dialect_name(d));
    begin(d);
    const int hangups = server_.client_hangups();
    answers_.push_back(testing::held(""));
    answers_.push_back(sse_answer(testing::text_capture(d), Delivery::whole));
    const TurnResult result = turn();
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_TRUE(server_saw_hangup(hangups + 1)) << "the stalled connection is dropped";
    std::size_t stall_waits = 0;
    for (const auto& e : seen_)
      if (const auto* w = e.get_if<core::DaemonEvent::RetryWait>()) stall_waits += w->error_type == "stream_idle_timeout";
    if (d == Dialect::responses) {
      // Its timing policy forbids retries before the first chunk.
      EXPECT_EQ(stall_waits, 0u);
      EXPECT_EQ(requests(), 1u);
      const core::ProviderError vetoed{core::ProviderError::Transport{
          "provider stream idle timeout with zero content; retry vetoed by timing policy "
          "(retry_before_first_chunk=false)",
          core::TransportKind::timeout, std::nullopt}};
      EXPECT_EQ(model_error_of(seen_), vetoed.display());
    } else {
      EXPECT_EQ(stall_waits, 1u);
      EXPECT_EQ(requests(), 2u);
      EXPECT_EQ(text_on_disk(), testing::text_of_capture(d));
      EXPECT_EQ(model_error_of(seen_), "");
    }
  }
}

TEST_F(DialectTurnTest, ACancelAfterTenDeltasKeepsThemAndClosesTheConnection) {
  for (const Dialect d : kDialects) {
    SCOPED_TRACE(testing::dialect_name(d));
    begin(d);
    const int hangups = server_.client_hangups();
    answers_.push_back(testing::held(testing::text_deltas(d, 10)));
    auto handle = spawn_turn();
    until_delta(10);
    cancel();
    auto joined = block_on(handle.join());
    drain_events();
    ASSERT_TRUE(joined && *joined);
    EXPECT_TRUE((*joined)->cancelled);
    EXPECT_EQ(text_on_disk(), testing::words(10));
    EXPECT_EQ(count_seen<core::DaemonEvent::TurnCancelled>(), 1u);
    expect_every_start_stopped();
    EXPECT_TRUE(server_saw_hangup(hangups + 1));
  }
}

TEST_F(DialectTurnTest, ACancelBeforeAnyAnswerEndsTheTurnAndClosesTheConnection) {
  // With no head at all the Responses provider is still in its stream entry (it waits for the
  // response head); the other two have entered and wait for their first chunk. With the head
  // sent and nothing after it, all three wait for their first chunk.
  for (const bool head_sent : {false, true}) {
    for (const Dialect d : kDialects) {
      SCOPED_TRACE(std::string(testing::dialect_name(d)) + (head_sent ? ", head sent" : ", nothing sent"));
      begin(d);
      const int hangups = server_.client_hangups();
      answers_.push_back(head_sent ? testing::held("") : testing::silent());
      auto handle = spawn_turn();
      for (int i = 0; i < 1000 && requests() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_EQ(requests(), 1u);
      cancel();
      auto joined = block_on(handle.join());
      drain_events();
      ASSERT_TRUE(joined && *joined) << (joined ? joined->error().display() : joined.error().message);
      EXPECT_TRUE((*joined)->cancelled);
      EXPECT_EQ(model_error_of(seen_), "") << "a cancelled entry is not an error";
      EXPECT_TRUE(server_saw_hangup(hangups + 1));
    }
  }
}

}  // namespace
}  // namespace ow::daemon::agent_loop
