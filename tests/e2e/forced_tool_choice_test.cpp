// A sub-agent that must end with `exit_tool`, on a Chat Completions server on 127.0.0.1
// (fake_chat_completions.py) that answers HTTP 400 to any request forcing a function: the
// session is started with `ostrawind new` in a fresh HOME with its configuration in the user
// layer, the parent delegates, the sub-agent answers text, its wrap-up forces `exit_tool` and is
// refused, and the turn retries once with the reminder instead and completes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include <boost/json.hpp>

#include "base/test_peers.hpp"
#include "cli_session.hpp"
#include "daemon_session.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon/process_files/session_store.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"

namespace ow::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kMarker = "MARK-5c81";
constexpr std::string_view kReminder = "tool with your final result";
constexpr std::string_view kBackstop = "\"event\":\"forced_tool_choice.runtime_backstop\"";

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class ForcedToolChoiceRefused : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override { OW_SKIP_WITHOUT_PEER(have_curl_and_python3(), "curl and python3"); }

  void TearDown() override {
    for (const core::SessionRecord& record : daemon::registry::list_and_cleanup(sessions_dir()))
      stop_process(static_cast<pid_t>(record.pid));
    if (server_ > 0) {
      ::kill(server_, SIGTERM);
      SpawnTree::reap(server_);
    }
    ::unsetenv("OSTRAWIND_DATA_PATH");
  }

  fs::path data() const { return dir_ / "data"; }
  fs::path sessions_dir() const { return data() / "sessions"; }
  fs::path records() const { return dir_ / "requests"; }

  // The server refusing forced choices, then a session on it with the configuration in the
  // user layer only.
  void start(const std::string& rules) {
    ::setenv("OSTRAWIND_DATA_PATH", data().c_str(), 1);
    const fs::path rules_file = dir_ / "rules.json";
    spit(rules_file, rules);
    const fs::path port_file = dir_ / "server.port";
    server_ = start_fake_chat_completions(port_file, records(), rules_file, {{"FAKE_REFUSE_FORCED_CHOICE", "1"}});
    ASSERT_FALSE(slurp(port_file).empty()) << "the fake model server did not start";
    spit(project() / ".ostrawind/subagents/helper.md",
         "---\nname: helper\ndescription: Helps.\n---\nDo what the task says.\n");
    fs::remove(project() / ".ostrawind" / "config.yaml");
    spit(dir_ / "xdg/config/ostrawind/config.yaml",
         "providers:\n  pf:\n    kind: {type: custom_open_ai_compatible}\n    protocol: openai_chat_completions\n"
         "    url: \"http://127.0.0.1:" + slurp(port_file) + "/v1\"\n" +
         "    auth: {type: static_key, key: \"sk-test\"}\n"
         "models:\n  m: {provider: pf, provider_name: m-1, class: full, context_window: 100000}\n"
         "modelgroups:\n  \"ostrawind:default_model_full\": m\n"
         "default_model: m\n"
         "daemon:\n  cache_warming: never\n  retry: {max_retries: 0}\n");
    auto session = CliSession::start(project(), sessions_dir());
    ASSERT_TRUE(session) << session.error();
    session_ = *session;
  }

  fs::path session_dir() const {
    return daemon::session_store::SessionStorage(sessions_dir()).resolve_dir(*core::SessionId::parse(session_.id));
  }
  std::vector<boost::json::object> messages() const {
    std::vector<boost::json::object> out;
    const fs::path p = session_dir() / "log.jsonl";
    if (!fs::exists(p)) return out;
    for (const std::string& line : lines_of(slurp(p))) {
      boost::system::error_code ec;
      const boost::json::value entry = boost::json::parse(line, ec);
      if (ec || !entry.is_object()) continue;
      const auto* message = entry.as_object().if_contains("message");
      if (message && message->is_object()) out.push_back(message->as_object());
    }
    return out;
  }
  std::vector<boost::json::object> completions() const {
    std::vector<boost::json::object> out;
    for (const auto& m : messages())
      if (m.at("type") == "subagent_complete") out.push_back(m);
    return out;
  }
  // The bodies the sub-agent sent, in order: those offering `exit_tool`.
  std::vector<boost::json::object> subagent_requests() const {
    std::vector<boost::json::object> out;
    for (int n = 1; fs::exists(records() / (std::to_string(n) + ".json")); ++n) {
      const boost::json::value body = boost::json::parse(slurp(records() / (std::to_string(n) + ".json")));
      const auto* tools = body.as_object().if_contains("tools");
      if (tools == nullptr) continue;
      for (const auto& tool : tools->as_array())
        if (tool.at("function").at("name") == "exit_tool") {
          out.push_back(body.as_object());
          break;
        }
    }
    return out;
  }
  // Everything the session's daemons logged.
  std::string daemon_logs() const {
    std::string out;
    if (!fs::exists(data() / "logs")) return out;
    for (const auto& entry : fs::directory_iterator(data() / "logs")) out += slurp(entry.path());
    return out;
  }

  pid_t server_ = -1;
  CliSession session_;
};

TEST_F(ForcedToolChoiceRefused, TheWrapUpRetriesOnceWithTheReminderAndTheSubagentCompletes) {
  start(R"([{"last": "start the helper", "calls": [{"name": "subagent", "arguments": {"subagent_type": "helper", )"
        R"("prompt": "go"}}]}, {"last": ")" + std::string(kReminder) +
        R"(", "calls": [{"name": "exit_tool", "arguments": {"success": true, "summary": ")" + std::string(kMarker) +
        R"("}}]}])");
  const HttpReply posted =
      session_.request(dir_ / "prompt.json", "POST", "/prompt", R"({"content":"start the helper"})");
  ASSERT_EQ(posted.status, 202) << posted.body;
  ASSERT_TRUE(eventually([&] { return !completions().empty(); })) << daemon_logs();

  const boost::json::object done = completions().front();
  EXPECT_EQ(done.at("outcome").at("kind").as_string(), "success") << boost::json::serialize(done);
  EXPECT_NE(std::string(done.at("result_summary").as_string()).find(kMarker), std::string::npos)
      << boost::json::serialize(done);

  // Its text answer, the forced wrap-up the server refused, and the one retry on the reminder.
  const std::vector<boost::json::object> sent = subagent_requests();
  ASSERT_EQ(sent.size(), 3u) << daemon_logs();
  EXPECT_FALSE(sent[0].contains("tool_choice")) << boost::json::serialize(sent[0]);
  ASSERT_TRUE(sent[1].contains("tool_choice")) << boost::json::serialize(sent[1]);
  EXPECT_EQ(sent[1].at("tool_choice"), boost::json::parse(R"({"type":"function","function":{"name":"exit_tool"}})"));
  EXPECT_EQ(boost::json::serialize(sent[1].at("messages")).find(kReminder), std::string::npos);
  EXPECT_FALSE(sent[2].contains("tool_choice")) << boost::json::serialize(sent[2]);
  EXPECT_NE(boost::json::serialize(sent[2].at("messages")).find(kReminder), std::string::npos)
      << boost::json::serialize(sent[2]);

  const std::string logged = daemon_logs();
  ASSERT_EQ(count(logged, kBackstop), 1u) << logged;
  const std::size_t at = logged.find(kBackstop);
  const std::string line = logged.substr(logged.rfind('\n', at) + 1, logged.find('\n', at) - logged.rfind('\n', at) - 1);
  for (const char* field : {"\"level\":\"WARN\"", "zero-output forced tool_choice submission rejected with HTTP 400",
                            "switching to reminder path", "\"outgoing_attempt_forced\":true",
                            "\"subagent_handle\":\"helper:"})
    EXPECT_NE(line.find(field), std::string::npos) << field << " in " << line;
}

}  // namespace
}  // namespace ow::e2e
