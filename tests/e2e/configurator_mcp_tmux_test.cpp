// The MCP pane of `ostrawind config ui` on a real terminal: the real binary in tmux, a fresh HOME
// whose user layer is the XDG one, tests/peers/oauth_mcp_server.py on loopback as the MCP server
// and its authorization server, tests/peers/fake_browser.py as BROWSER. A server made from the
// keys and logged in from the editor, a fixed redirect URI completed by pasting, the overwrite
// question, and a login left waiting when the editor quits.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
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

class configurator_mcp_tmux : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
    OW_SKIP_WITHOUT_PEER(have_curl(), "curl");
    ::setenv("OSTRAWIND_DATA_PATH", dir_.path().c_str(), 1);
    fs::remove(project() / ".ostrawind" / "config.yaml");
    ASSERT_EQ(run_shell("git init -q " + quoted(project())).status, 0);
    start_server();
  }
  void TearDown() override {
    tmux_.reset();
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
  fs::path user_file() const { return dir_.path() / "xdg/config/ostrawind/config.yaml"; }
  fs::path key_dir(const std::string& key) const { return dir_.path() / "auth" / "mcp" / key; }
  std::string url() const { return "http://127.0.0.1:" + port_ + "/mcp"; }
  std::vector<json::object> server_entries() const {
    std::vector<json::object> out;
    std::istringstream in(read_or_empty(server_log()));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(json::parse(line).as_object());
    return out;
  }
  // The callback URL the peer's authorize endpoint redirected to (code and state included).
  std::string redirect_of_server() const {
    for (const auto& e : server_entries())
      if (e.contains("redirect")) return std::string(e.at("redirect").as_string());
    return {};
  }

  void configure(const std::string& mcp = {}) { spit(user_file(), scripted_config("", mcp)); }
  void open_editor(const std::string& env = {}) {
    tmux_.reset();
    const std::string script = "cd " + quoted(project()) + " && env -u TMUX BROWSER=" + quoted(kBrowser) + " " + env +
                               " " + OW_BINARY + " config ui; echo exit=$?; exec sleep 600";
    tmux_.emplace(TmuxOptions{{"bash", "--norc", "-c", script}, 140, 44});
    ASSERT_TRUE(shows("Configure Ostrawind")) << tmux_->screen();
    keys({"Tab"}, 6);
    ASSERT_TRUE(shows("> MCP")) << tmux_->screen();
    keys({"Enter"});
  }
  bool shows(std::string_view text, std::chrono::milliseconds limit = 30s) const {
    return tmux_->wait_for(literal(text), limit);
  }
  void keys(std::initializer_list<std::string> names, int times = 1) const {
    for (int i = 0; i < times; ++i)
      for (const std::string& name : names) tmux_->send_keys({name});
  }
  // Moves the settings selection onto the row with the label.
  void select_row(std::string_view label) const {
    for (int i = 0; i < 30; ++i) {
      if (tmux_->screen().find(">   " + std::string(label)) != std::string::npos) return;
      keys({"Down"});
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "no row " << label << "\n" << tmux_->screen();
  }
  std::string cli(const std::string& words) const {
    return run_shell("cd " + quoted(project()) + " && env -u TMUX timeout 60 " + OW_BINARY + " " + words + " 2>&1").out;
  }

  std::string port_;
  pid_t server_pid_ = -1;
  std::optional<TmuxSession> tmux_;
};

TEST_F(configurator_mcp_tmux, AServerMadeFromTheKeysIsLoggedInSavedAndConnected) {
  configure();
  open_editor();
  ASSERT_TRUE(shows("Press N to add a server.")) << tmux_->screen();
  keys({"n"});
  ASSERT_TRUE(shows("New MCP Server")) << tmux_->screen();
  keys({"Enter"});
  ASSERT_TRUE(shows("stdio")) << tmux_->screen();
  ASSERT_TRUE(shows("HOME PATH LANG TMPDIR")) << tmux_->screen();

  select_row("Transport");
  keys({"Enter"});
  ASSERT_TRUE(shows("https://example.com/mcp")) << tmux_->screen();
  select_row("URL");
  keys({"Enter"});
  ASSERT_TRUE(shows("Editing URL")) << tmux_->screen();
  keys({"End"});
  keys({"BSpace"}, 30);
  tmux_->send_literal(url());
  keys({"Enter"});
  ASSERT_TRUE(shows("Kept MCP changes.")) << tmux_->screen();
  select_row("Authorization");
  keys({"Enter"});
  ASSERT_TRUE(shows("authorization header")) << tmux_->screen();
  keys({"Enter"});
  ASSERT_TRUE(shows("OAuth registration")) << tmux_->screen();
  select_row("OAuth login");
  keys({"Enter"});
  ASSERT_TRUE(shows("MCP server 'example' is logged in; token is available.")) << tmux_->screen();
  EXPECT_TRUE(fs::exists(key_dir("example") / "credentials.json"));

  keys({"C-s"});
  ASSERT_TRUE(shows("Saved config.")) << tmux_->screen();
  keys({"Escape"});
  ASSERT_TRUE(shows("exit=0")) << tmux_->screen();

  const std::string saved = slurp(user_file());
  EXPECT_NE(saved.find("mcp_servers:"), std::string::npos) << saved;
  EXPECT_NE(saved.find(url()), std::string::npos) << saved;
  EXPECT_NE(saved.find("oauth"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("token"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("secret"), std::string::npos) << saved;
  const std::string validated = cli("config validate");
  EXPECT_EQ(validated.find("rror"), std::string::npos) << validated;
  EXPECT_EQ(cli("auth mcp status --server example"), "MCP server 'example' has stored OAuth state.\n");

  auto started = CliSession::start(project(), sessions());
  ASSERT_TRUE(started) << started.error();
  const auto authorised_initialize = [&] {
    for (const auto& e : server_entries())
      if (e.contains("rpc") && e.at("rpc").is_string() && e.at("rpc").as_string() == "initialize" &&
          e.at("authorization").is_string() && e.at("authorization").as_string().starts_with("Bearer "))
        return true;
    return false;
  };
  const auto connected = [&] {
    const HttpReply reply = started->request(dir_.path() / "state-body", "GET", "/daemon-state");
    boost::system::error_code ec;
    const json::value catalog = json::parse(reply.body, ec);
    if (ec || !catalog.is_object() || !catalog.as_object().contains("mcp")) return false;
    for (const auto& entry : catalog.at("mcp").as_array())
      if (entry.at("name").as_string() == "example" && entry.at("state").as_string() == "connected") return true;
    return false;
  };
  EXPECT_TRUE(soon(connected)) << started->request(dir_.path() / "state-body", "GET", "/daemon-state").body;
  EXPECT_TRUE(authorised_initialize()) << read_or_empty(server_log());
}

TEST_F(configurator_mcp_tmux, AFixedRedirectIsCompletedOnlyByAPastedUrl) {
  configure("mcp_servers:\n  x: {transport: http, url: \"" + url() +
            "\", auth: {type: oauth, redirect: {type: fixed, uri: \"http://127.0.0.1:9/cb\"}}}\n");
  open_editor("FAKE_BROWSER_NO_FOLLOW=1");
  keys({"Right"});
  select_row("OAuth login");
  keys({"Enter"});
  ASSERT_TRUE(shows("Redirect URI: http://127.0.0.1:9/cb")) << tmux_->screen();
  std::string redirect;
  ASSERT_TRUE(soon([&] { return !(redirect = redirect_of_server()).empty(); })) << read_or_empty(server_log());
  // Nothing listens on the fixed redirect's port.
  EXPECT_NE(run_shell("curl -s -o /dev/null --max-time 5 'http://127.0.0.1:9/cb'").status, 0);

  keys({"Down"});
  // Another host: refused, with the pasted URL's user information masked.
  tmux_->send_literal("http://user:pw@127.0.0.2:9/cb?code=a&state=b");
  keys({"Enter"});
  ASSERT_TRUE(shows("MCP OAuth Error")) << tmux_->screen();
  EXPECT_TRUE(shows("failed to finish MCP OAuth login:")) << tmux_->screen();
  EXPECT_TRUE(shows("[redacted]")) << tmux_->screen();
  keys({"Enter"});
  ASSERT_TRUE(tmux_->wait_gone("MCP OAuth Error")) << tmux_->screen();
  // Without state: refused again; the dialog stays for the next paste.
  keys({"C-u"});
  tmux_->send_literal("http://127.0.0.1:9/cb?code=a");
  keys({"Enter"});
  ASSERT_TRUE(shows("not contain both code and state")) << tmux_->screen();
  keys({"Enter"});
  ASSERT_TRUE(tmux_->wait_gone("MCP OAuth Error")) << tmux_->screen();
  keys({"C-u"});
  tmux_->send_literal(redirect);
  keys({"Enter"});
  ASSERT_TRUE(shows("MCP server 'x' is logged in; token is available.")) << tmux_->screen();
  EXPECT_TRUE(fs::exists(key_dir("x") / "credentials.json"));
}

TEST_F(configurator_mcp_tmux, StoredCredentialsAskBeforeTheyAreReplaced) {
  configure("mcp_servers:\n  x: {transport: http, url: \"" + url() + "\", auth: {type: oauth}, auth_key_name: shared}\n");
  open_editor();
  keys({"Right"});
  select_row("OAuth login");
  keys({"Enter"});
  ASSERT_TRUE(shows("MCP server 'x' is logged in; token is available.")) << tmux_->screen();
  const std::string stored = slurp(key_dir("shared") / "credentials.json");
  keys({"Enter"});
  ASSERT_TRUE(shows("Overwrite OAuth credentials?")) << tmux_->screen();
  EXPECT_TRUE(shows("'shared'")) << tmux_->screen();
  keys({"Escape"});
  ASSERT_TRUE(shows("Cancelled MCP OAuth login.")) << tmux_->screen();
  EXPECT_EQ(slurp(key_dir("shared") / "credentials.json"), stored);
}

TEST_F(configurator_mcp_tmux, QuittingFreesTheCallbackPort) {
  configure("mcp_servers:\n  x: {transport: http, url: \"" + url() + "\", auth: {type: oauth}}\n");
  open_editor("FAKE_BROWSER_NO_FOLLOW=1");
  keys({"Right"});
  select_row("OAuth login");
  keys({"Enter"});
  ASSERT_TRUE(shows("Redirect URI: http://127.0.0.1:")) << tmux_->screen();
  std::smatch port;
  const std::string screen = tmux_->screen();
  ASSERT_TRUE(std::regex_search(screen, port, std::regex("Redirect URI: http://127\\.0\\.0\\.1:([0-9]+)/callback")))
      << screen;
  // The listener serves one connection, so it is not probed while the login waits; once the
  // login is dropped nothing listens there, and no event is left behind.
  keys({"Escape"});
  ASSERT_TRUE(shows("Cancelled MCP OAuth login.")) << tmux_->screen();
  const std::string connect = "bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + port[1].str() + "' 2>/dev/null";
  EXPECT_TRUE(soon([&] { return run_shell(connect).status != 0; }, 20s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(tmux_->screen().find("MCP OAuth Error"), std::string::npos) << tmux_->screen();

  // Quitting the editor while a login waits: it leaves at once and nothing is stored.
  keys({"Enter"});
  ASSERT_TRUE(shows("Redirect URI: http://127.0.0.1:")) << tmux_->screen();
  const std::string again = tmux_->screen();
  std::smatch second;
  ASSERT_TRUE(std::regex_search(again, second, std::regex("Redirect URI: http://127\\.0\\.0\\.1:([0-9]+)/callback")))
      << again;
  keys({"C-c"});
  ASSERT_TRUE(shows("exit=0")) << tmux_->screen();
  const std::string connect_again = "bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + second[1].str() + "' 2>/dev/null";
  EXPECT_TRUE(soon([&] { return run_shell(connect_again).status != 0; }, 20s));
  EXPECT_FALSE(fs::exists(key_dir("x") / "credentials.json"));
}

}  // namespace
}  // namespace ow::e2e
