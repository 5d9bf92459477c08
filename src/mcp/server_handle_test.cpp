// The handle's generation-guarded transitions, the child's environment and launch digest, and
// connecting real stdio servers (tests/peers/fake_mcp.py) through the adapter.
#include "mcp/server_handle.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "mcp/connect.hpp"
#include "mcp/tool_adapter.hpp"
#include "rt/rt.hpp"

namespace ow::mcp {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

config::McpServerConfig stdio_config(std::string command, std::vector<std::string> args = {}) {
  config::McpServerConfig config;
  config.transport.v = config::McpStdioTransport{.command = std::move(command), .args = std::move(args)};
  return config;
}

config::McpServerConfig fake_server(std::vector<std::string> flags = {}) {
  std::vector<std::string> args{OW_SOURCE_DIR "/tests/peers/fake_mcp.py"};
  args.insert(args.end(), flags.begin(), flags.end());
  return stdio_config("python3", std::move(args));
}

class McpHandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ow-mcp-handle-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  rt::Runtime runtime_;
};

TEST_F(McpHandleTest, DataPlaneTimeout) {
  const std::pair<std::optional<std::uint64_t>, std::uint64_t> rows[] = {
      {std::nullopt, 300}, {5, 10}, {10, 10}, {11, 11}, {0, 10}};
  for (const auto& [configured, expected] : rows) {
    auto config = stdio_config("true");
    config.default_timeout_seconds = configured;
    EXPECT_EQ(placeholder_disconnected("s", config, dir_)->data_plane_timeout_secs(), expected);
  }
}

TEST_F(McpHandleTest, StaleGenerationsChangeNothing) {
  auto handle = placeholder_disconnected("s", stdio_config("true"), dir_);
  runtime_.block_on([](std::shared_ptr<McpServerHandle> h) -> rt::Task<void> {
    const std::uint64_t old = h->current_generation();
    EXPECT_EQ((co_await h->take_transport_if_current(old)).kind, TakeTransport::Kind::empty);
    const std::uint64_t g = h->bump_generation();
    EXPECT_EQ((co_await h->take_transport_if_current(old)).kind, TakeTransport::Kind::stale);
    EXPECT_EQ(co_await h->mark_disabled_if_current(old, "x"), DisableOutcome::stale);
    EXPECT_EQ((co_await h->status()).display(), "disconnected: startup-pending");
    // Already disconnected: the old reason stays.
    EXPECT_EQ(co_await h->mark_disconnected_if_current(g, "other"), DisconnectOutcome::already_disconnected);
    EXPECT_EQ((co_await h->status()).display(), "disconnected: startup-pending");
    EXPECT_EQ(co_await h->mark_disabled_if_current(g, "off"), DisableOutcome::applied);
    EXPECT_EQ(co_await h->mark_disabled_if_current(g, "again"), DisableOutcome::already_disabled);
    EXPECT_EQ((co_await h->status()).display(), "disabled (off)");
    EXPECT_EQ(co_await h->mark_disconnected_if_current(g, "gone"), DisconnectOutcome::applied);
    EXPECT_EQ((co_await h->status()).display(), "disconnected: gone");
    // cancel_supervisor then shutdown advance the generation by two.
    h->cancel_supervisor();
    EXPECT_EQ(co_await h->shutdown(), DisconnectOutcome::already_disconnected);
    EXPECT_EQ(h->current_generation(), g + 2);
  }(handle));
}

TEST_F(McpHandleTest, InFlightCountNeverGoesBelowZero) {
  auto handle = placeholder_disconnected("s", stdio_config("true"), dir_);
  handle->end_tool_call();
  EXPECT_EQ(handle->in_flight_tool_calls(), 0u);
  {
    ToolCallGuard a(handle), b(handle);
    EXPECT_EQ(handle->in_flight_tool_calls(), 2u);
  }
  EXPECT_EQ(handle->in_flight_tool_calls(), 0u);
}

TEST_F(McpHandleTest, StatusTexts) {
  EXPECT_EQ((ServerStatus{ServerStatus::Reconnecting{2, 10000}}).display(), "reconnecting (attempt 2, next retry in 10000ms)");
  EXPECT_EQ((ServerStatus{ServerStatus::Connected{}}).display(), "connected");
}

TEST_F(McpHandleTest, ChildEnvironment) {
  ::setenv("HOME", "/home/t", 1);
  ::setenv("OW_MCP_RAW", "caf\xff", 1);
  ::unsetenv("TMPDIR");
  config::McpStdioTransport stdio;
  stdio.env = {{"HOME", "/configured"}, {"EXTRA", "1"}};
  auto env = stdio_child_environment(stdio);
  EXPECT_NE(std::find(env.begin(), env.end(), "HOME=/configured"), env.end()) << "the configured value wins";
  EXPECT_NE(std::find(env.begin(), env.end(), "EXTRA=1"), env.end());
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("TMPDIR="); }), 0);
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("OW_MCP_RAW="); }), 0);
  stdio.pass_env = std::vector<std::string>{};
  EXPECT_EQ(stdio_child_environment(stdio), (std::vector<std::string>{"EXTRA=1", "HOME=/configured"}));
  stdio.env.clear();
  stdio.pass_env = std::vector<std::string>{"OW_MCP_RAW"};
  EXPECT_EQ(stdio_child_environment(stdio), (std::vector<std::string>{"OW_MCP_RAW=caf\xff"})) << "bytes pass unchanged";
}

TEST_F(McpHandleTest, LaunchDigestFollowsEveryLaunchValue) {
  config::McpStdioTransport a{.command = "node", .args = {"server.js"}, .env = {{"MODE", "read"}}};
  config::McpStdioTransport b = a;
  EXPECT_EQ(stdio_launch_digest(a), stdio_launch_digest(b));
  EXPECT_EQ(stdio_launch_digest(a).size(), 64u);
  b.env["MODE"] = "write";
  EXPECT_NE(stdio_launch_digest(a), stdio_launch_digest(b));
  b = a;
  b.pass_env = std::vector<std::string>{};
  EXPECT_NE(stdio_launch_digest(a), stdio_launch_digest(b)) << "an empty pass_env differs from none";
  b = a;
  b.log_stderr = false;
  EXPECT_EQ(stdio_launch_digest(a), stdio_launch_digest(b)) << "only what is launched counts";
}

class AllowAll final : public LaunchGate {
 public:
  bool approved(std::string_view, std::string_view) const override { return true; }
};

TEST_F(McpHandleTest, ConnectFailures) {
  struct Row {
    const char* name;
    config::McpServerConfig config;
    bool project_defined;
    std::string expected_prefix;
  };
  auto http = stdio_config("x");
  http.transport.v = config::McpHttpTransport{.url = "http://127.0.0.1:9/mcp"};
  const Row rows[] = {
      {"missing command", stdio_config((dir_ / "nope").string()), false, "failed to spawn child process: "},
      {"exits at once", stdio_config("true"), false, "handshake failed: Transport closed"},
      {"old protocol refused", fake_server({"--protocol", "1999-01-01"}), false,
       "handshake failed: unsupported protocol version 1999-01-01"},
      {"project-defined, not approved", fake_server(), true, "failed to spawn child process: project-defined command not approved"},
      {"http, nothing listening", http, false, "handshake failed: Transport send error: "},
  };
  for (const Row& row : rows) {
    auto config = row.config;
    config.project_defined = row.project_defined;
    auto handle = placeholder_disconnected("s", config, dir_);
    auto connected = runtime_.block_on(connect_server(handle, nullptr));
    ASSERT_FALSE(connected) << row.name;
    EXPECT_TRUE(connected.error().display().starts_with(row.expected_prefix)) << row.name << ": " << connected.error().display();
  }
}

rt::Task<ManualReconnectOutcome> reconnect(std::shared_ptr<McpServerHandle> handle) {
  return manual_reconnect(std::move(handle), nullptr, std::make_shared<AllowAll>());
}

std::string text_of(const core::ToolOutput& output) {
  const auto* text = std::get_if<std::string>(&output.content.value);
  return text ? *text : "<not text>";
}

TEST_F(McpHandleTest, ReconnectPublishesTheCatalogAndTheAdapterCallsTheServer) {
  auto config = fake_server({"--protocol", "2024-11-05", "--ping-first"});
  config.project_defined = true;   // allowed by the gate
  config.block_list = {"mcp__fake__nothing*"};
  auto handle = placeholder_disconnected("fake", config, dir_);
  auto outcome = runtime_.block_on(reconnect(handle));
  ASSERT_EQ(outcome.kind, ManualReconnectOutcome::Kind::connected) << outcome.reason;
  auto adapters = make_tool_adapters_with_names(handle);
  ASSERT_EQ(adapters.size(), 1u);
  EXPECT_EQ(adapters[0].first, "mcp__fake__say");
  core::ToolContext context(dir_, {}, nullptr, "sess", "main");
  const core::Tool& tool = *adapters[0].second;
  struct Call {
    const char* input;
    std::string expected;
    bool is_error;
  };
  const Call calls[] = {
      {R"({"text":"hi","timeout_seconds":3})", "said: hi", false},
      {"null", "said: ", false},
      {"5", "MCP tool call failed: input must be a JSON object", true},
  };
  for (const Call& call : calls) {
    const core::ToolOutput output = runtime_.block_on(tool.execute(json::parse(call.input), context));
    EXPECT_EQ(text_of(output), call.expected) << call.input;
    EXPECT_EQ(output.is_error, call.is_error) << call.input;
  }
  EXPECT_TRUE(runtime_.block_on(handle->status()).connected()) << "a bad input leaves the server connected";
  EXPECT_EQ(handle->in_flight_tool_calls(), 0u);

  // A transport of an older generation cannot be taken; the slot stays full.
  const std::uint64_t g = handle->current_generation();
  handle->bump_generation();
  EXPECT_EQ(runtime_.block_on(handle->take_transport_if_current(g)).kind, TakeTransport::Kind::stale);
  EXPECT_TRUE(runtime_.block_on(handle->peer_and_generation()).first.has_value());
  // A failure reported for the old generation leaves the status alone.
  runtime_.block_on(handle->signal_transport_failed(g, "tool call failed: x"));
  EXPECT_TRUE(runtime_.block_on(handle->status()).connected());

  EXPECT_EQ(runtime_.block_on(handle->shutdown()), DisconnectOutcome::applied);
  EXPECT_EQ(runtime_.block_on(handle->status()).display(), "disconnected: shutdown");
  const core::ToolOutput after = runtime_.block_on(tool.execute(json::parse("{}"), context));
  EXPECT_EQ(text_of(after), "MCP server 'fake' is disconnected: shutdown");
}

TEST_F(McpHandleTest, DisablingClosesTheServerAndADisabledPlaceholderNeverStarts) {
  const fs::path marker = dir_ / "marker";
  auto off = placeholder_disabled_with_session("off", fake_server({"--marker", marker.string()}), dir_, "s-1");
  EXPECT_EQ(runtime_.block_on(off->status()).display(), "disabled (server starts disabled (default_enabled: false))");
  EXPECT_EQ(off->session_id(), std::optional<std::string>("s-1"));
  EXPECT_EQ(runtime_.block_on(disable_server(off, "again")), DisableOutcome::already_disabled);
  EXPECT_FALSE(fs::exists(marker));

  const fs::path sleeper = dir_ / "sleeper.pid";
  auto handle = placeholder_disconnected("live", fake_server({"--spawn-sleeper", sleeper.string()}), dir_);
  auto outcome = runtime_.block_on(reconnect(handle));
  ASSERT_EQ(outcome.kind, ManualReconnectOutcome::Kind::connected) << outcome.reason;
  const std::uint64_t before = handle->current_generation();
  EXPECT_EQ(runtime_.block_on(disable_server(handle, "turned off")), DisableOutcome::applied);
  EXPECT_EQ(handle->current_generation(), before + 1);
  EXPECT_EQ(runtime_.block_on(handle->status()).display(), "disabled (turned off)");
  EXPECT_TRUE(handle->tool_catalog_snapshot().empty());
  EXPECT_FALSE(runtime_.block_on(handle->peer_and_generation()).first.has_value());
  EXPECT_TRUE(make_tool_adapters_with_names(handle).empty());
  // The group went with the transport: the sleeper is gone or a zombie.
  std::string pid_text;
  std::ifstream(sleeper) >> pid_text;
  ASSERT_FALSE(pid_text.empty());
  const fs::path stat = fs::path("/proc") / pid_text / "stat";
  bool ended = false;
  for (int i = 0; i < 1500 && !ended; ++i) {
    std::string content;
    if (!std::getline(std::ifstream(stat), content) || content.find(") Z") != std::string::npos) ended = true;
    else ::usleep(20000);
  }
  EXPECT_TRUE(ended);
}

TEST_F(McpHandleTest, DefinitionAddsThePerCallTimeoutInPlace) {
  core::ToolDefinition entry{"t", "d", json::parse(R"({"properties":{"a":1,"timeout_seconds":2},"type":"x","required":["a"]})"), true, {}};
  auto handle = placeholder_disconnected("srv", stdio_config("true"), dir_);
  const core::ToolDefinition def = McpToolAdapter(entry, handle).model_definition();
  EXPECT_EQ(def.name, "mcp__srv__t");
  EXPECT_EQ(def.strict, std::optional<bool>(true));
  const std::string timeout =
      R"({"type":"integer","minimum":1,"description":"Optional per-call timeout in seconds; if omitted, the server's default_timeout_seconds (or daemon default) applies."})";
  EXPECT_EQ(json::serialize(def.input_schema),
            R"({"properties":{"a":1,"timeout_seconds":)" + timeout + R"(},"type":"object","required":["a"]})");
  entry.input_schema = json::parse("[1]");
  EXPECT_EQ(json::serialize(McpToolAdapter(entry, handle).model_definition().input_schema),
            R"({"type":"object","properties":{"timeout_seconds":)" + timeout + "}}");
}

TEST_F(McpHandleTest, StderrIsLoggedLossilyAndAGrandchildDiesWithTheGroup) {
  const fs::path sleeper = dir_ / "sleeper.pid";
  auto handle = placeholder_disconnected("noisy", fake_server({"--noisy-stderr", "--spawn-sleeper", sleeper.string()}), dir_);
  auto outcome = runtime_.block_on(reconnect(handle));
  ASSERT_EQ(outcome.kind, ManualReconnectOutcome::Kind::connected) << outcome.reason;
  EXPECT_EQ(runtime_.block_on(handle->shutdown()), DisconnectOutcome::applied);
  std::string pid_text;
  std::ifstream(sleeper) >> pid_text;
  ASSERT_FALSE(pid_text.empty());
  // The sleeper is gone (or a zombie waiting for init): never still sleeping.
  const fs::path stat = fs::path("/proc") / pid_text / "stat";
  for (int i = 0; i < 500 && fs::exists(stat); ++i) {
    std::string content;
    std::getline(std::ifstream(stat), content);
    if (content.find(") Z") != std::string::npos) break;
    ::usleep(20000);
  }
  if (fs::exists(stat)) {
    std::string content;
    std::getline(std::ifstream(stat), content);
    EXPECT_NE(content.find(") Z"), std::string::npos) << content;
  }
  // The log is written by a pool thread: wait for its last line.
  const fs::path log = dir_ / "__mcp_noisy.log";
  std::string text;
  for (int i = 0; i < 1000; ++i) {
    std::ifstream in(log, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), {});
    if (text.find("after the long line\n") != std::string::npos) break;
    ::usleep(20000);
  }
  EXPECT_TRUE(text.starts_with("bad bytes \xEF\xBF\xBD\xEF\xBF\xBD here\n")) << text.substr(0, 40);
  EXPECT_NE(text.find(std::string(65536, 'x') + "\n"), std::string::npos);
  EXPECT_NE(text.find("after the long line\n"), std::string::npos);
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace ow::mcp
