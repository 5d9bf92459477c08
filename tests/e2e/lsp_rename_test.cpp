// The lsp tool's renames, symbol listings and custom requests in the real daemon that
// `ostrawind new --no-attach` starts, with the offline scripted provider of the user's
// configuration: clangd on a small C project previews and applies a rename (asking through a
// permission question when a filesystem rule says so, or the autonomous classifier), lists
// symbols and answers a hover; tests/peers/fake_lsp.py, configured by the user, plays the server
// of `rename_file`.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <functional>
#include <regex>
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

const std::string kUtil = "#pragma once\nstatic inline int add(int a, int b) { return a + b; }\n";
const std::string kMain = "#include \"util.h\"\nint main(void) { return add(1, 2) + add(3, 4); }\n";
// Previews that wait for clangd's index to hold the header (see `wait_for_cross_file_rename`).
constexpr int kWarmups = 20;
std::string warm_word(int i) { return "renwarm" + std::string(i < 10 ? "0" : "") + std::to_string(i); }
std::string warm_rules() {
  std::string rules;
  for (int i = 1; i <= kWarmups; ++i)
    rules += call_rule(warm_word(i), "{action: rename, file: main.c, line: 2, symbol: add, new_name: sum}");
  return rules;
}

const std::string kRenameRules =
    warm_rules() +
    call_rule("renpreview", "{action: rename, file: main.c, line: 2, symbol: add, new_name: sum}") +
    call_rule("renapply", "{action: rename, file: main.c, line: 2, symbol: add, new_name: sum, apply: true}") +
    call_rule("renagain", "{action: rename, file: main.c, line: 2, symbol: sum, new_name: total, apply: true}");

class lsp_rename : public ::testing::Test {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_curl_and_python3(), "curl and python3");
    OW_SKIP_WITHOUT_PEER(::access("/usr/bin/clangd", X_OK) == 0, "clangd");
    const fs::path p = tree_.project();
    spit(p / "util.h", kUtil);
    spit(p / "main.c", kMain);
    spit(p / "compile_commands.json", "[{\"directory\":\"" + p.string() + "\",\"file\":\"main.c\",\"command\":\"cc -c main.c\"}]");
    fs::remove(p / ".ostrawind" / "config.yaml");   // everything comes from the user's layer
    spit(p / ".ostrawind" / "permissions.local.yaml", "version: 2\nallow: [{tool: lsp}]\n");
  }
  void TearDown() override { stop(); }

  void configure(const std::string& rules, const std::string& extra = "daemon:\n  cache_warming: never\n") {
    spit(tree_.dir_.path() / "xdg/config/ostrawind/config.yaml", scripted_config(rules, extra, "{ignore: {text: \"done\"}}"));
  }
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
  fs::path session_dir() const {
    return daemon::session_store::SessionStorage(sessions()).resolve_dir(*core::SessionId::parse(id_));
  }
  std::string curl(const std::string& path, const std::string& post_body = {}) const {
    const std::string data = post_body.empty() ? "" : " -X POST -H 'Content-Type: application/json' --data '" + post_body + "'";
    return run_shell("curl -s --http1.1" + data + " -H 'Authorization: Bearer " + token_ + "' http://127.0.0.1:" +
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
  std::size_t turns_ended() const { return count_of(read_or_empty(session_dir() / "log.jsonl"), "\"turn_outcome_v1\""); }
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
  // clangd renames across files once its index holds the header, which under load comes a while
  // after start-up: preview until the header is among the edits.
  void wait_for_cross_file_rename() {
    for (int i = 1; i <= kWarmups; ++i) {
      if (call(warm_word(i)).text.find("/util.h") != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ADD_FAILURE() << "clangd never renamed across files";
  }
  Answer call(const std::string& word) {
    const std::size_t ended = turns_ended();
    prompt(word);
    std::optional<Answer> answer;
    EXPECT_TRUE(wait_until([&] { return (answer = answer_in_history(word)).has_value(); })) << curl("/history");
    EXPECT_TRUE(wait_until([&] { return turns_ended() > ended; }));
    return answer.value_or(Answer{});
  }
  // The prompt run through tests/e2e/answer_interrogative.py, which answers the permission
  // questions it sees on /events with yes or no; then the call's answer and the questions seen.
  std::pair<Answer, std::size_t> call_answering(const std::string& word, bool yes) {
    const std::size_t ended = turns_ended();
    const std::string answer = std::string("{\"kind\":\"permission_answer\",\"granted\":") + (yes ? "true" : "false") + "}";
    const CommandResult done = run_shell("python3 " + quoted(fs::path(OW_SOURCE_DIR) / "tests/e2e/answer_interrogative.py") +
                                         " --port=" + std::to_string(port_) + " --token=" + token_ + " --prompt " +
                                         "'please " + word + "'" + " --answer '" + answer + "'" +
                                         " --timeout 90");
    boost::system::error_code ec;
    const boost::json::value summary = boost::json::parse(done.out, ec);
    EXPECT_FALSE(ec) << done.out;
    const std::size_t questions = ec || !summary.is_object() ? 0 : summary.at("questions").as_array().size();
    std::optional<Answer> got;
    EXPECT_TRUE(wait_until([&] { return (got = answer_in_history(word)).has_value(); })) << curl("/history");
    EXPECT_TRUE(wait_until([&] { return turns_ended() > ended; }));
    return {got.value_or(Answer{}), questions};
  }
  std::string root() const { return fs::canonical(tree_.project()).string(); }
  std::string main_c() const { return read_or_empty(tree_.project() / "main.c"); }
  std::string util_h() const { return read_or_empty(tree_.project() / "util.h"); }

  SpawnTree tree_;
  std::string id_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::string token_;
};

TEST_F(lsp_rename, PreviewWritesNothingAndApplyChangesBothFiles) {
  configure(kRenameRules);
  start();
  ASSERT_FALSE(HasFatalFailure());
  wait_for_cross_file_rename();
  const Answer preview = call("renpreview");
  EXPECT_FALSE(preview.is_error) << preview.text;
  EXPECT_EQ(preview.text, "Rename preview (no disk writes; pass apply: true to authorize and apply):\n"
                          "0: edit file://" + root() + "/main.c (2 text edits)\n"
                          "1: edit file://" + root() + "/util.h (1 text edit)\n");
  EXPECT_EQ(main_c(), kMain);
  EXPECT_EQ(util_h(), kUtil);

  const Answer applied = call("renapply");
  EXPECT_FALSE(applied.is_error) << applied.text;
  EXPECT_EQ(applied.text, "Applied rename edits:\n0 applied: " + root() + "/main.c\n1 applied: " + root() + "/util.h\n");
  EXPECT_EQ(main_c(), "#include \"util.h\"\nint main(void) { return sum(1, 2) + sum(3, 4); }\n");
  EXPECT_EQ(util_h(), "#pragma once\nstatic inline int sum(int a, int b) { return a + b; }\n");
}

TEST_F(lsp_rename, AFilesystemAskRuleSendsTheQuestionToEvents) {
  spit(tree_.project() / ".ostrawind" / "permissions.local.yaml",
       "version: 2\nallow: [{tool: lsp}]\nfilesystem:\n  ask: [{access: [write], path: '" + root() + "/util.h'}]\n");
  configure(kRenameRules + call_rule("renyes", "{action: rename, file: main.c, line: 2, symbol: add, new_name: total, "
                                              "apply: true}"));
  start();
  ASSERT_FALSE(HasFatalFailure());
  wait_for_cross_file_rename();
  const auto [denied, asked_once] = call_answering("renapply", false);
  EXPECT_EQ(asked_once, 1u);
  EXPECT_TRUE(denied.is_error);
  EXPECT_TRUE(denied.text.starts_with("Write authorization denied (nothing was mutated):\n  - " + root() + "/util.h"))
      << denied.text;
  EXPECT_NE(denied.text.find("Use other tools to apply these changes manually if appropriate."), std::string::npos)
      << denied.text;
  EXPECT_EQ(main_c(), kMain);
  EXPECT_EQ(util_h(), kUtil);

  const auto [applied, asked_again] = call_answering("renyes", true);
  EXPECT_EQ(asked_again, 1u);
  EXPECT_FALSE(applied.is_error) << applied.text;
  EXPECT_EQ(util_h(), "#pragma once\nstatic inline int total(int a, int b) { return a + b; }\n");
  EXPECT_EQ(main_c(), "#include \"util.h\"\nint main(void) { return total(1, 2) + total(3, 4); }\n");
}

TEST_F(lsp_rename, TheAutonomousClassifierDecidesOrSendsTheQuestionOn) {
  const std::string judge =
      "        - {matcher: {tool_exposed: _classifier_decision}, count: 1, response: {tool_use: {calls: [{id: judge, name: "
      "_classifier_decision, input: {risk_level: low, user_permissiveness: high, explanation: renames a function}}]}}}\n";
  spit(tree_.project() / ".ostrawind" / "permissions.local.yaml",
       "version: 2\nallow: [{tool: lsp}]\nfilesystem:\n  ask: [{access: [write], path: '" + root() + "/util.h'}]\n");
  configure(kRenameRules + call_rule("renback", "{action: rename, file: main.c, line: 2, symbol: total, new_name: sum, "
                                                "apply: true}") + judge,
            "daemon:\n  cache_warming: never\nautonomous_permission_matcher: {classifier_model: tiny}\n");
  start();
  ASSERT_FALSE(HasFatalFailure());
  wait_for_cross_file_rename();
  EXPECT_NE(curl("/permission-monitor", R"({"mode":"autonomous"})"), "");
  const auto [applied, asked] = call_answering("renapply", false);
  EXPECT_EQ(asked, 0u);
  EXPECT_FALSE(applied.is_error) << applied.text;
  EXPECT_EQ(util_h(), "#pragma once\nstatic inline int sum(int a, int b) { return a + b; }\n");
  EXPECT_EQ(main_c(), "#include \"util.h\"\nint main(void) { return sum(1, 2) + sum(3, 4); }\n");
  // The approval became a session grant: the same paths are not judged again (the classifier
  // answers once; a second consultation would get no decision and ask the developer). The
  // header changed on disk since the server indexed it; the rename still edits both files.
  const auto [again, asked_again] = call_answering("renagain", false);
  EXPECT_EQ(asked_again, 0u);
  EXPECT_FALSE(again.is_error) << again.text;
  EXPECT_EQ(again.text, "Applied rename edits:\n0 applied: " + root() + "/main.c\n1 applied: " + root() + "/util.h\n");
  EXPECT_EQ(main_c(), "#include \"util.h\"\nint main(void) { return total(1, 2) + total(3, 4); }\n");
  EXPECT_EQ(util_h(), "#pragma once\nstatic inline int total(int a, int b) { return a + b; }\n");
  stop();

  // A classifier whose model call fails: the question goes to the developer.
  spit(tree_.project() / "util.h", kUtil);
  spit(tree_.project() / "main.c", kMain);
  configure(call_rule("renback", "{action: rename, file: main.c, line: 2, symbol: add, new_name: sum, apply: true}") +
                "        - {matcher: {tool_exposed: _classifier_decision}, response: {error: {message: \"classifier route down\"}}}\n",
            "daemon:\n  cache_warming: never\nautonomous_permission_matcher: {classifier_model: tiny}\n");
  start();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_NE(curl("/permission-monitor", R"({"mode":"autonomous"})"), "");
  const auto [refused, asked_developer] = call_answering("renback", false);
  EXPECT_EQ(asked_developer, 1u);
  EXPECT_TRUE(refused.is_error);
  EXPECT_TRUE(refused.text.starts_with("Write authorization denied (nothing was mutated):\n")) << refused.text;
  EXPECT_EQ(main_c(), kMain);
  EXPECT_EQ(util_h(), kUtil);
}

TEST_F(lsp_rename, SymbolsAndCustomRequests) {
  std::string rules;
  rules += call_rule("symdoc", "{action: symbols, file: util.h}");
  rules += call_rule("symws", "{action: symbols, file: \"*\", query: add}");
  rules += call_rule("symnoquery", "{action: symbols, file: \"*\"}");
  rules += call_rule("hover", "{action: custom_request, file: main.c, payload: {method: textDocument/hover, params: "
                              "{textDocument: {uri: \"file://" + root() + "/main.c\"}, position: {line: 1, character: 25}}}}");
  rules += call_rule("execcmd", "{action: custom_request, file: main.c, payload: {method: workspace/executeCommand}}");
  rules += call_rule("internal", "{action: custom_request, file: main.c, payload: {method: $$/foo}}");
  configure(rules);
  start();
  ASSERT_FALSE(HasFatalFailure());
  const Answer doc = call("symdoc");
  EXPECT_FALSE(doc.is_error) << doc.text;
  EXPECT_TRUE(doc.text.starts_with("Found 1 symbol(s):\n")) << doc.text;
  EXPECT_NE(doc.text.find("add"), std::string::npos) << doc.text;

  const Answer ws = call("symws");
  EXPECT_FALSE(ws.is_error) << ws.text;
  EXPECT_TRUE(std::regex_search(ws.text, std::regex("^## clangd \\([0-9]+ result\\(s\\)\\)\n"))) << ws.text;
  EXPECT_NE(ws.text.find("add"), std::string::npos) << ws.text;

  const Answer noquery = call("symnoquery");
  EXPECT_TRUE(noquery.is_error);
  EXPECT_TRUE(noquery.text.starts_with("lsp invalid input: workspace symbols mode (file: \"*\") requires `query`"))
      << noquery.text;

  const Answer hover = call("hover");
  EXPECT_FALSE(hover.is_error) << hover.text;
  EXPECT_TRUE(hover.text.starts_with("Custom request `textDocument/hover` result:\n{\n  ")) << hover.text;
  EXPECT_NE(hover.text.find("\"contents\""), std::string::npos) << hover.text;

  const Answer exec = call("execcmd");
  EXPECT_TRUE(exec.is_error);
  EXPECT_NE(exec.text.find("`payload.method` \"workspace/executeCommand\" is blocked: command execution through "
                           "custom_request is not allowed."),
            std::string::npos)
      << exec.text;
  const Answer internal = call("internal");
  EXPECT_TRUE(internal.is_error);
  EXPECT_NE(internal.text.find("`payload.method` \"$/foo\" is blocked: methods prefixed with \"$/\" are LSP internals"),
            std::string::npos)
      << internal.text;
}

// A program outside the project that runs tests/peers/fake_lsp.py in `mode`.
std::string fake_server(const fs::path& dir, const std::string& name, const std::string& mode, const fs::path& log) {
  const fs::path program = dir / "bin" / name;
  fs::create_directories(program.parent_path());
  spit(program, "#!/bin/sh\nexec python3 " + (fs::path(OW_SOURCE_DIR) / "tests/peers/fake_lsp.py").string() + " " + mode +
                    " " + log.string() + "\n");
  fs::permissions(program, fs::perms::owner_all);
  return program.string();
}

TEST_F(lsp_rename, RenameFileAgainstAScriptedServer) {
  const struct {
    const char* name;
    const char* mode;
    bool target_exists;
    std::string answer_starts;   // "{root}" stands for the project
    bool is_error;
    bool asks_server;
    bool edited;
    bool renamed;
  } cases[] = {
      {"target exists", "will-rename", true, "rename_file destination already exists: {root}/new.fk (nothing was changed)",
       true, false, false, false},
      {"destination appears", "will-rename-create", false,
       "rename_file destination now exists: {root}/new.fk \xe2\x80\x94 the disk rename did NOT occur (any applied "
       "willRename edits are listed below and remain on disk)\n0 applied: {root}/old.fk\n1 applied: {root}/new.fk\n",
       true, true, true, false},
      {"no willRenameFiles", "ok", false, "", true, true, false, false},
      {"renamed", "will-rename", false, "Renamed {root}/old.fk -> {root}/new.fk", false, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = tree_.project();
    fs::remove(p / "new.fk");
    spit(p / "old.fk", "hello fake\n");
    if (c.target_exists) spit(p / "new.fk", "taken\n");
    std::string log_name = std::string(c.mode) + "-" + c.name + ".jsonl";
    std::replace(log_name.begin(), log_name.end(), ' ', '_');
    const fs::path log = tree_.dir_.path() / log_name;
    configure(call_rule("renfile", "{action: rename_file, file: old.fk, new_name: new.fk, apply: true}"),
              "daemon:\n  cache_warming: never\n  lsp:\n    servers:\n      fakels:\n        command: " +
                  fake_server(tree_.dir_.path(), std::string("fake-") + c.mode, c.mode, log) +
                  "\n        file_types: [fk]\n        root_markers: [old.fk]\n");
    start();
  ASSERT_FALSE(HasFatalFailure());
    const Answer got = call("renfile");
    stop();
    std::string want = c.answer_starts;
    for (std::size_t at; (at = want.find("{root}")) != std::string::npos;) want.replace(at, 6, root());
    EXPECT_EQ(got.is_error, c.is_error) << got.text;
    if (!want.empty()) {
      EXPECT_TRUE(got.text.starts_with(want)) << got.text;
    } else {
      EXPECT_NE(got.text.find("does not support `workspace/willRenameFiles`"), std::string::npos) << got.text;
    }
    EXPECT_EQ(read_or_empty(log).find("workspace/willRenameFiles") != std::string::npos, c.asks_server);
    const std::string old_text = read_or_empty(p / (c.renamed ? "new.fk" : "old.fk"));
    EXPECT_EQ(old_text, c.edited ? "// moved\nhello fake\n" : "hello fake\n");
    EXPECT_EQ(fs::exists(p / "old.fk"), !c.renamed);
    if (c.renamed) {
      EXPECT_NE(read_or_empty(log).find("workspace/didRenameFiles"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace ow::e2e
