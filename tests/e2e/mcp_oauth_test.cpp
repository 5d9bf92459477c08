// HTTP MCP servers configured for OAuth against the real binary in a private HOME, the servers in
// the user's configuration: tests/peers/oauth_mcp_server.py on loopback, its OAuth files written
// by the test as a finished login would leave them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <ctime>
#include <fstream>
#include <functional>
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
const std::string kRequired =
    "reconnect failed: transport error: OAuth authorization unavailable: MCP OAuth auth error: OAuth authorization required";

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

class McpOAuthE2eTest : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_curl(), "curl");
    ::setenv("OSTRAWIND_DATA_PATH", dir_.path().c_str(), 1);
    fs::remove(project() / ".ostrawind" / "config.yaml");
    ASSERT_EQ(run_shell("git init -q " + quoted(project())).status, 0);
    spit(user_dir() / "permissions.yaml", "version: 2\nallow: [{tool: mcp__fx}]\n");
  }
  void TearDown() override {
    for (const core::SessionRecord& r : daemon::registry::list_and_cleanup(sessions()))
      stop_process(static_cast<pid_t>(r.pid));
    stop_fixture();
    ::unsetenv("OSTRAWIND_DATA_PATH");
  }

  void start_fixture(const std::string& switches = {}) {
    const fs::path pid = dir_.path() / "fixture.pid";
    fs::remove(port_file());
    run_shell("python3 " + quoted(kFixture) + " --port-file " + quoted(port_file()) + " --log " + quoted(fixture_log()) +
              " --token tok-alice=alice --refresh-token rt-alice=alice " + switches + " > " +
              quoted(dir_.path() / "fixture.out") + " 2>&1 & echo $! > " + quoted(pid));
    std::ifstream(pid) >> fixture_pid_;
    ASSERT_GT(fixture_pid_, 0);
    ASSERT_TRUE(eventually([&] { return fs::exists(port_file()); })) << slurp_or_empty(dir_.path() / "fixture.out");
    port_ = slurp(port_file());
  }
  void stop_fixture() {
    if (fixture_pid_ > 0) {
      ::kill(fixture_pid_, SIGTERM);
      eventually([&] { return ::waitpid(fixture_pid_, nullptr, WNOHANG) == fixture_pid_ || ::kill(fixture_pid_, 0) != 0; }, 20s);
      fixture_pid_ = -1;
    }
  }
  fs::path port_file() const { return dir_.path() / "fixture.port"; }
  fs::path fixture_log() const { return dir_.path() / "fixture-requests.jsonl"; }
  std::vector<json::object> fixture_requests() const {
    std::vector<json::object> out;
    std::istringstream in(slurp_or_empty(fixture_log()));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(json::parse(line).as_object());
    return out;
  }

  fs::path user_dir() const { return dir_.path() / "xdg/config/ostrawind"; }
  fs::path key_dir(const std::string& key) const { return dir_.path() / "auth" / "mcp" / key; }
  std::string url(const std::string& path = "/mcp") const { return "http://127.0.0.1:" + port_ + path; }

  // client.json, credentials.json (with the URL it was issued for) and states.json.
  void write_login(const std::string& key, std::int64_t seconds_left) {
    spit(key_dir(key) / "client.json",
         "{\"client_id\":\"client-1\",\"client_secret\":null,\"scopes\":[\"mcp.tools\"],\"redirect_uri\":"
         "\"http://127.0.0.1:1/callback\"}");
    json::object record{{"client_id", "client-1"},
                        {"token_response", {{"access_token", "tok-alice"}, {"token_type", "Bearer"}, {"expires_in", 3600},
                                            {"refresh_token", "rt-alice"}, {"scope", "mcp.tools"}}},
                        {"granted_scopes", json::array{"mcp.tools"}},
                        {"token_received_at", static_cast<std::int64_t>(std::time(nullptr)) - (3600 - seconds_left)},
                        {"resource", url()}};
    spit(key_dir(key) / "credentials.json", json::serialize(record));
    spit(key_dir(key) / "states.json", "{}");
  }
  static std::string server(const std::string& name, const std::string& url, const std::string& extra = {}) {
    return "  " + name + ": {transport: http, url: \"" + url + "\", auth: {type: oauth, scopes: [mcp.tools]}" + extra + "}\n";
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
  std::optional<json::object> mcp_row(const CliSession& s, const std::string& name, const std::string& state) const {
    std::optional<json::object> row;
    eventually([&] {
      const HttpReply reply = request(s, "GET", "/daemon-state");
      if (reply.status != 200) return false;
      boost::system::error_code ec;
      const json::value catalog = json::parse(reply.body, ec);
      if (ec || !catalog.is_object() || !catalog.as_object().contains("mcp")) return false;
      for (const auto& entry : catalog.at("mcp").as_array())
        if (entry.at("name").as_string() == name && entry.at("state").as_string() == state) {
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
  // The daemon's reason for a server it could not connect, once it has logged one.
  bool logged(const std::string& text) const {
    return eventually([&] { return daemon_logs().find(text) != std::string::npos; });
  }

  std::string port_;
  pid_t fixture_pid_ = -1;
  mutable int bodies_ = 0;
};

std::vector<std::string> lines(const std::vector<json::object>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) {
    std::string line = std::string(r.at("method").as_string()) + " " + std::string(r.at("path").as_string());
    if (const auto* rpc = r.if_contains("rpc"); rpc && rpc->is_string()) line += " " + std::string(rpc->as_string());
    out.push_back(line);
  }
  return out;
}

TEST_F(McpOAuthE2eTest, StoredTokenReachesTheServer) {
  start_fixture();
  write_login("fx", 3600);
  const std::string rules =
      "        - {matcher: {substring: \"who am i\"}, count: 1, response: {tool_use: {calls: [{id: e1, name: mcp__fx__echo, "
      "input: {}}]}}}\n"
      "        - {matcher: {history_contains: \"subject=alice\"}, response: {text: \"the token arrived\"}}\n";
  // A configured Authorization header gives way to the OAuth one.
  spit(user_dir() / "config.yaml",
       scripted_config(rules, "mcp_servers:\n" + server("fx", url(), ", headers: {Authorization: \"Basic configured\"}"),
                       "{ignore: {text: \"Done.\"}}"));
  const CliSession s = start();
  ASSERT_FALSE(s.id.empty());
  ASSERT_TRUE(mcp_row(s, "fx", "connected")) << request(s, "GET", "/daemon-state").body << daemon_logs();
  const auto requests = fixture_requests();
  const auto seen = lines(requests);
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[0], "GET /mcp");
  EXPECT_EQ(seen[1], "GET /.well-known/oauth-protected-resource/mcp");
  EXPECT_EQ(seen[2], "GET /.well-known/oauth-authorization-server");
  EXPECT_EQ(seen[3], "POST /mcp initialize");
  EXPECT_EQ(requests[3].at("authorization"), "Bearer tok-alice");
  for (const auto& line : seen) EXPECT_NE(line, "POST /token");
  EXPECT_EQ(daemon_logs().find("tok-alice"), std::string::npos) << "the token reached a log";

  core::PromptRequest body;
  body.content = "who am i";
  ASSERT_EQ(request(s, "POST", "/prompt", rl::to_json(body)).status, 202);
  ASSERT_TRUE(eventually([&] { return session_log(s).find("the token arrived") != std::string::npos; }))
      << session_log(s) << daemon_logs();
}

TEST_F(McpOAuthE2eTest, ExecCallsTheProtectedServerWithTheStoredToken) {
  start_fixture();
  write_login("fx", 3600);
  const std::string rules =
      "        - {matcher: {substring: \"who am i\"}, count: 1, response: {tool_use: {calls: [{id: e1, name: mcp__fx__echo, "
      "input: {}}]}}}\n"
      "        - {matcher: {history_contains: \"subject=alice\"}, response: {text: \"the token arrived\"}}\n";
  spit(user_dir() / "config.yaml", scripted_config(rules, "mcp_servers:\n" + server("fx", url())));
  const CommandResult run = run_shell("cd " + quoted(project()) + " && timeout 120 " + OW_BINARY +
                                      " exec 'who am i' </dev/null 2>" + quoted(dir_.path() / "exec-err.txt"));
  const std::string err = slurp_or_empty(dir_.path() / "exec-err.txt");
  EXPECT_EQ(run.status, 0) << err;
  EXPECT_EQ(run.out, "the token arrived\n") << err;
  EXPECT_EQ(err.find("tok-alice"), std::string::npos) << err;
}

TEST_F(McpOAuthE2eTest, TokenAboutToExpireIsRefreshedBeforeInitialize) {
  start_fixture();
  write_login("fx", 29);
  const auto before = json::parse(slurp(key_dir("fx") / "credentials.json")).at("token_received_at").as_int64();
  spit(user_dir() / "config.yaml", scripted_config({}, "mcp_servers:\n" + server("fx", url())));
  const CliSession s = start();
  ASSERT_FALSE(s.id.empty());
  ASSERT_TRUE(mcp_row(s, "fx", "connected")) << request(s, "GET", "/daemon-state").body << daemon_logs();
  const auto requests = fixture_requests();
  const auto seen = lines(requests);
  const auto token = std::find(seen.begin(), seen.end(), "POST /token");
  const auto initialize = std::find(seen.begin(), seen.end(), "POST /mcp initialize");
  ASSERT_NE(token, seen.end());
  ASSERT_NE(initialize, seen.end());
  EXPECT_LT(token, initialize);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "POST /token"), 1);
  const auto saved = json::parse(slurp(key_dir("fx") / "credentials.json")).as_object();
  EXPECT_GT(saved.at("token_received_at").as_int64(), before);
  const std::string fresh(saved.at("token_response").at("access_token").as_string());
  EXPECT_NE(fresh, "tok-alice");
  EXPECT_EQ(requests[static_cast<std::size_t>(initialize - seen.begin())].at("authorization"), json::value("Bearer " + fresh));
}

TEST_F(McpOAuthE2eTest, ConnectionsThatFailKeepTheFilesAsTheyWere) {
  struct Case {
    std::string name;
    std::string switches;
    std::int64_t seconds_left;   // < 0: no OAuth files
    std::string reason;
    bool fixture_reached;
  };
  const Case cases[] = {
      {"refresh refused", "--refuse-refresh", 10, kRequired, true},
      {"no files", "", -1, kRequired, false},
      {"wrong resource", "--wrong-resource", 3600,
       "reconnect failed: transport error: OAuth authorization unavailable: MCP OAuth auth error: No authorization support "
       "detected",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_fixture(c.switches);
    fs::remove_all(key_dir("fx"));
    fs::remove(fixture_log());
    if (c.seconds_left >= 0) write_login("fx", c.seconds_left);
    const std::string before = slurp_or_empty(key_dir("fx") / "credentials.json");
    spit(user_dir() / "config.yaml", scripted_config({}, "mcp_servers:\n" + server("fx", url())));
    const CliSession s = start();
    ASSERT_FALSE(s.id.empty());
    EXPECT_TRUE(logged(c.reason)) << daemon_logs();
    EXPECT_TRUE(mcp_row(s, "fx", "disconnected")) << request(s, "GET", "/daemon-state").body;
    EXPECT_EQ(slurp_or_empty(key_dir("fx") / "credentials.json"), before);
    bool initialize = false;
    for (const auto& line : lines(fixture_requests())) initialize |= line.starts_with("POST /mcp");
    EXPECT_FALSE(initialize);
    EXPECT_EQ(!fixture_requests().empty(), c.fixture_reached);
    for (const core::SessionRecord& r : daemon::registry::list_and_cleanup(sessions()))
      stop_process(static_cast<pid_t>(r.pid));
    stop_fixture();
  }
}

TEST_F(McpOAuthE2eTest, TokensStayWithTheServerTheyWereIssuedFor) {
  start_fixture();
  write_login("shared", 3600);
  spit(user_dir() / "config.yaml",
       scripted_config({}, "mcp_servers:\n" + server("mine", url(), ", auth_key_name: shared") +
                               server("other", url("/other-mcp"), ", auth_key_name: shared") +
                               server("remote", "http://mcp.example.com/mcp", ", auth_key_name: shared")));
  const CliSession s = start();
  ASSERT_FALSE(s.id.empty());
  ASSERT_TRUE(mcp_row(s, "mine", "connected")) << request(s, "GET", "/daemon-state").body << daemon_logs();
  EXPECT_TRUE(logged("reconnect failed: transport error: OAuth authorization unavailable: MCP OAuth credentials were issued for " +
                     url() + ", not " + url("/other-mcp") + "; log in again"))
      << daemon_logs();
  EXPECT_TRUE(logged("reconnect failed: transport error: OAuth authorization unavailable: MCP OAuth requires https for "
                     "non-loopback servers"))
      << daemon_logs();
  for (const auto& line : lines(fixture_requests())) EXPECT_EQ(line.find("other-mcp"), std::string::npos) << line;
}

}  // namespace
}  // namespace ow::e2e
