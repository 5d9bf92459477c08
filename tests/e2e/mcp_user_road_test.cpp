// MCP as a user meets it: the npm servers pinned under tests/peers (server-filesystem over stdio,
// server-everything over stdio and over streamable HTTP), a private HOME and the servers in the
// user's configuration. `ostrawind exec` calls all three; a daemon lists them in /state and the
// interface's `/mcp ` offers them; a server judges its own input; a killed server leaves the
// catalog and `/mcp <server> enable` brings it back; and what a server started itself is ended
// when the daemon was killed outright and the session is continued.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <functional>
#include <regex>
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
#include "tmux.hpp"

namespace ow::e2e {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

const fs::path kModules = fs::path(OW_SOURCE_DIR) / "tests/peers/node_modules";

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

// Nothing of the process still runs: gone, or a zombie.
bool running(const std::string& pid) {
  std::ifstream in(fs::path("/proc") / pid / "stat");
  std::string content;
  if (pid.empty() || !in || !std::getline(in, content)) return false;
  const auto close = content.rfind(')');
  return close == std::string::npos || content.size() <= close + 2 || content[close + 2] != 'Z';
}

std::string yaml_quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) out += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
  return out + "\"";
}

std::string tool_rule(const std::string& matcher, const std::string& id, const std::string& tool, const std::string& input) {
  return "        - {matcher: " + matcher + ", count: 1, response: {tool_use: {calls: [{id: " + id + ", name: " + tool +
         ", input: " + input + "}]}}}\n";
}

class McpUserRoadTest : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_curl(), "curl");
    OW_SKIP_WITHOUT_PEER(run_shell("node --version >/dev/null 2>&1 && echo yes").out == "yes\n", "node");
    OW_SKIP_WITHOUT_PEER(fs::exists(bin("mcp-server-filesystem")) && fs::exists(bin("mcp-server-everything")),
                         "the npm MCP servers under " << kModules << " (scripts/install-deps runs npm ci --prefix tests/peers)");
    ::setenv("OSTRAWIND_DATA_PATH", dir_.path().c_str(), 1);
    fs::remove(project() / ".ostrawind" / "config.yaml");
    ASSERT_EQ(run_shell("git init -q " + quoted(project())).status, 0);
    fs::create_directories(files());
    spit(files() / "alpha.txt", "alpha\n");
    spit(user_dir() / "permissions.yaml",
         "version: 2\nallow: [{tool: mcp__fs}, {tool: mcp__everything}, {tool: mcp__evhttp}, {tool: mcp__sleepy}]\n");
    start_http_everything();
  }
  void TearDown() override {
    for (const core::SessionRecord& r : daemon::registry::list_and_cleanup(sessions()))
      stop_process(static_cast<pid_t>(r.pid));
    if (http_pid_ > 0) {
      ::kill(http_pid_, SIGTERM);
      eventually([&] { return ::waitpid(http_pid_, nullptr, WNOHANG) == http_pid_; }, 20s);
    }
    ::unsetenv("OSTRAWIND_DATA_PATH");
  }

  static fs::path bin(const std::string& name) { return kModules / ".bin" / name; }
  fs::path user_dir() const { return dir_.path() / "xdg/config/ostrawind"; }
  fs::path files() const { return dir_.path() / "files"; }
  fs::path pidfile(const std::string& name) const { return dir_.path() / (name + ".pid"); }
  std::string pid_in(const std::string& name) const {
    std::string pid;
    std::ifstream(pidfile(name)) >> pid;
    return pid;
  }

  // server-everything in its streamable HTTP mode, started (and reaped) by us.
  void start_http_everything() {
    const std::uint16_t port = httpc::testing::free_port();
    url_ = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
    run_shell("cd " + quoted(dir_.path()) + " && PORT=" + std::to_string(port) + " " + quoted(bin("mcp-server-everything")) +
              " streamableHttp > " + quoted(dir_.path() / "evhttp.log") + " 2>&1 & echo $! > " + quoted(pidfile("evhttp")));
    http_pid_ = std::stoi(pid_in("evhttp"));
    ASSERT_TRUE(eventually([&] { return run_shell("curl -s -o /dev/null -w '%{http_code}' " + url_).out != "000"; }))
        << slurp_or_empty(dir_.path() / "evhttp.log");
  }

  // The three servers of the configuration; the stdio everything records its pid first
  // ("$$$$" is the shell's "$$" once the configuration has read it).
  std::string servers() const {
    const std::string everything = "echo $$$$ > " + quoted(pidfile("everything")) + "; exec " +
                                   quoted(bin("mcp-server-everything")) + " stdio";
    return "mcp_servers:\n"
           "  fs: {transport: stdio, command: " + yaml_quoted(bin("mcp-server-filesystem").string()) +
           ", args: [" + yaml_quoted(files().string()) + "]}\n"
           "  everything: {transport: stdio, command: sh, args: [\"-c\", " + yaml_quoted(everything) + "]}\n"
           "  evhttp: {transport: http, url: \"" + url_ + "\"}\n";
  }
  void user_config(const std::string& rules, const std::string& servers) {
    spit(user_dir() / "config.yaml", scripted_config(rules, servers, "{ignore: {text: \"Done.\"}}"));
  }

  CliSession start() {
    auto started = CliSession::start(project(), sessions());
    if (!started) {
      ADD_FAILURE() << started.error();
      return {};
    }
    return *started;
  }
  pid_t daemon_pid(const CliSession& s) const {
    return static_cast<pid_t>(daemon::registry::read_for_session(sessions(), *core::SessionId::parse(s.id)).value().pid);
  }
  HttpReply request(const CliSession& s, const std::string& method, const std::string& path,
                    const std::string& body = {}) const {
    return s.request(dir_.path() / ("body-" + std::to_string(++bodies_)), method, path, body);
  }
  void prompt(const CliSession& s, const std::string& text) const {
    core::PromptRequest body;
    body.content = text;
    ASSERT_EQ(request(s, "POST", "/prompt", rl::to_json(body)).status, 202);
  }
  // The catalog's row of `server` once it is in `state`.
  std::optional<json::object> mcp_row(const CliSession& s, const std::string& server, const std::string& state) const {
    std::optional<json::object> row;
    eventually([&] {
      const HttpReply reply = request(s, "GET", "/daemon-state");
      boost::system::error_code ec;
      const json::value catalog = json::parse(reply.body, ec);
      if (reply.status != 200 || ec || !catalog.is_object() || !catalog.as_object().contains("mcp")) return false;
      for (const auto& entry : catalog.at("mcp").as_array())
        if (entry.at("name").as_string() == server && entry.at("state").as_string() == state) {
          row = entry.as_object();
          return true;
        }
      return false;
    });
    return row;
  }
  std::string history(const CliSession& s) const { return request(s, "GET", "/history").body; }
  std::string daemon_logs() const {
    std::string out;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path()))
      if (entry.is_regular_file() && entry.path().extension() == ".log") out += slurp_or_empty(entry.path());
    return out;
  }
  std::string exec(const std::string& prompt_text, std::string* err) const {
    const fs::path err_file = dir_.path() / "exec-err.txt";
    const CommandResult run = run_shell("cd " + quoted(project()) + " && timeout 180 " + OW_BINARY + " exec " +
                                        quoted(fs::path(prompt_text)) + " </dev/null 2>" + quoted(err_file));
    *err = slurp_or_empty(err_file);
    return run.status == 0 ? run.out : "exit " + std::to_string(run.status) + ": " + run.out;
  }
  std::string exec_log() const {
    std::string out;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path()))
      if (entry.path().filename() == "log.jsonl") out += slurp_or_empty(entry.path());
    return out;
  }

  std::string url_;
  pid_t http_pid_ = -1;
  mutable int bodies_ = 0;
};

// One run calls a tool of each server; get-sum with a string for a number reaches the server,
// whose own refusal is the result (the daemon does not judge a server's input).
TEST_F(McpUserRoadTest, ExecCallsTheServersOverStdioAndHttpAndTheServerJudgesItsInput) {
  user_config(tool_rule("{substring: \"use the servers\"}", "f1", "mcp__fs__list_directory",
                        "{path: " + yaml_quoted(files().string()) + "}") +
                  tool_rule("{history_contains: \"[FILE] alpha.txt\"}", "e1", "mcp__everything__echo",
                            "{message: \"over-stdio-5p\"}") +
                  tool_rule("{history_contains: \"Echo: over-stdio-5p\"}", "h1", "mcp__evhttp__echo",
                            "{message: \"over-http-7t\"}") +
                  tool_rule("{history_contains: \"Echo: over-http-7t\"}", "g1", "mcp__everything__get-sum",
                            "{a: \"x\", b: 2}"),
              servers());
  std::string err;
  EXPECT_EQ(exec("use the servers", &err), "Done.\n") << err;
  EXPECT_EQ(err.find("Warning: MCP"), std::string::npos) << err;
  const std::string log = exec_log();
  for (const char* seen : {"[FILE] alpha.txt", "Echo: over-stdio-5p", "Echo: over-http-7t"})
    EXPECT_NE(log.find(seen), std::string::npos) << seen << " is not in the history: " << log;
  EXPECT_EQ(log.find("invalid_tool_input"), std::string::npos) << "the daemon judged the server's input";
  EXPECT_EQ(log.find("schema_location"), std::string::npos);
  const std::size_t sum = log.find("\"tool_use_id\":\"g1\"");
  ASSERT_NE(sum, std::string::npos) << log;
  const std::string answer = log.substr(sum, log.find('\n', sum) - sum);
  EXPECT_NE(answer.find("\"is_error\":true"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Invalid arguments for tool get-sum"), std::string::npos) << "not the server's own refusal: " << answer;
  EXPECT_NE(answer.find("expected number, received string"), std::string::npos) << answer;
}

// exec cannot ask: its warning carries the rule that would allow the call, and that rule, put in
// the permission file as printed, lets the next run call the tool.
TEST_F(McpUserRoadTest, ExecsDenialNamesTheRuleThatWouldAllowTheCall) {
  user_config(tool_rule("{substring: \"echo it\"}", "e1", "mcp__everything__echo", "{message: \"allowed-3z\"}"), servers());
  spit(user_dir() / "permissions.yaml", "version: 2\nallow: [{tool: mcp__fs}]\n");
  std::string err;
  EXPECT_EQ(exec("echo it", &err), "Done.\n") << err;
  const std::string head = "warning: permission for tool 'mcp__everything__echo' denied: exec has no approver; to allow it, "
                           "add this rule to " + (user_dir() / "permissions.yaml").string() + ":\n";
  const std::size_t at = err.find(head);
  ASSERT_NE(at, std::string::npos) << err;
  const std::string expected = "allow:\n  - tool: mcp__everything__echo\n";
  const std::string rule = err.substr(at + head.size(), expected.size());
  EXPECT_EQ(rule, expected) << err;

  spit(user_dir() / "permissions.yaml", rule);
  EXPECT_EQ(exec("echo it", &err), "Done.\n") << err;
  EXPECT_EQ(err.find("denied"), std::string::npos) << err;
  EXPECT_NE(exec_log().find("Echo: allowed-3z"), std::string::npos);
}

// GET /state lists the configured servers; the interface's `/mcp ` offers them; a killed stdio
// server that may not restart leaves /daemon-state and the effective tools after one failed call,
// and `/mcp everything enable` typed in the interface brings its tools back.
TEST_F(McpUserRoadTest, TheServersAreListedAndAKilledOneLeavesTheCatalogUntilEnabled) {
  OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
  user_config(tool_rule("{substring: \"echo after the crash\"}", "c1", "mcp__everything__echo", "{message: \"lost-2r\"}"),
              servers());
  const CliSession s = start();
  ASSERT_FALSE(s.id.empty());
  for (const char* server : {"fs", "everything", "evhttp"})
    ASSERT_TRUE(mcp_row(s, server, "connected")) << server << request(s, "GET", "/daemon-state").body << daemon_logs();

  const auto listed = [&] {
    const json::value state = json::parse(request(s, "GET", "/state").body);
    std::vector<std::string> rows;
    for (const auto& entry : state.at("mcp_servers").as_array())
      rows.push_back(std::string(entry.at("server_name").as_string()) + " " + std::string(entry.at("status").as_string()) +
                     " " + std::to_string(entry.at("tool_count").as_int64()));
    return rows;
  };
  const auto tools_of = [&](const char* server) { return mcp_row(s, server, "connected")->at("synthetic_tools").as_array().size(); };
  const std::vector<std::string> connected = {"everything connected " + std::to_string(tools_of("everything")),
                                              "evhttp connected " + std::to_string(tools_of("evhttp")),
                                              "fs connected " + std::to_string(tools_of("fs"))};
  EXPECT_EQ(listed(), connected);

  const std::string script =
      "cd " + quoted(project()) + " && " + OW_BINARY + " attach " + s.id + "; echo exit=$?; exec sleep 600";
  TmuxSession tmux(TmuxOptions{{"bash", "--norc", "-c", script}, 160, 50});
  ASSERT_TRUE(tmux.wait_for(std::regex("perms: "), 30s)) << tmux.screen();
  tmux.send_literal("/mcp ");
  EXPECT_TRUE(tmux.wait_for(std::regex("everything[^]*evhttp[^]*fs"), 10s)) << tmux.screen();
  EXPECT_EQ(tmux.screen().find("No MCP servers"), std::string::npos) << tmux.screen();
  tmux.send_keys({"C-u"});

  // The server is killed; the next call fails on the closed transport and the server is disabled.
  const std::string pid = pid_in("everything");
  ASSERT_TRUE(running(pid)) << pid;
  ASSERT_EQ(::kill(std::stoi(pid), SIGKILL), 0);
  prompt(s, "echo after the crash");
  ASSERT_TRUE(eventually([&] { return history(s).find("MCP tool call failed") != std::string::npos; }, 90s)) << history(s);
  const auto gone = mcp_row(s, "everything", "disabled");
  ASSERT_TRUE(gone) << request(s, "GET", "/daemon-state").body << daemon_logs();
  EXPECT_TRUE(gone->at("synthetic_tools").as_array().empty()) << json::serialize(*gone);
  EXPECT_TRUE(eventually([&] { return request(s, "GET", "/tools/effective").body.find("mcp__everything__") == std::string::npos; }))
      << request(s, "GET", "/tools/effective").body;
  EXPECT_EQ(listed()[0], "everything disabled 0");

  tmux.send_literal("/mcp everything enable");
  tmux.send_keys({"Enter"});
  EXPECT_TRUE(mcp_row(s, "everything", "connected")) << request(s, "GET", "/daemon-state").body << tmux.screen();
  EXPECT_TRUE(eventually([&] { return request(s, "GET", "/tools/effective").body.find("mcp__everything__echo") != std::string::npos; }))
      << request(s, "GET", "/tools/effective").body;
  EXPECT_EQ(listed(), connected);
}

// A provider may give two calls of two turns one id: each live card shows its own call's result
// and each turn keeps its completion line.
TEST_F(McpUserRoadTest, TwoCallsWithOneIdKeepTheirOwnCards) {
  OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
  user_config(tool_rule("{substring: \"first turn\"}", "t1", "mcp__everything__echo", "{message: \"one\"}") +
                  tool_rule("{substring: \"second turn\"}", "t1", "mcp__everything__get-sum", "{a: \"x\", b: 2}"),
              servers());
  const CliSession s = start();
  ASSERT_FALSE(s.id.empty());
  ASSERT_TRUE(mcp_row(s, "everything", "connected")) << request(s, "GET", "/daemon-state").body << daemon_logs();
  const std::string script =
      "cd " + quoted(project()) + " && " + OW_BINARY + " attach " + s.id + "; echo exit=$?; exec sleep 600";
  TmuxSession tmux(TmuxOptions{{"bash", "--norc", "-c", script}, 160, 60});
  ASSERT_TRUE(tmux.wait_for(std::regex("perms: "), 30s)) << tmux.screen();
  tmux.send_literal("first turn");
  tmux.send_keys({"Enter"});
  ASSERT_TRUE(tmux.wait_for(std::regex("ok mcp everything\\.echo[^]*Completed in"), 60s)) << tmux.screen();
  tmux.send_literal("second turn");
  tmux.send_keys({"Enter"});
  EXPECT_TRUE(tmux.wait_for(std::regex("ok mcp everything\\.echo[^]*Completed in[^]*second turn[^]*"
                                       "err mcp everything\\.get-sum[^]*Completed in"),
                            60s))
      << tmux.screen();
}

// A stdio server that started a child of its own: the daemon killed outright leaves the child
// running once the server has exited. The sweep of dead daemons' records (here `attach`, which
// finds the session not running) ends it; so does continuing the session after a second kill.
TEST_F(McpUserRoadTest, WhatAServerStartedEndsAfterTheDaemonIsKilled) {
  const std::string sleepy = "sleep 777 & echo $$! > " + quoted(pidfile("child")) + "; echo $$$$ > " +
                             quoted(pidfile("sleepy")) + "; exec " + quoted(bin("mcp-server-everything")) + " stdio";
  user_config("", "mcp_servers:\n  sleepy: {transport: stdio, command: sh, args: [\"-c\", " + yaml_quoted(sleepy) + "]}\n");
  CliSession s = start();
  ASSERT_FALSE(s.id.empty());
  const core::SessionId id = *core::SessionId::parse(s.id);
  const auto in_project = [&](const std::string& args) {
    return run_shell("cd " + quoted(project()) + " && env -u TMUX " + OW_BINARY + " " + args + " </dev/null 2>&1");
  };
  // `continue` refuses for a few seconds after a daemon's exit and says to retry; so does a user.
  const auto continue_session = [&] {
    CommandResult continued;
    eventually([&] {
      continued = in_project("continue --no-attach " + s.id);
      return continued.out.find("retry resume shortly") == std::string::npos;
    });
    EXPECT_EQ(continued.status, 0) << continued.out;
    const auto record = daemon::registry::read_for_session(sessions(), id);
    if (!record) return CliSession{};
    return CliSession{s.id, static_cast<std::uint16_t>(record->port),
                      daemon::credential::DaemonCredential::read_and_validate(*record->credential_file_path).value().token};
  };
  // Killed: its server gone, its child left behind for `end_it` to end.
  const auto kill_and_end = [&](const std::function<void()>& end_it) {
    ASSERT_TRUE(mcp_row(s, "sleepy", "connected")) << request(s, "GET", "/daemon-state").body << daemon_logs();
    ASSERT_TRUE(eventually([&] { return running(pid_in("sleepy")) && running(pid_in("child")); }));
    const std::string server = pid_in("sleepy"), child = pid_in("child");
    const pid_t daemon = daemon_pid(s);
    ASSERT_EQ(::kill(daemon, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return ::waitpid(daemon, nullptr, WNOHANG) == daemon || !running(std::to_string(daemon)); }));
    ASSERT_TRUE(eventually([&] { return !running(server); })) << "the server outlived the daemon";
    ASSERT_TRUE(running(child)) << "nothing was left behind to end";
    fs::remove(pidfile("sleepy"));
    fs::remove(pidfile("child"));
    end_it();
    EXPECT_TRUE(eventually([&] { return !running(child); })) << child << " is still running";
  };

  kill_and_end([&] {
    const CommandResult attached = in_project("attach " + s.id);
    EXPECT_NE(attached.out.find("session " + s.id + " is not running; resume it with `ostrawind continue " + s.id + "`"),
              std::string::npos)
        << attached.out;
  });
  s = continue_session();
  ASSERT_FALSE(s.id.empty());
  kill_and_end([&] { s = continue_session(); });
  ASSERT_FALSE(s.id.empty());
  EXPECT_TRUE(mcp_row(s, "sleepy", "connected")) << request(s, "GET", "/daemon-state").body;
  EXPECT_TRUE(eventually([&] { return running(pid_in("sleepy")); })) << "the continued session did not start the server";
}

}  // namespace
}  // namespace ow::e2e
