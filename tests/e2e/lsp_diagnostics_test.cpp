// The lsp tool's diagnostics in the real daemon that `ostrawind new --no-attach` starts, with
// the offline scripted provider and the language servers of the user's configuration: clangd on
// a small C project (one file, a glob, a file no server handles, a capped workspace), pyright on
// a Python project, and tests/peers/fake_lsp.py playing servers that push late, pull, refuse
// pulls, stay silent, publish too much, die, or outlast the call's budget.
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
namespace json = boost::json;

bool wait_until(const std::function<bool()>& done, int seconds = 120) {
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

std::vector<std::string> keys_of(const json::object& o) {
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  return keys;
}

class lsp_diagnostics : public ::testing::Test {
 protected:
  void SetUp() override { OW_SKIP_WITHOUT_PEER(have_curl_and_python3(), "curl and python3"); }
  void TearDown() override { stop(); }

  void configure(const std::string& rules, const std::string& lsp_yaml = {}) {
    spit(tree_.dir_.path() / "xdg/config/ostrawind/config.yaml",
         scripted_config(rules, "daemon:\n  cache_warming: never\n" + lsp_yaml, "{ignore: {text: \"done\"}}"));
    // Everything is configured in the user layer; the project keeps only its permission rule.
    fs::remove(tree_.project() / ".ostrawind" / "config.yaml");
    spit(tree_.project() / ".ostrawind" / "permissions.local.yaml", "version: 2\nallow: [{tool: lsp}]\n");
  }

  void start(const std::string& env = {}) {
    const CommandResult ran = run_shell("cd " + quoted(tree_.project()) + " && env -u TMUX -u ZELLIJ " + env + " " +
                                        OW_BINARY + " new --no-attach 2>" + quoted(tree_.logs() / "stderr.txt"));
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

  fs::path sessions() const { return daemon::path_helpers::resolve_sessions_dir(std::nullopt).value(); }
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
    const json::value history = json::parse(curl("/history"), ec);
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
  // The JSON document that opens a diagnostics answer (the notes follow on later lines).
  static json::object collection_of(const Answer& answer) {
    const std::string first = answer.text.substr(0, answer.text.find('\n'));
    boost::system::error_code ec;
    json::value doc = json::parse(first, ec);
    EXPECT_FALSE(ec) << answer.text;
    return doc.is_object() ? doc.as_object() : json::object{};
  }
  static std::vector<std::string> statuses(const json::object& collection) {
    std::vector<std::string> out;
    if (const auto* targets = collection.if_contains("targets"))
      for (const auto& t : targets->as_array()) out.emplace_back(t.at("status").as_string());
    return out;
  }

  SpawnTree tree_;
  std::string id_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::string token_;
};

const std::string kBad = "struct S { int a; };\nint main(void) { struct S s = {1}; return s + 1; }\n";

TEST_F(lsp_diagnostics, ClangdReportsAFileAGlobAndAnUnhandledFile) {
  OW_SKIP_WITHOUT_PEER(::access("/usr/bin/clangd", X_OK) == 0, "clangd");
  const fs::path p = tree_.project();
  spit(p / "src" / "bad.c", kBad);
  spit(p / "src" / "clean.c", "int clean(void) { return 0; }\n");
  spit(p / "notes.xyz", "not code\n");
  spit(p / "compile_commands.json",
       "[{\"directory\":\"" + p.string() + "/src\",\"file\":\"bad.c\",\"command\":\"cc -c bad.c\"},"
       "{\"directory\":\"" + p.string() + "/src\",\"file\":\"clean.c\",\"command\":\"cc -c clean.c\"}]");
  std::string rules;
  rules += call_rule("diagbad", "{action: diagnostics, file: src/bad.c}");
  rules += call_rule("diagclean", "{action: diagnostics, file: src/clean.c}");
  rules += call_rule("diagglob", "{action: diagnostics, file: \"**/*.c\"}");
  rules += call_rule("diagrelative", "{action: diagnostics, file: \"src/*.c\"}");
  rules += call_rule("diagxyz", "{action: diagnostics, file: notes.xyz}");
  rules += call_rule("diagbadglob", "{action: diagnostics, file: \"**/[z-a].c\"}");
  configure(rules);
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string root = fs::canonical(p).string();

  const Answer bad = call("diagbad");
  ASSERT_FALSE(bad.is_error) << bad.text;
  const json::object collection = collection_of(bad);
  EXPECT_EQ(keys_of(collection), (std::vector<std::string>{"targets", "target_set"})) << bad.text;
  EXPECT_EQ(keys_of(collection.at("target_set").as_object()), (std::vector<std::string>{"truncated", "walk_exhausted"}));
  const auto& targets = collection.at("targets").as_array();
  ASSERT_EQ(targets.size(), 1u) << bad.text;
  const auto& target = targets[0].as_object();
  EXPECT_EQ(keys_of(target), (std::vector<std::string>{"target", "status", "diagnostics", "truncated"}));
  EXPECT_EQ(target.at("target").as_string(), "src/bad.c");
  EXPECT_EQ(target.at("status").as_string(), "complete") << bad.text;
  ASSERT_EQ(target.at("diagnostics").as_array().size(), 1u) << bad.text;
  const auto& d = target.at("diagnostics").as_array()[0].as_object();
  EXPECT_EQ(keys_of(d), (std::vector<std::string>{"range", "severity", "message", "source"})) << bad.text;
  EXPECT_EQ(d.at("severity").as_int64(), 1);
  EXPECT_NE(std::string(d.at("message").as_string()).find("Invalid operands"), std::string::npos) << bad.text;
  // The `+` of `s + 1` on the second line.
  const auto& range = d.at("range").as_object();
  EXPECT_EQ(keys_of(range), (std::vector<std::string>{"start", "end"}));
  EXPECT_EQ(keys_of(range.at("start").as_object()), (std::vector<std::string>{"line", "character"}));
  EXPECT_EQ(range.at("start").at("line").as_int64(), 1);
  EXPECT_EQ(range.at("end").at("line").as_int64(), 1);
  const std::int64_t plus = static_cast<std::int64_t>(kBad.substr(kBad.find('\n') + 1).find(" + "));
  EXPECT_EQ(range.at("start").at("character").as_int64(), plus + 1) << bad.text;
  EXPECT_EQ(range.at("end").at("character").as_int64(), plus + 2) << bad.text;

  const Answer clean = call("diagclean");
  ASSERT_FALSE(clean.is_error) << clean.text;
  EXPECT_EQ(clean.text,
            "{\"targets\":[{\"target\":\"src/clean.c\",\"status\":\"complete\",\"diagnostics\":[],\"truncated\":false}],"
            "\"target_set\":{\"truncated\":false,\"walk_exhausted\":false}}");

  // A glob matches the absolute paths of the project's files, in order.
  const Answer glob = call("diagglob");
  ASSERT_FALSE(glob.is_error) << glob.text;
  const json::object globbed = collection_of(glob);
  ASSERT_EQ(globbed.at("targets").as_array().size(), 2u) << glob.text;
  EXPECT_EQ(globbed.at("targets").as_array()[0].at("target").as_string(), root + "/src/bad.c");
  EXPECT_EQ(globbed.at("targets").as_array()[1].at("target").as_string(), root + "/src/clean.c");
  EXPECT_EQ(statuses(globbed), (std::vector<std::string>{"complete", "complete"})) << glob.text;
  EXPECT_EQ(globbed.at("targets").as_array()[0].at("diagnostics").as_array().size(), 1u) << glob.text;

  const Answer relative = call("diagrelative");
  EXPECT_FALSE(relative.is_error) << relative.text;
  EXPECT_EQ(relative.text, "No files matched the diagnostics target.");

  const Answer xyz = call("diagxyz");
  ASSERT_FALSE(xyz.is_error) << xyz.text;
  EXPECT_EQ(xyz.text,
            "{\"targets\":[{\"target\":\"notes.xyz\",\"status\":\"unavailable\",\"diagnostics\":[],\"truncated\":false}],"
            "\"target_set\":{\"truncated\":false,\"walk_exhausted\":false}}");

  const Answer invalid = call("diagbadglob");
  EXPECT_TRUE(invalid.is_error);
  EXPECT_TRUE(invalid.text.starts_with("lsp invalid input: `file` \"**/[z-a].c\" is not a valid glob: ")) << invalid.text;
}

TEST_F(lsp_diagnostics, ExecGivesTheSameAnswer) {
  spit(tree_.project() / "notes.xyz", "not code\n");
  configure(call_rule("diagxyz", "{action: diagnostics, file: notes.xyz}"));
  const CommandResult ran = run_shell("cd " + quoted(tree_.project()) + " && env -u TMUX -u ZELLIJ " + OW_BINARY +
                                      " exec 'please diagxyz' 2>" + quoted(tree_.logs() / "stderr.txt"));
  EXPECT_EQ(ran.status, 0) << ran.out << read_or_empty(tree_.logs() / "stderr.txt");
  std::string log;
  for (const auto& e : fs::directory_iterator(tree_.dir_.path() / "xdg/data/ostrawind/sessions-v1"))
    log += read_or_empty(e.path() / "log.jsonl");
  const std::string expected =
      "{\"targets\":[{\"target\":\"notes.xyz\",\"status\":\"unavailable\",\"diagnostics\":[],\"truncated\":false}],"
      "\"target_set\":{\"truncated\":false,\"walk_exhausted\":false}}";
  EXPECT_NE(log.find(json::serialize(json::value(expected))), std::string::npos) << log.substr(0, 4000);
}

TEST_F(lsp_diagnostics, WorkspaceOfAHundredFilesIsCappedAtSixtyFour) {
  OW_SKIP_WITHOUT_PEER(::access("/usr/bin/clangd", X_OK) == 0, "clangd");
  const fs::path p = tree_.project();
  for (int i = 0; i < 100; ++i) spit(p / ("f" + std::to_string(i) + ".c"), "int f" + std::to_string(i) + "(void) { return 0; }\n");
  spit(p / ".clangd", "CompileFlags:\n  Add: [-xc]\n");
  configure(call_rule("diagall", "{action: diagnostics, file: \"*\"}"));
  ASSERT_NO_FATAL_FAILURE(start());
  const Answer all = call("diagall");
  ASSERT_FALSE(all.is_error) << all.text;
  const json::object collection = collection_of(all);
  EXPECT_EQ(collection.at("targets").as_array().size(), 64u) << all.text;
  EXPECT_TRUE(collection.at("target_set").at("truncated").as_bool());
  EXPECT_FALSE(collection.at("target_set").at("walk_exhausted").as_bool());
  EXPECT_TRUE(all.text.ends_with("\n(diagnostics target capped at 64 files; more files matched)")) << all.text;
}

TEST_F(lsp_diagnostics, PyrightReportsATypeError) {
  const fs::path bin = fs::path(OW_SOURCE_DIR) / "tests/peers/node_modules/.bin";
  OW_SKIP_WITHOUT_PEER(::access((bin / "pyright-langserver").c_str(), X_OK) == 0 && ::access("/usr/bin/node", X_OK) == 0,
                       "pyright-langserver (scripts/install-deps)");
  const fs::path p = tree_.project();
  spit(p / "pyproject.toml", "[project]\nname = \"demo\"\nversion = \"0.1\"\n");
  spit(p / "main.py", "def f() -> int:\n    return 1\n\n\nx: int = \"text\"\n");
  configure(call_rule("diagpy", "{action: diagnostics, file: main.py}"));
  ASSERT_NO_FATAL_FAILURE(start("PATH=" + quoted(bin) + ":\"$PATH\""));
  const Answer py = call("diagpy");
  ASSERT_FALSE(py.is_error) << py.text;
  const json::object collection = collection_of(py);
  EXPECT_EQ(statuses(collection), (std::vector<std::string>{"complete"})) << py.text;
  const auto& list = collection.at("targets").as_array()[0].at("diagnostics").as_array();
  ASSERT_FALSE(list.empty()) << py.text;
  EXPECT_EQ(list[0].at("severity").as_int64(), 1) << py.text;
  EXPECT_EQ(list[0].at("range").at("start").at("line").as_int64(), 4) << py.text;
}

TEST_F(lsp_diagnostics, FakeServersCoverPullPushAndFailures) {
  const fs::path p = tree_.project();
  spit(p / "fake.root", "");
  const std::string script = (fs::path(OW_SOURCE_DIR) / "tests/peers/fake_lsp.py").string();
  struct Server {
    std::string mode;
    std::string extension;
  };
  const std::vector<Server> servers = {{"push-late", "late"},   {"pull-empty-then-items", "pullempty"},
                                       {"pull-unsupported", "nopull"}, {"silent", "silent"},
                                       {"sixty", "sixty"},      {"exit-after-publish", "dies"},
                                       {"budget", "bud"}};
  std::string lsp = "  lsp:\n    servers:\n";
  for (const auto& s : servers) {
    // One program per mode, outside the project: servers may not share a command.
    const fs::path program = tree_.dir_.path() / "bin" / ("fake-" + s.extension);
    fs::create_directories(program.parent_path());
    spit(program, "#!/bin/sh\nexec python3 " + script + " " + s.mode + "\n");
    fs::permissions(program, fs::perms::owner_all);
    lsp += "      fake_" + s.extension + ":\n        command: " + program.string() + "\n        file_types: [" +
           s.extension + "]\n        root_markers: [fake.root]\n";
    if (s.extension != "bud") spit(p / ("doc." + s.extension), "line one\nline two\n");
  }
  for (const char* name : {"a", "b", "c", "d", "e"}) spit(p / (std::string(name) + ".bud"), "budget\n");
  struct Row {
    std::string word;
    std::string input;
    std::vector<std::string> statuses;
    std::vector<std::string> messages;   // of the first target, in order
    bool truncated = false;
  };
  std::vector<std::string> fifty;
  for (int i = 0; i < 50; ++i) fifty.push_back("problem " + std::to_string(i));
  const std::vector<Row> rows = {
      {"diaglate", "{action: diagnostics, file: doc.late}", {"complete"}, {"late problem"}},
      {"diagpullempty", "{action: diagnostics, file: doc.pullempty}", {"complete"}, {"pulled problem"}},
      // The pull was sent but never answered: the pushed set is reported, as partial.
      {"diagnopull", "{action: diagnostics, file: doc.nopull}", {"partial"}, {"pushed problem"}},
      {"diagsilent", "{action: diagnostics, file: doc.silent}", {"timed_out"}, {}},
      {"diagsixty", "{action: diagnostics, file: doc.sixty}", {"complete"}, fifty, true},
      {"diagdies", "{action: diagnostics, file: doc.dies}", {"unavailable"}, {}},
      {"diagbudget", "{action: diagnostics, file: \"**/*.bud\", timeout_seconds: 10}",
       {"complete", "complete", "timed_out", "timed_out", "timed_out"}, {}},
  };
  std::string rules;
  for (const Row& row : rows) rules += call_rule(row.word, row.input);
  rules += call_rule("diagstatus", "{action: status}");
  configure(rules, lsp);
  ASSERT_NO_FATAL_FAILURE(start("OSTRAWIND_TEST_LSP_ANALYSIS_WAIT_MS=5000"));

  for (const Row& row : rows) {
    const Answer answer = call(row.word);
    ASSERT_FALSE(answer.is_error) << row.word << ": " << answer.text;
    const json::object collection = collection_of(answer);
    EXPECT_EQ(statuses(collection), row.statuses) << row.word << ": " << answer.text;
    if (collection.at("targets").as_array().empty()) continue;
    const auto& first = collection.at("targets").as_array()[0].as_object();
    std::vector<std::string> messages;
    for (const auto& d : first.at("diagnostics").as_array()) messages.emplace_back(d.at("message").as_string());
    EXPECT_EQ(messages, row.messages) << row.word << ": " << answer.text;
    EXPECT_EQ(first.at("truncated").as_bool(), row.truncated) << row.word;
    EXPECT_EQ(count_of(answer.text, "\n(diagnostics capped at 50 messages)"), row.truncated ? 1u : 0u) << row.word;
  }
  // The server that died under its document left its trace in the failure ledger.
  const Answer status = call("diagstatus");
  EXPECT_NE(status.text.find("document_cleanup"), std::string::npos) << status.text;
}

}  // namespace
}  // namespace ow::e2e
