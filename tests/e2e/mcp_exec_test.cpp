// `ostrawind exec` with MCP servers over stdio: the real binary in a private HOME with the
// servers in the user's configuration, real servers (the npm packages pinned under tests/peers,
// started with node) and tests/peers/fake_mcp.py for servers that misbehave.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "httpc/fake_server.hpp"
#include "launch_approvals/launch_approvals.hpp"
#include "mcp/connect.hpp"
#include "providers/testing/harness.hpp"
#include "e2e_helpers.hpp"

namespace ow::e2e {
namespace {

namespace fs = std::filesystem;

const fs::path kPeers = fs::path(OW_SOURCE_DIR) / "tests/peers";

std::string q(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A YAML flow sequence of double-quoted strings.
std::string yaml_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const std::string& item : items) out += (out.size() > 1 ? ", " : "") + std::string("\"") + item + "\"";
  return out + "]";
}

std::string node_entry(const std::string& package) {
  return (kPeers / "node_modules/@modelcontextprotocol" / package / "dist/index.js").string();
}

// Waits until the process is gone or a zombie: nothing of it still runs.
bool process_ended(const std::string& pid) {
  const fs::path stat = fs::path("/proc") / pid / "stat";
  for (int i = 0; i < 1500; ++i) {
    std::ifstream in(stat);
    std::string content;
    if (!in || !std::getline(in, content)) return true;
    const auto close = content.rfind(')');
    if (close != std::string::npos && content.size() > close + 2 && content[close + 2] == 'Z') return true;
    ::usleep(20000);
  }
  return false;
}

struct ExecRun {
  int status = -1;
  std::string out, err;
};

class McpExecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(node_entry("server-everything")) || !fs::exists(node_entry("server-filesystem")))
      GTEST_SKIP() << "the MCP peers are not installed (scripts/install-deps runs npm ci --prefix tests/peers)";
    char tmpl[] = "/tmp/ow-mcp-e2e-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    for (const char* d : {"home", "xdg/config/ostrawind", "xdg/data", "xdg/cache", "project", "files"})
      fs::create_directories(root_ / d);
    project_ = root_ / "project";
    ASSERT_EQ(sh("cd " + q(project_) + " && git init -q ."), 0);
    // exec cannot ask: the user allows the servers' tools by their shorthands.
    spit(config_dir() / "permissions.yaml",
         "version: 2\nallow: [{tool: mcp__fs}, {tool: mcp__ev}, {tool: mcp__noisy}, {tool: mcp__sleepy}, {tool: mcp__proj}]\n");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  int sh(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  fs::path config_dir() const { return root_ / "xdg/config/ostrawind"; }
  void user_config(std::string_view yaml) { spit(config_dir() / "config.yaml", yaml); }
  ExecRun exec(const std::string& prompt) {
    const fs::path out = root_ / "out.txt", err = root_ / "err.txt";
    const std::string env = "env HOME=" + q(root_ / "home") + " XDG_CONFIG_HOME=" + q(root_ / "xdg/config") +
                            " XDG_DATA_HOME=" + q(root_ / "xdg/data") + " XDG_CACHE_HOME=" + q(root_ / "xdg/cache") + " ";
    ExecRun run;
    run.status = sh("cd " + q(project_) + " && timeout 120 " + env + OW_BINARY + " exec " + q(prompt) +
                    " </dev/null >" + q(out) + " 2>" + q(err));
    run.out = slurp(out);
    run.err = slurp(err);
    return run;
  }
  fs::path only_session() const {
    const fs::path sessions = root_ / "xdg/data/ostrawind/sessions-v1";
    std::vector<fs::path> found;
    if (fs::exists(sessions))
      for (const auto& e : fs::directory_iterator(sessions)) found.push_back(e.path());
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? fs::path() : found.front();
  }
  void forget_sessions() {
    std::error_code ec;
    fs::remove_all(root_ / "xdg/data/ostrawind/sessions-v1", ec);
  }
  // A stdio server entry whose command records its pid first (sh execs the server in place).
  std::string server_entry(const std::string& name, const std::vector<std::string>& command, std::string_view extra = {}) {
    std::string line;
    for (const std::string& part : command) line += (line.empty() ? "" : " ") + q(part);
    // A configuration file reads `$$` as a literal `$`: the shell gets `$$`, its pid.
    const std::string script = "echo $$$$ > " + q((root_ / (name + ".pid")).string()) + "; exec " + line;
    std::string out = "  " + name + ": {transport: stdio, command: sh, args: " + yaml_list({"-c", script});
    if (!extra.empty()) out += ", " + std::string(extra);
    return out + "}\n";
  }
  std::string pid_of(const std::string& name) const {
    std::string pid;
    std::ifstream(root_ / (name + ".pid")) >> pid;
    return pid;
  }
  fs::path root_, project_;
};

std::string tool_rule(const std::string& match, const std::string& id, const std::string& tool, const std::string& input) {
  return "        - {matcher: {history_contains: \"" + match + "\"}, count: 1, response: {tool_use: {calls: [{id: " + id +
         ", name: " + tool + ", input: " + input + "}]}}}\n";
}
std::string text_rule(const std::string& match, const std::string& text) {
  return "        - {matcher: {history_contains: \"" + match + "\"}, response: {text: \"" + text + "\"}}\n";
}

TEST_F(McpExecTest, FilesystemServerListsADirectoryForTheModel) {
  spit(root_ / "files" / "marker-7a1.txt", "x");
  const std::string files = (root_ / "files").string();
  user_config(scripted_config(tool_rule("list them", "l1", "mcp__fs__list_directory", "{path: \"" + files + "\"}") +
                                  text_rule("marker-7a1.txt", "the listing arrived"),
                              "mcp_servers:\n" + server_entry("fs", {"node", node_entry("server-filesystem"), files})));
  const ExecRun run = exec("list them");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "the listing arrived\n") << run.err;
  EXPECT_EQ(run.err.find("not available"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("Warning: MCP"), std::string::npos) << run.err;
  const std::string pid = pid_of("fs");
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(process_ended(pid)) << "the server outlived the run";
  const std::string log = slurp(only_session() / "log.jsonl");
  EXPECT_NE(log.find("[FILE] marker-7a1.txt"), std::string::npos) << "the durable result holds the listing";
}

// Two answers from a Chat Completions stand-in: a tool call, then text.
std::string chat_tool_call(const std::string& id, const std::string& name, const std::string& args) {
  std::string a = "\"";
  for (char c : args) a += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
  a += "\"";
  return "data: {\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"created\":0,\"model\":\"m-1\",\"choices\":[{\"index\":0,"
         "\"delta\":{\"role\":\"assistant\",\"tool_calls\":[{\"index\":0,\"id\":\"" + id + "\",\"type\":\"function\","
         "\"function\":{\"name\":\"" + name + "\",\"arguments\":" + a + "}}]},\"finish_reason\":null}]}\n\n"
         "data: {\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"created\":0,\"model\":\"m-1\",\"choices\":[{\"index\":0,"
         "\"delta\":{},\"finish_reason\":\"tool_calls\"}],\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":5}}\n\n"
         "data: [DONE]\n\n";
}

std::string chat_config(const std::string& url, std::string_view extra) {
  return "providers:\n  fake:\n    kind: {type: custom_open_ai_compatible}\n    protocol: openai_chat_completions\n"
         "    url: \"" + url + "\"\n    auth: {type: static_key, key: \"sk-test\"}\n"
         "models:\n  m: {provider: fake, provider_name: m-1, class: full, context_window: 100000}\n" + std::string(extra);
}

TEST_F(McpExecTest, TheModelIsOfferedTheServersToolsAndABlockedOneIsLeftOut) {
  const std::string files = (root_ / "files").string();
  const std::string text = providers::testing::read_capture("chat_text.sse");
  std::atomic<int> served{0};
  httpc::testing::FakeServer server([&](const httpc::testing::Recorded&) {
    if (served.fetch_add(1) == 0)
      return providers::testing::sse_answer(chat_tool_call("c1", "mcp__ev__get-tiny-image", "{}"), providers::testing::Delivery::whole);
    return providers::testing::sse_answer(text, providers::testing::Delivery::whole);
  });
  user_config(chat_config(server.url("/v1"),
                          "mcp_servers:\n" + server_entry("fs", {"node", node_entry("server-filesystem"), files}) +
                              server_entry("ev", {"node", node_entry("server-everything"), "stdio"},
                                           "block_list: [\"mcp__ev__echo\"]")));
  const ExecRun run = exec("show me");
  EXPECT_EQ(run.status, 0) << run.err;
  const auto requests = server.requests();
  ASSERT_GE(requests.size(), 2u) << run.err;
  const std::string& body = requests[0].body;
  for (const char* tool : {"\"mcp__fs__list_directory\"", "\"mcp__fs__read_text_file\"", "\"mcp__ev__get-tiny-image\"",
                           "\"mcp__ev__get-sum\""})
    EXPECT_NE(body.find(tool), std::string::npos) << tool << " is not offered";
  EXPECT_EQ(body.find("\"mcp__ev__echo\""), std::string::npos) << "the blocked tool is offered";
  EXPECT_NE(body.find("timeout_seconds"), std::string::npos);

  // The image: saved as a private file, named in the result, and the model told it cannot see it.
  const fs::path image = only_session() / "tool-results" / "mcp-image-1.png";
  ASSERT_TRUE(fs::exists(image)) << run.err;
  struct stat st {};
  ASSERT_EQ(::stat(image.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string& answer = requests[1].body;
  EXPECT_NE(answer.find("MCP image saved at: " + image.string()), std::string::npos) << answer;
  EXPECT_NE(answer.find("This model cannot see or process images."), std::string::npos) << answer;
  const std::string log = slurp(only_session() / "log.jsonl");
  EXPECT_NE(log.find("MCP image saved at: " + image.string()), std::string::npos) << "the durable result names the file";
  for (const char* name : {"fs", "ev"}) EXPECT_TRUE(process_ended(pid_of(name))) << name;
}

TEST_F(McpExecTest, MisbehavingServersLeaveTheRunWorking) {
  const std::string fake = (kPeers / "fake_mcp.py").string();
  const fs::path sleeper = root_ / "sleeper.pid";
  user_config(scripted_config(tool_rule("go", "s1", "mcp__noisy__say", "{text: \"from noisy\"}") +
                                  tool_rule("said: from noisy", "s2", "mcp__sleepy__say", "{text: \"from sleepy\"}") +
                                  text_rule("said: from sleepy", "both answered"),
                              "mcp_servers:\n" + server_entry("mute", {"python3", fake, "--never-initialize"}) +
                                  server_entry("noisy", {"python3", fake, "--noisy-stderr"}) +
                                  server_entry("sleepy", {"python3", fake, "--spawn-sleeper", sleeper.string()})));
  const ExecRun run = exec("go");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "both answered\n") << run.err;
  EXPECT_EQ(count_of(run.err, "Warning: MCP server 'mute' did not connect: reconnect failed: handshake failed: "
                              "initialize timed out after 30s\n"),
            1u)
      << run.err;
  const std::string log = slurp(only_session() / "__mcp_noisy.log");
  EXPECT_TRUE(log.starts_with("bad bytes \xEF\xBF\xBD\xEF\xBF\xBD here\n")) << log.substr(0, 40);
  EXPECT_NE(log.find(std::string(65536, 'x') + "\n"), std::string::npos);
  EXPECT_NE(log.find("after the long line\n"), std::string::npos);
  std::string sleeper_pid;
  std::ifstream(sleeper) >> sleeper_pid;
  ASSERT_FALSE(sleeper_pid.empty());
  for (const std::string& pid : {pid_of("mute"), pid_of("noisy"), pid_of("sleepy"), sleeper_pid})
    EXPECT_TRUE(process_ended(pid)) << pid << " outlived the run";
}

TEST_F(McpExecTest, AProjectDefinedServerRunsOnlyOnceApproved) {
  const std::string fake = (kPeers / "fake_mcp.py").string();
  const fs::path marker = root_ / "marker";
  user_config(scripted_config(tool_rule("call it", "p1", "mcp__proj__say", "{text: \"approved\"}") +
                              text_rule("said: approved", "the server answered") + text_rule("call it", "no server")));
  auto project_config = [&](const std::string& marker_path) {
    spit(project_ / ".ostrawind" / "config.yaml",
         "mcp_servers:\n  proj: {transport: stdio, command: python3, args: " + yaml_list({fake, "--marker", marker_path}) +
             "}\n");
  };
  project_config(marker.string());
  const std::string warning =
      "Warning: MCP server 'proj' not started: project-defined command not approved; approve it in an interactive "
      "session\n";
  ExecRun run = exec("call it");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "no server\n");
  EXPECT_EQ(count_of(run.err, warning), 1u) << run.err;
  EXPECT_FALSE(fs::exists(marker)) << "the unapproved command ran";

  config::McpStdioTransport launch{.command = "python3", .args = {fake, "--marker", marker.string()}};
  auto store = launch_approvals::LaunchApprovalStore::for_project(config_dir(), project_);
  ASSERT_TRUE(store) << store.error().display();
  ASSERT_TRUE(store->record(launch_approvals::kMcpServerKind, "proj", mcp::stdio_launch_digest(launch)));
  forget_sessions();
  run = exec("call it");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "the server answered\n") << run.err;
  EXPECT_EQ(run.err.find("Warning: MCP"), std::string::npos) << run.err;
  EXPECT_TRUE(fs::exists(marker));

  fs::remove(marker);
  project_config((root_ / "other-marker").string());
  forget_sessions();
  run = exec("call it");
  EXPECT_EQ(run.out, "no server\n");
  EXPECT_EQ(count_of(run.err, warning), 1u) << "a changed argument needs a new approval: " << run.err;
  EXPECT_FALSE(fs::exists(root_ / "other-marker"));
}

}  // namespace
}  // namespace ow::e2e
