// A connected OAuth MCP server gets a fresh token and a fresh connection before its token
// expires: the real binary in a private HOME with its servers in the user's configuration,
// against tests/peers/oauth_mcp_server.py on loopback. The supervisor's first gate cycle comes a
// minute after the connection, so each test here runs for a minute or more.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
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

namespace ow::e2e {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

const fs::path kFixture = fs::path(OW_SOURCE_DIR) / "tests/peers/oauth_mcp_server.py";
constexpr std::string_view kRefreshFailed = "Proactive OAuth token refresh failed; resuming health monitoring.";

std::string slurp_or_empty(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) ? slurp(p) : std::string();
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

std::int64_t wall_now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// One fixture server: its port, its request log and its process.
struct Fixture {
  fs::path dir;
  std::string port;
  pid_t pid = -1;
  fs::path log() const { return dir / "requests.jsonl"; }
  std::string url() const { return "http://127.0.0.1:" + port + "/mcp"; }
  std::vector<json::object> requests() const {
    std::vector<json::object> out;
    std::istringstream in(slurp_or_empty(log()));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(json::parse(line).as_object());
    return out;
  }
  // "METHOD /path [rpc]" of every request.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) {
      std::string line = std::string(r.at("method").as_string()) + " " + std::string(r.at("path").as_string());
      if (const auto* rpc = r.if_contains("rpc"); rpc && rpc->is_string()) line += " " + std::string(rpc->as_string());
      out.push_back(line);
    }
    return out;
  }
  std::size_t count(const std::string& line) const {
    const auto seen = lines();
    return static_cast<std::size_t>(std::count(seen.begin(), seen.end(), line));
  }
};

std::size_t index_of(const std::vector<std::string>& lines, const std::string& line, std::size_t from = 0) {
  for (std::size_t i = from; i < lines.size(); ++i)
    if (lines[i] == line) return i;
  return lines.size();
}

class McpOAuthRotationE2eTest : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_curl(), "curl");
    ::setenv("OSTRAWIND_DATA_PATH", dir_.path().c_str(), 1);
    fs::remove(project() / ".ostrawind" / "config.yaml");
    ASSERT_EQ(run_shell("git init -q " + quoted(project())).status, 0);
    spit(user_dir() / "permissions.yaml", "version: 2\nallow: [{tool: mcp__rot}]\n");
  }
  void TearDown() override {
    for (const core::SessionRecord& r : daemon::registry::list_and_cleanup(sessions()))
      stop_process(static_cast<pid_t>(r.pid));
    for (auto& [name, fixture] : fixtures_) {
      if (fixture.pid <= 0) continue;
      ::kill(fixture.pid, SIGTERM);
      eventually([&] { return ::waitpid(fixture.pid, nullptr, WNOHANG) == fixture.pid; }, 20s);
    }
    ::unsetenv("OSTRAWIND_DATA_PATH");
  }

  Fixture& start_fixture(const std::string& name, const std::string& switches = {}) {
    Fixture& f = fixtures_[name];
    f.dir = dir_.path() / ("fixture-" + name);
    fs::create_directories(f.dir);
    const fs::path port = f.dir / "port";
    run_shell("python3 " + quoted(kFixture) + " --port-file " + quoted(port) + " --log " + quoted(f.log()) +
              " --token tok-alice=alice --refresh-token rt-alice=alice " + switches + " > " + quoted(f.dir / "out") +
              " 2>&1 & echo $! > " + quoted(f.dir / "pid"));
    std::ifstream(f.dir / "pid") >> f.pid;
    EXPECT_TRUE(eventually([&] { return fs::exists(port); }, 30s)) << slurp_or_empty(f.dir / "out");
    f.port = slurp_or_empty(port);
    return f;
  }

  fs::path user_dir() const { return dir_.path() / "xdg/config/ostrawind"; }
  fs::path key_dir(const std::string& key) const { return dir_.path() / "auth" / "mcp" / key; }

  // The files of a finished login for `url`; the token expires `expires_in` seconds after
  // `received_at`.
  void write_login(const std::string& key, const std::string& url, std::int64_t expires_in, std::int64_t received_at) {
    spit(key_dir(key) / "client.json",
         "{\"client_id\":\"client-1\",\"client_secret\":null,\"scopes\":[\"mcp.tools\"],\"redirect_uri\":"
         "\"http://127.0.0.1:1/callback\"}");
    json::object record{{"client_id", "client-1"},
                        {"token_response", {{"access_token", "tok-alice"}, {"token_type", "Bearer"}, {"expires_in", expires_in},
                                            {"refresh_token", "rt-alice"}, {"scope", "mcp.tools"}}},
                        {"granted_scopes", json::array{"mcp.tools"}},
                        {"token_received_at", received_at},
                        {"resource", url}};
    spit(key_dir(key) / "credentials.json", json::serialize(record));
    spit(key_dir(key) / "states.json", "{}");
  }
  static std::string server(const std::string& name, const std::string& url) {
    return "  " + name + ": {transport: http, url: \"" + url + "\", auth: {type: oauth, scopes: [mcp.tools]}}\n";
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
  std::string state_of(const CliSession& s, const std::string& name) const {
    const HttpReply reply = request(s, "GET", "/daemon-state");
    if (reply.status != 200) return {};
    boost::system::error_code ec;
    const json::value catalog = json::parse(reply.body, ec);
    if (ec || !catalog.is_object() || !catalog.as_object().contains("mcp")) return {};
    for (const auto& entry : catalog.at("mcp").as_array())
      if (entry.at("name").as_string() == name) return std::string(entry.at("state").as_string());
    return {};
  }
  void prompt(const CliSession& s, const std::string& text) const {
    core::PromptRequest body;
    body.content = text;
    ASSERT_EQ(request(s, "POST", "/prompt", rl::to_json(body)).status, 202);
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

  std::map<std::string, Fixture> fixtures_;
  mutable int bodies_ = 0;
};

// "rot" has 290 s left and is rotated at its first gate cycle while a slow call runs on it;
// "refused" cannot refresh and stays on its old connection; "steady" has exactly 300 s left (its
// token was received "in the future", so none of it has elapsed) and is left alone.
TEST_F(McpOAuthRotationE2eTest, TokenNearExpiryIsRotatedWithoutAnOutage) {
  Fixture& rot = start_fixture("rot", "--call-delay 20");
  Fixture& refused = start_fixture("refused", "--refuse-refresh");
  Fixture& steady = start_fixture("steady");
  ASSERT_FALSE(rot.port.empty() || refused.port.empty() || steady.port.empty());
  write_login("rot", rot.url(), 3600, wall_now() - 3310);
  write_login("refused", refused.url(), 3600, wall_now() - 3310);
  write_login("steady", steady.url(), 300, wall_now() + 3600);
  const std::string rules =
      "        - {matcher: {substring: \"slow echo\"}, count: 1, response: {tool_use: {calls: [{id: e1, name: "
      "mcp__rot__echo, input: {}}]}}}\n"
      "        - {matcher: {substring: \"echo again\"}, count: 1, response: {tool_use: {calls: [{id: e2, name: "
      "mcp__rot__echo, input: {}}]}}}\n";
  spit(user_dir() / "config.yaml",
       scripted_config(rules, "mcp_servers:\n" + server("rot", rot.url()) + server("refused", refused.url()) +
                                  server("steady", steady.url()),
                       "{ignore: {text: \"Done.\"}}"));
  const CliSession s = start();
  ASSERT_FALSE(s.id.empty());
  const fs::path events = dir_.path() / "events.txt";
  run_shell("curl -sN --http1.1 --max-time 300 -H 'Authorization: Bearer " + s.token + "' http://127.0.0.1:" +
            std::to_string(s.port) + "/events > " + quoted(events) + " 2>/dev/null &");
  ASSERT_TRUE(eventually([&] {
    return state_of(s, "rot") == "connected" && state_of(s, "refused") == "connected" && state_of(s, "steady") == "connected";
  })) << request(s, "GET", "/daemon-state").body << daemon_logs();
  const auto connected_at = std::chrono::steady_clock::now();
  const std::size_t steady_listings = steady.count("POST /mcp tools/list");

  // A call that is still running when the gate cycle comes, about 60 s after the connection.
  std::this_thread::sleep_until(connected_at + 48s);
  prompt(s, "slow echo");
  ASSERT_TRUE(eventually([&] { return rot.count("POST /mcp tools/call") == 1; }))
      << session_log(s) << daemon_logs();
  ASSERT_TRUE(eventually([&] { return rot.count("POST /mcp initialize") == 2; }, 120s)) << daemon_logs();

  // The refresh, then the call answered on the old connection, its session closed, then the new
  // connection with the new token.
  const auto seen = rot.lines();
  const std::size_t call = index_of(seen, "POST /mcp tools/call");
  const std::size_t token = index_of(seen, "POST /token");
  const std::size_t answered = index_of(seen, "ANSWER /mcp tools/call");
  const std::size_t closed = index_of(seen, "DELETE /mcp", answered);
  const std::size_t reconnected = index_of(seen, "POST /mcp initialize", index_of(seen, "POST /mcp initialize") + 1);
  EXPECT_EQ(rot.count("POST /token"), 1u);
  EXPECT_LT(call, token);
  EXPECT_LT(token, answered);
  EXPECT_LT(answered, closed);
  EXPECT_LT(closed, reconnected);
  EXPECT_LT(reconnected, seen.size());
  const auto requests = rot.requests();
  EXPECT_EQ(requests[call].at("authorization"), "Bearer tok-alice");
  const auto saved = json::parse(slurp(key_dir("rot") / "credentials.json")).as_object();
  const std::string fresh(saved.at("token_response").at("access_token").as_string());
  EXPECT_NE(fresh, "tok-alice");
  EXPECT_GE(saved.at("token_received_at").as_int64(), wall_now() - 120);
  ASSERT_LT(reconnected, requests.size());
  EXPECT_EQ(requests[reconnected].at("authorization"), json::value("Bearer " + fresh));
  ASSERT_TRUE(eventually([&] { return session_log(s).find("subject=alice") != std::string::npos; })) << session_log(s);

  // A call after the rotation reaches the server with the new token.
  prompt(s, "echo again");
  ASSERT_TRUE(eventually([&] { return rot.count("POST /mcp tools/call") == 2; })) << session_log(s) << daemon_logs();
  const auto after = rot.requests();
  const auto second = std::find_if(after.rbegin(), after.rend(), [](const json::object& r) {
    return r.at("method") == "POST" && r.contains("rpc") && r.at("rpc") == "tools/call";
  });
  EXPECT_EQ(second->at("authorization"), json::value("Bearer " + fresh));

  // The refused refresh: a warning, the old connection kept.
  ASSERT_TRUE(eventually([&] { return daemon_logs().find(kRefreshFailed) != std::string::npos; })) << daemon_logs();
  EXPECT_NE(daemon_logs().find("refresh token revoked"), std::string::npos);
  EXPECT_EQ(refused.count("POST /token"), 1u);
  EXPECT_EQ(refused.count("POST /mcp initialize"), 1u);
  EXPECT_EQ(state_of(s, "refused"), "connected");
  EXPECT_EQ(json::parse(slurp(key_dir("refused") / "credentials.json")).at("token_response").at("access_token"), "tok-alice");

  // Exactly 300 s left: its gate cycle probed the server and refreshed nothing.
  ASSERT_TRUE(eventually([&] { return steady.count("POST /mcp tools/list") > steady_listings; })) << daemon_logs();
  EXPECT_EQ(steady.count("POST /token"), 0u);
  EXPECT_EQ(steady.count("POST /mcp initialize"), 1u);

  // No outage was reported for any of them.
  const std::string stream = slurp_or_empty(events);
  EXPECT_EQ(stream.find("mcp_server_disconnected"), std::string::npos) << stream;
  EXPECT_EQ(stream.find("mcp_server_reconnecting"), std::string::npos) << stream;
  EXPECT_EQ(daemon_logs().find("tok-alice"), std::string::npos) << "a token reached a log";
  EXPECT_EQ(daemon_logs().find(fresh), std::string::npos) << "a token reached a log";
}

}  // namespace
}  // namespace ow::e2e
