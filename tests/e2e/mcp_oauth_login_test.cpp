// `ostrawind auth mcp login|status|logout` against the real binary in a private HOME, the server in
// the user's configuration: tests/peers/oauth_mcp_server.py on loopback as the authorization
// server, tests/peers/fake_browser.py as the browser (BROWSER).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include <boost/json.hpp>

#include "base/test_peers.hpp"
#include "cli_session.hpp"
#include "daemon/process_files/registry.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"
#include "tmux.hpp"

namespace ow::e2e {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

const fs::path kAuthServer = fs::path(OW_SOURCE_DIR) / "tests/peers/oauth_mcp_server.py";
const fs::path kBrowser = fs::path(OW_SOURCE_DIR) / "tests/peers/fake_browser.py";

std::string read_or_empty(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) ? slurp(p) : std::string();
}

bool soon(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

class McpOAuthLoginTest : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_curl(), "curl");
    ::setenv("OSTRAWIND_DATA_PATH", dir_.path().c_str(), 1);
    fs::remove(project() / ".ostrawind" / "config.yaml");
    ASSERT_EQ(run_shell("git init -q " + quoted(project())).status, 0);
  }
  void TearDown() override {
    for (const core::SessionRecord& r : daemon::registry::list_and_cleanup(sessions()))
      stop_process(static_cast<pid_t>(r.pid));
    if (server_pid_ > 0) {
      ::kill(server_pid_, SIGTERM);
      soon([&] { return ::waitpid(server_pid_, nullptr, WNOHANG) == server_pid_ || ::kill(server_pid_, 0) != 0; }, 20s);
    }
    ::unsetenv("OSTRAWIND_DATA_PATH");
  }

  void start_server() {
    const fs::path pid = dir_.path() / "server.pid";
    run_shell("python3 " + quoted(kAuthServer) + " --port-file " + quoted(port_file()) + " --log " + quoted(server_log()) +
              " > " + quoted(dir_.path() / "server.out") + " 2>&1 & echo $! > " + quoted(pid));
    std::ifstream(pid) >> server_pid_;
    ASSERT_GT(server_pid_, 0);
    ASSERT_TRUE(soon([&] { return fs::exists(port_file()); })) << read_or_empty(dir_.path() / "server.out");
    port_ = slurp(port_file());
  }
  fs::path port_file() const { return dir_.path() / "server.port"; }
  fs::path server_log() const { return dir_.path() / "server-requests.jsonl"; }
  fs::path browser_log() const { return dir_.path() / "browser.jsonl"; }
  std::vector<json::object> entries(const fs::path& log) const {
    std::vector<json::object> out;
    std::istringstream in(read_or_empty(log));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(json::parse(line).as_object());
    return out;
  }
  std::size_t token_requests() const {
    std::size_t n = 0;
    for (const auto& e : entries(server_log()))
      if (e.contains("path") && e.at("path").as_string() == "/token") ++n;
    return n;
  }
  fs::path user_dir() const { return dir_.path() / "xdg/config/ostrawind"; }
  fs::path key_dir(const std::string& key) const { return dir_.path() / "auth" / "mcp" / key; }
  std::string url() const { return "http://127.0.0.1:" + port_ + "/mcp"; }

  void configure(const std::string& extra_auth = {}) {
    spit(user_dir() / "config.yaml",
         scripted_config("", "mcp_servers:\n  x: {transport: http, url: \"" + url() + "\", auth: {type: oauth" + extra_auth +
                                 "}}\n  local: {transport: stdio, command: \"true\"}\n"));
  }

  // The command from a non-terminal (standard input /dev/null); standard error joined to output.
  CommandResult auth(const std::string& words, const std::string& env = {}) const {
    return run_shell("cd " + quoted(project()) + " && env -u TMUX BROWSER=" + quoted(kBrowser) +
                     " FAKE_BROWSER_LOG=" + quoted(browser_log()) + " " + env + " timeout 120 " + OW_BINARY + " auth mcp " +
                     words + " < /dev/null 2>&1");
  }

  std::string port_;
  pid_t server_pid_ = -1;
};

TEST_F(McpOAuthLoginTest, LoginStatusLogoutFromANonTerminal) {
  start_server();
  configure();
  const CommandResult login = auth("login --server x");
  ASSERT_EQ(login.status, 0) << login.out;
  EXPECT_NE(login.out.find("Open http://127.0.0.1:" + port_ + "/authorize?"), std::string::npos) << login.out;
  EXPECT_TRUE(std::regex_search(login.out, std::regex("\nRedirect URI http://127\\.0\\.0\\.1:[0-9]+/callback\n"))) << login.out;
  EXPECT_NE(login.out.find("MCP server 'x' is logged in.\n"), std::string::npos) << login.out;
  EXPECT_EQ(mode_of(key_dir("x")), 0700u);
  for (const char* file : {"client.json", "credentials.json", "states.json"})
    EXPECT_EQ(mode_of(key_dir("x") / file), 0600u) << file;
  const auto browser = entries(browser_log());
  ASSERT_FALSE(browser.empty());
  EXPECT_EQ(browser.back().at("status"), 200);
  EXPECT_EQ(browser.back().at("body"), "OAuth complete. You can now return to Ostrawind.");

  EXPECT_EQ(auth("status --server x").out, "MCP server 'x' has stored OAuth state.\n");
  const CommandResult again = auth("login --server x");
  EXPECT_NE(again.status, 0);
  EXPECT_NE(again.out.find("MCP server 'x' already has OAuth state. Pass --force to overwrite."), std::string::npos)
      << again.out;

  // A daemon started afterwards connects the server with the stored tokens.
  {
    auto started = CliSession::start(project(), sessions());
    ASSERT_TRUE(started) << started.error();
    bool connected = soon([&] {
      const HttpReply reply = started->request(dir_.path() / "state-body", "GET", "/daemon-state");
      if (reply.status != 200) return false;
      boost::system::error_code ec;
      const json::value catalog = json::parse(reply.body, ec);
      if (ec || !catalog.is_object() || !catalog.as_object().contains("mcp")) return false;
      for (const auto& entry : catalog.at("mcp").as_array())
        if (entry.at("name").as_string() == "x" && entry.at("state").as_string() == "connected") return true;
      return false;
    });
    EXPECT_TRUE(connected) << started->request(dir_.path() / "state-body", "GET", "/daemon-state").body;
  }

  const CommandResult refused = auth("logout --server x");
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.out.find("refusing to log out MCP server 'x' non-interactively. Pass --yes to confirm."),
            std::string::npos)
      << refused.out;
  const CommandResult out = auth("logout --server x --yes");
  EXPECT_EQ(out.status, 0) << out.out;
  EXPECT_EQ(out.out, "MCP server 'x' is logged out.\n");
  EXPECT_EQ(auth("status --server x").out, "MCP server 'x' is not logged in.\n");
}

// A login through the session daemon's routes: the start binds a loopback listener of its own,
// the browser's redirect completes the login there, the token is stored and the server connects
// with it; the listener then closes. A pasted callback that lacks its state is refused.
TEST_F(McpOAuthLoginTest, TheDaemonLogsAServerInThroughItsLoopbackListener) {
  start_server();
  configure();
  auto started = CliSession::start(project(), sessions());
  ASSERT_TRUE(started) << started.error();
  const CliSession& s = *started;
  int bodies = 0;
  auto request = [&](const std::string& method, const std::string& path, const std::string& body = {}) {
    return s.request(dir_.path() / ("body-" + std::to_string(++bodies)), method, path, body);
  };
  auto row_state = [&](const std::string& server) -> std::string {
    const HttpReply reply = request("GET", "/daemon-state");
    boost::system::error_code ec;
    const json::value catalog = json::parse(reply.body, ec);
    if (ec || !catalog.is_object() || !catalog.as_object().contains("mcp")) return {};
    for (const auto& entry : catalog.at("mcp").as_array())
      if (entry.at("name").as_string() == server) return std::string(entry.at("state").as_string());
    return {};
  };

  const HttpReply start = request("POST", "/mcp/x/oauth/start", "{}");
  ASSERT_EQ(start.status, 200) << start.body;
  const json::object answer = json::parse(start.body).as_object();
  EXPECT_EQ(answer.at("local_callback"), true);
  const std::string redirect(answer.at("redirect_uri").as_string());
  std::smatch port;
  ASSERT_TRUE(std::regex_match(redirect, port, std::regex("http://127\\.0\\.0\\.1:([0-9]+)/callback"))) << redirect;
  const std::string authorization(answer.at("authorization_url").as_string());
  EXPECT_TRUE(authorization.starts_with("http://127.0.0.1:" + port_ + "/authorize?")) << authorization;

  run_shell("FAKE_BROWSER_LOG=" + quoted(browser_log()) + " python3 " + quoted(kBrowser) + " '" + authorization + "'");
  ASSERT_TRUE(soon([&] {
    const auto seen = entries(browser_log());
    return !seen.empty() && seen.back().at("url").as_string().find("/callback?") != std::string::npos;
  })) << read_or_empty(browser_log());
  const auto browser = entries(browser_log());
  EXPECT_EQ(browser.back().at("status"), 200);
  EXPECT_EQ(browser.back().at("body"), "OAuth complete. You can now return to Ostrawind.");
  EXPECT_TRUE(fs::exists(key_dir("x") / "credentials.json"));
  EXPECT_TRUE(soon([&] { return row_state("x") == "connected"; })) << request("GET", "/daemon-state").body;
  // The listener served its one login.
  EXPECT_TRUE(soon([&] {
    return run_shell("curl -s -o /dev/null --max-time 5 'http://127.0.0.1:" + port[1].str() + "/callback?code=a&state=b'")
               .status != 0;
  }));

  const HttpReply pasted =
      request("POST", "/mcp/x/oauth/callback", R"({"redirect_url":"http://127.0.0.1:5/callback?code=a&code=b"})");
  EXPECT_EQ(pasted.status, 400);
  EXPECT_EQ(pasted.body,
            R"({"code":"mcp_oauth_error","message":"MCP OAuth callback URL did not contain both code and state"})");
}

TEST_F(McpOAuthLoginTest, ServersThatCannotLogIn) {
  start_server();
  configure();
  struct Row {
    std::string words;
    std::string error;
  };
  const Row rows[] = {
      {"login --server local", "Error: MCP server 'local' uses stdio; OAuth is only available for HTTP servers"},
      {"status --server nope", "Error: MCP server 'nope' is not configured"},
      {"login", "--server"},
  };
  for (const Row& row : rows) {
    const CommandResult r = auth(row.words);
    EXPECT_NE(r.status, 0) << row.words;
    EXPECT_NE(r.out.find(row.error), std::string::npos) << row.words << ": " << r.out;
  }
}

TEST_F(McpOAuthLoginTest, BadCallbacksEndTheLogin) {
  start_server();
  configure();
  struct Row {
    std::string env;
    std::string page;
  };
  const Row rows[] = {
      {"FAKE_BROWSER_FAVICON=1", "MCP OAuth callback URL did not contain both code and state"},
      {"FAKE_BROWSER_ERROR=1", "MCP OAuth authorization failed: access_denied (User denied)"},
  };
  for (const Row& row : rows) {
    fs::remove(browser_log());
    const std::size_t tokens_before = token_requests();
    const CommandResult r = auth("login --server x", row.env);
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Error: MCP OAuth login failed: " + row.page), std::string::npos) << r.out;
    const auto browser = entries(browser_log());
    bool shown = false;
    for (const auto& e : browser)
      if (e.contains("status") && e.at("status") == 400 && e.at("body").as_string() == row.page) shown = true;
    EXPECT_TRUE(shown) << read_or_empty(browser_log());
    EXPECT_EQ(token_requests(), tokens_before);
    EXPECT_FALSE(fs::exists(key_dir("x") / "credentials.json"));
  }
}

TEST_F(McpOAuthLoginTest, BrowserThatCannotStartLeavesTheUrlPrinted) {
  start_server();
  configure();
  // The login then waits for a browser that never comes; the URL is all that matters here.
  const CommandResult r = run_shell("cd " + quoted(project()) + " && env -u TMUX BROWSER=/nonexistent/browser timeout 20 " +
                                    OW_BINARY + " auth mcp login --server x < /dev/null 2>&1");
  EXPECT_NE(r.out.find("Open http://127.0.0.1:" + port_ + "/authorize?"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Could not open browser automatically: failed to run /nonexistent/browser"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("MCP authorization URL"), std::string::npos) << r.out;
}

TEST_F(McpOAuthLoginTest, FixedRedirectFromANonTerminalSendsNothing) {
  start_server();
  configure(", redirect: {type: fixed, uri: \"http://127.0.0.1:9/cb\"}");
  const CommandResult r = auth("login --server x");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find("MCP OAuth uses a fixed redirect URI and requires an interactive terminal to paste the final "
                       "redirect URL; rerun `ostrawind auth mcp login --server x` in a terminal."),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(entries(server_log()).empty());
}

TEST_F(McpOAuthLoginTest, FixedRedirectPastedInATerminal) {
  OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
  start_server();
  configure(", redirect: {type: fixed, uri: \"http://127.0.0.1:9/cb\"}");
  const auto redirect_of_server = [&]() -> std::string {
    for (const auto& e : entries(server_log()))
      if (e.contains("redirect")) return std::string(e.at("redirect").as_string());
    return {};
  };
  const auto session = [&] {
    return std::make_unique<TmuxSession>(TmuxOptions{
        {"env", "BROWSER=" + kBrowser.string(), "FAKE_BROWSER_NO_FOLLOW=1", "sh", "-c",
         "cd " + quoted(project()) + " && " + OW_BINARY + " auth mcp login --server x; echo EXIT=$?; sleep 600"},
        200, 50});
  };
  // A URL with userinfo does not match; the userinfo is masked in the answer.
  {
    auto t = session();
    ASSERT_TRUE(t->wait_for(literal("Paste final redirected URL:"), 60s));
    std::string redirect;
    ASSERT_TRUE(soon([&] { return !(redirect = redirect_of_server()).empty(); })) << read_or_empty(server_log());
    const std::string with_user = "http://user:pw@" + redirect.substr(std::string("http://").size());
    t->send_literal(with_user);
    t->send_keys({"Enter"});
    ASSERT_TRUE(t->wait_for(literal("EXIT=1"), 60s));
    EXPECT_TRUE(t->wait_for(literal("pasted redirect URL http://[redacted]127.0.0.1:9/cb?code="), 5s));
    EXPECT_EQ(count_of(t->screen(), "user:pw"), 1u);   // only where it was typed
  }
  fs::remove(server_log());
  {
    auto t = session();
    ASSERT_TRUE(t->wait_for(literal("Paste final redirected URL:"), 60s));
    std::string redirect;
    ASSERT_TRUE(soon([&] { return !(redirect = redirect_of_server()).empty(); })) << read_or_empty(server_log());
    t->send_keys({"Enter"});   // a blank line asks again
    t->send_literal(redirect);
    t->send_keys({"Enter"});
    ASSERT_TRUE(t->wait_for(literal("MCP server 'x' is logged in."), 60s));
    EXPECT_TRUE(t->wait_for(literal("EXIT=0"), 10s));
  }
  EXPECT_TRUE(fs::exists(key_dir("x") / "credentials.json"));
}

// The loopback login from a terminal: a pasted URL, Enter and then the browser, and the two
// questions.
TEST_F(McpOAuthLoginTest, LoopbackLoginAndQuestionsInATerminal) {
  OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
  start_server();
  configure();
  const auto redirect_of_server = [&]() -> std::string {
    for (const auto& e : entries(server_log()))
      if (e.contains("redirect")) return std::string(e.at("redirect").as_string());
    return {};
  };
  const auto session = [&](const std::string& words) {
    return std::make_unique<TmuxSession>(TmuxOptions{
        {"env", "BROWSER=" + kBrowser.string(), "FAKE_BROWSER_NO_FOLLOW=1", "sh", "-c",
         "cd " + quoted(project()) + " && " + OW_BINARY + " auth mcp " + words + "; echo EXIT=$?; sleep 600"},
        200, 50});
  };
  const std::string prompt = "Paste final redirected URL, or press Enter to wait for local callback:";
  {
    auto t = session("login --server x");
    ASSERT_TRUE(t->wait_for(literal(prompt), 60s));
    std::string redirect;
    ASSERT_TRUE(soon([&] { return !(redirect = redirect_of_server()).empty(); })) << read_or_empty(server_log());
    t->send_literal(redirect);
    t->send_keys({"Enter"});
    ASSERT_TRUE(t->wait_for(literal("MCP server 'x' is logged in."), 60s));
    EXPECT_TRUE(t->wait_for(literal("EXIT=0"), 10s));
  }
  {
    auto t = session("login --server x");
    ASSERT_TRUE(t->wait_for(literal("MCP server 'x' already has OAuth state. Overwrite? [y/N]:"), 60s));
    t->send_literal("n");
    t->send_keys({"Enter"});
    ASSERT_TRUE(t->wait_for(literal("MCP server 'x' login cancelled."), 30s));
    EXPECT_TRUE(t->wait_for(literal("EXIT=0"), 10s));
  }
  fs::remove(server_log());
  {
    auto t = session("login --server x --force");
    ASSERT_TRUE(t->wait_for(literal(prompt), 60s));
    std::string redirect;
    ASSERT_TRUE(soon([&] { return !(redirect = redirect_of_server()).empty(); })) << read_or_empty(server_log());
    t->send_keys({"Enter"});   // keeps waiting for the browser, which comes now
    ASSERT_TRUE(soon([&] {
      return run_shell("curl -s '" + redirect + "'").out == "OAuth complete. You can now return to Ostrawind.";
    }, 30s));
    ASSERT_TRUE(t->wait_for(literal("MCP server 'x' is logged in."), 60s));
  }
  {
    auto t = session("logout --server x");
    ASSERT_TRUE(t->wait_for(literal("Log out MCP server 'x'? [y/N]:"), 60s));
    t->send_literal("y");
    t->send_keys({"Enter"});
    ASSERT_TRUE(t->wait_for(literal("MCP server 'x' is logged out."), 30s));
  }
  EXPECT_FALSE(fs::exists(key_dir("x") / "credentials.json"));
}

}  // namespace
}  // namespace ow::e2e
