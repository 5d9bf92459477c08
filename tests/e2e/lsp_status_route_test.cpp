// GET /lsp/status on the real daemon that `ostrawind new --no-attach` starts, with the offline
// scripted provider of the user's configuration: the catalog probe of a C++ project when no
// server runs, clangd once an lsp call started it, a server whose command exits at once, and
// an answer while a turn is running.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <regex>
#include <thread>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/test_peers.hpp"
#include "core/wire/lsp_status.hpp"
#include "core/wire/prompt_bodies.hpp"
#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/path_helpers.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon_session.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"
#include "schema_check.hpp"

namespace ow::e2e {
namespace {

namespace json = boost::json;
using session_history::testing::slurp;

bool wait_until(const std::function<bool()>& done, int seconds = 90) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

std::string read_or_empty(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) ? slurp(p) : std::string();
}

const std::string kRules =
    "        - {matcher: {substring: \"navdef\"}, count: 1, response: {tool_use: {calls: [{id: navdef, name: lsp, "
    "input: {action: definition, file: main.cpp, line: 2, symbol: add}}]}}}\n"
    "        - {matcher: {substring: \"wait\"}, response: hang}\n";

class lsp_status_route : public ::testing::Test {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_curl_and_python3(), "curl and python3");
    OW_SKIP_WITHOUT_PEER(::access("/usr/bin/clangd", X_OK) == 0, "clangd");
    const fs::path p = tree_.project();
    spit(p / "util.h", "#pragma once\nstatic inline int add(int a, int b) { return a + b; }\n");
    spit(p / "main.cpp", "#include \"util.h\"\nint main() { return add(1, 2); }\n");
    spit(p / "compile_commands.json",
         "[{\"directory\":\"" + p.string() + "\",\"file\":\"main.cpp\",\"command\":\"c++ -c main.cpp\"}]");
    spit(p / "sub" / "compile_commands.json", "[]");
    spit(p / "sub" / "go.mod", "module example.com/sub\n");
    fs::remove(p / ".ostrawind" / "config.yaml");   // the tree's scripted models belong in the user layer
    spit(p / ".ostrawind" / "permissions.local.yaml", "version: 2\nallow: [{tool: lsp}]\n");
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      SpawnTree::reap(pid_);
    }
  }

  // The user layer's configuration; `lsp` is the body of `daemon.lsp`.
  void configure(const std::string& lsp) {
    spit(tree_.dir_.path() / "xdg/config/ostrawind/config.yaml",
         scripted_config(kRules, "daemon:\n  cache_warming: never\n  lsp:\n" + lsp, "{ignore: {text: \"done\"}}"));
  }
  void start() {
    const CommandResult ran = run_shell("cd " + quoted(tree_.project()) + " && env -u TMUX -u ZELLIJ " + OW_BINARY +
                                        " new --no-attach 2>" + quoted(tree_.logs() / "stderr.txt"));
    std::smatch m;
    ASSERT_TRUE(std::regex_match(ran.out, m, std::regex("session_id=([0-9a-z_-]+) port=([0-9]+)\n")))
        << ran.out << read_or_empty(tree_.logs() / "stderr.txt");
    id_ = m[1];
    const fs::path sessions = daemon::path_helpers::resolve_sessions_dir(std::nullopt).value();
    const core::SessionRecord record = daemon::registry::read_for_session(sessions, *core::SessionId::parse(id_)).value();
    port_ = record.port;
    pid_ = static_cast<pid_t>(record.pid);
    token_ = daemon::credential::DaemonCredential::read_and_validate(*record.credential_file_path).value().token;
    session_dir_ = daemon::session_store::SessionStorage(sessions).resolve_dir(*core::SessionId::parse(id_));
  }
  CommandResult curl(const std::string& method, const std::string& path, const std::string& body_file = {}) const {
    std::string cmd = "curl -s --http1.1 -X " + method + " -w '\\n%{http_code}' -H 'Authorization: Bearer " + token_ + "'";
    if (!body_file.empty()) cmd += " -H 'Content-Type: application/json' --data-binary @" + quoted(fs::path(body_file));
    return run_shell(cmd + " http://127.0.0.1:" + std::to_string(port_) + path);
  }
  // The status code and the body of one request.
  std::pair<int, std::string> get(const std::string& path) const {
    const std::string out = curl("GET", path).out;
    const auto cut = out.rfind('\n');
    if (cut == std::string::npos) return {0, out};
    return {std::atoi(out.c_str() + cut + 1), out.substr(0, cut)};
  }
  json::object status() const {
    const auto [code, body] = get("/lsp/status");
    EXPECT_EQ(code, 200) << body;
    boost::system::error_code ec;
    json::value v = json::parse(body, ec);
    EXPECT_FALSE(ec) << body;
    return v.is_object() ? v.as_object() : json::object{};
  }
  void prompt(const std::string& word) {
    core::PromptRequest request;
    request.content = "please " + word;
    const fs::path body = tree_.dir_.path() / "body.json";
    spit(body, rl::to_json(request));
    std::string out;
    for (int i = 0; i < 500; ++i) {
      out = curl("POST", "/prompt", body.string()).out;
      if (!out.ends_with("409")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(out.ends_with("200") || out.ends_with("202")) << out;
  }
  std::size_t turns_ended() const { return count_of(read_or_empty(session_dir_ / "log.jsonl"), "\"turn_outcome_v1\""); }
  // Runs the scripted lsp call and waits for its turn to end.
  void call_lsp() {
    const std::size_t ended = turns_ended();
    prompt("navdef");
    EXPECT_TRUE(wait_until([&] { return turns_ended() > ended; })) << read_or_empty(session_dir_ / "log.jsonl");
  }

  SpawnTree tree_;
  std::string id_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::string token_;
  fs::path session_dir_;
};

const json::object* server_in(const json::object& body, std::string_view list, std::string_view id) {
  for (const auto& s : body.at(list).as_array())
    if (s.as_object().at("server_id").as_string() == id) return &s.as_object();
  return nullptr;
}

TEST_F(lsp_status_route, DisabledServersStillReportTheCatalogProbe) {
  OW_SKIP_WITHOUT_PEER(have_python_jsonschema(), "python3-jsonschema");
  struct Case {
    const char* name;
    std::string lsp;
    const char* list;
    const char* command;
  };
  const std::vector<Case> cases = {
      {"on PATH", "    enabled: false\n", "installed", "clangd"},
      {"not on PATH", "    enabled: false\n    servers:\n      clangd: {command: ow-no-such-clangd}\n", "missing",
       "ow-no-such-clangd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    configure(c.lsp);
    start();
    const auto [code, body] = get("/lsp/status");
    ASSERT_EQ(code, 200) << body;
    EXPECT_TRUE(body.starts_with(R"({"active":[],"installed":[)")) << body;
    EXPECT_EQ(written_schema_problems<core::LspStatusResponse>(tree_.dir_.path(), body), "") << body;
    const json::object o = json::parse(body).as_object();
    EXPECT_FALSE(o.contains("failure_history")) << body;
    const json::object* clangd = server_in(o, c.list, "clangd");
    ASSERT_NE(clangd, nullptr) << body;
    EXPECT_TRUE(clangd->at("marker_dir").is_null()) << body;   // compile_commands.json at the root
    EXPECT_EQ(clangd->at("command").as_string(), c.command);
    const std::string other = std::string(c.list) == "installed" ? "missing" : "installed";
    EXPECT_EQ(server_in(o, other, "clangd"), nullptr) << body;
    // No marker anywhere in the project: listed nowhere.
    EXPECT_EQ(server_in(o, "installed", "rust-analyzer"), nullptr) << body;
    EXPECT_EQ(server_in(o, "missing", "rust-analyzer"), nullptr) << body;
    ::kill(pid_, SIGTERM);
    SpawnTree::reap(pid_);
    pid_ = -1;
  }
}

TEST_F(lsp_status_route, StartedServerIsListedOnlyAsActive) {
  configure("    enabled: true\n");
  start();
  call_lsp();
  const json::object o = status();
  ASSERT_EQ(o.at("active").as_array().size(), 1u) << json::serialize(o);
  const json::object& clangd = o.at("active").as_array()[0].as_object();
  EXPECT_EQ(clangd.at("server_id").as_string(), "clangd");
  EXPECT_EQ(clangd.at("state").as_string(), "active");
  EXPECT_EQ(clangd.at("command").as_string(), "clangd");
  EXPECT_EQ(clangd.at("cwd").as_string(), fs::canonical(tree_.project()).string());
  EXPECT_FALSE(clangd.contains("failure"));
  EXPECT_EQ(server_in(o, "installed", "clangd"), nullptr);
  EXPECT_EQ(server_in(o, "missing", "clangd"), nullptr);
  // go.mod only in sub/.
  const json::object* gopls = server_in(o, "installed", "gopls");
  if (!gopls) gopls = server_in(o, "missing", "gopls");
  ASSERT_NE(gopls, nullptr) << json::serialize(o);
  EXPECT_EQ(gopls->at("marker_dir").as_string(), "sub");
}

TEST_F(lsp_status_route, FailedLaunchReportsItsNegativeCacheAndHistory) {
  configure("    enabled: true\n    servers:\n      clangd: {command: \"false\"}\n");
  start();
  call_lsp();
  const json::object o = status();
  ASSERT_EQ(o.at("active").as_array().size(), 1u) << json::serialize(o);
  const json::object& clangd = o.at("active").as_array()[0].as_object();
  EXPECT_EQ(clangd.at("server_id").as_string(), "clangd");
  EXPECT_EQ(clangd.at("state").as_string(), "failed");
  EXPECT_FALSE(clangd.at("failure").as_string().empty());
  EXPECT_TRUE(clangd.at("negative_cache_until").is_string());
  ASSERT_TRUE(o.contains("failure_history")) << json::serialize(o);
  const json::array& history = o.at("failure_history").as_array();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].at("server_id").as_string(), "clangd");
  EXPECT_FALSE(history[0].at("events").as_array().empty());
  EXPECT_EQ(history[0].at("events").as_array()[0].at("phase").as_string(), "initialize");
}

TEST_F(lsp_status_route, AnswersDuringATurn) {
  configure("    enabled: true\n");
  start();
  prompt("wait");
  EXPECT_TRUE(wait_until([&] { return read_or_empty(session_dir_ / "log.jsonl").find("please wait") != std::string::npos; }));
  const auto [code, body] = get("/lsp/status");
  EXPECT_EQ(code, 200) << body;
  EXPECT_EQ(get("/state").first, 200);
  const std::string cancelled = curl("POST", "/turn/cancel").out;
  EXPECT_FALSE(cancelled.ends_with("409")) << "the turn was still running: " << cancelled;
}

}  // namespace
}  // namespace ow::e2e
