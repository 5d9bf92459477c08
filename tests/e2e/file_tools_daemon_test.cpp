// File work in the real daemon that `ostrawind new --no-attach` starts, its model the offline
// scripted provider configured in the user's own configuration: file_delete of a link that
// leads out of the project removes the link alone, and a tool result above the durable cap is
// kept whole in a private spill file under the session's tool-results directory, which the
// recorded result names. Answers are read from GET /history over a real socket with curl and
// from the session's log on disk.
#include <signal.h>
#include <sys/stat.h>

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

bool wait_until(const std::function<bool()>& done, int seconds = 60) {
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

// One scripted rule: a prompt holding `word` is answered once with a call of `tool`.
std::string call_rule(std::string_view word, std::string_view tool, std::string_view input) {
  return "        - {matcher: {substring: \"" + std::string(word) + "\"}, count: 1, response: {tool_use: {calls: [{id: " +
         std::string(word) + ", name: " + std::string(tool) + ", input: " + std::string(input) + "}]}}}\n";
}

constexpr std::size_t kBigOutput = 150000;

class file_tools_daemon : public ::testing::Test {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_curl_and_python3(), "curl and python3");
    std::string rules;
    rules += call_rule("dellink", "file_delete", "{path: out_link}");
    rules += call_rule("bigout", "skill", "{name: big}");
    spit(tree_.dir_.path() / "xdg/config/ostrawind/config.yaml",
         scripted_config(rules, "daemon:\n  cache_warming: never\n", "{ignore: {text: \"done\"}}"));
    spit(tree_.project() / ".ostrawind" / "config.yaml", "{}\n");
    // A deletion is asked about unless a rule allows it.
    spit(tree_.project() / ".ostrawind" / "permissions.local.yaml", "version: 2\nallow: [{tool: file_delete}]\n");
    // A skill body above the durable cap: the tool's answer carries it whole.
    std::string body;
    while (body.size() < kBigOutput) body += "x\n";
    spit(tree_.project() / ".ostrawind/skills/big/SKILL.md", "---\ndescription: a big skill\n---\n" + body);
    outside_ = tree_.dir_.path() / "outside.txt";
    spit(outside_, "outside\n");
    fs::create_symlink(outside_, tree_.project() / "out_link");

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
  void TearDown() override {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    SpawnTree::reap(pid_);
  }

  CommandResult run(const std::string& args) {
    return run_shell("cd " + quoted(tree_.project()) + " && env -u TMUX -u ZELLIJ " + OW_BINARY + " " + args + " 2>" +
                     quoted(tree_.logs() / "stderr.txt"));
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
  // The result the session's log on disk keeps for the call: the text of the entry's result
  // whose "tool_use_id" is the call's.
  static std::string result_text(const boost::json::value& v, std::string_view call_id) {
    if (const auto* o = v.if_object()) {
      const auto* id = o->if_contains("tool_use_id");
      const auto* content = o->if_contains("content");
      if (id && id->is_string() && id->as_string() == call_id && content && content->is_object())
        if (const auto* text = content->as_object().if_contains("text"); text && text->is_string())
          return std::string(text->as_string());
      for (const auto& [key, member] : *o)
        if (std::string found = result_text(member, call_id); !found.empty()) return found;
    } else if (const auto* a = v.if_array()) {
      for (const auto& element : *a)
        if (std::string found = result_text(element, call_id); !found.empty()) return found;
    }
    return {};
  }
  std::string durable_result(std::string_view call_id) const {
    for (const std::string& line : lines_of(read_or_empty(session_dir() / "log.jsonl"))) {
      boost::system::error_code ec;
      const boost::json::value v = boost::json::parse(line, ec);
      if (ec || !v.is_object()) continue;
      const auto* message = v.as_object().if_contains("message");
      if (message == nullptr) continue;
      if (std::string found = result_text(*message, call_id); !found.empty()) return found;
    }
    return {};
  }
  Answer call(const std::string& word) {
    core::PromptRequest request;
    request.content = "please " + word;
    const fs::path body = tree_.dir_.path() / "body.json";
    spit(body, rl::to_json(request));
    const std::size_t ended = count_of(read_or_empty(session_dir() / "log.jsonl"), "\"turn_outcome_v1\"");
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
    std::optional<Answer> answer;
    EXPECT_TRUE(wait_until([&] { return (answer = answer_in_history(word)).has_value(); })) << curl("/history");
    EXPECT_TRUE(wait_until(
        [&] { return count_of(read_or_empty(session_dir() / "log.jsonl"), "\"turn_outcome_v1\"") > ended; }));
    return answer.value_or(Answer{});
  }

  SpawnTree tree_;
  fs::path outside_;
  std::string id_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::string token_;
};

TEST_F(file_tools_daemon, DeletingALinkThatLeadsOutsideRemovesTheLinkOnly) {
  const Answer deleted = call("dellink");
  EXPECT_FALSE(deleted.is_error) << deleted.text;
  EXPECT_EQ(deleted.text, "deleted out_link");
  std::error_code ec;
  EXPECT_EQ(fs::symlink_status(tree_.project() / "out_link", ec).type(), fs::file_type::not_found);
  EXPECT_EQ(read_or_empty(outside_), "outside\n");
}

TEST_F(file_tools_daemon, AnOversizedResultIsKeptWholeInAPrivateSpillFile) {
  const Answer big = call("bigout");
  EXPECT_FALSE(big.is_error) << big.text.substr(0, 200);
  std::string durable;
  ASSERT_TRUE(wait_until([&] { return !(durable = durable_result("bigout")).empty(); }))
      << read_or_empty(session_dir() / "log.jsonl").substr(0, 3000);
  std::smatch spill;
  ASSERT_TRUE(std::regex_search(durable, spill, std::regex("spill_path=([^;]+);")))
      << durable.size() << " bytes: " << durable.substr(0, 300) << " ... " << durable.substr(durable.size() > 300 ? durable.size() - 300 : 0);
  const fs::path file = spill[1].str();
  EXPECT_EQ(file.parent_path().filename(), "tool-results");
  EXPECT_EQ(fs::canonical(file.parent_path().parent_path()), fs::canonical(session_dir()));
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0) << file;
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string spilled = read_or_empty(file);
  EXPECT_GE(spilled.size(), kBigOutput);
  EXPECT_GE(count_of(spilled, "x\n"), kBigOutput / 2) << "the whole answer";
  EXPECT_LE(durable.size(), 102400u);
}

}  // namespace
}  // namespace ow::e2e
