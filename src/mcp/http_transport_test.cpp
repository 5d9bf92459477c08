// MCP over streamable HTTP against the httpc fake server through the real curl engine: header
// assembly, the session id, SSE answers with server requests, expired sessions, redirects, the
// size bound, cancellation, the idle-connection pool and the DELETE close.
#include "mcp/http_transport.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "httpc/fake_server.hpp"
#include "mcp/connect.hpp"
#include "mcp/server_handle.hpp"
#include "rt/rt.hpp"
#include "rt/timeout.hpp"

namespace ow::mcp {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using httpc::testing::FakeServer;
using httpc::testing::Recorded;
using httpc::testing::Script;
using httpc::testing::head;

config::McpServerConfig http_config(std::string url, std::map<std::string, std::string> headers = {},
                                    config::McpRemoteAuthConfig auth = {}, bool reinit = false) {
  config::McpServerConfig config;
  config.transport.v = config::McpHttpTransport{
      .url = std::move(url), .auth = std::move(auth), .headers = std::move(headers), .reinit_on_expired_session = reinit};
  return config;
}

config::McpRemoteAuthConfig typed_auth(std::string value) {
  return config::McpRemoteAuthConfig{config::McpRemoteAuthConfig::AuthorizationHeader{std::move(value)}};
}

Script json_answer(const json::value& message, std::vector<std::string> extra = {}) {
  const std::string body = json::serialize(message);
  extra.push_back("Content-Type: application/json");
  extra.push_back("Content-Length: " + std::to_string(body.size()));
  return Script{{{head(200, "OK", extra) + body}}, false};
}

Script accepted() { return Script{{{head(202, "Accepted", {"Content-Length: 0"})}}, false}; }

json::value result_of(const json::value& id, json::value result) {
  return json::object{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

json::value text_result(std::string text) {
  return json::object{{"content", json::array{json::object{{"type", "text"}, {"text", std::move(text)}}}}};
}

// A streamable HTTP MCP server: initialize hands out "sess-{n}", notifications and our answers
// are accepted, DELETE is answered, and `on_call` scripts every other request.
class ScriptedMcp {
 public:
  using OnCall = std::function<Script(const json::object& message, const Recorded& request, ScriptedMcp& self)>;
  explicit ScriptedMcp(OnCall on_call)
      : on_call_(std::move(on_call)), server_([this](const Recorded& r) { return answer(r); }) {}

  std::string url() const { return server_.url("/mcp"); }
  std::vector<Recorded> requests() const { return server_.requests(); }
  int initializes() const { return initializes_.load(); }
  std::string session() const {
    std::lock_guard lock(mutex_);
    return session_;
  }
  FakeServer& server() { return server_; }
  Script delete_script = Script{{{head(200, "OK", {"Content-Length: 0"})}}, false};

 private:
  Script answer(const Recorded& r) {
    if (r.method == "DELETE") return delete_script;
    json::error_code ec;
    json::value message = json::parse(r.body, ec);
    if (ec || !message.is_object()) return Script{{{head(400, "Bad Request", {"Content-Length: 0"})}}};
    const json::object& object = message.as_object();
    const json::value* method = object.if_contains("method");
    if (!method) return accepted();
    if (method->as_string() == "initialize") {
      const int n = ++initializes_;
      {
        std::lock_guard lock(mutex_);
        session_ = "sess-" + std::to_string(n);
      }
      return json_answer(result_of(object.at("id"), json::object{{"protocolVersion", "2025-06-18"},
                                                                  {"capabilities", json::object{}},
                                                                  {"serverInfo", json::object{{"name", "fake"}, {"version", "1"}}}}),
                         {"Mcp-Session-Id: " + session()});
    }
    if (!object.contains("id")) return accepted();
    return on_call_(object, r, *this);
  }

  OnCall on_call_;
  mutable std::mutex mutex_;
  std::string session_;
  std::atomic<int> initializes_{0};
  FakeServer server_;
};

Script echo_call(const json::object& message) { return json_answer(result_of(message.at("id"), text_result("done"))); }

class McpHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ow-mcp-http-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // OAuth servers look for their token files under the data root: an empty one here.
    ::setenv("OSTRAWIND_DATA_PATH", (dir_ / "data").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("OSTRAWIND_DATA_PATH");
    fs::remove_all(dir_);
  }

  std::shared_ptr<McpServerHandle> handle(config::McpServerConfig config, std::optional<std::string> session = {}) {
    return placeholder_disconnected_with_session("remote", std::move(config), dir_, std::move(session));
  }

  // Connects, makes one tools/call and closes: the call's answer, or the connect or call error.
  std::expected<json::value, std::string> call_once(std::shared_ptr<McpServerHandle> h) {
    return runtime_.block_on([](std::shared_ptr<McpServerHandle> h) -> rt::Task<std::expected<json::value, std::string>> {
      auto connected = co_await connect_server(h, nullptr);
      if (!connected) co_return std::unexpected(connected.error().display());
      Peer peer = connected->peer_clone();
      std::string method = "tools/call";
      json::value params = json::object{{"name", "echo"}, {"arguments", json::object{}}};
      auto answer = co_await peer.request(std::move(method), std::move(params));
      co_await RunningTransport::shutdown(std::move(*connected));
      if (!answer) co_return std::unexpected(answer.error().message);
      co_return std::move(*answer);
    }(std::move(h)));
  }

  fs::path dir_;
  rt::Runtime runtime_;
};

std::vector<Recorded> posts_with_method(const std::vector<Recorded>& requests, std::string_view method) {
  std::vector<Recorded> out;
  for (const Recorded& r : requests)
    if (r.method == "POST" && r.body.find("\"method\":\"" + std::string(method) + "\"") != std::string::npos) out.push_back(r);
  return out;
}

TEST_F(McpHttpTest, HeaderAssembly) {
  struct Row {
    std::string name;
    std::map<std::string, std::string> headers;
    config::McpRemoteAuthConfig auth;
    std::optional<std::string> session;
    std::vector<std::pair<std::string, std::string>> sent;   // value "" = absent
  };
  const std::string ua = ostrawind_user_agent();
  const Row rows[] = {
      {"defaults", {}, {}, std::nullopt, {{"user-agent", ua}, {"x-ostrawind-session", ""}, {"authorization", ""}}},
      {"configured session header never sent", {{"x-OSTRAWIND-session", "forged"}}, {}, std::nullopt,
       {{"x-ostrawind-session", ""}}},
      {"handle's session id sent, configured one dropped", {{"X-Ostrawind-Session", "forged"}}, {}, "sess-abc",
       {{"x-ostrawind-session", "sess-abc"}}},
      {"typed authorization replaces configured", {{"Authorization", "Basic configured"}}, typed_auth("Bearer typed"),
       std::nullopt, {{"authorization", "Bearer typed"}}},
      {"no typed auth: configured authorization sent", {{"Authorization", "Basic configured"}}, {}, std::nullopt,
       {{"authorization", "Basic configured"}}},
      {"configured user agent wins", {{"User-Agent", "mine/1"}}, {}, std::nullopt, {{"user-agent", "mine/1"}}},
      {"later spelling replaces earlier", {{"X-Key", "upper"}, {"x-key", "lower"}}, {}, std::nullopt, {{"x-key", "lower"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedMcp server([](const json::object& m, const Recorded&, ScriptedMcp&) { return echo_call(m); });
    ASSERT_TRUE(call_once(handle(http_config(server.url(), row.headers, row.auth), row.session)));
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    for (const Recorded& r : requests) {
      for (const auto& [name, value] : row.sent) EXPECT_EQ(r.header(name), value) << r.method << " " << name;
      int authorizations = 0;
      for (const auto& [name, value] : r.headers) authorizations += (name == "authorization" || name == "Authorization");
      EXPECT_LE(authorizations, 1);
    }
  }
}

TEST_F(McpHttpTest, InvalidHeadersFailBeforeAnyRequest) {
  const std::pair<config::McpServerConfig (*)(std::string), std::string> rows[] = {
      {[](std::string url) { return http_config(url, {{"X-Api", "a\nb"}}); },
       "transport error: invalid header value for \"X-Api\": failed to parse header value"},
      {[](std::string url) { return http_config(url, {{"Bad Name", "v"}}); },
       "transport error: invalid header name \"Bad Name\": invalid HTTP header name"},
      {[](std::string url) { return http_config(url, {}, typed_auth("Bearer a\nb")); },
       "transport error: invalid configured Authorization header: failed to parse header value"},
      {[](std::string url) {
         return http_config(url, {}, config::McpRemoteAuthConfig{config::McpRemoteAuthConfig::OAuth{}});
       },
       "transport error: OAuth authorization unavailable: MCP OAuth auth error: OAuth authorization required"},
  };
  for (const auto& [make, expected] : rows) {
    SCOPED_TRACE(expected);
    ScriptedMcp server([](const json::object& m, const Recorded&, ScriptedMcp&) { return echo_call(m); });
    const auto outcome = call_once(handle(make(server.url())));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), expected);
    EXPECT_TRUE(server.requests().empty());
  }
  ScriptedMcp server([](const json::object& m, const Recorded&, ScriptedMcp&) { return echo_call(m); });
  const auto bad_session = call_once(handle(http_config(server.url()), std::string("a\rb")));
  ASSERT_FALSE(bad_session);
  EXPECT_EQ(bad_session.error(), "transport error: invalid Ostrawind session header: failed to parse header value");
}

TEST_F(McpHttpTest, Exchanges) {
  const std::string big(70u * 1024u * 1024u, 'x');
  FakeServer elsewhere([](const Recorded&) { return Script{{{head(200, "OK", {"Content-Length: 0"})}}}; });
  struct Row {
    std::string name;
    bool reinit = false;
    ScriptedMcp::OnCall on_call;
    std::expected<std::string, std::string> outcome;   // the answer's text, or the error
    std::function<void(ScriptedMcp&)> check;
  };
  const Row rows[] = {
      {"SSE answer with a server ping first", false,
       [](const json::object& m, const Recorded&, ScriptedMcp&) {
         const std::string ping = R"({"jsonrpc":"2.0","id":"srv-ping-1","method":"ping"})";
         const std::string answer = json::serialize(result_of(m.at("id"), text_result("after ping")));
         return Script{{{head(200, "OK", {"Content-Type: text/event-stream", "Transfer-Encoding: chunked"}) +
                         httpc::testing::chunk("event: message\ndata: " + ping + "\n\n")},
                        {httpc::testing::chunk("data: " + answer + "\n\n") + "0\r\n\r\n", std::chrono::milliseconds(200)}},
                       false};
       },
       "after ping",
       [](ScriptedMcp& s) {
         bool answered = false;
         for (const Recorded& r : s.requests())
           answered |= r.method == "POST" && r.body.find("\"id\":\"srv-ping-1\"") != std::string::npos &&
                       r.body.find("\"result\":{}") != std::string::npos;
         EXPECT_TRUE(answered);
       }},
      {"session id and version sent after initialize", false,
       [](const json::object& m, const Recorded&, ScriptedMcp&) { return echo_call(m); }, "done",
       [](ScriptedMcp& s) {
         for (const Recorded& r : s.requests()) {
           const bool init = r.body.find("\"method\":\"initialize\"") != std::string::npos;
           EXPECT_EQ(r.header("mcp-session-id"), init ? "" : "sess-1") << r.method << " " << r.body;
           EXPECT_EQ(r.header("mcp-protocol-version"), init ? "" : "2025-06-18") << r.body;
           if (r.method == "POST") {
             EXPECT_EQ(r.header("content-type"), "application/json");
             EXPECT_EQ(r.header("accept"), "application/json, text/event-stream");
           }
         }
       }},
      {"expired session re-initialised once", true,
       [](const json::object& m, const Recorded& r, ScriptedMcp& s) {
         if (r.header("mcp-session-id") == "sess-1") return Script{{{head(404, "Not Found", {"Content-Length: 0"})}}, false};
         EXPECT_EQ(r.header("mcp-session-id"), s.session());
         return echo_call(m);
       },
       "done", [](ScriptedMcp& s) { EXPECT_EQ(s.initializes(), 2); }},
      {"expired session without re-initialisation", false,
       [](const json::object&, const Recorded&, ScriptedMcp&) {
         return Script{{{head(404, "Not Found", {"Content-Length: 0"})}}, false};
       },
       std::unexpected(std::string("Transport closed")), [](ScriptedMcp& s) { EXPECT_EQ(s.initializes(), 1); }},
      {"redirect refused", false,
       [&](const json::object&, const Recorded&, ScriptedMcp&) {
         return Script{{{head(302, "Found", {"Location: " + elsewhere.url("/stolen"), "Content-Length: 0"})}}, false};
       },
       std::unexpected("Transport send error: redirect to " + elsewhere.url("/stolen") + " refused"),
       [&](ScriptedMcp&) { EXPECT_TRUE(elsewhere.requests().empty()); }},
      {"JSON body over the bound", false,
       [&](const json::object&, const Recorded&, ScriptedMcp&) {
         return Script{{{head(200, "OK", {"Content-Type: application/json", "Content-Length: " + std::to_string(big.size())})},
                        {big}}};
       },
       std::unexpected(std::string("Transport send error: response exceeds 67108864 bytes")), nullptr},
      {"one SSE event over the bound", false,
       [&](const json::object&, const Recorded&, ScriptedMcp&) {
         return Script{{{head(200, "OK", {"Content-Type: text/event-stream", "Connection: close"}) + "data: "}, {big}}};
       },
       std::unexpected(std::string("Transport send error: response exceeds 67108864 bytes")), nullptr},
      {"server error status", false,
       [](const json::object&, const Recorded&, ScriptedMcp&) {
         return Script{{{head(500, "Internal Server Error", {"Content-Length: 0"})}}, false};
       },
       std::unexpected(std::string("Transport send error: HTTP status 500 Internal Server Error")), nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedMcp server(row.on_call);
    const auto outcome = call_once(handle(http_config(server.url(), {}, {}, row.reinit)));
    if (row.outcome) {
      ASSERT_TRUE(outcome) << outcome.error();
      EXPECT_EQ(outcome->as_object().at("content").as_array().at(0).as_object().at("text").as_string(), *row.outcome);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), row.outcome.error());
    }
    if (row.check) row.check(server);
  }
}

TEST_F(McpHttpTest, DroppedCallerCancelsAndAbandonsTheAnswer) {
  ScriptedMcp server([](const json::object& m, const Recorded&, ScriptedMcp&) {
    if (m.at("method").as_string() == "tools/call")
      return Script{{{head(200, "OK", {"Content-Type: text/event-stream", "Transfer-Encoding: chunked"})}}, false, true};
    return echo_call(m);
  });
  auto h = handle(http_config(server.url()));
  runtime_.block_on([](std::shared_ptr<McpServerHandle> h) -> rt::Task<void> {
    auto connected = co_await connect_server(h, nullptr);
    EXPECT_TRUE(connected);
    if (!connected) co_return;
    Peer peer = connected->peer_clone();
    std::string method = "tools/call";
    json::value params = json::object{{"name", "slow"}};
    rt::Task<std::expected<json::value, RpcError>> slow = peer.request(std::move(method), std::move(params));
    auto dropped = co_await rt::timeout(std::chrono::milliseconds(300), std::move(slow));
    EXPECT_FALSE(dropped);
    // The session is still good for the next request.
    std::string ping = "ping";
    json::value none = json::object{};
    auto next = co_await peer.request(std::move(ping), std::move(none));
    EXPECT_TRUE(next);
    co_await RunningTransport::shutdown(std::move(*connected));
  }(h));
  const auto cancels = posts_with_method(server.requests(), "notifications/cancelled");
  ASSERT_EQ(cancels.size(), 1u);
  const auto calls = posts_with_method(server.requests(), "tools/call");
  ASSERT_EQ(calls.size(), 1u);
  const json::value call = json::parse(calls[0].body);
  EXPECT_EQ(json::parse(cancels[0].body).at("params").at("requestId"), call.at("id"));
  for (int i = 0; i < 3000 && server.server().client_hangups() < 1; ++i) ::usleep(10000);
  EXPECT_EQ(server.server().client_hangups(), 1);
}

TEST_F(McpHttpTest, CloseSendsDeleteAndAnIgnoringServerDoesNotHoldIt) {
  struct Row {
    std::string name;
    Script delete_script;
  };
  const Row rows[] = {
      {"answered", Script{{{head(200, "OK", {"Content-Length: 0"})}}, false}},
      {"not allowed", Script{{{head(405, "Method Not Allowed", {"Content-Length: 0"})}}, false}},
      {"never answered", Script{{}, false, true}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedMcp server([](const json::object& m, const Recorded&, ScriptedMcp&) { return echo_call(m); });
    server.delete_script = row.delete_script;
    auto h = handle(http_config(server.url()));
    const bool finished = runtime_.block_on([](std::shared_ptr<McpServerHandle> h) -> rt::Task<bool> {
      auto connected = co_await connect_server(h, nullptr);
      if (!connected) co_return false;
      // Generous: the close's own bound is far shorter.
      auto closed = co_await rt::timeout(std::chrono::seconds(60), RunningTransport::shutdown(std::move(*connected)));
      co_return closed.has_value();
    }(h));
    EXPECT_TRUE(finished);
    std::vector<Recorded> deletes;
    for (const Recorded& r : server.requests())
      if (r.method == "DELETE") deletes.push_back(r);
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0].header("mcp-session-id"), "sess-1");
  }
}

// Established TCP connections this process holds to 127.0.0.1:`port`.
int client_connections_to(std::uint16_t port) {
  std::set<std::string> inodes;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    if (!ec && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  char remote[32];
  std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
  std::ifstream tcp("/proc/self/net/tcp");
  std::string line;
  int count = 0;
  std::getline(tcp, line);
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, rem, state, queues, timer, retrans, uid, timeout, inode;
    fields >> slot >> local >> rem >> state >> queues >> timer >> retrans >> uid >> timeout >> inode;
    if (rem == remote && state == "01" && inodes.contains(inode)) ++count;
  }
  return count;
}

TEST_F(McpHttpTest, TwoServersOnOneHostKeepAtMostOneIdleConnection) {
  // Slow answers, so the two servers' calls hold two connections at once.
  ScriptedMcp server([](const json::object& m, const Recorded&, ScriptedMcp&) {
    Script s = echo_call(m);
    s.steps[0].delay_before = std::chrono::milliseconds(300);
    return s;
  });
  auto first = placeholder_disconnected_with_session("one", http_config(server.url()), dir_, std::nullopt);
  auto second = placeholder_disconnected_with_session("two", http_config(server.url()), dir_, std::nullopt);
  const std::uint16_t port = server.server().port();
  runtime_.block_on([](std::shared_ptr<McpServerHandle> a, std::shared_ptr<McpServerHandle> b,
                       std::uint16_t port) -> rt::Task<void> {
    auto ca = co_await connect_server(a, nullptr);
    auto cb = co_await connect_server(b, nullptr);
    EXPECT_TRUE(ca && cb);
    if (!ca || !cb) co_return;
    auto call = [](Peer peer) -> rt::Task<bool> {
      std::string method = "tools/call";
      json::value params = json::object{{"name", "echo"}};
      auto answer = co_await peer.request(std::move(method), std::move(params));
      co_return answer.has_value();
    };
    for (int round = 0; round < 2; ++round) {
      auto ja = rt::spawn(call(ca->peer_clone()));
      auto jb = rt::spawn(call(cb->peer_clone()));
      auto ra = co_await ja.join();
      auto rb = co_await jb.join();
      EXPECT_TRUE(ra.has_value() && *ra && rb.has_value() && *rb);
      // Between calls no more than one connection stays open.
      int held = client_connections_to(port);
      for (int i = 0; i < 500 && held > 1; ++i) {
        co_await rt::sleep(std::chrono::milliseconds(20));
        held = client_connections_to(port);
      }
      EXPECT_LE(held, 1) << "round " << round;
    }
    co_await RunningTransport::shutdown(std::move(*ca));
    co_await RunningTransport::shutdown(std::move(*cb));
  }(first, second, port));
  EXPECT_GE(server.server().connections(), 2);
}

}  // namespace
}  // namespace ow::mcp
