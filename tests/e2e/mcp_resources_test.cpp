// The model's resource tools against the real binary in a private HOME, the servers in the
// user's configuration: a scripted model lists the resources of server-everything,
// server-filesystem and a server that never started, reads a text and a blob resource, and
// lists again after server-everything's process was killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <functional>
#include <set>
#include <thread>

#include <boost/json.hpp>

#include "base/base64.hpp"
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

const fs::path kPeers = fs::path(OW_SOURCE_DIR) / "tests/peers";

std::string node_entry(const std::string& package) {
  return (kPeers / "node_modules/@modelcontextprotocol" / package / "dist/index.js").string();
}

std::string slurp_or_empty(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) ? slurp(p) : std::string();
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 90s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

std::string yaml_quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) out += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
  return out + "\"";
}

// Every string in `v` that is itself a JSON document, parsed.
void embedded_documents(const json::value& v, std::vector<json::value>& out) {
  if (v.is_string()) {
    boost::system::error_code ec;
    json::value parsed = json::parse(v.as_string(), ec);
    if (!ec && (parsed.is_object() || parsed.is_array())) out.push_back(std::move(parsed));
  } else if (v.is_object()) {
    for (const auto& [key, member] : v.as_object()) embedded_documents(member, out);
  } else if (v.is_array()) {
    for (const auto& item : v.as_array()) embedded_documents(item, out);
  }
}

class McpResourcesTest : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_curl(), "curl");
    ::setenv("OSTRAWIND_DATA_PATH", dir_.path().c_str(), 1);
    pass_global_config_ = false;
    fs::remove(project() / ".ostrawind" / "config.yaml");
    ASSERT_EQ(run_shell("git init -q " + quoted(project())).status, 0);
    fs::create_directories(files());
    spit(files() / "alpha.txt", "alpha\n");
    spit(user_dir() / "permissions.yaml", "version: 2\nallow: [{tool: mcp_read_resource}]\n");
  }
  void TearDown() override {
    for (const core::SessionRecord& r : daemon::registry::list_and_cleanup(sessions()))
      stop_process(static_cast<pid_t>(r.pid));
    ::unsetenv("OSTRAWIND_DATA_PATH");
  }

  static bool have_node_peers() {
    return fs::exists(node_entry("server-filesystem")) && fs::exists(node_entry("server-everything"));
  }
  fs::path user_dir() const { return dir_.path() / "xdg/config/ostrawind"; }
  fs::path files() const { return dir_.path() / "files"; }
  fs::path pidfile(const std::string& name) const { return dir_.path() / (name + ".pid"); }

  std::string server(const std::string& name, const std::string& command_line) const {
    // A configuration file reads `$$` as a literal `$`: the shell gets `$$`, its pid.
    const std::string script = "echo $$$$ > " + quoted(pidfile(name)) + "; exec " + command_line;
    return "  " + name + ": {transport: stdio, command: sh, args: [\"-c\", " + yaml_quoted(script) + "]}\n";
  }
  void user_config(const std::string& rules, const std::string& servers) {
    spit(user_dir() / "config.yaml",
         scripted_config(rules, servers.empty() ? std::string() : "mcp_servers:\n" + servers, "{ignore: {text: \"Done.\"}}"));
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
  bool server_in_state(const CliSession& s, const std::string& server, const std::string& state) const {
    return eventually([&] {
      const HttpReply reply = request(s, "GET", "/daemon-state");
      boost::system::error_code ec;
      const json::value catalog = json::parse(reply.body, ec);
      if (reply.status != 200 || ec || !catalog.is_object() || !catalog.as_object().contains("mcp")) return false;
      for (const auto& entry : catalog.at("mcp").as_array())
        if (entry.at("name").as_string() == server && entry.at("state").as_string() == state) return true;
      return false;
    });
  }
  std::string session_log(const CliSession& s) const {
    return slurp_or_empty(daemon::session_store::SessionStorage(sessions()).resolve_dir(*core::SessionId::parse(s.id)) /
                          "log.jsonl");
  }
  // Sends the prompt and waits until `done` holds.
  void prompt(const CliSession& s, const std::string& text, const std::function<bool()>& done) const {
    core::PromptRequest body;
    body.content = text;
    ASSERT_EQ(request(s, "POST", "/prompt", rl::to_json(body)).status, 202);
    ASSERT_TRUE(eventually(done)) << session_log(s);
  }
  std::vector<json::value> tool_answers(const CliSession& s) const {
    std::vector<json::value> out;
    boost::system::error_code ec;
    const json::value history = json::parse(request(s, "GET", "/history").body, ec);
    if (!ec) embedded_documents(history, out);
    return out;
  }
  // The different listings answered so far, in order (the history shows a result more than once).
  std::vector<json::object> listings(const CliSession& s) const {
    std::vector<json::object> out;
    std::set<std::string> seen;
    for (const json::value& v : tool_answers(s))
      if (v.is_object() && v.as_object().contains("everything") && v.as_object().contains("gone") &&
          seen.insert(json::serialize(v)).second)
        out.push_back(v.as_object());
    return out;
  }
  // The content object of `uri` in a read answer.
  std::optional<json::object> content(const CliSession& s, const std::string& uri) const {
    for (const json::value& v : tool_answers(s))
      if (v.is_array())
        for (const json::value& item : v.as_array())
          if (item.is_object() && item.as_object().contains("type") && item.as_object().contains("uri") &&
              item.at("uri").as_string() == uri)
            return item.as_object();
    return std::nullopt;
  }

  mutable int bodies_ = 0;
};

TEST_F(McpResourcesTest, TheModelListsAndReadsResourcesOfTheConfiguredServers) {
  if (!have_node_peers()) GTEST_SKIP() << "the MCP peers are not installed (scripts/install-deps runs npm ci --prefix tests/peers)";
  const std::string text_uri = "demo://resource/static/document/architecture.md";
  const std::string blob_uri = "demo://resource/dynamic/blob/1";
  const std::string rules =
      "        - {matcher: {substring: \"list resources\"}, count: 1, response: {tool_use: {calls: [{id: l1, name: "
      "mcp_list_resources, input: {}}, {id: r1, name: mcp_read_resource, input: {server_name: everything, uri: " +
      yaml_quoted(text_uri) + "}}, {id: r2, name: mcp_read_resource, input: {server_name: everything, uri: " +
      yaml_quoted(blob_uri) + "}}]}}}\n"
      "        - {matcher: {substring: \"after the kill\"}, count: 1, response: {tool_use: {calls: [{id: l2, name: "
      "mcp_list_resources, input: {}}]}}}\n"
      "        - {matcher: {substring: \"one server\"}, count: 1, response: {tool_use: {calls: [{id: l3, name: "
      "mcp_list_resources, input: {server_name: x}}]}}}\n";
  user_config(rules, server("everything", "node " + quoted(fs::path(node_entry("server-everything"))) + " stdio") +
                         server("fs", "node " + quoted(fs::path(node_entry("server-filesystem"))) + " " + quoted(files())) +
                         "  gone: {transport: stdio, command: /nonexistent/mcp-server}\n");
  const CliSession s = start();
  ASSERT_FALSE(s.id.empty());
  ASSERT_TRUE(server_in_state(s, "everything", "connected")) << request(s, "GET", "/daemon-state").body;
  ASSERT_TRUE(server_in_state(s, "fs", "connected")) << request(s, "GET", "/daemon-state").body;
  const std::string state = request(s, "GET", "/daemon-state").body;
  EXPECT_NE(state.find("\"mcp_list_resources\""), std::string::npos) << state;
  EXPECT_NE(state.find("\"mcp_read_resource\""), std::string::npos) << state;

  prompt(s, "list resources", [&] { return !listings(s).empty() && content(s, text_uri) && content(s, blob_uri); });
  std::vector<json::object> listed = listings(s);
  ASSERT_EQ(listed.size(), 1u) << request(s, "GET", "/history").body;
  const json::object first = listed[0];
  ASSERT_TRUE(first.at("everything").is_array()) << json::serialize(first);
  bool has_text = false;
  for (const json::value& entry : first.at("everything").as_array()) {
    EXPECT_EQ(entry.as_object().size(), 4u) << json::serialize(entry);
    has_text = has_text || entry.at("uri").as_string() == text_uri;
  }
  EXPECT_TRUE(has_text) << json::serialize(first);
  // server-filesystem answers a listing of its own or an error; either is one value under its key.
  ASSERT_TRUE(first.contains("fs")) << json::serialize(first);
  EXPECT_TRUE(first.at("fs").is_array() || first.at("fs").as_object().contains("error_kind")) << json::serialize(first);
  EXPECT_EQ(json::serialize(first.at("gone")),
            R"({"error":"MCP server 'gone' is unavailable","error_kind":"server_unavailable"})");

  const auto text = content(s, text_uri);
  ASSERT_TRUE(text) << request(s, "GET", "/history").body;
  EXPECT_EQ(text->at("type").as_string(), "text");
  EXPECT_FALSE(text->at("text").as_string().empty());
  const auto blob = content(s, blob_uri);
  ASSERT_TRUE(blob) << request(s, "GET", "/history").body;
  EXPECT_EQ(blob->at("type").as_string(), "blob");
  const auto decoded = base::base64_decode(blob->at("data").as_string());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(blob->at("size").to_number<std::size_t>(), decoded->size());
  EXPECT_NE(std::string(decoded->begin(), decoded->end()).find("Resource 1"), std::string::npos);

  // The server's process dies: its key holds the transport failure, the others still answer.
  const std::string pid_text = slurp_or_empty(pidfile("everything"));
  const pid_t pid = static_cast<pid_t>(std::strtol(pid_text.c_str(), nullptr, 10));
  ASSERT_GT(pid, 0) << pidfile("everything") << ": " << pid_text;
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  prompt(s, "after the kill", [&] { return listings(s).size() >= 2; });
  listed = listings(s);
  ASSERT_EQ(listed.size(), 2u) << request(s, "GET", "/history").body;
  ASSERT_TRUE(listed[1].at("everything").is_object()) << json::serialize(listed[1]);
  EXPECT_EQ(listed[1].at("everything").at("error_kind").as_string(), "transport_error") << json::serialize(listed[1]);
  EXPECT_EQ(json::serialize(listed[1].at("fs")), json::serialize(first.at("fs")));

  prompt(s, "one server", [&] {
    return request(s, "GET", "/history").body.find("MCP server 'x' is not configured") != std::string::npos;
  });
}

// `ostrawind exec` offers the same tools over the servers it connected for the run.
TEST_F(McpResourcesTest, ExecListsAndReadsThroughItsOwnServers) {
  const fs::path table = dir_.path() / "resources.json";
  spit(table, R"({"list": {"result": {"resources": [{"uri": "mem://note", "name": "note"}]}},
                  "read": {"mem://note": {"result": {"contents": [{"uri": "mem://note", "text": "note body 5d2"}]}}}})");
  const std::string rules =
      "        - {matcher: {history_contains: \"show resources\"}, count: 1, response: {tool_use: {calls: [{id: l1, "
      "name: mcp_list_resources, input: {}}]}}}\n"
      "        - {matcher: {history_contains: \"mem://note\"}, count: 1, response: {tool_use: {calls: [{id: r1, "
      "name: mcp_read_resource, input: {server_name: fake, uri: \"mem://note\"}}]}}}\n"
      "        - {matcher: {history_contains: \"note body 5d2\"}, response: {text: \"read it\"}}\n";
  user_config(rules, "  fake: {transport: stdio, command: python3, args: [" + yaml_quoted((kPeers / "fake_mcp.py").string()) +
                         ", \"--resources\", " + yaml_quoted(table.string()) +
                         "]}\n  off: {transport: stdio, command: /nonexistent/mcp-server, default_enabled: false}\n");
  const CommandResult run = run_shell("cd " + quoted(project()) + " && env HOME=" + quoted(dir_.path() / "home") +
                                      " XDG_CONFIG_HOME=" + quoted(dir_.path() / "xdg/config") + " timeout 120 " +
                                      OW_BINARY + " exec 'show resources' </dev/null 2>" + quoted(dir_.path() / "err.txt"));
  EXPECT_EQ(run.status, 0) << slurp_or_empty(dir_.path() / "err.txt");
  EXPECT_EQ(run.out, "read it\n") << slurp_or_empty(dir_.path() / "err.txt");
  std::string logs;
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path()))
    if (entry.is_regular_file() && entry.path().filename() == "log.jsonl") logs += slurp_or_empty(entry.path());
  EXPECT_NE(logs.find(R"(\"off\":{\"error\":\"MCP server 'off' is unavailable\",\"error_kind\":\"server_unavailable\"})"),
            std::string::npos)
      << logs;
}

TEST_F(McpResourcesTest, WithoutServersTheToolsAreNotOffered) {
  user_config({}, "");
  const CliSession s = start();
  ASSERT_FALSE(s.id.empty());
  std::string state;
  ASSERT_TRUE(eventually([&] {
    const HttpReply reply = request(s, "GET", "/daemon-state");
    state = reply.body;
    return reply.status == 200 && state.find("\"file_read\"") != std::string::npos;
  })) << state;
  EXPECT_EQ(state.find("mcp_list_resources"), std::string::npos) << state;
  EXPECT_EQ(state.find("mcp_read_resource"), std::string::npos) << state;
}

}  // namespace
}  // namespace ow::e2e
