// A session daemon's MCP servers against the real binary in a private HOME, the servers in the
// user's configuration: the daemon connects them at start and on resume, offers their tools to
// the model and to sub-agents, lists them in /daemon-state, republishes them on a reload (in
// place, or shutting a removed one down), closes them on SIGTERM, and asks before a project's own
// server command first runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <regex>
#include <sstream>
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
#include "tmux.hpp"

namespace ow::e2e {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

const fs::path kPeers = fs::path(OW_SOURCE_DIR) / "tests/peers";

std::string node_entry(const std::string& package) {
  return (kPeers / "node_modules/@modelcontextprotocol" / package / "dist/index.js").string();
}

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

// Gone or a zombie: nothing of the process still runs.
bool process_ended(const std::string& pid) {
  return eventually([&] {
    std::ifstream in(fs::path("/proc") / pid / "stat");
    std::string content;
    if (!in || !std::getline(in, content)) return true;
    const auto close = content.rfind(')');
    return close != std::string::npos && content.size() > close + 2 && content[close + 2] == 'Z';
  });
}

std::string yaml_quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) out += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
  return out + "\"";
}

class McpDaemonTest : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_curl(), "curl");
    // Sessions under <dir>/sessions, where both `new` and SpawnTree's resume find them.
    ::setenv("OSTRAWIND_DATA_PATH", dir_.path().c_str(), 1);
    pass_global_config_ = false;
    fs::remove(project() / ".ostrawind" / "config.yaml");
    ASSERT_EQ(run_shell("git init -q " + quoted(project())).status, 0);
    fs::create_directories(files());
    spit(files() / "alpha.txt", "alpha says hello-7c1\n");
    spit(files() / "beta.txt", "beta\n");
    spit(user_dir() / "permissions.yaml", "version: 2\nallow: [{tool: mcp__fs}]\n");
  }
  void TearDown() override {
    for (const core::SessionRecord& r : daemon::registry::list_and_cleanup(sessions()))
      stop_process(static_cast<pid_t>(r.pid));
    ::unsetenv("OSTRAWIND_DATA_PATH");
  }

  // The real servers are the npm packages pinned under tests/peers.
  static bool have_node_peers() { return fs::exists(node_entry("server-filesystem")); }

  fs::path user_dir() const { return dir_.path() / "xdg/config/ostrawind"; }
  fs::path files() const { return dir_.path() / "files"; }
  fs::path pidfile(const std::string& name) const { return dir_.path() / (name + ".pid"); }

  // A stdio entry whose shell records its pid, then becomes the server. The configuration reads
  // "$$" as one "$", so the shell is given "$$" as "$$$$".
  std::string server(const std::string& name, const std::string& command_line, std::string_view extra = {}) const {
    const std::string script = "echo $$$$ > " + quoted(pidfile(name)) + "; exec " + command_line;
    std::string out = "  " + name + ": {transport: stdio, command: sh, args: [\"-c\", " + yaml_quoted(script) + "]";
    if (!extra.empty()) out += ", " + std::string(extra);
    return out + "}\n";
  }
  std::string fs_server() const {
    return server("fs", "node " + quoted(fs::path(node_entry("server-filesystem"))) + " " + quoted(files()));
  }
  void user_config(const std::string& rules, const std::string& servers, std::string_view extra = {}) {
    spit(user_dir() / "config.yaml", scripted_config(rules,
                                                     "  small: {provider: scripted, provider_name: small-1, class: mini, "
                                                     "context_window: 100000}\n" +
                                                         std::string(extra) +
                                                         (servers.empty() ? std::string() : "mcp_servers:\n" + servers),
                                                     "{ignore: {text: \"Done.\"}}"));
  }

  CliSession start() {
    auto started = CliSession::start(project(), sessions());
    if (!started) {
      ADD_FAILURE() << started.error();
      return {};
    }
    return *started;
  }
  pid_t pid_of(const CliSession& s) const {
    return static_cast<pid_t>(daemon::registry::read_for_session(sessions(), *core::SessionId::parse(s.id)).value().pid);
  }
  HttpReply request(const CliSession& s, const std::string& method, const std::string& path,
                    const std::string& body = {}) const {
    return s.request(dir_.path() / ("body-" + std::to_string(++bodies_)), method, path, body);
  }
  void stream(const CliSession& s, const fs::path& file, int seconds = 90) const {
    run_shell("curl -sN --http1.1 --max-time " + std::to_string(seconds) + " -H 'Authorization: Bearer " + s.token +
              "' http://127.0.0.1:" + std::to_string(s.port) + "/events > " + quoted(file) + " 2>/dev/null &");
  }
  // The catalog's row of `server` once its state is `state`.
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
  // Every daemon log under the data directory.
  std::string daemon_logs() const {
    std::string out;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path()))
      if (entry.is_regular_file() && entry.path().extension() == ".log" &&
          entry.path().filename().string().find("__mcp_") == std::string::npos)
        out += slurp_or_empty(entry.path());
    return out;
  }
  // SIGTERM, then the daemon reaped (we are its subreaper) or gone.
  void stop(pid_t pid) const {
    ::kill(pid, SIGTERM);
    ASSERT_TRUE(eventually([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid || ::kill(pid, 0) != 0; }))
        << "the daemon did not stop";
  }
  fs::path store_file() const {
    std::vector<fs::path> keys;
    if (fs::exists(user_dir() / "projects"))
      for (const auto& entry : fs::directory_iterator(user_dir() / "projects")) keys.push_back(entry.path());
    return keys.size() == 1 ? keys[0] / "launch-approvals.json" : fs::path();
  }

  mutable int bodies_ = 0;
};

std::vector<std::string> tool_names(const json::object& row) {
  std::vector<std::string> out;
  for (const auto& t : row.at("synthetic_tools").as_array()) out.emplace_back(t.as_string());
  return out;
}

TEST_F(McpDaemonTest, ServersConnectAtStartServeTheModelCloseOnSigtermAndComeBackOnResume) {
  if (!have_node_peers()) GTEST_SKIP() << "the MCP peers are not installed (scripts/install-deps runs npm ci --prefix tests/peers)";
  const std::string rules =
      "        - {matcher: {substring: \"list the files\"}, count: 1, response: {tool_use: {calls: [{id: l1, name: "
      "mcp__fs__list_directory, input: {path: " +
      yaml_quoted(files().string()) + "}}]}}}\n";
  user_config(rules, fs_server() + server("off", "sleep 1000", "default_enabled: false") +
                         "  gone: {transport: stdio, command: /nonexistent/mcp-server}\n");
  const CliSession s = start();
  ASSERT_FALSE(s.id.empty());
  stream(s, dir_.path() / "events.txt");

  const auto fs_row = mcp_row(s, "fs", "connected");
  ASSERT_TRUE(fs_row) << request(s, "GET", "/daemon-state").body << daemon_logs();
  const std::vector<std::string> tools = tool_names(*fs_row);
  EXPECT_NE(std::ranges::find(tools, "mcp__fs__list_directory"), tools.end());
  EXPECT_NE(std::ranges::find(tools, "mcp__fs__read_file"), tools.end());
  EXPECT_EQ(fs_row->at("transport").as_string(), "stdio");
  EXPECT_TRUE(mcp_row(s, "off", "disabled")) << request(s, "GET", "/daemon-state").body;
  EXPECT_FALSE(fs::exists(pidfile("off")));
  EXPECT_TRUE(mcp_row(s, "gone", "disabled")) << request(s, "GET", "/daemon-state").body;
  ASSERT_TRUE(eventually([&] {
    const std::string seen = slurp_or_empty(dir_.path() / "events.txt");
    return seen.find("\"mcp_server_connected\"") != std::string::npos &&
           seen.find("stdio transport failed; automatic restarts are disabled") != std::string::npos;
  })) << slurp_or_empty(dir_.path() / "events.txt");
  EXPECT_EQ(daemon_logs().find("not available in this build"), std::string::npos);

  // The model calls the server's tool and gets the listing.
  core::PromptRequest body;
  body.content = "list the files";
  ASSERT_EQ(request(s, "POST", "/prompt", rl::to_json(body)).status, 202);
  ASSERT_TRUE(eventually([&] { return session_log(s).find("\"text\":\"Done.\"") != std::string::npos; }))
      << session_log(s);
  const std::string history = request(s, "GET", "/history").body;
  EXPECT_NE(history.find("alpha.txt"), std::string::npos) << history;
  EXPECT_NE(history.find("beta.txt"), std::string::npos) << history;

  // SIGTERM closes the server: neither it nor anything of its group is left.
  const std::string server_pid = slurp(pidfile("fs")).substr(0, slurp(pidfile("fs")).find('\n'));
  stop(pid_of(s));
  EXPECT_TRUE(process_ended(server_pid)) << server_pid;
  EXPECT_NE(daemon_logs().find("\"mcp_server_count\":3"), std::string::npos) << daemon_logs();

  // The same session served again connects the server again with the same tools.
  fs::remove(pidfile("fs"));
  const Daemon resumed = resume_daemon(*core::SessionId::parse(s.id));
  const CliSession again{s.id, resumed.port, resumed.token};
  const auto again_row = mcp_row(again, "fs", "connected");
  ASSERT_TRUE(again_row) << request(again, "GET", "/daemon-state").body;
  EXPECT_EQ(tool_names(*again_row), tools);
  EXPECT_TRUE(mcp_row(again, "off", "disabled"));
  stop(resumed.pid);
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A killed stdio server: the next call fails with the closed transport, the supervisor reports
// the loss and reconnects it after the first 5 s delay, and the call after that works. Killed
// again, a SIGTERM during the delay ends the daemon without waiting for the cadence.
TEST_F(McpDaemonTest, AKilledServerIsReconnectedAfterTheFirstDelay) {
  if (!have_node_peers()) GTEST_SKIP() << "the MCP peers are not installed (scripts/install-deps runs npm ci --prefix tests/peers)";
  auto echo = [](const std::string& word, const std::string& id) {
    return "        - {matcher: {substring: \"echo " + word + "\"}, count: 1, response: {tool_use: {calls: [{id: " + id +
           ", name: mcp__ev__echo, input: {message: \"said-" + word + "\"}}]}}}\n";
  };
  spit(user_dir() / "permissions.yaml", "version: 2\nallow: [{tool: mcp__ev}]\n");
  user_config(echo("one", "e1") + echo("two", "e2") + echo("three", "e3") + echo("four", "e4"),
              server("ev", "node " + quoted(fs::path(node_entry("server-everything"))) + " stdio",
                     "restart_policy: {mode: bounded, max_attempts: 3}"));
  const CliSession s = start();
  ASSERT_FALSE(s.id.empty());
  const fs::path events = dir_.path() / "events.txt";
  stream(s, events, 240);
  ASSERT_TRUE(mcp_row(s, "ev", "connected")) << request(s, "GET", "/daemon-state").body << daemon_logs();

  // One turn, done once its tool's answer is in the history.
  auto prompt = [&](const std::string& text, const std::string& answer) {
    core::PromptRequest body;
    body.content = text;
    ASSERT_EQ(request(s, "POST", "/prompt", rl::to_json(body)).status, 202);
    EXPECT_TRUE(eventually([&] { return request(s, "GET", "/history").body.find(answer) != std::string::npos; }, 90s))
        << request(s, "GET", "/history").body;
  };
  auto server_pid = [&] {
    const std::string raw = slurp(pidfile("ev"));
    return raw.substr(0, raw.find('\n'));
  };
  prompt("echo one", "Echo: said-one");

  const std::string first = server_pid();
  ASSERT_TRUE(!first.empty() && std::isdigit(static_cast<unsigned char>(first[0]))) << "[" << first << "]";
  fs::remove(pidfile("ev"));
  ASSERT_EQ(::kill(static_cast<pid_t>(std::stoi(first)), SIGKILL), 0);
  ASSERT_TRUE(process_ended(first));
  prompt("echo two", "MCP tool call failed: Transport closed");
  const auto failed_at = std::chrono::steady_clock::now();

  ASSERT_TRUE(eventually([&] { return count_of(slurp_or_empty(events), "\"mcp_server_connected\"") >= 2; }, 90s))
      << slurp_or_empty(events) << daemon_logs();
  std::cout << "reconnected " << (std::chrono::steady_clock::now() - failed_at) / 1ms << " ms after the failed call\n";
  const std::string seen = slurp_or_empty(events);
  const auto lost = seen.find("\"mcp_server_disconnected\"");
  const auto retry = seen.find("\"mcp_server_reconnecting\"");
  const auto back = seen.find("\"mcp_server_connected\"", seen.find("\"mcp_server_connected\"") + 1);
  ASSERT_NE(lost, std::string::npos) << seen;
  ASSERT_NE(retry, std::string::npos) << seen;
  EXPECT_LT(lost, retry);
  EXPECT_LT(retry, back);
  EXPECT_NE(seen.find("transport failure"), std::string::npos) << seen;
  const std::string retry_line = seen.substr(retry, seen.find('\n', retry) - retry);
  EXPECT_NE(retry_line.find("\"attempt\":1"), std::string::npos) << retry_line;
  EXPECT_NE(retry_line.find("\"next_retry_in_ms\":5000"), std::string::npos) << retry_line;
  ASSERT_TRUE(mcp_row(s, "ev", "connected")) << request(s, "GET", "/daemon-state").body;
  ASSERT_TRUE(eventually([&] { return fs::exists(pidfile("ev")); }));
  EXPECT_NE(server_pid(), first);

  prompt("echo three", "Echo: said-three");

  // Killed again: SIGTERM while the supervisor waits out its first delay.
  const std::string second = server_pid();
  ASSERT_EQ(::kill(static_cast<pid_t>(std::stoi(second)), SIGKILL), 0);
  ASSERT_TRUE(process_ended(second));
  core::PromptRequest fourth;
  fourth.content = "echo four";
  ASSERT_EQ(request(s, "POST", "/prompt", rl::to_json(fourth)).status, 202);
  ASSERT_TRUE(eventually([&] { return count_of(slurp_or_empty(events), "\"mcp_server_reconnecting\"") >= 2; }))
      << slurp_or_empty(events);
  stop(pid_of(s));
  const std::string logs = daemon_logs();
  EXPECT_NE(logs.find("shutdown: MCP teardown complete"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("MCP servers did not close within 5s"), std::string::npos) << logs;
  EXPECT_EQ(count_of(slurp_or_empty(events), "\"mcp_server_connected\""), 2u);
}

// The action_seq of every mcp_server_switch_v1 of `server` in the session log, in order, with
// its enabled flag.
std::vector<std::pair<std::uint64_t, bool>> switch_records(const std::string& log, const std::string& server) {
  std::vector<std::pair<std::uint64_t, bool>> out;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("mcp_server_switch_v1") == std::string::npos) continue;
    boost::system::error_code ec;
    const json::value v = json::parse(line, ec);
    if (ec) continue;
    const json::object* record = nullptr;
    std::function<void(const json::value&)> find = [&](const json::value& at) {
      if (record) return;
      if (at.is_object()) {
        const json::object& o = at.as_object();
        if (o.contains("action_seq") && o.contains("server_name")) {
          record = &o;
          return;
        }
        for (const auto& member : o) find(member.value());
      } else if (at.is_array()) {
        for (const auto& item : at.as_array()) find(item);
      }
    };
    find(v);
    if (record && record->at("server_name").as_string() == server)
      out.emplace_back(record->at("action_seq").to_number<std::uint64_t>(), record->at("enabled").as_bool());
  }
  return out;
}

// Disconnect shuts a connected server down at once and only once; reconnect refuses a connected
// server and brings a disconnected one back with its tools; unknown names are refused by all four.
TEST_F(McpDaemonTest, DisconnectAndReconnectOfAServer) {
  if (!have_node_peers()) GTEST_SKIP() << "the MCP peers are not installed (scripts/install-deps runs npm ci --prefix tests/peers)";
  user_config("", fs_server(), "daemon: {log_level: debug}\n");
  const CliSession s = start();
  ASSERT_FALSE(s.id.empty());
  const fs::path events = dir_.path() / "events.txt";
  stream(s, events, 180);
  const auto connected = mcp_row(s, "fs", "connected");
  ASSERT_TRUE(connected) << request(s, "GET", "/daemon-state").body << daemon_logs();
  const std::vector<std::string> tools = tool_names(*connected);
  ASSERT_FALSE(tools.empty());

  for (const char* action : {"reconnect", "disconnect", "enable", "disable"}) {
    const HttpReply unknown = request(s, "POST", std::string("/mcp/nope/") + action);
    EXPECT_EQ(unknown.status, 404) << action;
    EXPECT_EQ(unknown.body,
              R"({"code":"server_not_found","message":"MCP server 'nope' is not in the current config"})")
        << action;
  }
  // Names are taken as written.
  EXPECT_EQ(request(s, "POST", "/mcp/FS/disconnect").status, 404);

  const HttpReply busy = request(s, "POST", "/mcp/fs/reconnect");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body,
            R"({"code":"server_already_connected","message":"MCP server 'fs' is currently connected; POST /mcp/fs/disconnect first, or wait for a transport failure"})");

  const auto disconnected_events = [&] {
    const std::string seen = slurp_or_empty(events);
    std::size_t n = 0;
    for (auto at = seen.find("\"mcp_server_disconnected\""); at != std::string::npos;
         at = seen.find("\"mcp_server_disconnected\"", at + 1))
      n += seen.substr(at, seen.find('\n', at) - at).find("manual disconnect\"") != std::string::npos ? 1 : 0;
    return n;
  };
  EXPECT_EQ(request(s, "POST", "/mcp/fs/disconnect").status, 200);
  const auto gone = mcp_row(s, "fs", "disconnected");
  ASSERT_TRUE(gone) << request(s, "GET", "/daemon-state").body;
  EXPECT_TRUE(tool_names(*gone).empty());
  ASSERT_TRUE(eventually([&] { return disconnected_events() == 1; })) << slurp_or_empty(events);
  const std::string effective = request(s, "GET", "/tools/effective").body;
  EXPECT_EQ(effective.find("mcp__fs__"), std::string::npos) << effective;

  // Again: nothing to do, no event.
  EXPECT_EQ(request(s, "POST", "/mcp/fs/disconnect").status, 200);
  EXPECT_EQ(request(s, "GET", "/daemon-state").status, 200);
  EXPECT_EQ(disconnected_events(), 1u);

  // A reconnect holds the server while it connects; two disconnects queued behind it: the older
  // one gives way to the newer, which shuts the server down once.
  EXPECT_EQ(request(s, "POST", "/mcp/fs/reconnect").status, 200);
  run_shell("for i in 1 2; do curl -s -o /dev/null -X POST -H 'Authorization: Bearer " + s.token +
            "' http://127.0.0.1:" + std::to_string(s.port) + "/mcp/fs/disconnect & done; wait");
  ASSERT_TRUE(mcp_row(s, "fs", "disconnected")) << request(s, "GET", "/daemon-state").body;
  EXPECT_TRUE(eventually([&] {
    return daemon_logs().find("manual disconnect aborted (superseded by newer manual action)") != std::string::npos;
  })) << daemon_logs();
  EXPECT_TRUE(eventually([&] { return disconnected_events() == 2; })) << slurp_or_empty(events);

  const HttpReply back = request(s, "POST", "/mcp/fs/reconnect");
  EXPECT_EQ(back.status, 200);
  EXPECT_EQ(back.body, "");
  const auto again = mcp_row(s, "fs", "connected");
  ASSERT_TRUE(again) << request(s, "GET", "/daemon-state").body << daemon_logs();
  EXPECT_EQ(tool_names(*again), tools);
  EXPECT_NE(request(s, "GET", "/tools/effective").body.find("mcp__fs__"), std::string::npos);
  stop(pid_of(s));
}

// Disable and enable are recorded choices: the newest wins, a resumed session keeps it, and a
// repeated disable is recorded without an event.
TEST_F(McpDaemonTest, DisableAndEnableAreRecordedAndTheNewestWins) {
  if (!have_node_peers()) GTEST_SKIP() << "the MCP peers are not installed (scripts/install-deps runs npm ci --prefix tests/peers)";
  user_config("", fs_server());
  const CliSession s = start();
  ASSERT_FALSE(s.id.empty());
  const fs::path events = dir_.path() / "events.txt";
  stream(s, events, 180);
  ASSERT_TRUE(mcp_row(s, "fs", "connected")) << request(s, "GET", "/daemon-state").body << daemon_logs();

  EXPECT_EQ(request(s, "POST", "/mcp/fs/disable").status, 200);
  EXPECT_EQ(request(s, "POST", "/mcp/fs/enable").status, 200);
  const auto on = mcp_row(s, "fs", "connected");
  ASSERT_TRUE(on) << request(s, "GET", "/daemon-state").body << daemon_logs();
  EXPECT_FALSE(tool_names(*on).empty());
  auto records = switch_records(session_log(s), "fs");
  ASSERT_EQ(records.size(), 2u) << session_log(s);
  EXPECT_FALSE(records[0].second);
  EXPECT_TRUE(records[1].second);
  EXPECT_LT(records[0].first, records[1].first);

  // Disabled, then disabled again: a third record, one more McpServerDisabled only.
  EXPECT_EQ(request(s, "POST", "/mcp/fs/disable").status, 200);
  ASSERT_TRUE(mcp_row(s, "fs", "disabled"));
  ASSERT_TRUE(eventually([&] { return count_of(slurp_or_empty(events), "\"mcp_server_disabled\"") == 2; }))
      << slurp_or_empty(events);
  EXPECT_NE(slurp_or_empty(events).find("manually disabled"), std::string::npos);
  EXPECT_EQ(request(s, "POST", "/mcp/fs/disable").status, 200);
  records = switch_records(session_log(s), "fs");
  ASSERT_EQ(records.size(), 4u) << session_log(s);
  EXPECT_LT(records[2].first, records[3].first);
  EXPECT_EQ(count_of(slurp_or_empty(events), "\"mcp_server_disabled\""), 2u);
  EXPECT_EQ(request(s, "GET", "/tools/effective").body.find("mcp__fs__"), std::string::npos);

  // Enabled again, then resumed: it comes back enabled, and the next choice numbers go on. (A
  // session without a prompt is not kept when its daemon stops.)
  EXPECT_EQ(request(s, "POST", "/mcp/fs/enable").status, 200);
  ASSERT_TRUE(mcp_row(s, "fs", "connected")) << request(s, "GET", "/daemon-state").body;
  core::PromptRequest prompt;
  prompt.content = "hello";
  ASSERT_EQ(request(s, "POST", "/prompt", rl::to_json(prompt)).status, 202);
  ASSERT_TRUE(eventually([&] { return session_log(s).find("\"text\":\"Done.\"") != std::string::npos; }))
      << session_log(s);
  const std::uint64_t last = switch_records(session_log(s), "fs").back().first;
  stop(pid_of(s));
  const Daemon resumed = resume_daemon(*core::SessionId::parse(s.id));
  const CliSession again{s.id, resumed.port, resumed.token};
  ASSERT_TRUE(mcp_row(again, "fs", "connected")) << request(again, "GET", "/daemon-state").body;
  EXPECT_EQ(request(again, "POST", "/mcp/fs/disable").status, 200);
  ASSERT_TRUE(mcp_row(again, "fs", "disabled"));
  records = switch_records(session_log(again), "fs");
  ASSERT_EQ(records.size(), 6u) << session_log(again);
  EXPECT_GT(records.back().first, last);
  stop(resumed.pid);
}

// The interface's `/mcp <server> disable` and `enable` reach the daemon's routes.
TEST_F(McpDaemonTest, TheInterfaceDisablesAndEnablesAServer) {
  if (!have_node_peers()) GTEST_SKIP() << "the MCP peers are not installed (scripts/install-deps runs npm ci --prefix tests/peers)";
  OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
  user_config("", fs_server());
  const CliSession s = start();
  ASSERT_FALSE(s.id.empty());
  ASSERT_TRUE(mcp_row(s, "fs", "connected")) << request(s, "GET", "/daemon-state").body << daemon_logs();
  const std::string script =
      "cd " + quoted(project()) + " && " + OW_BINARY + " attach " + s.id + "; echo exit=$?; exec sleep 600";
  TmuxSession tmux(TmuxOptions{{"bash", "--norc", "-c", script}, 200, 50});
  ASSERT_TRUE(tmux.wait_for(std::regex("perms: "), 30s)) << tmux.screen();
  tmux.send_literal("/mcp fs disable");
  tmux.send_keys({"Enter"});
  EXPECT_TRUE(mcp_row(s, "fs", "disabled")) << request(s, "GET", "/daemon-state").body << tmux.screen();
  tmux.send_literal("/mcp fs enable");
  tmux.send_keys({"Enter"});
  EXPECT_TRUE(mcp_row(s, "fs", "connected")) << request(s, "GET", "/daemon-state").body << tmux.screen();
  EXPECT_EQ(switch_records(session_log(s), "fs").size(), 2u) << session_log(s);
  stop(pid_of(s));
}

// The OAuth routes' refusals, before any authorization server is reached, and a start whose
// discovery fails: the server names, the redirect URIs and the pasted URLs they turn away.
TEST_F(McpDaemonTest, OAuthStartAndCallbackRefusals) {
  const std::string url = "http://127.0.0.1:9/mcp";
  user_config("", "  plain: {transport: stdio, command: /nonexistent/mcp-server}\n"
                  "  oa: {transport: http, url: '" + url + "', auth: {type: oauth}}\n"
                  "  fx: {transport: http, url: '" + url + "', auth: {type: oauth, redirect: {type: fixed, uri: "
                  "'http://127.0.0.1:8765/cb'}}}\n");
  const CliSession s = start();
  ASSERT_FALSE(s.id.empty());
  struct Row {
    std::string path;
    std::string body;
    int status;
    std::string answer;   // the whole body, or (ending in "*") its beginning
  };
  const std::string start_of = R"({"code":"mcp_oauth_error","message":")";
  const std::vector<Row> rows = {
      {"/mcp/nope/oauth/start", "{}", 404,
       R"({"code":"server_not_found","message":"MCP server 'nope' is not in the current config"})"},
      {"/mcp/plain/oauth/start", "{}", 400,
       R"({"code":"server_not_oauth","message":"MCP server 'plain' is not configured with OAuth auth"})"},
      {"/mcp/plain/oauth/callback", R"({"redirect_url":"http://127.0.0.1:5/cb?code=a&state=b"})", 400,
       R"({"code":"server_not_oauth","message":"MCP server 'plain' is not configured with OAuth auth"})"},
      {"/mcp/oa/oauth/start", R"({"redirect_uri":"http://u:p@127.0.0.1:5/cb"})", 400,
       R"({"code":"redirect_uri_userinfo","message":"redirect_uri must not carry a userinfo component (user:password@host); supply a redirect URI without embedded credentials"})"},
      {"/mcp/fx/oauth/start", R"({"redirect_uri":"http://127.0.0.1:9999/cb"})", 400,
       R"({"code":"redirect_uri_mismatch","message":"requested redirect_uri http://127.0.0.1:9999/cb does not match this server's configured fixed redirect URI http://127.0.0.1:8765/cb"})"},
      {"/mcp/fx/oauth/start", R"({"redirect_uri":"http://u@127.0.0.1:8765/cb"})", 400,
       R"({"code":"redirect_uri_mismatch","message":"requested redirect_uri http://u@127.0.0.1:8765/cb does not match this server's configured fixed redirect URI http://127.0.0.1:8765/cb"})"},
      {"/mcp/oa/oauth/callback", R"({"redirect_url":"not a url"})", 400, start_of + "invalid redirect url: *"},
      {"/mcp/oa/oauth/callback", R"({"redirect_url":"http://127.0.0.1:5/cb?code=a"})", 400,
       start_of + R"(MCP OAuth callback URL did not contain both code and state"})"},
      {"/mcp/fx/oauth/callback", R"({"redirect_url":"http://user:pw@127.0.0.1:8765/other?code=a&state=b"})", 400,
       start_of + "pasted redirect URL http://[redacted]127.0.0.1:8765/other?code=a&state=b does not match this server's "
                  R"(configured fixed redirect URI http://127.0.0.1:8765/cb"})"},
      // Discovery fails against a closed port.
      {"/mcp/oa/oauth/start", "{}", 502, start_of + "MCP OAuth auth error: *"},
  };
  for (const Row& row : rows) {
    const HttpReply reply = request(s, "POST", row.path, row.body);
    EXPECT_EQ(reply.status, row.status) << row.path << " " << row.body << ": " << reply.body;
    if (row.answer.ends_with('*'))
      EXPECT_TRUE(reply.body.starts_with(row.answer.substr(0, row.answer.size() - 1))) << row.path << ": " << reply.body;
    else
      EXPECT_EQ(reply.body, row.answer) << row.path << " " << row.body;
    EXPECT_EQ(reply.body.find("pw"), std::string::npos) << reply.body;
  }
  stop(pid_of(s));
}

// A stdio server that may not restart and whose command fails ends disabled after a reconnect.
TEST_F(McpDaemonTest, AFailedReconnectOfASingleShotServerDisablesIt) {
  user_config("", "  gone: {transport: stdio, command: /nonexistent/mcp-server}\n");
  const CliSession s = start();
  ASSERT_FALSE(s.id.empty());
  const fs::path events = dir_.path() / "events.txt";
  stream(s, events, 120);
  ASSERT_TRUE(mcp_row(s, "gone", "disabled")) << request(s, "GET", "/daemon-state").body;
  EXPECT_EQ(request(s, "POST", "/mcp/gone/reconnect").status, 200);
  ASSERT_TRUE(eventually([&] {
    return slurp_or_empty(events).find("stdio transport failed; single-shot with no auto-reconnect") != std::string::npos;
  })) << slurp_or_empty(events) << daemon_logs();
  EXPECT_TRUE(mcp_row(s, "gone", "disabled"));
  stop(pid_of(s));
}

TEST_F(McpDaemonTest, SubagentsGetTheMcpToolsTheyName) {
  if (!have_node_peers()) GTEST_SKIP() << "the MCP peers are not installed (scripts/install-deps runs npm ci --prefix tests/peers)";
  const std::string rules =
      "        - {matcher: {substring: \"start readers\"}, count: 1, response: {tool_use: {calls: [{id: s1, name: "
      "subagent, input: {subagent_type: reader, prompt: \"Read alpha.\"}}, {id: s2, name: subagent, input: "
      "{subagent_type: grepper, prompt: \"Look.\"}}, {id: s3, name: subagent, input: {subagent_type: plan-reviewer, "
      "prompt: \"Review.\"}}]}}}\n"
      "        - {matcher: {history_contains: \"hello-7c1\"}, response: {tool_use: {calls: [{id: x1, name: exit_tool, "
      "input: {success: true, summary: \"read it\"}}]}}}\n"
      "        - {matcher: {substring: \"Read alpha.\"}, response: {tool_use: {calls: [{id: r1, name: "
      "mcp__fs__read_file, input: {path: " +
      yaml_quoted((files() / "alpha.txt").string()) +
      "}}]}}}\n"
      "        - {matcher: {model: small}, response: {tool_use: {calls: [{id: x2, name: exit_tool, input: {success: "
      "true, summary: \"nothing\"}}]}}}\n";
  user_config(rules, fs_server());
  fs::create_directories(project() / ".ostrawind/subagents");
  spit(project() / ".ostrawind/subagents/reader.md",
       "---\nname: reader\ndescription: Reads files.\nostrawind:\n  tools: [mcp__fs]\n  model: small\n---\nRead.\n");
  spit(project() / ".ostrawind/subagents/grepper.md",
       "---\nname: grepper\ndescription: Greps.\nostrawind:\n  tools: [grep]\n  model: small\n---\nGrep.\n");
  const CliSession s = start();
  ASSERT_FALSE(s.id.empty());
  ASSERT_TRUE(mcp_row(s, "fs", "connected")) << request(s, "GET", "/daemon-state").body;

  core::PromptRequest body;
  body.content = "start readers";
  ASSERT_EQ(request(s, "POST", "/prompt", rl::to_json(body)).status, 202);
  ASSERT_TRUE(eventually([&] {
    const std::string log = session_log(s);
    std::size_t n = 0;
    for (auto at = log.find("\"subagent_complete\""); at != std::string::npos; at = log.find("\"subagent_complete\"", at + 1)) ++n;
    return n >= 3;
  })) << session_log(s) << daemon_logs();

  // Each sub-agent's registry line names what it got.
  std::vector<std::string> built;
  for (const std::string& line : lines_of(daemon_logs()))
    if (line.find("subagent runtime tool registry built") != std::string::npos) built.push_back(line);
  ASSERT_EQ(built.size(), 3u) << daemon_logs();
  for (const std::string& line : built) {
    const bool named_mcp = line.find("\"subagent_type\":\"grepper\"") == std::string::npos;
    EXPECT_EQ(line.find("mcp__fs__read_file") != std::string::npos, named_mcp) << line;
  }

  // The reader's own log holds the file's text.
  bool read = false;
  const fs::path dir = daemon::session_store::SessionStorage(sessions()).resolve_dir(*core::SessionId::parse(s.id));
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file() && entry.path() != dir / "log.jsonl" && entry.path().extension() == ".jsonl" &&
        slurp_or_empty(entry.path()).find("alpha says hello-7c1") != std::string::npos)
      read = true;
  EXPECT_TRUE(read);
}

TEST_F(McpDaemonTest, AReloadUpdatesAServerInPlaceAndShutsARemovedOneDown) {
  if (!have_node_peers()) GTEST_SKIP() << "the MCP peers are not installed (scripts/install-deps runs npm ci --prefix tests/peers)";
  const std::string stubborn =
      server("stubborn", "python3 " + quoted(fs::path(OW_SOURCE_DIR) / "tests/peers/fake_mcp.py") + " --ignore-eof");
  user_config({}, fs_server() + stubborn);
  const CliSession s = start();
  ASSERT_FALSE(s.id.empty());
  ASSERT_TRUE(mcp_row(s, "fs", "connected")) << request(s, "GET", "/daemon-state").body << daemon_logs();
  ASSERT_TRUE(mcp_row(s, "stubborn", "connected")) << request(s, "GET", "/daemon-state").body << daemon_logs();
  const auto first_line = [](const std::string& text) { return text.substr(0, text.find('\n')); };
  const std::string fs_pid = first_line(slurp(pidfile("fs")));
  const std::string stubborn_pid = first_line(slurp(pidfile("stubborn")));
  ASSERT_TRUE(fs::exists(fs::path("/proc") / fs_pid)) << fs_pid;

  // A block-list entry is taken by the live server: the same child, one tool fewer.
  const std::string blocked = server("fs", "node " + quoted(fs::path(node_entry("server-filesystem"))) + " " + quoted(files()),
                                     "block_list: [mcp__fs__read_file]");
  user_config({}, blocked + stubborn);
  ASSERT_EQ(request(s, "POST", "/reload").status, 200);
  std::optional<json::object> row;
  ASSERT_TRUE(eventually([&] {
    row = mcp_row(s, "fs", "connected");
    if (!row) return false;
    const std::vector<std::string> tools = tool_names(*row);
    return std::ranges::find(tools, "mcp__fs__read_file") == tools.end();
  })) << request(s, "GET", "/daemon-state").body;
  const std::vector<std::string> tools = tool_names(*row);
  EXPECT_NE(std::ranges::find(tools, "mcp__fs__list_directory"), tools.end());
  EXPECT_EQ(first_line(slurp(pidfile("fs"))), fs_pid) << "no new child";
  EXPECT_TRUE(fs::exists(fs::path("/proc") / fs_pid)) << "the child still runs" << daemon_logs();

  // Removing the servers shuts their children down, the one that ignores the end of its input too.
  user_config({}, "");
  ASSERT_EQ(request(s, "POST", "/reload").status, 200);
  EXPECT_TRUE(process_ended(fs_pid)) << fs_pid;
  EXPECT_TRUE(process_ended(stubborn_pid)) << stubborn_pid;
  ASSERT_TRUE(eventually([&] {
    const HttpReply reply = request(s, "GET", "/daemon-state");
    return reply.status == 200 && reply.body.find("\"stubborn\"") == std::string::npos &&
           reply.body.find("mcp__fs__list_directory") == std::string::npos;
  })) << request(s, "GET", "/daemon-state").body;
  stop(pid_of(s));
}

// Two servers that ignore the end of their input and SIGTERM: each close is bounded on its own,
// side by side. The stdio transport's own escalation (SIGKILL after its grace) ends both well
// inside the per-server limit, so neither handle is dropped and the teardown does not add the
// two waits up.
TEST_F(McpDaemonTest, StubbornServersAreClosedSideBySideWithinTheirOwnLimits) {
  const std::string fake = "python3 " + quoted(fs::path(OW_SOURCE_DIR) / "tests/peers/fake_mcp.py") + " --ignore-eof";
  user_config({}, server("slow-a", fake) + server("slow-b", fake));
  const CliSession s = start();
  ASSERT_FALSE(s.id.empty());
  ASSERT_TRUE(mcp_row(s, "slow-a", "connected")) << request(s, "GET", "/daemon-state").body << daemon_logs();
  ASSERT_TRUE(mcp_row(s, "slow-b", "connected")) << request(s, "GET", "/daemon-state").body;
  const auto first_line = [](const std::string& text) { return text.substr(0, text.find('\n')); };
  const std::string a_pid = first_line(slurp(pidfile("slow-a")));
  const std::string b_pid = first_line(slurp(pidfile("slow-b")));
  stop(pid_of(s));
  EXPECT_TRUE(process_ended(a_pid)) << a_pid;
  EXPECT_TRUE(process_ended(b_pid)) << b_pid;
  const std::string logs = daemon_logs();
  EXPECT_EQ(logs.find("MCP server shutdown timed out; dropping handle"), std::string::npos) << logs;
  std::smatch done;
  ASSERT_TRUE(std::regex_search(logs, done, std::regex("shutdown: MCP teardown complete[^\n]*\"elapsed_ms\":(\\d+)")))
      << logs;
  std::cout << "MCP teardown took " << done[1].str() << " ms\n";
}

TEST_F(McpDaemonTest, AProjectServerRunsOnlyOnceTheDeveloperApprovesItsCommand) {
  user_config({}, "");
  const fs::path marker = dir_.path() / "marker";
  const auto project_config = [&](const std::string& extra_arg) {
    spit(project() / ".ostrawind/config.yaml",
         "mcp_servers:\n  proj: {transport: stdio, command: /usr/bin/python3, args: [" +
             yaml_quoted((kPeers / "fake_mcp.py").string()) + ", \"--marker\", " + yaml_quoted(marker.string()) +
             extra_arg + "]}\n");
  };
  project_config("");
  const std::regex question(
      R"re("interrogative_id":"([0-9a-f-]+)","question":"Start the MCP server 'proj' from the project configuration\? It runs `/usr/bin/python3 [^`]*fake_mcp.py --marker [^`]*` with your rights.")re");
  const auto question_id = [&](const fs::path& events) {
    std::string id;
    eventually([&] {
      std::smatch m;
      const std::string seen = slurp_or_empty(events);
      if (!std::regex_search(seen, m, question)) return false;
      id = m[1];
      return true;
    });
    return id;
  };
  const auto answer = [&](const CliSession& s, const std::string& id, bool yes) {
    return request(s, "POST", "/interrogative/" + id + "/respond",
                   std::string(R"({"kind":"confirmation_answer","confirmed":)") + (yes ? "true" : "false") + "}")
        .status;
  };

  // No: nothing runs, the server is disabled, nothing is saved.
  {
    const CliSession s = start();
    ASSERT_FALSE(s.id.empty());
    stream(s, dir_.path() / "events-1.txt");
    const std::string id = question_id(dir_.path() / "events-1.txt");
    ASSERT_FALSE(id.empty()) << slurp_or_empty(dir_.path() / "events-1.txt") << daemon_logs();
    // A client that subscribes later is shown the same pending question.
    stream(s, dir_.path() / "events-late.txt");
    EXPECT_EQ(question_id(dir_.path() / "events-late.txt"), id);
    EXPECT_FALSE(fs::exists(marker));
    const std::string listed = request(s, "GET", "/daemon-state").body;
    EXPECT_NE(listed.find("\"name\":\"proj\""), std::string::npos) << listed;
    const CommandResult no = run_shell("/usr/bin/python3 " + quoted(fs::path(OW_SOURCE_DIR) / "tests/e2e/answer_interrogative.py") +
                                       " --port " + std::to_string(s.port) + " --token=" + s.token +
                                       " --prompt hello --type confirmation --timeout 20"
                                       " --answer '{\"kind\":\"confirmation_answer\",\"confirmed\":false}'");
    EXPECT_NE(no.out.find(id), std::string::npos) << no.out;
    ASSERT_TRUE(mcp_row(s, "proj", "disabled")) << request(s, "GET", "/daemon-state").body;
    ASSERT_TRUE(eventually([&] {
      return slurp_or_empty(dir_.path() / "events-1.txt").find("project-defined command not approved") != std::string::npos;
    })) << slurp_or_empty(dir_.path() / "events-1.txt");
    EXPECT_FALSE(fs::exists(marker));
    stop(pid_of(s));
  }
  EXPECT_TRUE(store_file().empty() || slurp_or_empty(store_file()).find("\"proj\"") == std::string::npos);

  // Yes: the server starts, and the approval is saved privately.
  {
    const CliSession s = start();
    stream(s, dir_.path() / "events-2.txt");
    const std::string id = question_id(dir_.path() / "events-2.txt");
    ASSERT_FALSE(id.empty()) << slurp_or_empty(dir_.path() / "events-2.txt");
    EXPECT_EQ(answer(s, id, true), 200);
    ASSERT_TRUE(mcp_row(s, "proj", "connected")) << request(s, "GET", "/daemon-state").body << daemon_logs();
    EXPECT_TRUE(fs::exists(marker));
    ASSERT_FALSE(store_file().empty());
    struct stat st {};
    ASSERT_EQ(::stat(store_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(slurp(store_file()).find("\"mcp_server\""), std::string::npos) << slurp(store_file());
    stop(pid_of(s));
  }

  // A later daemon asks nothing; one changed argument asks again.
  fs::remove(marker);
  {
    const CliSession s = start();
    stream(s, dir_.path() / "events-3.txt");
    ASSERT_TRUE(mcp_row(s, "proj", "connected")) << request(s, "GET", "/daemon-state").body;
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_EQ(slurp_or_empty(dir_.path() / "events-3.txt").find("Start the MCP server"), std::string::npos);
    stop(pid_of(s));
  }
  fs::remove(marker);
  project_config(", \"--ping-first\"");
  {
    const CliSession s = start();
    stream(s, dir_.path() / "events-4.txt");
    EXPECT_FALSE(question_id(dir_.path() / "events-4.txt").empty()) << slurp_or_empty(dir_.path() / "events-4.txt");
    EXPECT_FALSE(fs::exists(marker));
    stop(pid_of(s));
  }
}

}  // namespace
}  // namespace ow::e2e
