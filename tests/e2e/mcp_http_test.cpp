// MCP servers over streamable HTTP against the real binary in a private HOME, the server in the
// user's configuration: server-everything (pinned under tests/peers) in its streamable HTTP mode
// on a free loopback port. A daemon lists it connected and the model calls its echo tool;
// `ostrawind exec` does the same.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <thread>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/test_peers.hpp"
#include "cli_session.hpp"
#include "core/wire/prompt_bodies.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon/process_files/session_store.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"
#include "httpc/fake_server.hpp"

namespace ow::e2e {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

const fs::path kEverything =
    fs::path(OW_SOURCE_DIR) / "tests/peers/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

std::string slurp_or_empty(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) ? slurp(p) : std::string();
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

class McpHttpE2eTest : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_curl(), "curl");
    if (!fs::exists(kEverything))
      GTEST_SKIP() << "the MCP peers are not installed (scripts/install-deps runs npm ci --prefix tests/peers)";
    ::setenv("OSTRAWIND_DATA_PATH", dir_.path().c_str(), 1);
    fs::remove(project() / ".ostrawind" / "config.yaml");
    ASSERT_EQ(run_shell("git init -q " + quoted(project())).status, 0);
    spit(user_dir() / "permissions.yaml", "version: 2\nallow: [{tool: mcp__ev}]\n");
    start_everything();
  }
  void TearDown() override {
    for (const core::SessionRecord& r : daemon::registry::list_and_cleanup(sessions()))
      stop_process(static_cast<pid_t>(r.pid));
    if (server_pid_ > 0) {
      ::kill(server_pid_, SIGTERM);
      eventually([&] { return ::waitpid(server_pid_, nullptr, WNOHANG) == server_pid_ || ::kill(server_pid_, 0) != 0; }, 20s);
    }
    ::unsetenv("OSTRAWIND_DATA_PATH");
  }

  // Started by us, so we reap it; listening once curl gets any HTTP answer from it.
  void start_everything() { start_everything_on(httpc::testing::free_port()); }
  void start_everything_on(std::uint16_t port) {
    port_ = port;
    const fs::path pid = dir_.path() / "everything.pid";
    run_shell("cd " + quoted(dir_.path()) + " && PORT=" + std::to_string(port_) + " node " + quoted(kEverything) +
              " streamableHttp > " + quoted(dir_.path() / "everything.log") + " 2>&1 & echo $! > " + quoted(pid));
    std::ifstream(pid) >> server_pid_;
    ASSERT_GT(server_pid_, 0);
    ASSERT_TRUE(eventually([&] {
      return run_shell("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" + std::to_string(port_) + "/mcp").out != "000";
    })) << slurp_or_empty(dir_.path() / "everything.log");
  }

  fs::path user_dir() const { return dir_.path() / "xdg/config/ostrawind"; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }
  std::string server_entry() const {
    return "mcp_servers:\n  ev: {transport: http, url: \"" + url() + "\", headers: {X-Trace-Tag: \"t-91\"}}\n";
  }
  // A tool call of the echo tool, then text once its answer is in the history.
  static std::string echo_rules(const std::string& trigger) {
    return "        - {matcher: {substring: \"" + trigger + "\"}, count: 1, response: {tool_use: {calls: [{id: e1, name: "
           "mcp__ev__echo, input: {message: \"hello-over-http-4k2\"}}]}}}\n"
           "        - {matcher: {history_contains: \"Echo: hello-over-http-4k2\"}, response: {text: \"the echo came back\"}}\n";
  }

  CliSession start() {
    auto started = CliSession::start(project(), sessions());
    if (!started) {
      ADD_FAILURE() << started.error();
      return {};
    }
    return *started;
  }
  HttpReply request(const CliSession& s, const std::string& method, const std::string& path,
                    const std::string& body = {}) const {
    return s.request(dir_.path() / ("body-" + std::to_string(++bodies_)), method, path, body);
  }
  std::optional<json::object> mcp_row(const CliSession& s, const std::string& server, const std::string& state) const {
    std::optional<json::object> row;
    eventually([&] {
      const HttpReply reply = request(s, "GET", "/daemon-state");
      if (reply.status != 200) return false;
      boost::system::error_code ec;
      const json::value catalog = json::parse(reply.body, ec);
      if (ec || !catalog.is_object() || !catalog.as_object().contains("mcp")) return false;
      for (const auto& entry : catalog.at("mcp").as_array())
        if (entry.at("name").as_string() == server && entry.at("state").as_string() == state) {
          row = entry.as_object();
          return true;
        }
      return false;
    });
    return row;
  }
  std::string session_log(const CliSession& s) const {
    return slurp_or_empty(daemon::session_store::SessionStorage(sessions()).resolve_dir(*core::SessionId::parse(s.id)) /
                          "log.jsonl");
  }
  std::string daemon_logs() const {
    std::string out;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path()))
      if (entry.is_regular_file() && entry.path().extension() == ".log") out += slurp_or_empty(entry.path());
    return out;
  }

  std::uint16_t port_ = 0;
  pid_t server_pid_ = -1;
  mutable int bodies_ = 0;
};

TEST_F(McpHttpE2eTest, DaemonListsTheServerConnectedAndTheModelCallsItsEcho) {
  spit(user_dir() / "config.yaml", scripted_config(echo_rules("echo over http"), server_entry(), "{ignore: {text: \"Done.\"}}"));
  const CliSession s = start();
  ASSERT_FALSE(s.id.empty());
  const auto row = mcp_row(s, "ev", "connected");
  ASSERT_TRUE(row) << request(s, "GET", "/daemon-state").body << daemon_logs();
  EXPECT_EQ(row->at("transport").as_string(), "http");
  bool echo = false;
  for (const auto& tool : row->at("synthetic_tools").as_array()) echo |= tool.as_string() == "mcp__ev__echo";
  EXPECT_TRUE(echo) << json::serialize(*row);
  const std::string logs = daemon_logs();
  EXPECT_EQ(logs.find("not available in this build"), std::string::npos);
  EXPECT_EQ(logs.find("t-91"), std::string::npos) << "a configured header value reached a log";

  core::PromptRequest body;
  body.content = "echo over http";
  ASSERT_EQ(request(s, "POST", "/prompt", rl::to_json(body)).status, 202);
  ASSERT_TRUE(eventually([&] { return session_log(s).find("the echo came back") != std::string::npos; }))
      << session_log(s) << daemon_logs();
  EXPECT_NE(request(s, "GET", "/history").body.find("Echo: hello-over-http-4k2"), std::string::npos);
}

TEST_F(McpHttpE2eTest, ExecCallsTheEchoToolOverHttp) {
  spit(user_dir() / "config.yaml", scripted_config(echo_rules("echo over http"), server_entry()));
  const CommandResult run = run_shell("cd " + quoted(project()) + " && timeout 120 " + OW_BINARY +
                                      " exec 'echo over http' </dev/null 2>" + quoted(dir_.path() / "exec-err.txt"));
  const std::string err = slurp_or_empty(dir_.path() / "exec-err.txt");
  EXPECT_EQ(run.status, 0) << err;
  EXPECT_EQ(run.out, "the echo came back\n") << err;
  EXPECT_EQ(err.find("Warning: MCP"), std::string::npos) << err;
  EXPECT_EQ(err.find("t-91"), std::string::npos) << err;
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The server stops: the next call fails at the transport, the server is marked disconnected and
// the supervisor's cadence starts; started again on the same port, it is reconnected.
TEST_F(McpHttpE2eTest, AStoppedServerIsReconnectedOnceItIsBack) {
  const std::string rules =
      "        - {matcher: {substring: \"echo while down\"}, count: 1, response: {tool_use: {calls: [{id: d1, name: "
      "mcp__ev__echo, input: {message: \"down-3q\"}}]}}}\n"
      "        - {matcher: {substring: \"echo when back\"}, count: 1, response: {tool_use: {calls: [{id: b1, name: "
      "mcp__ev__echo, input: {message: \"back-8w\"}}]}}}\n";
  spit(user_dir() / "config.yaml", scripted_config(rules, server_entry(), "{ignore: {text: \"Done.\"}}"));
  const CliSession s = start();
  ASSERT_FALSE(s.id.empty());
  const fs::path events = dir_.path() / "events.txt";
  run_shell("curl -sN --http1.1 --max-time 240 -H 'Authorization: Bearer " + s.token + "' http://127.0.0.1:" +
            std::to_string(s.port) + "/events > " + quoted(events) + " 2>/dev/null &");
  ASSERT_TRUE(mcp_row(s, "ev", "connected")) << request(s, "GET", "/daemon-state").body << daemon_logs();

  ::kill(server_pid_, SIGTERM);
  ASSERT_TRUE(eventually([&] { return ::waitpid(server_pid_, nullptr, WNOHANG) == server_pid_; }, 30s));
  server_pid_ = -1;
  core::PromptRequest body;
  body.content = "echo while down";
  ASSERT_EQ(request(s, "POST", "/prompt", rl::to_json(body)).status, 202);
  ASSERT_TRUE(eventually([&] {
    return request(s, "GET", "/history").body.find("MCP tool call failed: Transport") != std::string::npos;
  }, 90s)) << request(s, "GET", "/history").body;
  ASSERT_TRUE(eventually([&] { return slurp_or_empty(events).find("\"mcp_server_reconnecting\"") != std::string::npos; }))
      << slurp_or_empty(events) << daemon_logs();
  const std::string cadence = slurp_or_empty(events);
  const auto lost = cadence.find("\"mcp_server_disconnected\"");
  const auto retry = cadence.find("\"mcp_server_reconnecting\"");
  ASSERT_NE(lost, std::string::npos) << cadence;
  EXPECT_LT(lost, retry);
  const std::string retry_line = cadence.substr(retry, cadence.find('\n', retry) - retry);
  EXPECT_NE(retry_line.find("\"attempt\":1"), std::string::npos) << retry_line;
  EXPECT_NE(retry_line.find("\"next_retry_in_ms\":5000"), std::string::npos) << retry_line;

  const auto restarted_at = std::chrono::steady_clock::now();
  start_everything_on(port_);
  ASSERT_TRUE(eventually([&] { return count_of(slurp_or_empty(events), "\"mcp_server_connected\"") >= 2; }, 120s))
      << slurp_or_empty(events) << daemon_logs();
  std::cout << "reconnected " << (std::chrono::steady_clock::now() - restarted_at) / 1ms
            << " ms after the server was started again, attempts: "
            << count_of(slurp_or_empty(events), "\"mcp_server_reconnecting\"") << "\n";
  ASSERT_TRUE(mcp_row(s, "ev", "connected")) << request(s, "GET", "/daemon-state").body;
  body.content = "echo when back";
  ASSERT_EQ(request(s, "POST", "/prompt", rl::to_json(body)).status, 202);
  EXPECT_TRUE(eventually([&] { return request(s, "GET", "/history").body.find("Echo: back-8w") != std::string::npos; }, 90s))
      << request(s, "GET", "/history").body << daemon_logs();
}

// A minimal streamable HTTP server: initialize, empty catalogs, notifications accepted.
httpc::testing::Script tiny_mcp(const httpc::testing::Recorded& r) {
  using httpc::testing::head;
  auto answer = [](const json::value& id, json::value result) {
    const std::string body = json::serialize(json::object{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
    return httpc::testing::Script{{{head(200, "OK", {"Content-Type: application/json", "Mcp-Session-Id: tiny-1",
                                                      "Content-Length: " + std::to_string(body.size())}) + body}}, false};
  };
  const httpc::testing::Script accepted{{{head(202, "Accepted", {"Content-Length: 0"})}}, false};
  boost::system::error_code ec;
  const json::value message = json::parse(r.body, ec);
  if (r.method != "POST" || ec || !message.is_object() || !message.as_object().contains("id") ||
      !message.as_object().contains("method"))
    return accepted;
  const std::string method(message.at("method").as_string());
  if (method == "initialize")
    return answer(message.at("id"), json::object{{"protocolVersion", "2025-06-18"}, {"capabilities", json::object{}},
                                                 {"serverInfo", json::object{{"name", "tiny"}, {"version", "1"}}}});
  if (method == "tools/list") return answer(message.at("id"), json::object{{"tools", json::array{}}});
  if (method == "resources/list") return answer(message.at("id"), json::object{{"resources", json::array{}}});
  return answer(message.at("id"), json::object{});
}

TEST_F(McpHttpE2eTest, TheSessionHeaderFollowsTheDaemonSetting) {
  for (const bool send : {true, false}) {
    SCOPED_TRACE(send ? "sent" : "turned off");
    httpc::testing::FakeServer tiny(tiny_mcp);
    spit(user_dir() / "config.yaml",
         scripted_config({}, "mcp_servers:\n  tiny: {transport: http, url: \"" + tiny.url("/mcp") + "\"}\n" +
                                 (send ? std::string() : std::string("daemon:\n  send_session_header: false\n"))));
    const CliSession s = start();
    ASSERT_FALSE(s.id.empty());
    ASSERT_TRUE(mcp_row(s, "tiny", "connected")) << request(s, "GET", "/daemon-state").body << daemon_logs();
    const auto requests = tiny.requests();
    ASSERT_FALSE(requests.empty());
    for (const auto& r : requests) EXPECT_EQ(r.header("X-Ostrawind-Session"), send ? s.id : "") << r.body;
    for (const core::SessionRecord& r : daemon::registry::list_and_cleanup(sessions()))
      stop_process(static_cast<pid_t>(r.pid));
  }
}

}  // namespace
}  // namespace ow::e2e
