// Opening sessions with every MCP server off, and the catalog probe, against the CLI stand-in.
#include "base/log/log.hpp"
#include "copilot/client.hpp"
#include "copilot/stand_in_testing.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ow::copilot {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::received;
using testing::StandIn;

template <class T>
T run_on(rt::Runtime& runtime, rt::Task<T> task) {
  return runtime.block_on(std::move(task));
}

std::size_t count(const std::vector<std::string>& methods, std::string_view method) {
  return static_cast<std::size_t>(std::count(methods.begin(), methods.end(), method));
}

std::string models_of(const std::vector<boost::json::value>& models) { return boost::json::serialize(boost::json::value_from(models)); }

struct Fixture {
  explicit Fixture(std::string scenario = "") : stand_in(std::move(scenario)), client(stand_in.runtime, stand_in.config()) {}
  ~Fixture() { (void)runtime.block_on(client.shutdown()); }
  StandIn stand_in;
  rt::Runtime runtime{{.worker_threads = 2, .thread_name = "ow-test"}};
  CopilotClient client;
};

TEST(CopilotMcpIsolation, TheDisabledListJoinsConfiguredProbedAndBuiltInServersSortedOnce) {
  struct Row {
    const char* scenario;
    std::vector<std::string> servers;
  } rows[] = {
      {"", {"github-mcp-server"}},
      {R"(, "mcp_config": {"a": {}}, "mcp_configured": ["b"], "mcp_probe": [{"name": "a", "status": "connected"},
          {"name": "github-mcp-server", "status": "pending"}])",
       {"a", "b", "github-mcp-server"}},
      // Only the live listing names it, whatever its status.
      {R"(, "mcp_probe": [{"name": "z", "status": "stopped"}])", {"github-mcp-server", "z"}},
  };
  for (const Row& row : rows) {
    Fixture f(row.scenario);
    ASSERT_TRUE(run_on(f.runtime, f.client.ensure_started()).has_value());
    auto servers = run_on(f.runtime, f.client.disabled_mcp_servers());
    ASSERT_TRUE(servers.has_value()) << servers.error().display();
    EXPECT_EQ(*servers, row.servers) << row.scenario;
    // The probe session was deleted; the list is cached.
    EXPECT_THAT(received(f.stand_in.log), ElementsAre("start", "initialize", "mcp.config.list", "session.create", "session.mcp.listConfigured",
                                                      "session.mcp.list", "session.delete"));
    EXPECT_EQ(run_on(f.runtime, f.client.disabled_mcp_servers()).value(), row.servers);
    EXPECT_EQ(count(received(f.stand_in.log), "mcp.config.list"), 1u);
  }
}

TEST(CopilotMcpIsolation, AFailedProbeDeletionCachesNothing) {
  Fixture f(R"(, "session_delete": "fail")");
  ASSERT_TRUE(run_on(f.runtime, f.client.ensure_started()).has_value());
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto servers = run_on(f.runtime, f.client.disabled_mcp_servers());
    ASSERT_FALSE(servers.has_value());
    EXPECT_EQ(servers.error().display(), "Copilot SDK error: MCP probe session delete_session failed: session.delete refused by the scenario");
    EXPECT_EQ(count(received(f.stand_in.log), "mcp.config.list"), static_cast<std::size_t>(attempt));
  }
}

TEST(CopilotMcpIsolation, ASessionWithAnActiveServerIsRefusedAndDeleted) {
  Fixture f(R"(, "mcp_session": [{"name": "x", "status": "connected"}, {"name": "s", "status": "stopped"},
      {"name": "y", "status": "needs-auth"}, {"name": "d", "status": "disabled"}, {"name": "n", "status": "not_configured"},
      {"name": "w", "status": "restarting"}])");
  auto opened = run_on(f.runtime, f.client.open_session(probe_session_options(), std::make_shared<ToolBridge>(), false));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().display(),
            "Copilot SDK error: MCP servers stayed active on a session that must run only Ostrawind's tools: x (Connected), y (NeedsAuth), w (Unknown)");
  EXPECT_EQ(opened.error().debug(),
            R"x(Sdk("MCP servers stayed active on a session that must run only Ostrawind's tools: x (Connected), y (NeedsAuth), w (Unknown)"))x");
  const auto methods = received(f.stand_in.log, true);
  ASSERT_GE(methods.size(), 2u);
  EXPECT_EQ(methods[methods.size() - 2], R"(session.mcp.list {"sessionId":"session-2"})");
  EXPECT_EQ(methods.back(), R"(session.delete {"sessionId":"session-2"})");
}

TEST(CopilotMcpIsolation, TwoOpeningsOnAFreshClientAskForTheConfiguredServersOnce) {
  Fixture f;
  auto both = [](CopilotClient* client) -> rt::Task<bool> {
    auto a = rt::spawn(client->open_session(probe_session_options(), std::make_shared<ToolBridge>(), false));
    auto b = rt::spawn(client->open_session(probe_session_options(), std::make_shared<ToolBridge>(), false));
    auto first = co_await a.join();
    auto second = co_await b.join();
    co_return first && first->has_value() && second && second->has_value();
  };
  EXPECT_TRUE(run_on(f.runtime, both(&f.client)));
  EXPECT_EQ(count(received(f.stand_in.log), "mcp.config.list"), 1u);
  EXPECT_EQ(count(received(f.stand_in.log), "session.create"), 3u);
}

TEST(CopilotSession, StatesReadAsTheirDebugNames) {
  struct Row {
    CopilotSessionState state;
    const char* debug;
  } rows[] = {
      {{CopilotSessionState::Ready{}}, "Ready"},
      {{CopilotSessionState::AwaitingRetry{}}, "AwaitingRetry"},
      {{CopilotSessionState::NeedsReset{"inference failed: x"}}, R"(NeedsReset("inference failed: x"))"},
      {{CopilotSessionState::Deleted{}}, "Deleted"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.state.debug(), row.debug);
}

TEST(CopilotSession, OpenedSessionsAreReadyWithTheirOwnSerialRouteAndEventLog) {
  Fixture f(R"(, "session_events": [{"id": "e1", "type": "session.start"}, {"id": "e2", "type": "assistant.message_delta", "ephemeral": true}])");
  auto opened = run_on(f.runtime, f.client.open_session(probe_session_options(), std::make_shared<ToolBridge>(), false));
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_EQ(opened->state().debug(), "Ready");
  EXPECT_FALSE(opened->orchestrated());
  EXPECT_EQ(opened->shared()->session_serial, 1u);
  auto second = run_on(f.runtime, f.client.open_session(probe_session_options(), std::make_shared<ToolBridge>(), true));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->shared()->session_serial, 2u);
  EXPECT_TRUE(second->orchestrated());
  ASSERT_TRUE(run_on(f.runtime, f.client.request("fake.emitEvents", R"({"sessionId":")" + second->id() + "\"}")).has_value());
  auto logged = [](CopilotSession* session) -> rt::Task<std::vector<LogEntry>> {
    for (int i = 0; i < 3000 && session->log_entries().size() < 2; ++i) {
      auto napping = rt::sleep(std::chrono::milliseconds(10));
      co_await std::move(napping);
    }
    co_return session->log_entries();
  };
  EXPECT_THAT(run_on(f.runtime, logged(&*second)),
              ElementsAre(LogEntry{"e1", "session.start", true}, LogEntry{"e2", "assistant.message_delta", false}));
}

rt::Task<std::expected<CopilotSession, CopilotError>> open_probe(CopilotClient* client) {
  auto opening = client->open_session(probe_session_options(), std::make_shared<ToolBridge>(), false);
  co_return co_await std::move(opening);
}

std::vector<std::string> after_create(const std::vector<std::string>& methods) {
  auto last_create = std::find(methods.rbegin(), methods.rend(), "session.create");
  return {last_create.base() + 1, methods.end()};  // past the creation and its "session.mcp.list"
}

TEST(CopilotTeardown, AbortDetachDeleteOnceThenNothing) {
  Fixture f;
  CopilotSession session = *run_on(f.runtime, open_probe(&f.client));
  auto shared = session.shared();
  auto watch = session.teardown_watch();
  EXPECT_TRUE(run_on(f.runtime, CopilotSession::teardown(std::move(session))).has_value());
  EXPECT_THAT(after_create(received(f.stand_in.log)), ElementsAre("session.abort", "session.detach", "session.delete"));
  EXPECT_EQ(watch.borrow(), std::optional<TeardownReport>(TeardownReport{}));
  EXPECT_TRUE(shared->state.is_deleted());
  // Again: success at once, nothing sent.
  EXPECT_TRUE(run_on(f.runtime, teardown_session(shared)).has_value());
  EXPECT_EQ(after_create(received(f.stand_in.log)).size(), 3u);
}

TEST(CopilotTeardown, EveryStepRunsAndEachFailureIsAPartOfTheMessage) {
  struct Row {
    const char* scenario;
    const char* message;
    std::size_t warnings;
  } rows[] = {
      {R"(, "session_delete": "fail_opened")", "Copilot SDK error: delete_session: session.delete refused by the scenario", 1},
      {R"(, "session_abort": "fail", "session_detach": "fail", "session_delete": "fail_opened")",
       "Copilot SDK error: abort: session.abort refused by the scenario; disconnect: session.detach refused by the scenario; "
       "delete_session: session.delete refused by the scenario",
       3},
  };
  for (const Row& row : rows) {
    Fixture f(row.scenario);
    CopilotSession session = *run_on(f.runtime, open_probe(&f.client));
    auto shared = session.shared();
    base::log::Capture capture;
    auto done = run_on(f.runtime, CopilotSession::teardown(std::move(session)));
    ASSERT_FALSE(done.has_value()) << row.scenario;
    EXPECT_EQ(done.error().display(), row.message);
    std::size_t warnings = 0;
    for (const char* message : {"Copilot session abort failed during teardown", "Copilot session disconnect failed during teardown",
                                "Copilot session delete failed during teardown"})
      warnings += capture.lines_with_message(message).size();
    EXPECT_EQ(warnings, row.warnings);
    EXPECT_TRUE(shared->state.is_deleted());
  }
}

TEST(CopilotTeardown, ADroppedSessionTearsItselfDownInsideARuntimeAndSaysWhyNotOutside) {
  Fixture f;
  {
    auto drop_inside = [](CopilotClient* client) -> rt::Task<TeardownWatch> {
      auto opening = client->open_session(probe_session_options(), std::make_shared<ToolBridge>(), false);
      auto opened = co_await std::move(opening);
      TeardownWatch watch = opened->teardown_watch();
      co_return watch;  // the session is dropped here, armed
    };
    TeardownWatch watch = run_on(f.runtime, drop_inside(&f.client));
    auto report = run_on(f.runtime, await_teardown(watch));
    EXPECT_EQ(report, TeardownReport{});
    EXPECT_THAT(after_create(received(f.stand_in.log)), ElementsAre("session.abort", "session.detach", "session.delete"));
  }
  base::log::Capture capture;
  TeardownWatch outside = [&] {
    CopilotSession session = *run_on(f.runtime, open_probe(&f.client));
    return session.teardown_watch();
  }();
  const std::string text(kNoRuntimeAtDrop);
  EXPECT_EQ(outside.borrow(), std::optional<TeardownReport>(TeardownReport{{}, text, text, text}));
  EXPECT_EQ(capture.lines_with_message(text).size(), 1u);
  const auto failures = f.client.take_failed_teardowns();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], "dropped session session-3 teardown failed: " + text);
  EXPECT_TRUE(f.client.take_pending_teardowns().empty());
}

TEST(CopilotCatalogProbe, RefreshesOnAProbeSessionReleasesItThenListsAtClientLevel) {
  Fixture f(R"(, "models": [{"id": "gpt-5"}], "mcp_config": {"a": {}})");
  auto models = run_on(f.runtime, f.client.list_models_raw());
  ASSERT_TRUE(models.has_value()) << models.error().display();
  EXPECT_EQ(models_of(*models), R"([{"id":"gpt-5"}])");
  EXPECT_THAT(received(f.stand_in.log, true),
              ElementsAre("start", R"(initialize {"protocolVersion":1,"clientName":"ostrawind"})", "mcp.config.list {}",
                          R"(session.create {"requestPermission":true,"infiniteSessions":{"enabled":false,"backgroundCompactionThreshold":1.0,"bufferExhaustionThreshold":1.0},"availableTools":[],"tools":[]})",
                          R"(session.mcp.listConfigured {"sessionId":"session-1"})", R"(session.mcp.list {"sessionId":"session-1"})",
                          R"(session.delete {"sessionId":"session-1"})",
                          R"(session.create {"requestPermission":true,"infiniteSessions":{"enabled":false,"backgroundCompactionThreshold":1.0,"bufferExhaustionThreshold":1.0},"availableTools":[],"tools":[],"disabledMcpServers":["a","github-mcp-server"]})",
                          R"(session.mcp.list {"sessionId":"session-2"})", R"(session.model.list {"skipCache":true,"sessionId":"session-2"})",
                          R"(session.detach {"sessionId":"session-2"})", R"(session.delete {"sessionId":"session-2"})", "models.list {}"));
}

TEST(CopilotCatalogProbe, OnlyTheFirstAutoModelGainsTheAutoTiersAndOnlyWhenTheListingHasThem) {
  struct Row {
    const char* scenario;
    const char* models;
  } rows[] = {
      {R"(, "models": [{"id": "a"}, {"id": "auto"}, {"id": "auto", "name": "second"}], "auto": {"tiers": []})",
       R"([{"id":"a"},{"id":"auto","autoTiers":{"tiers":[]}},{"id":"auto","name":"second"}])"},
      {R"(, "models": [{"id": "a"}, {"id": "auto"}])", R"([{"id":"a"},{"id":"auto"}])"},
      {R"(, "models": [{"id": "a"}], "auto": {"tiers": []})", R"([{"id":"a"}])"},
  };
  for (const Row& row : rows) {
    Fixture f(row.scenario);
    auto models = run_on(f.runtime, f.client.list_models_raw());
    ASSERT_TRUE(models.has_value()) << models.error().display();
    EXPECT_EQ(models_of(*models), row.models) << row.scenario;
  }
}

TEST(CopilotCatalogProbe, AFailedRefreshOrDeletionEndsTheProbeAfterTheRelease) {
  struct Row {
    const char* scenario;
    const char* error;
  } rows[] = {
      {R"(, "session_model_list": "fail")",
       "Copilot SDK error: catalog refresh failed: Copilot SDK error: session.model.list refused by the scenario"},
      {R"(, "session_delete": "fail_opened")",
       "Copilot SDK error: catalog probe session delete_session failed: session.delete refused by the scenario"},
      {R"(, "session_model_list": "fail", "session_delete": "fail_opened")",
       "Copilot SDK error: catalog refresh failed: Copilot SDK error: session.model.list refused by the scenario; ephemeral session "
       "delete_session also failed: session.delete refused by the scenario"},
  };
  for (const Row& row : rows) {
    Fixture f(row.scenario);
    base::log::Capture capture;
    auto models = run_on(f.runtime, f.client.list_models_raw());
    ASSERT_FALSE(models.has_value()) << row.scenario;
    EXPECT_EQ(models.error().display(), row.error);
    const auto methods = received(f.stand_in.log);
    EXPECT_THAT(std::vector<std::string>(methods.end() - 2, methods.end()), ElementsAre("session.detach", "session.delete")) << row.scenario;
    EXPECT_EQ(count(methods, "models.list"), 0u) << row.scenario;
    EXPECT_TRUE(capture.lines_with_message("catalog probe session disconnect failed").empty());
  }
}

TEST(CopilotCatalogProbe, AFailedDisconnectIsOneWarningAndTheCatalogStillComes) {
  Fixture f(R"(, "session_detach": "fail", "models": [{"id": "m"}])");
  base::log::Capture capture;
  auto models = run_on(f.runtime, f.client.list_models_raw());
  ASSERT_TRUE(models.has_value()) << models.error().display();
  EXPECT_EQ(models_of(*models), R"([{"id":"m"}])");
  const auto warnings = capture.lines_with_message("catalog probe session disconnect failed");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], HasSubstr(R"("session_id":"session-2")"));
  EXPECT_THAT(warnings[0], HasSubstr("session.detach refused by the scenario"));
}

TEST(CopilotCatalogProbe, TwoProbesOnOneClientRunOneAfterTheOther) {
  Fixture f;
  auto both = [](CopilotClient* client) -> rt::Task<bool> {
    auto a = rt::spawn(client->list_models_raw());
    auto b = rt::spawn(client->list_models_raw());
    auto first = co_await a.join();
    auto second = co_await b.join();
    co_return first && first->has_value() && second && second->has_value();
  };
  EXPECT_TRUE(run_on(f.runtime, both(&f.client)));
  std::vector<std::string> methods = received(f.stand_in.log);
  // The second probe's first request, its session's creation, comes after the first's listing.
  const auto first_listing = std::find(methods.begin(), methods.end(), "models.list");
  ASSERT_NE(first_listing, methods.end());
  EXPECT_THAT(std::vector<std::string>(first_listing, methods.end()),
              ElementsAre("models.list", "session.create", "session.mcp.list", "session.model.list", "session.detach", "session.delete",
                          "models.list"));
}

}  // namespace
}  // namespace ow::copilot
