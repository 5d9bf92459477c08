// The supervisor, the keepalive and the health probe on a manual clock, against servers scripted
// in-process: what they answer, when they hang, when they are down.
#include "mcp/lifecycle.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <boost/json.hpp>

#include "base/log/log.hpp"
#include "base/test_temp_dir.hpp"
#include "rt/rt.hpp"

namespace ow::mcp {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

config::McpServerConfig http_config() {
  config::McpServerConfig config;
  config.transport.v = config::McpHttpTransport{.url = "http://127.0.0.1:9/mcp"};
  return config;
}

config::McpServerConfig stdio_config(std::optional<std::uint8_t> max_attempts) {
  config::McpServerConfig config;
  config::McpStdioTransport stdio{.command = "true"};
  if (max_attempts) stdio.restart_policy.v = config::StdioRestartPolicy::Bounded{*max_attempts};
  config.transport.v = std::move(stdio);
  return config;
}

// One scripted server session: how it answers pings and tool listings, and what it was asked.
struct ScriptedServer final : PeerBackend {
  enum class Answer { ok, server_error, closed, hang };
  Answer ping = Answer::ok;
  Answer list = Answer::ok;
  // Answers of the first requests, before `ping`/`list` apply.
  std::vector<Answer> first_answers;
  int pings = 0;
  int lists = 0;
  std::function<void()> on_ping;

  rt::Task<std::expected<json::value, RpcError>> request(std::string method, json::value) override {
    Answer answer = method == "ping" ? ping : list;
    if (method == "ping") {
      ++pings;
      if (on_ping) on_ping();
    }
    if (method == "tools/list") ++lists;
    if (!first_answers.empty()) {
      answer = first_answers.front();
      first_answers.erase(first_answers.begin());
    }
    switch (answer) {
      case Answer::ok: break;
      case Answer::server_error: co_return std::unexpected(RpcError{RpcError::Kind::server_error, "Mcp error: -32603: boom"});
      case Answer::closed: co_return std::unexpected(RpcError::closed_error());
      case Answer::hang: co_await rt::sleep(std::chrono::hours(24)); break;
    }
    if (method == "tools/list") co_return json::value(json::object{{"tools", json::array{json::object{{"name", "echo"}}}}});
    co_return json::value(json::object{});
  }
};

// Runs `hook` when the transport holding it is dropped.
struct DropHook {
  std::function<void()> hook;
  ~DropHook() {
    if (hook) hook();
  }
};

RunningTransport scripted_transport(std::shared_ptr<ScriptedServer> server, std::shared_ptr<DropHook> hook = {}) {
  return RunningTransport(Peer(std::shared_ptr<PeerBackend>(server)), [hook]() -> rt::Task<void> { co_return; });
}

struct RecordingObserver final : McpLifecycleObserver {
  std::vector<std::string> calls;
  rt::Notify reconnecting;
  rt::Task<void> on_connected(std::string, TransportKind, std::uint32_t tools, std::uint32_t) override {
    calls.push_back("connected " + std::to_string(tools));
    co_return;
  }
  rt::Task<void> on_disconnected(std::string, TransportKind, std::string reason) override {
    calls.push_back("disconnected " + reason);
    co_return;
  }
  rt::Task<void> on_reconnecting(std::string, TransportKind, std::uint32_t attempt, std::uint64_t delay) override {
    calls.push_back("reconnecting " + std::to_string(attempt) + " " + std::to_string(delay));
    reconnecting.notify_one();
    co_return;
  }
  rt::Task<void> on_catalog_refreshed(std::string, TransportKind) override {
    calls.push_back("catalog refreshed");
    co_return;
  }
  rt::Task<void> on_disabled(std::string, TransportKind, std::string reason) override {
    calls.push_back("disabled " + reason);
    co_return;
  }
};

// Connects to a scripted server while `up`, and notes the handle's status at each attempt.
struct ScriptedConnector {
  bool up = false;
  std::shared_ptr<ScriptedServer> next = std::make_shared<ScriptedServer>();
  std::vector<std::string> statuses_at_attempt;
  std::vector<std::uint64_t> attempt_at_ms;
  rt::Instant start{};

  Connector connector() {
    return [this](std::shared_ptr<McpServerHandle> handle) -> rt::Task<std::expected<RunningTransport, ConnectError>> {
      const ServerStatus status = co_await handle->status();
      statuses_at_attempt.push_back(status.display());
      attempt_at_ms.push_back(static_cast<std::uint64_t>((rt::current_clock().now() - start) / 1ms));
      if (!up) co_return std::unexpected(ConnectError{ConnectError::Kind::transport, "connection refused"});
      co_return scripted_transport(next);
    };
  }
};

class McpLifecycleTest : public ::testing::Test {
 protected:
  std::shared_ptr<McpServerHandle> handle(config::McpServerConfig config) {
    return placeholder_disconnected("srv", std::move(config), "/tmp");
  }
  SupervisorContext context(ScriptedConnector& connector) {
    connector.start = runtime_.clock().now();
    return SupervisorContext{connector.connector(), shutdown_rx_, {}, false, {}};
  }
  // Puts a connection into the slot: the handle is Connected under a new generation.
  static rt::Task<std::uint64_t> connect_now(std::shared_ptr<McpServerHandle> h, RunningTransport transport) {
    const std::uint64_t g = h->bump_generation();
    auto back = co_await h->commit_if_current(g, std::move(transport), {});
    EXPECT_FALSE(back.has_value());
    co_return g;
  }

  rt::TestRuntime runtime_;
  std::pair<rt::watch::Sender<bool>, rt::watch::Receiver<bool>> shutdown_ = rt::watch::channel(false);
  rt::watch::Receiver<bool>& shutdown_rx_ = shutdown_.second;
  base::log::Capture logs_;
};

TEST_F(McpLifecycleTest, ReconnectDelaysAndDrainCap) {
  const std::vector<std::uint64_t> delays{5000, 10000, 30000, 60000, 120000, 240000, 300000, 300000, 300000};
  for (std::size_t i = 0; i < delays.size(); ++i) EXPECT_EQ(reconnect_delay_ms(i), delays[i]) << i;
  const std::pair<std::uint64_t, std::uint64_t> caps[] = {{300, 305}, {30, 35}, {86394, 86399}, {86395, 86400}, {90000, 86400}};
  for (const auto& [timeout, cap] : caps) EXPECT_EQ(rotation_drain_cap_secs(timeout), cap) << timeout;
}

// A server that stays down: one cadence to the attempt limit, then Disabled.
TEST_F(McpLifecycleTest, ServerThatStaysDownIsDisabledAtTheLimit) {
  struct Row {
    const char* name;
    config::McpServerConfig config;
    std::size_t attempts;
    std::string reason;
    std::size_t warnings;
  };
  const Row rows[] = {
      {"http", http_config(), 7, "exhausted 7 reconnect attempts", 1},
      {"stdio bounded 3", stdio_config(3), 3, "exhausted 3 reconnect attempts", 1},
      {"stdio single-shot", stdio_config(std::nullopt), 0, std::string(kSingleShotReason), 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    logs_.clear();
    auto h = handle(row.config);
    ScriptedConnector connector;
    auto observer = std::make_shared<RecordingObserver>();
    runtime_.block_on(auto_reconnect_loop(h, observer, h->current_generation(), context(connector)));

    std::vector<std::string> expected_calls{"disconnected transport failure"};
    std::vector<std::string> expected_statuses;
    std::vector<std::uint64_t> expected_at;
    std::uint64_t at = 0;
    for (std::size_t n = 1; n <= row.attempts; ++n) {
      const std::uint64_t delay = reconnect_delay_ms(n - 1);
      at += delay;
      expected_calls.push_back("reconnecting " + std::to_string(n) + " " + std::to_string(delay));
      expected_statuses.push_back("reconnecting (attempt " + std::to_string(n) + ", next retry in " +
                                  std::to_string(delay) + "ms)");
      expected_at.push_back(at);
    }
    expected_calls.push_back("disabled " + row.reason);
    EXPECT_EQ(observer->calls, expected_calls);
    EXPECT_EQ(connector.statuses_at_attempt, expected_statuses);
    EXPECT_EQ(connector.attempt_at_ms, expected_at);
    EXPECT_EQ(runtime_.block_on(h->status()).display(), "disabled (" + row.reason + ")");
    std::size_t warnings = 0;
    for (const std::string& line : logs_.lines_with_message("MCP supervisor exiting"))
      if (line.find("\"level\":\"WARN\"") != std::string::npos) ++warnings;
    EXPECT_EQ(warnings, row.warnings);
  }
}

TEST_F(McpLifecycleTest, ServerBackBeforeTheLimitIsConnectedAndRefreshed) {
  auto h = handle(http_config());
  ScriptedConnector connector;
  auto observer = std::make_shared<RecordingObserver>();
  runtime_.block_on([&]() -> rt::Task<void> {
    auto supervisor = rt::spawn(auto_reconnect_loop(h, observer, h->current_generation(), context(connector)));
    co_await observer->reconnecting.notified().wait();
    connector.up = true;   // back before the first delay ends
    while (!(co_await h->status()).connected()) co_await rt::sleep(1s);
    h->cancel_supervisor();
    (void)co_await supervisor.join();
  }());
  EXPECT_EQ(observer->calls, (std::vector<std::string>{"disconnected transport failure", "reconnecting 1 5000",
                                                       "connected 1", "catalog refreshed"}));
  EXPECT_EQ(connector.attempt_at_ms, std::vector<std::uint64_t>{5000});
  EXPECT_EQ(h->tool_catalog_snapshot().size(), 1u);
  EXPECT_EQ(logs_.lines_with_message("MCP reconnect succeeded").size(), 1u);
}

TEST_F(McpLifecycleTest, ManualActionDuringTheDelayEndsTheSupervisorAtOnce) {
  auto h = handle(http_config());
  ScriptedConnector connector;
  auto observer = std::make_shared<RecordingObserver>();
  const rt::Instant start = runtime_.clock().now();
  runtime_.block_on([&]() -> rt::Task<void> {
    auto supervisor = rt::spawn(auto_reconnect_loop(h, observer, h->current_generation(), context(connector)));
    co_await observer->reconnecting.notified().wait();
    co_await rt::yield_now();   // the supervisor is in its delay now
    h->bump_generation();
    h->manual_action_signal().notify_waiters();
    (void)co_await supervisor.join();
  }());
  EXPECT_LT(runtime_.clock().now() - start, 5s);
  EXPECT_TRUE(connector.statuses_at_attempt.empty());
}

TEST_F(McpLifecycleTest, ShutdownDuringTheDelayEndsSupervisorAndKeepalive) {
  auto h = handle(http_config());
  ScriptedConnector connector;
  auto observer = std::make_shared<RecordingObserver>();
  const rt::Instant start = runtime_.clock().now();
  runtime_.block_on([&]() -> rt::Task<void> {
    SupervisorContext ctx = context(connector);
    ctx.start_keepalive = true;
    auto supervisor = rt::spawn(auto_reconnect_loop(h, observer, h->current_generation(), std::move(ctx)));
    co_await observer->reconnecting.notified().wait();
    co_await rt::yield_now();
    (void)shutdown_.first.send(true);
    (void)co_await supervisor.join();
    for (int i = 0; i < 10; ++i) co_await rt::yield_now();
  }());
  EXPECT_LT(runtime_.clock().now() - start, 5s);
  // The keepalive's 5 s re-check is gone with it: no task waits on time any more.
  EXPECT_FALSE(runtime_.clock().next_deadline().has_value());
  EXPECT_TRUE(connector.statuses_at_attempt.empty());
}

// The commit's generation is bumped after the transport went in (here by the old connection's
// drop): the new transport stays, the status is not touched.
TEST_F(McpLifecycleTest, CommitThatLosesTheGenerationLeavesTheNewTransport) {
  auto h = handle(http_config());
  ScriptedConnector connector;
  connector.up = true;
  auto observer = std::make_shared<RecordingObserver>();
  runtime_.block_on([&]() -> rt::Task<void> {
    auto hook = std::make_shared<DropHook>();
    McpServerHandle* raw = h.get();
    hook->hook = [raw] { raw->cancel_supervisor(); };
    auto old = std::make_shared<ScriptedServer>();
    const std::uint64_t g = co_await connect_now(h, scripted_transport(old, std::move(hook)));
    EXPECT_EQ(co_await h->mark_disconnected_if_current(g, "lost"), DisconnectOutcome::applied);
    co_await auto_reconnect_loop(h, observer, g, context(connector));
  }());
  EXPECT_EQ(logs_.lines_with_message("MCP stale supervisor skipped shared transport cleanup").size(), 1u);
  EXPECT_EQ(runtime_.block_on(h->status()).display(), "reconnecting (attempt 1, next retry in 5000ms)");
  auto [peer, generation] = runtime_.block_on(h->peer_and_generation());
  ASSERT_TRUE(peer.has_value());
  const int before = connector.next->lists;
  (void)runtime_.block_on(peer->request("tools/list", json::object{}));
  EXPECT_EQ(connector.next->lists, before + 1);
  EXPECT_EQ(observer->calls, (std::vector<std::string>{"disconnected transport failure", "reconnecting 1 5000"}));
}

TEST_F(McpLifecycleTest, StaleTransportFailedPermitDoesNotDisconnect) {
  auto h = handle(stdio_config(3));
  ScriptedConnector connector;
  auto observer = std::make_shared<RecordingObserver>();
  runtime_.block_on([&]() -> rt::Task<void> {
    const std::uint64_t g = co_await connect_now(h, scripted_transport(std::make_shared<ScriptedServer>()));
    h->transport_failed_signal().notify_one();   // left by a call on the previous connection
    auto supervisor = rt::spawn(auto_reconnect_loop(h, observer, g, context(connector)));
    co_await rt::sleep(150s);
    EXPECT_TRUE((co_await h->status()).connected());
    h->cancel_supervisor();
    (void)co_await supervisor.join();
  }());
  EXPECT_TRUE(observer->calls.empty());
  EXPECT_TRUE(connector.statuses_at_attempt.empty());
}

TEST_F(McpLifecycleTest, TransportFailureWakesTheStdioMonitor) {
  auto h = handle(stdio_config(3));
  ScriptedConnector connector;
  connector.up = true;
  auto observer = std::make_shared<RecordingObserver>();
  runtime_.block_on([&]() -> rt::Task<void> {
    const std::uint64_t g = co_await connect_now(h, scripted_transport(std::make_shared<ScriptedServer>()));
    auto supervisor = rt::spawn(auto_reconnect_loop(h, observer, g, context(connector)));
    co_await rt::sleep(1s);
    std::string reason = "Transport closed";
    co_await h->signal_transport_failed(g, std::move(reason));
    while (observer->calls.size() < 4) co_await rt::sleep(1s);
    h->cancel_supervisor();
    (void)co_await supervisor.join();
  }());
  EXPECT_EQ(observer->calls, (std::vector<std::string>{"disconnected transport failure", "reconnecting 1 5000",
                                                       "connected 1", "catalog refreshed"}));
}

// A rotation waits for the call in flight up to the cap, then reconnects without telling the
// observer anything but the refreshed catalog.
TEST_F(McpLifecycleTest, RotationDrainsUpToTheCap) {
  auto config = http_config();
  config.default_timeout_seconds = 30;
  auto h = handle(config);
  ScriptedConnector connector;
  connector.up = true;
  auto observer = std::make_shared<RecordingObserver>();
  rt::Instant rotated_at{};
  runtime_.block_on([&]() -> rt::Task<void> {
    const std::uint64_t g = co_await connect_now(h, scripted_transport(std::make_shared<ScriptedServer>()));
    SupervisorContext ctx = context(connector);
    bool asked = false;
    ctx.token_check = [&asked](std::shared_ptr<McpServerHandle>) -> rt::Task<bool> {
      const bool first = !asked;
      asked = true;
      co_return first;
    };
    ctx.refresh = [](std::shared_ptr<McpServerHandle>) -> rt::Task<std::expected<void, oauth::McpOAuthError>> {
      co_return std::expected<void, oauth::McpOAuthError>();
    };
    h->begin_tool_call();
    auto supervisor = rt::spawn(auto_reconnect_loop(h, observer, g, std::move(ctx)));
    while (logs_.lines_with_message("MCP rotation tool-call drain timed out; proceeding with teardown").empty())
      co_await rt::sleep(1s);
    rotated_at = rt::current_clock().now();
    while (observer->calls.empty()) co_await rt::sleep(1s);
    h->end_tool_call();
    h->cancel_supervisor();
    (void)co_await supervisor.join();
  }());
  EXPECT_EQ(observer->calls, std::vector<std::string>{"catalog refreshed"});
  EXPECT_EQ(connector.attempt_at_ms.size(), 1u);
  const auto drain = logs_.lines_with_message("MCP rotation tool-call drain timed out; proceeding with teardown");
  ASSERT_EQ(drain.size(), 1u);
  EXPECT_NE(drain[0].find("\"cap_secs\":35"), std::string::npos) << drain[0];
  // The gate's first probe comes at 60 s; the drain then runs its 35 s.
  EXPECT_EQ(connector.attempt_at_ms[0], 95000u);
  (void)rotated_at;
}

TEST_F(McpLifecycleTest, HealthProbeOutcomes) {
  using A = ScriptedServer::Answer;
  struct Row {
    const char* name;
    std::vector<A> answers;   // of the successive tools/list requests
    bool alive;
    int lists;
    std::string status;
  };
  const Row rows[] = {
      {"answers", {A::ok}, true, 1, "connected"},
      {"error response counts as alive", {A::server_error}, true, 1, "connected"},
      {"closed, then answers", {A::closed, A::ok}, true, 2, "connected"},
      {"closed twice", {A::closed, A::closed}, false, 2, "disconnected: health check failed: Transport closed"},
      {"hangs", {A::hang}, false, 1, "disconnected: health check timed out after 30s"},
      {"error response is final", {A::server_error, A::closed}, true, 1, "connected"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto h = handle(http_config());
    auto server = std::make_shared<ScriptedServer>();
    server->first_answers = row.answers;
    const bool alive = runtime_.block_on([&]() -> rt::Task<bool> {
      const std::uint64_t g = co_await connect_now(h, scripted_transport(server));
      co_return co_await health_probe(h, g);
    }());
    EXPECT_EQ(alive, row.alive);
    EXPECT_EQ(server->lists, row.lists);
    EXPECT_EQ(runtime_.block_on(h->status()).display(), row.status);
  }
  // No transport in the slot: alive, nothing sent.
  auto empty = handle(http_config());
  EXPECT_TRUE(runtime_.block_on(health_probe(empty, empty->current_generation())));
}

TEST_F(McpLifecycleTest, KeepalivePingsOnlyAnIdleServer) {
  using A = ScriptedServer::Answer;
  struct Row {
    const char* name;
    A ping;
    bool call_in_flight;        // a call runs the whole time
    bool call_starts_on_ping;   // a call starts while the ping is out
    std::chrono::seconds run;
    int pings;
    std::string status;
  };
  const Row rows[] = {
      {"idle: one ping per 120 s", A::ok, false, false, 250s, 2, "connected"},
      {"error answers count as life", A::server_error, false, false, 250s, 2, "connected"},
      {"busy: never pinged", A::ok, true, false, 600s, 0, "connected"},
      {"time-out while a call started", A::hang, false, true, 160s, 1, "connected"},
      {"time-out", A::hang, false, false, 160s, 1, "disconnected: keepalive ping timed out after 30s"},
      {"closed twice", A::closed, false, false, 125s, 2, "disconnected: keepalive ping failed: Transport closed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto h = handle(http_config());
    auto server = std::make_shared<ScriptedServer>();
    server->ping = row.ping;
    if (row.call_starts_on_ping) server->on_ping = [raw = h.get()] { raw->begin_tool_call(); };
    runtime_.block_on([&]() -> rt::Task<void> {
      const std::uint64_t g = co_await connect_now(h, scripted_transport(server));
      if (row.call_in_flight) h->begin_tool_call();
      auto keepalive = rt::spawn(keepalive_loop_with_driver(h, g, shutdown_rx_, KeepaliveDriver{}));
      co_await rt::sleep(row.run);
      h->cancel_supervisor();
      (void)co_await keepalive.join();
    }());
    EXPECT_EQ(server->pings, row.pings);
    EXPECT_EQ(runtime_.block_on(h->status()).display(), row.status);
  }
}

TEST_F(McpLifecycleTest, KeepaliveFailureWakesTheSupervisorOnlyForItsGeneration) {
  auto h = handle(http_config());
  auto server = std::make_shared<ScriptedServer>();
  server->ping = ScriptedServer::Answer::closed;
  runtime_.block_on([&]() -> rt::Task<void> {
    const std::uint64_t g = co_await connect_now(h, scripted_transport(server));
    co_await ping_via_handle(h, g);
    EXPECT_TRUE(h->transport_failed_signal().notified().poll().has_value());
    // A newer generation: the failure changes nothing and wakes nobody.
    const std::uint64_t newer = co_await connect_now(h, scripted_transport(server));
    (void)newer;
    co_await ping_via_handle(h, g);
    EXPECT_TRUE((co_await h->status()).connected());
    EXPECT_FALSE(h->transport_failed_signal().notified().poll().has_value());
  }());
}

TEST_F(McpLifecycleTest, KeepaliveEndsOnShutdownAndDisabled) {
  auto h = handle(http_config());
  const rt::Instant start = runtime_.clock().now();
  runtime_.block_on([&]() -> rt::Task<void> {
    const std::uint64_t g = co_await connect_now(h, scripted_transport(std::make_shared<ScriptedServer>()));
    auto keepalive = rt::spawn(keepalive_loop_with_driver(h, g, shutdown_rx_, KeepaliveDriver{}));
    co_await rt::sleep(1s);
    (void)shutdown_.first.send(true);
    (void)co_await keepalive.join();
  }());
  EXPECT_LT(runtime_.clock().now() - start, 120s);

  auto disabled = placeholder_disabled_with_session("off", http_config(), "/tmp", std::nullopt);
  auto [sender, receiver] = rt::watch::channel(false);
  runtime_.block_on(keepalive_loop_with_driver(disabled, disabled->current_generation(), receiver, KeepaliveDriver{}));
  EXPECT_EQ(logs_.lines_with_message("MCP keepalive exiting: disabled").size(), 1u);
}


// ---- token rotation of OAuth servers ----

// An OAuth HTTP server whose stored tokens live in a private data directory.
class McpTokenRotationTest : public McpLifecycleTest {
 protected:
  void SetUp() override { ::setenv("OSTRAWIND_DATA_PATH", data_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("OSTRAWIND_DATA_PATH"); }

  static config::McpServerConfig oauth_config() {
    config::McpServerConfig config;
    config::McpHttpTransport http{.url = "http://127.0.0.1:9/mcp"};
    http.auth.v = config::McpRemoteAuthConfig::OAuth{};
    config.transport.v = std::move(http);
    return config;
  }
  std::int64_t utc_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(runtime_.clock().utc_now().time_since_epoch()).count();
  }
  // credentials.json of "srv"; a missing member is left out.
  void write_credentials(std::optional<std::int64_t> expires_in, std::optional<std::int64_t> received_at) {
    json::object tokens{{"access_token", "tok"}, {"token_type", "Bearer"}, {"refresh_token", "rt"}};
    if (expires_in) tokens["expires_in"] = *expires_in;
    json::object record{{"client_id", "c"}, {"token_response", tokens}, {"granted_scopes", json::array{}}};
    if (received_at) record["token_received_at"] = *received_at;
    write_file(json::serialize(record));
  }
  void write_file(std::string_view text) {
    const auto dir = data_.path() / "auth" / "mcp" / "srv";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "credentials.json") << text;
  }

  using Refresh = std::expected<void, oauth::McpOAuthError>;
  // A refresh that answers `result` and counts its calls.
  static std::function<rt::Task<Refresh>(std::shared_ptr<McpServerHandle>)> counted(int& calls, Refresh result) {
    return [&calls, result](std::shared_ptr<McpServerHandle>) -> rt::Task<Refresh> {
      ++calls;
      co_return result;
    };
  }

  base::TempDir data_;
};

// The gate cycle comes 60 s after the supervisor starts; the token has `expires_in` − 60 s left
// then (or all of it, when it was received "in the future").
TEST_F(McpTokenRotationTest, TokenCheckDecidesAtTheThreshold) {
  struct Row {
    const char* name;
    std::optional<std::int64_t> expires_in;
    std::optional<std::int64_t> received_offset;   // from the start, in seconds
    bool corrupt;
    int refreshes;
    const char* logged;
  };
  const Row rows[] = {
      {"299 s left rotates", 359, 0, false, 1, "OAuth token nearing expiry; will rotate."},
      {"exactly 300 s left does not", 360, 0, false, 0, "MCP OAuth token lifetime check"},
      {"received in the future counts as no time elapsed", 300, 3600, false, 0, "MCP OAuth token lifetime check"},
      {"long expired rotates", 3600, -7200, false, 1, "OAuth token nearing expiry; will rotate."},
      {"no expires_in is unknown", std::nullopt, 0, false, 0, "MCP OAuth token lifetime unknown; skipping proactive rotation"},
      {"no token_received_at is unknown", 359, std::nullopt, false, 0,
       "MCP OAuth token lifetime unknown; skipping proactive rotation"},
      {"unreadable file skips", 0, 0, true, 0, "MCP OAuth token lifetime check failed; skipping proactive rotation"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    logs_.clear();
    const std::int64_t start = utc_seconds();
    if (row.corrupt) write_file("{not json");
    else write_credentials(row.expires_in, row.received_offset ? std::optional(start + *row.received_offset) : std::nullopt);
    auto h = handle(oauth_config());
    auto server = std::make_shared<ScriptedServer>();
    ScriptedConnector connector;
    connector.up = true;
    auto observer = std::make_shared<RecordingObserver>();
    int refreshes = 0;
    runtime_.block_on([&]() -> rt::Task<void> {
      const std::uint64_t g = co_await connect_now(h, scripted_transport(server));
      SupervisorContext ctx = context(connector);
      ctx.refresh = counted(refreshes, {});
      auto supervisor = rt::spawn(auto_reconnect_loop(h, observer, g, std::move(ctx)));
      co_await rt::sleep(61s);
      h->cancel_supervisor();
      (void)co_await supervisor.join();
    }());
    EXPECT_EQ(refreshes, row.refreshes);
    EXPECT_EQ(logs_.lines_with_message(row.logged).size(), 1u);
    // A rotation sends no probe; every other cycle probes the server.
    EXPECT_EQ(server->lists, row.refreshes ? 0 : 1);
    EXPECT_EQ(connector.attempt_at_ms.size(), static_cast<std::size_t>(row.refreshes));
    if (row.refreshes) {
      const auto line = logs_.lines_with_message("OAuth token nearing expiry; will rotate.")[0];
      EXPECT_NE(line.find("\"remaining_secs\":" + std::string(row.expires_in == 359 ? "299" : "0")), std::string::npos) << line;
      EXPECT_EQ(observer->calls, std::vector<std::string>{"catalog refreshed"});
    } else {
      EXPECT_TRUE(observer->calls.empty());
    }
  }
}

TEST_F(McpTokenRotationTest, UnknownLifetimeIsLoggedEveryCycle) {
  write_credentials(std::nullopt, utc_seconds());
  auto h = handle(oauth_config());
  ScriptedConnector connector;
  int refreshes = 0;
  runtime_.block_on([&]() -> rt::Task<void> {
    const std::uint64_t g = co_await connect_now(h, scripted_transport(std::make_shared<ScriptedServer>()));
    SupervisorContext ctx = context(connector);
    ctx.refresh = counted(refreshes, {});
    auto supervisor = rt::spawn(auto_reconnect_loop(h, nullptr, g, std::move(ctx)));
    co_await rt::sleep(181s);
    h->cancel_supervisor();
    (void)co_await supervisor.join();
  }());
  EXPECT_EQ(logs_.lines_with_message("MCP OAuth token lifetime unknown; skipping proactive rotation").size(), 3u);
  EXPECT_EQ(refreshes, 0);
}

// A refused refresh keeps the connection as it is; the next cycle asks again.
TEST_F(McpTokenRotationTest, FailedRefreshKeepsTheTransportAndRetriesNextCycle) {
  write_credentials(359, utc_seconds());
  auto h = handle(oauth_config());
  auto server = std::make_shared<ScriptedServer>();
  ScriptedConnector connector;
  connector.up = true;
  auto observer = std::make_shared<RecordingObserver>();
  int refreshes = 0;
  auto refused = oauth::McpOAuthError::from_auth(
      oauth::AuthError::of(oauth::AuthError::Kind::token_refresh_failed, "Server returned error response: invalid_grant"));
  runtime_.block_on([&]() -> rt::Task<void> {
    const std::uint64_t g = co_await connect_now(h, scripted_transport(server));
    SupervisorContext ctx = context(connector);
    ctx.refresh = counted(refreshes, std::unexpected(refused));
    auto supervisor = rt::spawn(auto_reconnect_loop(h, observer, g, std::move(ctx)));
    co_await rt::sleep(121s);
    EXPECT_TRUE((co_await h->status()).connected());
    auto [peer, generation] = co_await h->peer_and_generation();
    EXPECT_TRUE(peer.has_value());
    EXPECT_EQ(generation, g);
    h->cancel_supervisor();
    (void)co_await supervisor.join();
  }());
  EXPECT_EQ(refreshes, 2);
  const auto warnings = logs_.lines_with_message("Proactive OAuth token refresh failed; resuming health monitoring.");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("invalid_grant"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("\"level\":\"WARN\""), std::string::npos) << warnings[0];
  EXPECT_TRUE(connector.attempt_at_ms.empty());
  EXPECT_TRUE(observer->calls.empty());
  EXPECT_EQ(server->lists, 0);
}

// A manual reconnect while the refresh is out ends the supervisor at once; the refresh's answer,
// had it come, changes nothing.
TEST_F(McpTokenRotationTest, ManualActionDuringTheRefreshEndsTheSupervisor) {
  write_credentials(359, utc_seconds());
  auto h = handle(oauth_config());
  ScriptedConnector connector;
  connector.up = true;
  auto observer = std::make_shared<RecordingObserver>();
  rt::Notify refresh_started;
  bool refresh_finished = false;
  rt::Instant asked{};
  runtime_.block_on([&]() -> rt::Task<void> {
    const std::uint64_t g = co_await connect_now(h, scripted_transport(std::make_shared<ScriptedServer>()));
    SupervisorContext ctx = context(connector);
    ctx.refresh = [&](std::shared_ptr<McpServerHandle>) -> rt::Task<Refresh> {
      refresh_started.notify_one();
      co_await rt::sleep(30s);
      refresh_finished = true;
      co_return Refresh{};
    };
    auto supervisor = rt::spawn(auto_reconnect_loop(h, observer, g, std::move(ctx)));
    co_await refresh_started.notified().wait();
    co_await rt::yield_now();
    asked = rt::current_clock().now();
    h->bump_generation();
    h->manual_action_signal().notify_waiters();
    (void)co_await supervisor.join();
    EXPECT_LT(rt::current_clock().now() - asked, 1s);
    co_await rt::sleep(60s);
  }());
  EXPECT_FALSE(refresh_finished);
  EXPECT_TRUE(connector.attempt_at_ms.empty());
  EXPECT_TRUE(observer->calls.empty());
  EXPECT_TRUE(logs_.lines_with_message("Proactive OAuth token refresh succeeded; rotating transport.").empty());
}

// The call in flight ends on the old connection, then the old connection closes, then the new
// one is made at once; the observer hears of the new catalog only.
TEST_F(McpTokenRotationTest, RotationWaitsForTheCallThenClosesTheOldConnection) {
  write_credentials(359, utc_seconds());
  auto h = handle(oauth_config());
  ScriptedConnector connector;
  connector.up = true;
  auto observer = std::make_shared<RecordingObserver>();
  std::vector<std::string> order;
  int refreshes = 0;
  runtime_.block_on([&]() -> rt::Task<void> {
    RunningTransport old(Peer(std::shared_ptr<PeerBackend>(std::make_shared<ScriptedServer>())),
                         [&order]() -> rt::Task<void> {
                           order.push_back("old closed");
                           co_return;
                         });
    const std::uint64_t g = co_await connect_now(h, std::move(old));
    SupervisorContext ctx = context(connector);
    ctx.refresh = counted(refreshes, {});
    Connector connect = ctx.connect;
    ctx.connect = [&order, connect](std::shared_ptr<McpServerHandle> handle) {
      order.push_back("connect");
      return connect(std::move(handle));
    };
    h->begin_tool_call();
    auto supervisor = rt::spawn(auto_reconnect_loop(h, observer, g, std::move(ctx)));
    co_await rt::sleep(63s);   // the cycle at 60 s; the call is still running
    order.push_back("call answered");
    h->end_tool_call();
    while (observer->calls.empty()) co_await rt::sleep(1s);
    h->cancel_supervisor();
    (void)co_await supervisor.join();
  }());
  EXPECT_EQ(order, (std::vector<std::string>{"call answered", "old closed", "connect"}));
  ASSERT_EQ(connector.attempt_at_ms.size(), 1u);
  EXPECT_GE(connector.attempt_at_ms[0], 63000u);   // not before the call ended
  EXPECT_LT(connector.attempt_at_ms[0], 63250u);
  EXPECT_EQ(logs_.lines_with_message("MCP rotation tool-call drain complete").size(), 1u);
  EXPECT_EQ(logs_.lines_with_message("Proactive OAuth token refresh succeeded; rotating transport.").size(), 1u);
  const auto attempt = logs_.lines_with_message("MCP reconnect attempt");
  ASSERT_EQ(attempt.size(), 1u);
  EXPECT_NE(attempt[0].find("\"next_retry_ms\":0"), std::string::npos) << attempt[0];
  EXPECT_EQ(observer->calls, std::vector<std::string>{"catalog refreshed"});
  EXPECT_TRUE(runtime_.block_on(h->status()).connected());
}

}  // namespace
}  // namespace ow::mcp
