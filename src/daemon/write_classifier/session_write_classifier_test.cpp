// Autonomous write authorization end to end: the session's classifier builds its provider
// through the provider factory and talks HTTP to a fake chat-completions endpoint on 127.0.0.1.
#include "daemon/write_classifier/session_write_classifier.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/json/serialize.hpp>

#include "base/log/log.hpp"
#include "base/test_temp_dir.hpp"
#include "daemon/write_authorization/coordinator.hpp"
#include "httpc/fake_server.hpp"
#include "providers/testing/harness.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"

namespace ow::daemon::write_classifier {
namespace {

using httpc::testing::FakeServer;
using httpc::testing::Recorded;
using httpc::testing::Script;
namespace pt = providers::testing;

std::string chunk(std::string_view delta, std::string_view finish = "null") {
  return std::string(R"(data: {"id":"c1","object":"chat.completion.chunk","created":1,"model":"judge-1","choices":[{"index":0,"delta":)") +
         std::string(delta) + R"(,"finish_reason":)" + std::string(finish) + "}]}\n\n";
}

std::string decision(std::string_view risk, std::string_view permissiveness) {
  const std::string args = std::string(R"({"risk_level":")") + std::string(risk) + R"(","user_permissiveness":")" +
                           std::string(permissiveness) + R"(","explanation":"judged"})";
  const std::string quoted = boost::json::serialize(boost::json::value(boost::json::string(args)));
  return chunk(std::string(R"({"role":"assistant","tool_calls":[{"index":0,"id":"call_a","type":"function","function":{"name":"_classifier_decision","arguments":)") +
               quoted + "}}]}") +
         chunk("{}", R"("tool_calls")") + "data: [DONE]\n\n";
}

struct Reply {
  int status;
  std::string risk;
  std::string permissiveness;
};

struct Session {
  base::TempDir tmp;
  std::shared_ptr<state::AppState> state;
  std::optional<rt::mpsc::Receiver<core::DaemonEvent>> events;
  std::optional<rt::watch::Sender<std::uint64_t>> cancel_tx;
  std::optional<rt::watch::Receiver<std::uint64_t>> cancel_rx;

  explicit Session(const FakeServer& server) {
    state::AppStateArgs args;
    args.context = state::SessionContext{core::SessionId::random(), tmp.path() / "project", "untitled",
                                         base::Timestamp{1'700'000'000, 0}};
    auto entry = pt::provider_entry(config::ApiType::OpenAiChatCompletions, server.url(""));
    entry.name = "acme";
    args.config.config.providers = {entry};
    config::ModelConfig judge;
    judge.name = "judge";
    judge.provider = "acme";
    judge.provider_name = "judge-1";
    judge.variant = config::ModelVariant::claude;
    args.config.config.models.insert_or_assign("judge", judge);
    args.config.config.default_small_model = "judge";
    args.selection.model = "judge";
    auto built = state::new_with_context_and_routes(std::move(args));
    state = std::move(built.state);
    events.emplace(std::move(built.event_receiver));
    state->permission_state.permission_monitor->store(core::PermissionMonitor{core::PermissionMonitor::Autonomous{}});
    install_session_write_classifier(state);
    auto [ctx, crx] = rt::watch::channel<std::uint64_t>(0);
    cancel_tx.emplace(std::move(ctx));
    cancel_rx.emplace(std::move(crx));
  }

  std::shared_ptr<core::WriteAuthorizationSink> adapter() {
    return write_authorization::adapter_for_call(
        state->write_authorization(), state->event_sender(),
        write_authorization::TurnIdentity{std::nullopt, core::PromptId::new_v7()},
        rt::current_clock().now() + std::chrono::minutes(5), *cancel_rx, state->events.shutdown_receiver);
  }
  std::size_t grants() const {
    return state->permission_state.permission_store->with([](const auto& s) { return s.overlay_grants().size(); });
  }
};

TEST(SessionWriteClassifier, AutonomousWritesOverHttp) {
  struct Row {
    std::string name;
    std::vector<Reply> replies;
    bool asks;
  };
  const std::vector<Row> rows = {
      {"allow approves and records the grants", {{200, "low", "high"}}, false},
      {"unsure twice asks the developer", {{200, "medium", "unknown"}, {200, "medium", "unknown"}}, true},
      {"deny asks the developer", {{200, "high", "unknown"}}, true},
      {"a failed request asks the developer", {{500, "", ""}}, true},
  };
  rt::Runtime runtime({.worker_threads = 2});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::atomic<std::size_t> served{0};
    FakeServer server([&](const Recorded&) -> Script {
      const auto i = std::min(served++, row.replies.size() - 1);
      const auto& reply = row.replies[i];
      if (reply.status != 200)
        return pt::plain_answer(reply.status, {"Content-Type: application/json"}, R"({"error":{"message":"secret upstream detail"}})");
      return pt::sse_answer(decision(reply.risk, reply.permissiveness), pt::Delivery::whole);
    });
    Session s(server);
    base::log::Capture capture;
    const std::string path = (s.tmp.path() / "project" / "src" / "a.rs").string();
    auto request = std::make_shared<const core::WriteAuthorizationRequest>(core::WriteAuthorizationRequest{"lsp rename", {path}});
    auto handle = runtime.spawn(s.adapter()->authorize_writes(request));
    if (row.asks) {
      std::optional<core::DaemonEvent> event;
      while (!event || !event->get_if<core::DaemonEvent::Interrogative>()) event = runtime.block_on(s.events->recv());
      const auto id = event->get_if<core::DaemonEvent::Interrogative>()->interrogative_id;
      auto taken = interrogatives::take_validated_pending_interrogative(
          s.state->permission_state.interrogatives, id, {core::InterrogativeResponse::PermissionAnswer{true, std::nullopt}},
          std::nullopt);
      (void)std::get<std::optional<interrogatives::Responder>>(taken)->send(
          {core::InterrogativeResponse::PermissionAnswer{true, std::nullopt}});
    }
    auto out = runtime.block_on(handle.join()).value();
    ASSERT_TRUE(out);
    ASSERT_EQ(out->decisions.size(), 1u);
    EXPECT_TRUE(out->decisions[0].allowed);
    EXPECT_EQ(out->decisions[0].reason,
              row.asks ? std::optional<std::string>(write_authorization::kApprovedByOperator) : std::nullopt);
    EXPECT_EQ(s.grants(), 1u);
    const auto failures = capture.lines_with_message("write authorization classifier consult failed; escalating to human");
    if (row.replies.front().status == 500) {
      ASSERT_EQ(failures.size(), 1u);
      EXPECT_NE(failures[0].find("\"category\":\"provider_failed\""), std::string::npos);
      EXPECT_EQ(failures[0].find("secret upstream detail"), std::string::npos);
      EXPECT_EQ(failures[0].find("HTTP"), std::string::npos);
      EXPECT_EQ(s.state->provider_runtime.classifier_breaker->get().consecutive_failures, 1u);
    } else {
      EXPECT_TRUE(failures.empty());
      EXPECT_EQ(s.state->provider_runtime.classifier_breaker->get().consecutive_failures, 0u);
    }
  }
}

TEST(SessionWriteClassifier, ConsultationDroppedAtTheDeadlineRecordsNoFailure) {
  FakeServer server([&](const Recorded&) -> Script {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return pt::plain_answer(500, {}, "{}");
  });
  Session s(server);
  base::log::Capture capture;
  rt::Runtime runtime({.worker_threads = 2});
  auto request = std::make_shared<const core::WriteAuthorizationRequest>(
      core::WriteAuthorizationRequest{"lsp rename", {(s.tmp.path() / "project" / "a.rs").string()}});
  auto sink = write_authorization::adapter_for_call(
      s.state->write_authorization(), s.state->event_sender(),
      write_authorization::TurnIdentity{std::nullopt, core::PromptId::new_v7()},
      rt::current_clock().now() + std::chrono::milliseconds(300), *s.cancel_rx, s.state->events.shutdown_receiver);
  auto out = runtime.block_on(sink->authorize_writes(request));
  EXPECT_EQ(out.error(), core::ToolError{core::ToolError::Timeout{}});
  // Past the server's late answer: a consultation still running would have failed by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(s.state->provider_runtime.classifier_breaker->get().consecutive_failures, 0u);
  EXPECT_TRUE(capture.lines_with_message("write authorization classifier consult failed; escalating to human").empty());
}

TEST(SessionWriteClassifier, NoRouteOrOpenBreakerMeansNoDecisionWithoutACall) {
  std::atomic<int> calls{0};
  FakeServer server([&](const Recorded&) -> Script {
    ++calls;
    return pt::sse_answer(decision("low", "high"), pt::Delivery::whole);
  });
  Session s(server);
  auto classifier = SessionWriteClassifier::from_app_state(s.state);
  rt::Runtime runtime({.worker_threads = 1});
  base::log::Capture capture;

  write_authorization::WriteClassifierRequest unroutable;
  unroutable.paths = {"/x"};
  unroutable.classifier_model = core::ClassifierModelSelection{core::UnknownClassifierRef{"nowhere"}};
  EXPECT_FALSE(runtime.block_on(classifier->consult(unroutable)).has_value());

  s.state->provider_runtime.classifier_breaker->with([](provider_health::ClassifierBreaker& b) {
    for (int i = 0; i < 5; ++i) b.record_failure(4'000'000'000);
  });
  write_authorization::WriteClassifierRequest request;
  request.paths = {"/x"};
  EXPECT_FALSE(runtime.block_on(classifier->consult(request)).has_value());
  EXPECT_EQ(calls.load(), 0);
  EXPECT_TRUE(capture.lines_with_message("write authorization classifier consult failed; escalating to human").empty());
}

}  // namespace
}  // namespace ow::daemon::write_classifier
