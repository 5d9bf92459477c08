// `ostrawind doctor`'s MCP and plugin checks on the real binary in a private HOME, XDG tree and
// TMPDIR: the pinned npm MCP servers started by their configured commands (stdio, and
// server-everything in its streamable HTTP mode), servers that hang, are disabled or do not
// exist, a project-defined command before and after its launch approval, and plugin packages
// made by the fixture scripts.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "base/test_peers.hpp"
#include "core/ids/project_key.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"
#include "httpc/fake_server.hpp"
#include "launch_approvals/launch_approvals.hpp"
#include "mcp/connect.hpp"

namespace ow::e2e {
namespace {

using namespace std::chrono_literals;

const fs::path kPeers = fs::path(OW_SOURCE_DIR) / "tests/peers";
fs::path node_entry(const std::string& package) {
  return kPeers / "node_modules/@modelcontextprotocol" / package / "dist/index.js";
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

// The server's own tool count, asked over stdio by a client of ours: initialize, then every page
// of tools/list.
constexpr std::string_view kCountTools = R"(import json, subprocess, sys
p = subprocess.Popen(sys.argv[1:], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
def ask(id, method, params):
    p.stdin.write((json.dumps({"jsonrpc": "2.0", "id": id, "method": method, "params": params}) + "\n").encode())
    p.stdin.flush()
    while True:
        m = json.loads(p.stdout.readline())
        if m.get("id") == id:
            return m["result"]
ask(1, "initialize", {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}})
p.stdin.write(b'{"jsonrpc": "2.0", "method": "notifications/initialized"}\n')
tools, cursor, n = 0, None, 2
while True:
    page = ask(n, "tools/list", {"cursor": cursor} if cursor else {})
    tools += len(page["tools"])
    cursor, n = page.get("nextCursor"), n + 1
    if not cursor:
        break
print(tools)
p.kill()
)";

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
  std::vector<std::string> details(std::string_view name) const {
    std::vector<std::string> found;
    const std::string marker = " " + std::string(name) + " \u2014 ";
    for (const std::string& line : lines_of(out))
      if (const std::size_t at = line.find(marker); line.starts_with("  ") && at != std::string::npos && at <= 6)
        found.push_back(line.substr(at + marker.size()));
    return found;
  }
};

class DoctorServices : public ::testing::Test, public SpawnTree {
 protected:
  DoctorServices() {
    fs::create_directories(tmp());
    ::setenv("TMPDIR", tmp().c_str(), 1);
    ::unsetenv("OSTRAWIND_CONFIG_PATH");
    fs::remove(dot() / "config.yaml");
  }
  ~DoctorServices() override {
    if (http_pid_ > 0) {
      ::kill(http_pid_, SIGTERM);
      ::waitpid(http_pid_, nullptr, 0);
    }
    ::unsetenv("TMPDIR");
  }

  fs::path tmp() const { return dir_ / "tmp"; }
  fs::path dot() const { return project() / ".ostrawind"; }
  fs::path user_dir() const { return dir_ / "xdg/config/ostrawind"; }
  fs::path pidfile(const std::string& name) const { return dir_ / (name + ".pid"); }

  // A stdio entry whose shell records its pid, then becomes the server ("$$" reads as "$").
  std::string server(const std::string& name, const std::string& command_line, std::string_view extra = {}) const {
    const std::string script = "echo $$$$ > " + quoted(pidfile(name)) + "; exec " + command_line;
    std::string out = "  " + name + ": {transport: stdio, command: sh, args: [\"-c\", " + yaml_quoted(script) + "]";
    if (!extra.empty()) out += ", " + std::string(extra);
    return out + "}\n";
  }
  std::string pid_of(const std::string& name) const {
    std::string pid;
    std::ifstream(pidfile(name)) >> pid;
    return pid;
  }
  void user_config(const std::string& servers, std::string_view extra = {}) const {
    spit(user_dir() / "config.yaml",
         std::string(kSpawnConfig) + std::string(extra) + (servers.empty() ? "" : "mcp_servers:\n" + servers));
  }
  Ran doctor(const std::string& args = "", const std::string& env = {}) const {
    const CommandResult r = run_shell("cd " + quoted(project()) + " && env " + env + " " + OW_BINARY + " doctor " + args +
                                      " 2>" + quoted(dir_ / "stderr"));
    return {r.status, r.out, slurp(dir_ / "stderr")};
  }
  static int tool_count(const std::string& command) {
    const CommandResult r = run_shell("python3 -c " + quoted(fs::path(std::string(kCountTools))) + " " + command);
    return r.out.empty() ? -1 : std::stoi(r.out);
  }
  // server-everything in its streamable HTTP mode, as the HTTP transport's tests start it.
  std::string start_everything_http() {
    const int port = httpc::testing::free_port();
    const fs::path pid = dir_ / "everything.pid";
    run_shell("cd " + quoted(dir_.path()) + " && PORT=" + std::to_string(port) + " node " +
              quoted(node_entry("server-everything")) + " streamableHttp > " + quoted(dir_ / "everything.log") +
              " 2>&1 & echo $! > " + quoted(pid));
    std::ifstream(pid) >> http_pid_;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
    EXPECT_TRUE(eventually([&] { return run_shell("curl -s -o /dev/null -w '%{http_code}' " + url).out != "000"; }));
    return url;
  }
  bool leftovers() const { return !fs::is_empty(tmp()); }

  pid_t http_pid_ = -1;
};

TEST_F(DoctorServices, WorkingServersConnectWithTheirRealToolCountsAndNoChildOutlivesTheCommand) {
  OW_SKIP_WITHOUT_PEER(fs::exists(node_entry("server-filesystem")) && fs::exists(node_entry("server-everything")),
                       "the MCP peers (scripts/install-deps runs npm ci --prefix tests/peers)");
  OW_SKIP_WITHOUT_PEER(have_curl(), "curl");
  const std::string fs_command = "node " + quoted(node_entry("server-filesystem")) + " " + quoted(project());
  const int fs_tools = tool_count(fs_command);
  const int everything_tools = tool_count("node " + quoted(node_entry("server-everything")) + " stdio");
  ASSERT_GT(fs_tools, 0);
  ASSERT_GT(everything_tools, 0);
  const std::string url = start_everything_http();
  user_config(server("fs", fs_command) + "  ev: {transport: http, url: \"" + url + "\"}\n");
  const Ran ran = doctor();
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_EQ(ran.details("mcp"),
            (std::vector<std::string>{"server \"ev\": connected, " + std::to_string(everything_tools) + " tools",
                                      "server \"fs\": connected, " + std::to_string(fs_tools) + " tools"}))
      << ran.out;
  EXPECT_TRUE(process_ended(pid_of("fs"))) << "the stdio server outlived doctor";
  EXPECT_FALSE(leftovers());
}

TEST_F(DoctorServices, ServersThatHangAreDisabledOrMissingWarnOnceEachInNameOrder) {
  user_config(server("slow", "sleep 60") + "  off: {transport: stdio, command: \"true\", default_enabled: false}\n" +
              "  gone: {transport: stdio, command: /nonexistent/mcp-server}\n");
  const Ran ran = doctor("--format json");
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  const std::string mcp_rows = ran.out.substr(ran.out.find("{\"name\":\"mcp\""));
  EXPECT_TRUE(mcp_rows.starts_with(R"x({"name":"mcp","status":"warn","detail":"server \"gone\": disconnected (reconnect )x"
                                   R"x(failed: failed to spawn child process: )x"))
      << ran.out;
  EXPECT_NE(mcp_rows.find(R"x({"name":"mcp","status":"warn","detail":"server \"off\": disabled (server starts disabled )x"
                          R"x((default_enabled: false))"},{"name":"mcp","status":"warn","detail":"server \"slow\": timed )x"
                          R"x(out after 10s"},{"name":"disabled tools")x"),
            std::string::npos)
      << ran.out;
  // The hung child was ended with its handle.
  EXPECT_TRUE(process_ended(pid_of("slow"))) << pid_of("slow");
  EXPECT_FALSE(leftovers());
}

TEST_F(DoctorServices, AProjectDefinedCommandStartsOnlyOnceApproved) {
  const fs::path marker = dir_ / "marker";
  const std::string fake = (kPeers / "fake_mcp.py").string();
  user_config("");
  spit(dot() / "config.yaml", "mcp_servers:\n  proj: {transport: stdio, command: python3, args: [" + yaml_quoted(fake) +
                                  ", --marker, " + yaml_quoted(marker.string()) + "]}\n");
  const Ran refused = doctor();
  EXPECT_EQ(refused.status, 0) << refused.out << refused.err;
  EXPECT_EQ(refused.details("mcp"),
            std::vector<std::string>{"server \"proj\": not started (project-defined command not approved)"});
  EXPECT_FALSE(fs::exists(marker)) << "the unapproved command ran";
  EXPECT_FALSE(fs::exists(user_dir() / "projects" / *core::canonical_project_key(project()) / "launch-approvals.json"))
      << "doctor never writes the approvals";

  // The record an interactive session's approval question writes.
  config::McpStdioTransport launch{.command = "python3", .args = {fake, "--marker", marker.string()}};
  auto store = launch_approvals::LaunchApprovalStore::for_project(user_dir(), project());
  ASSERT_TRUE(store) << store.error().display();
  ASSERT_TRUE(store->record(launch_approvals::kMcpServerKind, "proj", mcp::stdio_launch_digest(launch)));
  const Ran approved = doctor();
  EXPECT_EQ(approved.status, 0) << approved.err;
  ASSERT_EQ(approved.details("mcp").size(), 1u) << approved.out;
  EXPECT_TRUE(approved.details("mcp")[0].starts_with("server \"proj\": connected, ")) << approved.out;
  EXPECT_TRUE(fs::exists(marker));
}

// The demo module packed as `file` under the manifest name `name`, in the project's plugin directory.
class DoctorPlugins : public DoctorServices {
 protected:
  fs::path key_dir() const { return user_dir() / "projects" / *core::canonical_project_key(project()); }
  void install(const std::string& file, const std::string& name) const {
    const fs::path fixtures = OW_PLUGIN_FIXTURES_DIR, scripts = OW_PLUGIN_FIXTURE_SCRIPTS;
    const fs::path wasm = dir_ / (file + ".wasm"), manifest = dir_ / (file + ".manifest.json");
    ASSERT_EQ(run_shell("python3 " + quoted(scripts / "add_sections.py") + " " + quoted(fixtures / "demo.wasm") + " " +
                        quoted(wasm))
                  .status,
              0);
    spit(manifest, R"({"name":")" + name + R"(","version":"0.1.0","description":"A demo plugin"})");
    ASSERT_EQ(run_shell("python3 " + quoted(scripts / "make_package.py") + " " + quoted(dir_ / file) + " " +
                        quoted(manifest) + " " + quoted(wasm))
                  .status,
              0);
    fs::create_directories(key_dir() / "plugins");
    fs::copy_file(dir_ / file, key_dir() / "plugins" / file, fs::copy_options::overwrite_existing);
  }
  // As root, permission bits alone do not make a file unreadable.
  static std::string drop_capabilities() {
    return ::geteuid() == 0 ? "setpriv --bounding-set -dac_override,-dac_read_search " : "";
  }
};

TEST_F(DoctorPlugins, EachPackageProblemIsAWarningAndNoConfigurationHomeFails) {
  user_config("", "plugin_trust:\n  allow_unsigned_local: true\n");
  const Ran none = doctor();
  EXPECT_EQ(none.details("plugins"), std::vector<std::string>{"no plugins discovered"});

  install("demo.ow-plugin", "demo");
  const Ran unsigned_local = doctor();
  EXPECT_EQ(unsigned_local.status, 0) << unsigned_local.out << unsigned_local.err;
  EXPECT_EQ(unsigned_local.details("plugins"),
            std::vector<std::string>{"demo: Package is unsigned; creator not validated."});

  // An approvals file that cannot be read, and a second package whose manifest names another.
  install("other.ow-plugin", "stranger");
  spit(key_dir() / "approvals.json", "{}");
  fs::permissions(key_dir() / "approvals.json", fs::perms::none);
  const Ran three = doctor("", drop_capabilities());
  EXPECT_EQ(three.status, 0) << three.out << three.err;
  const std::vector<std::string> warned = three.details("plugins");
  ASSERT_EQ(warned.size(), 3u) << three.out;
  EXPECT_TRUE(warned[0].starts_with("approval file could not be loaded (")) << warned[0];
  EXPECT_TRUE(warned[0].ends_with("); every plugin will require re-approval (invalid-or-legacy record)")) << warned[0];
  EXPECT_EQ(warned[1], "demo: Package is unsigned; creator not validated.");
  EXPECT_EQ(warned[2], "other: manifest name does not match the discovered plugin name");
  EXPECT_EQ(three.out.find("\u2713 plugins"), std::string::npos) << "no pass beside the warnings";

  // Nowhere to look for packages (nor for the installation's telemetry state): those two fail,
  // and the run's status says so.
  fs::remove(user_dir() / "config.yaml");
  spit(dot() / "config.yaml", kSpawnConfig);
  const Ran homeless = doctor("", "-u HOME -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME");
  EXPECT_EQ(homeless.status, 1) << homeless.out << homeless.err;
  EXPECT_EQ(homeless.details("plugins"), std::vector<std::string>{"cannot resolve the configuration directory"});
  EXPECT_NE(homeless.out.find("\u2717 crash reporting \u2014 could not resolve telemetry state"), std::string::npos)
      << homeless.out;
  EXPECT_EQ(count_of(homeless.out, "\u2717"), 2u) << homeless.out;
}

}  // namespace
}  // namespace ow::e2e
