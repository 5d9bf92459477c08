// The model's lsp tool in the real daemon that `ostrawind new --no-attach` starts, with the
// offline scripted provider of the user's configuration: clangd on a small C project answers
// definitions and references, bad input gets its own texts, and no server outlives the call.
// A custom server of the project's own configuration (tests/peers/fake_lsp.py copied into the
// project) starts only after the developer approves it, and `exec` refuses it until then.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/test_peers.hpp"
#include "core/wire/prompt_bodies.hpp"
#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/path_helpers.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon_session.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"

namespace ow::e2e {
namespace {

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

std::string call_rule(std::string_view word, std::string_view input) {
  return "        - {matcher: {substring: \"" + std::string(word) + "\"}, count: 1, response: {tool_use: {calls: [{id: " +
         std::string(word) + ", name: lsp, input: " + std::string(input) + "}]}}}\n";
}

// Processes whose working directory is inside `dir` and whose command line names `name`.
int processes_in(const fs::path& dir, std::string_view name) {
  int found = 0;
  std::error_code ec;
  const std::string root = fs::canonical(dir, ec).string();
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    const fs::path cwd = fs::read_symlink(entry.path() / "cwd", link_ec);
    if (link_ec || !cwd.string().starts_with(root)) continue;
    const std::string cmdline = read_or_empty(entry.path() / "cmdline");
    const std::string stat = read_or_empty(entry.path() / "stat");
    if (stat.find(") Z") != std::string::npos) continue;   // a zombie waiting for its reaper
    if (cmdline.find(name) != std::string::npos) ++found;
  }
  return found;
}

const std::string kMain = "#include \"util.h\"\nint main(void) { return add(1, 2) + add(3, 4); }\n";

class lsp_navigation : public ::testing::Test {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_curl_and_python3(), "curl and python3");
    OW_SKIP_WITHOUT_PEER(::access("/usr/bin/clangd", X_OK) == 0, "clangd");
    const fs::path p = tree_.project();
    spit(p / "util.h", "#pragma once\nstatic inline int add(int a, int b) { return a + b; }\n");
    spit(p / "main.c", kMain);
    spit(p / "compile_commands.json", "[{\"directory\":\"" + p.string() + "\",\"file\":\"main.c\",\"command\":\"cc -c main.c\"}]");
    fs::copy_file(fs::path(OW_SOURCE_DIR) / "tests/peers/fake_lsp.py", p / "fake_lsp.py");
    spit(p / "notes.fake", "hello fake\n");
    std::string rules;
    rules += call_rule("navdef", "{action: definition, file: main.c, line: 2, symbol: add}");
    rules += call_rule("navrefs", "{action: references, file: main.c, line: 2, symbol: add#2}");
    rules += call_rule("navzero", "{action: definition, file: main.c, line: 0, symbol: add}");
    rules += call_rule("navmiss", "{action: definition, file: main.c, line: 2, symbol: nosuch}");
    rules += call_rule("navfrob", "{action: frob, file: main.c}");
    rules += call_rule("navfake", "{action: definition, file: notes.fake, line: 1, symbol: fake}");
    rules += call_rule("navagain", "{action: definition, file: notes.fake, line: 1, symbol: fake}");
    spit(tree_.dir_.path() / "xdg/config/ostrawind/config.yaml",
         scripted_config(rules, "daemon:\n  cache_warming: never\n  lsp:\n    protocol_trace: {mode: messages}\n",
                         "{ignore: {text: \"done\"}}"));
    // The project brings its own server for *.fake files.
    spit(p / ".ostrawind" / "config.yaml",
         "daemon:\n  lsp:\n    servers:\n      fakels:\n        command: python3\n        args: [\"./fake_lsp.py\", ok]\n"
         "        file_types: [fake]\n        root_markers: [notes.fake]\n");
    spit(p / ".ostrawind" / "permissions.local.yaml", "version: 2\nallow: [{tool: lsp}]\n");
  }
  void TearDown() override { stop(); }

  void start() {
    const CommandResult ran = run("new --no-attach");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(ran.out, m, std::regex("session_id=([0-9a-z_-]+) port=([0-9]+)\n")))
        << ran.out << read_or_empty(tree_.logs() / "stderr.txt");
    id_ = m[1];
    const core::SessionRecord record =
        daemon::registry::read_for_session(sessions(), *core::SessionId::parse(id_)).value();
    port_ = record.port;
    pid_ = static_cast<pid_t>(record.pid);
    token_ = daemon::credential::DaemonCredential::read_and_validate(*record.credential_file_path).value().token;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    SpawnTree::reap(pid_);
    pid_ = -1;
  }

  CommandResult run(const std::string& args) {
    return run_shell("cd " + quoted(tree_.project()) + " && env -u TMUX -u ZELLIJ " + OW_BINARY + " " + args + " 2>" +
                     quoted(tree_.logs() / "stderr.txt"));
  }
  fs::path sessions() const { return daemon::path_helpers::resolve_sessions_dir(std::nullopt).value(); }
  fs::path exec_sessions() const { return tree_.dir_.path() / "xdg/data/ostrawind/sessions-v1"; }
  fs::path session_dir() const {
    return daemon::session_store::SessionStorage(sessions()).resolve_dir(*core::SessionId::parse(id_));
  }
  std::string curl(const std::string& path) const {
    return run_shell("curl -s --http1.1 -H 'Authorization: Bearer " + token_ + "' http://127.0.0.1:" +
                     std::to_string(port_) + path)
        .out;
  }

  struct Answer {
    std::string text;
    bool is_error = false;
  };
  std::optional<Answer> answer_in_history(std::string_view call_id) const {
    boost::system::error_code ec;
    const boost::json::value history = boost::json::parse(curl("/history"), ec);
    if (ec || !history.is_object()) return std::nullopt;
    for (const auto& item : history.at("items").as_array()) {
      const auto& o = item.as_object();
      if (o.at("type").as_string() != "tool_result" || o.at("call_id").as_string() != call_id) continue;
      const auto* error = o.if_contains("is_error");
      return Answer{std::string(o.at("content").at("text").as_string()), error && error->is_bool() && error->as_bool()};
    }
    return std::nullopt;
  }
  void prompt(const std::string& word) {
    core::PromptRequest request;
    request.content = "please " + word;
    const fs::path body = tree_.dir_.path() / "body.json";
    spit(body, rl::to_json(request));
    std::string status;
    for (int i = 0; i < 500; ++i) {
      status = run_shell("curl -s --http1.1 -o /dev/null -X POST --data-binary @" + quoted(body) +
                         " -H 'Content-Type: application/json' -H 'Authorization: Bearer " + token_ +
                         "' -w '%{http_code}' http://127.0.0.1:" + std::to_string(port_) + "/prompt")
                   .out;
      if (status != "409") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(status == "200" || status == "202") << status;
  }
  Answer call(const std::string& word) {
    const std::size_t ended = count_of(read_or_empty(session_dir() / "log.jsonl"), "\"turn_outcome_v1\"");
    prompt(word);
    std::optional<Answer> answer;
    EXPECT_TRUE(wait_until([&] { return (answer = answer_in_history(word)).has_value(); })) << curl("/history");
    EXPECT_TRUE(wait_until(
        [&] { return count_of(read_or_empty(session_dir() / "log.jsonl"), "\"turn_outcome_v1\"") > ended; }));
    return answer.value_or(Answer{});
  }
  // Runs the prompt through tests/e2e/answer_interrogative.py, which answers the confirmation
  // question it sees on /events with yes or no; the ids of the questions it saw.
  std::vector<std::string> prompt_answering(const std::string& word, bool yes) {
    const std::string answer = std::string("{\"kind\":\"confirmation_answer\",\"confirmed\":") + (yes ? "true" : "false") + "}";
    const CommandResult done = run_shell("python3 " + quoted(fs::path(OW_SOURCE_DIR) / "tests/e2e/answer_interrogative.py") +
                                         " --port=" + std::to_string(port_) + " --token=" + token_ + " --prompt " +
                                         "'please " + word + "'" + " --type confirmation --answer '" + answer + "'" +
                                         " --timeout 90");
    boost::system::error_code ec;
    const boost::json::value summary = boost::json::parse(done.out, ec);
    std::vector<std::string> ids;
    EXPECT_FALSE(ec) << done.out;
    if (ec || !summary.is_object()) return ids;
    for (const auto& id : summary.at("questions").as_array()) ids.emplace_back(id.as_string());
    return ids;
  }

  SpawnTree tree_;
  std::string id_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::string token_;
};

TEST_F(lsp_navigation, ClangdAnswersDefinitionsAndReferences) {
  start();
  const std::string root = fs::canonical(tree_.project()).string();
  const Answer definition = call("navdef");
  EXPECT_FALSE(definition.is_error) << definition.text;
  EXPECT_EQ(definition.text, "Found 1 result(s):\n" + root + "/util.h:2\n");
  const Answer references = call("navrefs");
  EXPECT_FALSE(references.is_error) << references.text;
  EXPECT_TRUE(references.text.starts_with("Found 3 result(s):\n")) << references.text;
  EXPECT_EQ(count_of(references.text, root + "/main.c:2\n"), 2u) << references.text;

  // A line 0 and an unknown action never reach the tool: the call's schema (minimum 1, the
  // twelve actions) refuses them first. A symbol missing from its line is the tool's own answer.
  const std::string schema_refusal = "lsp invalid input: input does not match the tool JSON schema";
  const Answer zero = call("navzero");
  EXPECT_TRUE(zero.is_error);
  EXPECT_TRUE(zero.text.starts_with(schema_refusal)) << zero.text;
  const Answer missing = call("navmiss");
  EXPECT_TRUE(missing.is_error);
  EXPECT_TRUE(missing.text.starts_with("lsp invalid input: invalid position: symbol \"nosuch\" was not found on line 2"))
      << missing.text;
  const Answer frob = call("navfrob");
  EXPECT_TRUE(frob.is_error);
  EXPECT_TRUE(frob.text.starts_with(schema_refusal)) << frob.text;

  // The server stays in the pool for the next call.
  EXPECT_EQ(processes_in(tree_.project(), "clangd"), 1);
  // The messages trace of the server sits in the session directory, private, six keys a record.
  std::vector<fs::path> traces;
  for (const auto& e : fs::directory_iterator(session_dir()))
    if (std::regex_match(e.path().filename().string(), std::regex("__lsp_clangd_[0-9a-f]{8}\\.protocol\\.jsonl")))
      traces.push_back(e.path());
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_EQ(fs::status(traces[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(wait_until([&] { return !read_or_empty(traces[0]).empty(); }));
  for (const std::string& line : lines_of(read_or_empty(traces[0]))) {
    const auto record = boost::json::parse(line).as_object();
    for (const auto& kv : record) {
      const std::string key(kv.key());
      EXPECT_TRUE(key == "seq" || key == "dir" || key == "kind" || key == "method" || key == "id" || key == "outcome")
          << line;
    }
  }
}

TEST_F(lsp_navigation, ExecGivesTheSameAnswer) {
  const CommandResult ran = run("exec 'please navdef'");
  EXPECT_EQ(ran.status, 0) << ran.out << read_or_empty(tree_.logs() / "stderr.txt");
  const std::string root = fs::canonical(tree_.project()).string();
  std::string log;
  for (const auto& e : fs::directory_iterator(exec_sessions())) log += read_or_empty(e.path() / "log.jsonl");
  EXPECT_NE(log.find(boost::json::serialize(boost::json::value("Found 1 result(s):\n" + root + "/util.h:2\n"))),
            std::string::npos)
      << log.substr(0, 4000);
  EXPECT_EQ(processes_in(tree_.project(), "clangd"), 0);
}

TEST_F(lsp_navigation, ProjectServerStartsOnlyOnceApproved) {
  const std::string refusal =
      "language server command from the project was not approved: python3 ./fake_lsp.py ok";
  // exec never asks: the server is refused until it is approved.
  const CommandResult headless = run("exec 'please navfake'");
  std::string log;
  for (const auto& e : fs::directory_iterator(exec_sessions())) log += read_or_empty(e.path() / "log.jsonl");
  EXPECT_NE(log.find(refusal), std::string::npos) << headless.out << log.substr(0, 3000);

  start();
  EXPECT_EQ(prompt_answering("navfake", false).size(), 1u);
  std::optional<Answer> refused;
  ASSERT_TRUE(wait_until([&] { return (refused = answer_in_history("navfake")).has_value(); }));
  EXPECT_TRUE(refused->is_error);
  EXPECT_NE(refused->text.find(refusal), std::string::npos) << refused->text;
  EXPECT_EQ(processes_in(tree_.project(), "fake_lsp.py"), 0);
  // A no holds for the daemon's life: the next call asks nothing and meets the negative cache.
  EXPECT_TRUE(prompt_answering("navagain", true).empty());
  std::optional<Answer> again;
  ASSERT_TRUE(wait_until([&] { return (again = answer_in_history("navagain")).has_value(); }));
  EXPECT_NE(again->text.find(refusal), std::string::npos) << again->text;
  EXPECT_NE(again->text.find("negative-cached until SystemTime { tv_sec: "), std::string::npos) << again->text;
  stop();

  start();
  EXPECT_EQ(prompt_answering("navfake", true).size(), 1u);
  std::optional<Answer> approved;
  ASSERT_TRUE(wait_until([&] { return (approved = answer_in_history("navfake")).has_value(); }));
  EXPECT_FALSE(approved->is_error) << approved->text;
  EXPECT_TRUE(approved->text.starts_with("Found 1 result(s):\n")) << approved->text;
  stop();

  // The approval was saved: a third daemon asks nothing.
  start();
  const Answer third = call("navagain");
  EXPECT_FALSE(third.is_error) << third.text;
  EXPECT_TRUE(third.text.starts_with("Found 1 result(s):\n")) << third.text;
  EXPECT_EQ(processes_in(tree_.project(), "fake_lsp.py"), 1);
  stop();
  EXPECT_TRUE(wait_until([&] { return processes_in(tree_.project(), "fake_lsp.py") == 0; }, 30));
}

// A program outside the project that runs tests/peers/fake_lsp.py in `mode`.
std::string fake_server(const fs::path& dir, const std::string& name, const std::string& mode, const std::string& log = {}) {
  const fs::path program = dir / "bin" / name;
  fs::create_directories(program.parent_path());
  spit(program, "#!/bin/sh\nexec python3 " + (fs::path(OW_SOURCE_DIR) / "tests/peers/fake_lsp.py").string() + " " + mode +
                    (log.empty() ? "" : " " + log) + "\n");
  fs::permissions(program, fs::perms::owner_all);
  return program.string();
}

// The pids of the running servers named `name` whose working directory is inside `dir`.
std::set<std::string> pids_in(const fs::path& dir, std::string_view name) {
  std::set<std::string> pids;
  std::error_code ec;
  const std::string root = fs::canonical(dir, ec).string();
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    const fs::path cwd = fs::read_symlink(entry.path() / "cwd", link_ec);
    if (link_ec || !cwd.string().starts_with(root)) continue;
    if (read_or_empty(entry.path() / "stat").find(") Z") != std::string::npos) continue;
    if (read_or_empty(entry.path() / "cmdline").find(name) != std::string::npos) pids.insert(pid);
  }
  return pids;
}

TEST_F(lsp_navigation, PooledClangdIsSharedReportedReloadedAndRetiredWhenDisabled) {
  std::string rules;
  rules += call_rule("navone", "{action: definition, file: main.c, line: 2, symbol: add}");
  rules += call_rule("navtwo", "{action: definition, file: main.c, line: 2, symbol: add}");
  rules += call_rule("navstatus", "{action: status}");
  rules += call_rule("navcaps", "{action: capabilities, file: main.c}");
  rules += call_rule("navreload", "{action: reload}");
  rules += call_rule("navthree", "{action: definition, file: main.c, line: 2, symbol: add}");
  rules += call_rule("navoff", "{action: definition, file: main.c, line: 2, symbol: add}");
  const fs::path user_config = tree_.dir_.path() / "xdg/config/ostrawind/config.yaml";
  spit(user_config, scripted_config(rules, "daemon:\n  cache_warming: never\n", "{ignore: {text: \"done\"}}"));
  start();
  const std::string root = fs::canonical(tree_.project()).string();
  EXPECT_FALSE(call("navone").is_error);
  const std::set<std::string> first = pids_in(tree_.project(), "clangd");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_FALSE(call("navtwo").is_error);
  EXPECT_EQ(pids_in(tree_.project(), "clangd"), first);

  const Answer status = call("navstatus");
  EXPECT_FALSE(status.is_error) << status.text;
  EXPECT_TRUE(status.text.starts_with("Language server status (no servers were spawned):\n")) << status.text;
  EXPECT_NE(status.text.find("- clangd [builtin]: running (command `clangd`, cwd #1, root_marker_resolves=true, "
                             "binary_resolves=true)\n"),
            std::string::npos)
      << status.text;
  EXPECT_NE(status.text.find("- gopls [builtin]: not detected (no root marker)"), std::string::npos) << status.text;
  EXPECT_EQ(count_of(status.text, "\n#1 = "), 1u) << status.text;

  const Answer caps = call("navcaps");
  EXPECT_TRUE(caps.text.starts_with("Cached capabilities for `clangd`:\n{")) << caps.text;
  EXPECT_NE(caps.text.find("definitionProvider"), std::string::npos);
  EXPECT_EQ(pids_in(tree_.project(), "clangd"), first);

  EXPECT_EQ(call("navreload").text,
            "Reload requested for all language servers: negative caches cleared, running instances restarted.");
  EXPECT_FALSE(call("navthree").is_error);
  std::set<std::string> third;
  EXPECT_TRUE(wait_until([&] {
    third = pids_in(tree_.project(), "clangd");
    return third.size() == 1 && third != first;
  }));

  // Language servers switched off in the user's configuration: the reload retires the running one.
  spit(user_config, scripted_config(rules, "daemon:\n  cache_warming: never\n  lsp:\n    enabled: false\n",
                                    "{ignore: {text: \"done\"}}"));
  const std::string reloaded = run_shell("curl -s --http1.1 -X POST -H 'Authorization: Bearer " + token_ +
                                         "' http://127.0.0.1:" + std::to_string(port_) + "/reload")
                                   .out;
  EXPECT_TRUE(wait_until([&] { return processes_in(tree_.project(), "clangd") == 0; }, 30)) << reloaded;
  const Answer off = call("navoff");
  EXPECT_TRUE(off.is_error) << off.text;
  EXPECT_EQ(processes_in(tree_.project(), "clangd"), 0);
}

TEST_F(lsp_navigation, IdleServersAreReapedAndTwoServersEndWithTheDaemon) {
  std::string rules;
  rules += call_rule("navone", "{action: definition, file: main.c, line: 2, symbol: add}");
  rules += call_rule("navstatus", "{action: status}");
  rules += call_rule("navc", "{action: definition, file: main.c, line: 2, symbol: add}");
  rules += call_rule("navbig", "{action: definition, file: notes.big, line: 1, symbol: fake}");
  spit(tree_.project() / "notes.big", "hello fake\n");
  spit(tree_.dir_.path() / "xdg/config/ostrawind/config.yaml",
       scripted_config(rules,
                       "daemon:\n  cache_warming: never\n  lsp:\n    idle_timeout_secs: 2\n    servers:\n"
                       "      biglsp:\n        command: " + fake_server(tree_.dir_.path(), "big-lsp", "big-capabilities") + "\n"
                       "        file_types: [big]\n        root_markers: [notes.big]\n",
                       "{ignore: {text: \"done\"}}"));
  start();
  EXPECT_FALSE(call("navone").is_error);
  EXPECT_TRUE(wait_until([&] { return processes_in(tree_.project(), "clangd") == 0; }, 60));
  const Answer status = call("navstatus");
  EXPECT_NE(status.text.find("- clangd [builtin]: detected, not running (spawns on first use)"), std::string::npos)
      << status.text;
  // Two live servers at SIGTERM: the teardown ends both.
  EXPECT_FALSE(call("navc").is_error);
  EXPECT_FALSE(call("navbig").is_error);
  stop();
  EXPECT_EQ(processes_in(tree_.project(), "clangd"), 0);
  EXPECT_EQ(processes_in(tree_.project(), "fake_lsp.py big-capabilities"), 0);
  const std::string log = read_or_empty(session_dir() / "daemon.log") + read_or_empty(tree_.logs() / "stderr.txt");
  EXPECT_EQ(log.find("overrun"), std::string::npos);
}

TEST_F(lsp_navigation, FailedStartIsNegativeCachedUntilReloadAndCapabilitiesAreCut) {
  std::string rules;
  rules += call_rule("dieone", "{action: definition, file: notes.die, line: 1, symbol: fake}");
  rules += call_rule("dietwo", "{action: definition, file: notes.die, line: 1, symbol: fake}");
  rules += call_rule("diestatus", "{action: status}");
  rules += call_rule("diereload", "{action: reload}");
  rules += call_rule("diethree", "{action: definition, file: notes.die, line: 1, symbol: fake}");
  rules += call_rule("bigdef", "{action: definition, file: notes.big, line: 1, symbol: fake}");
  rules += call_rule("bigcaps", "{action: capabilities, file: notes.big}");
  const fs::path die_log = tree_.dir_.path() / "die.jsonl";
  spit(tree_.project() / "notes.die", "hello fake\n");
  spit(tree_.project() / "notes.big", "hello fake\n");
  spit(tree_.dir_.path() / "xdg/config/ostrawind/config.yaml",
       scripted_config(rules,
                       "daemon:\n  cache_warming: never\n  lsp:\n    servers:\n"
                       "      dielsp:\n        command: " +
                           fake_server(tree_.dir_.path(), "die-lsp", "exit-before-init", die_log.string()) +
                           "\n        file_types: [die]\n        root_markers: [notes.die]\n"
                       "      biglsp:\n        command: " + fake_server(tree_.dir_.path(), "big-lsp", "big-capabilities") + "\n"
                       "        file_types: [big]\n        root_markers: [notes.big]\n",
                       "{ignore: {text: \"done\"}}"));
  start();
  const auto initializes = [&] { return count_of(read_or_empty(die_log), "\"initialize\""); };
  const Answer first = call("dieone");
  EXPECT_TRUE(first.is_error);
  EXPECT_EQ(first.text.find("negative-cached"), std::string::npos) << first.text;
  const Answer second = call("dietwo");
  EXPECT_TRUE(second.is_error);
  EXPECT_NE(second.text.find("language server negative-cached until SystemTime { tv_sec: "), std::string::npos)
      << second.text;
  EXPECT_EQ(initializes(), 1u);
  const Answer status = call("diestatus");
  EXPECT_NE(status.text.find("- dielsp [custom/config]: negative-cached until SystemTime { tv_sec: "), std::string::npos)
      << status.text;
  EXPECT_NE(status.text.find("Recent failures (bounded, daemon lifetime):\n- dielsp (root "), std::string::npos)
      << status.text;
  EXPECT_EQ(call("diereload").text,
            "Reload requested for all language servers: negative caches cleared, running instances restarted.");
  EXPECT_TRUE(call("diethree").is_error);
  EXPECT_EQ(initializes(), 2u);

  EXPECT_FALSE(call("bigdef").is_error);
  const Answer caps = call("bigcaps");
  const std::string mark = "\n(cached capabilities truncated)";
  EXPECT_TRUE(caps.text.ends_with(mark)) << caps.text.substr(0, 200);
  EXPECT_LE(caps.text.size(), 8192 + mark.size());
}

TEST_F(lsp_navigation, ASecondRootAtTheCapIsRefusedAndReported) {
  std::string rules;
  rules += call_rule("capone", "{action: definition, file: sub1/a.c, line: 2, symbol: add}");
  rules += call_rule("captwo", "{action: definition, file: sub2/b.c, line: 2, symbol: add}");
  rules += call_rule("capstatus", "{action: status}");
  const fs::path p = tree_.project();
  fs::remove(p / "compile_commands.json");   // each subproject is its own root
  for (const std::string sub : {"sub1", "sub2"}) {
    spit(p / sub / "CMakeLists.txt", "project(" + sub + " C)\n");
    spit(p / sub / (sub == "sub1" ? "a.c" : "b.c"), "int add(int a) { return a; }\nint main(void) { return add(1); }\n");
  }
  spit(tree_.dir_.path() / "xdg/config/ostrawind/config.yaml",
       scripted_config(rules, "daemon:\n  cache_warming: never\n", "{ignore: {text: \"done\"}}"));
  ::setenv("OSTRAWIND_TEST_LSP_POOL_MAX_LIVE", "1", 1);
  start();
  ::unsetenv("OSTRAWIND_TEST_LSP_POOL_MAX_LIVE");
  const Answer first = call("capone");
  EXPECT_FALSE(first.is_error) << first.text;
  const Answer second = call("captwo");
  EXPECT_TRUE(second.is_error);
  EXPECT_NE(second.text.find("language server pool is at its cap of 1 live server(s); too many roots are routed at once "
                             "\u2014 retire or reload servers"),
            std::string::npos)
      << second.text;
  const Answer status = call("capstatus");
  EXPECT_NE(status.text.find("Recent failures (bounded, daemon lifetime):\n- clangd (root " +
                             fs::canonical(p / "sub2").string() + "): last pool_capacity in acquire at "),
            std::string::npos)
      << status.text;
  EXPECT_EQ(processes_in(p, "clangd"), 1);
}

}  // namespace
}  // namespace ow::e2e
