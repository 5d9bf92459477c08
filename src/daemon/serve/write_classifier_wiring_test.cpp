// The start-up phases that build a session's application state (the daemon's and exec's) give
// its write authorization the session's classifier: in the autonomous mode a write outside the
// per-call gate that the rules leave open goes to the classifier over real HTTP first.
#include <gtest/gtest.h>

#include <atomic>

#include <boost/json/serialize.hpp>

#include "daemon/interrogatives/pending_interrogatives.hpp"
#include "daemon/serve/testing/exec_startup_testing.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/write_authorization/coordinator.hpp"
#include "httpc/fake_server.hpp"
#include "providers/testing/harness.hpp"
#include "rt/runtime.hpp"
#include "session_history/testing.hpp"

namespace ow::daemon::serve {
namespace {

namespace fs = std::filesystem;
namespace pt = providers::testing;
using httpc::testing::FakeServer;
using httpc::testing::Recorded;
using httpc::testing::Script;

std::string chunk(std::string_view delta, std::string_view finish = "null") {
  return std::string(R"(data: {"id":"c1","object":"chat.completion.chunk","created":1,"model":"judge-1","choices":[{"index":0,"delta":)") +
         std::string(delta) + R"(,"finish_reason":)" + std::string(finish) + "}]}\n\n";
}

// The classifier's forced decision: a risk and how permissive the developer is.
std::string decision(std::string_view risk, std::string_view permissiveness) {
  const std::string args = std::string(R"({"risk_level":")") + std::string(risk) + R"(","user_permissiveness":")" +
                           std::string(permissiveness) + R"(","explanation":"judged"})";
  const std::string quoted = boost::json::serialize(boost::json::value(boost::json::string(args)));
  return chunk(std::string(R"({"role":"assistant","tool_calls":[{"index":0,"id":"call_a","type":"function","function":{"name":"_classifier_decision","arguments":)") +
               quoted + "}}]}") +
         chunk("{}", R"("tool_calls")") + "data: [DONE]\n\n";
}

config::EffectiveConfig classifier_config(const FakeServer& server) {
  config::EffectiveConfig effective;
  auto entry = pt::provider_entry(config::ApiType::OpenAiChatCompletions, server.url(""));
  entry.name = "acme";
  // Moved in, not copied: a copy of the provider record cost this file 190 MiB of compile memory.
  effective.config.providers = std::vector<config::ProviderConfig>(1);
  effective.config.providers[0] = std::move(entry);
  config::ModelConfig judge;
  judge.name = "judge";
  judge.provider = "acme";
  judge.provider_name = "judge-1";
  judge.variant = config::ModelVariant::claude;
  effective.config.models.insert_or_assign("judge", std::move(judge));
  effective.config.default_model = "judge";
  effective.config.default_small_model = "judge";
  return effective;
}

TEST(AppStateConstruction, AutonomousWritesOutsideTheGateGoToTheClassifier) {
  struct Row {
    std::string name;
    std::string risk;
    std::string permissiveness;
    bool asked;   // a classifier deny goes on to the developer, who is not there here
  };
  const std::vector<Row> rows = {
      {"the classifier allows: written without a question", "low", "high", false},
      {"the classifier denies: the developer is asked", "high", "unknown", true},
  };
  rt::Runtime runtime({.worker_threads = 2});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    session_history::testing::TempDir dir;
    fs::create_directories(dir / "project");
    std::atomic<int> consulted{0};
    FakeServer server([&](const Recorded&) -> Script {
      ++consulted;
      return pt::sse_answer(decision(row.risk, row.permissiveness), pt::Delivery::whole);
    });
    testing::ExecStartup startup(classifier_config(server), dir / "sessions", dir / "project");
    auto started = runtime.block_on(startup.run());
    ASSERT_TRUE(started) << started.error();
    std::shared_ptr<state::AppState> app = startup.app_state();
    app->permission_state.permission_monitor->store(core::PermissionMonitor{core::PermissionMonitor::Autonomous{}});

    auto [cancel_tx, cancel_rx] = rt::watch::channel<std::uint64_t>(0);
    auto sink = write_authorization::adapter_for_call(
        app->write_authorization(), app->event_sender(),
        write_authorization::TurnIdentity{std::nullopt, core::PromptId::new_v7()},
        rt::current_clock().now() + std::chrono::seconds(20), cancel_rx, app->events.shutdown_receiver);
    ASSERT_TRUE(sink);
    const std::string outside = (dir / "elsewhere" / "a.rs").string();
    auto request = std::make_shared<const core::WriteAuthorizationRequest>(core::WriteAuthorizationRequest{"lsp rename", {outside}});
    auto handle = runtime.spawn(sink->authorize_writes(request));
    if (row.asked) {
      std::optional<core::DaemonEvent> event;
      while (!event || !event->get_if<core::DaemonEvent::Interrogative>()) event = runtime.block_on(startup.events().recv());
      const auto id = event->get_if<core::DaemonEvent::Interrogative>()->interrogative_id;
      auto responder = interrogatives::remove_and_close_interrogative(
          app->permission_state.interrogatives, id, interrogatives::CloseOutcome::answered, std::nullopt);
      ASSERT_TRUE(responder);
      (void)responder->send({core::InterrogativeResponse::PermissionAnswer{false, std::nullopt}});
    }
    auto out = runtime.block_on(handle.join()).value();
    ASSERT_TRUE(out) << out.error().display();
    ASSERT_EQ(out->decisions.size(), 1u);
    EXPECT_EQ(out->decisions[0].allowed, !row.asked);
    EXPECT_GE(consulted.load(), 1);
    if (!row.asked) {
      for (auto next = startup.events().try_recv(); next; next = startup.events().try_recv())
        EXPECT_FALSE(next->get_if<core::DaemonEvent::Interrogative>()) << "nobody is asked";
    }
    app->events.shutdown_sender->send_replace(true);
  }
}

}  // namespace
}  // namespace ow::daemon::serve
