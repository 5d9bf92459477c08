// Plan files through the real binary in a fresh HOME with the configuration in the user layer
// ($XDG_CONFIG_HOME/ostrawind): the offline scripted provider calls write_plan and edit_plan
// in `ostrawind exec`, and in a daemon started by `ostrawind new --no-attach` that is stopped
// and resumed by `ostrawind continue --no-attach`, so the plan epoch is rebuilt from the log.
// python3 reads the session directory and log.jsonl.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/test_peers.hpp"
#include "core/wire/prompt_bodies.hpp"
#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/path_helpers.hpp"
#include "daemon/process_files/registry.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"

namespace ow::e2e {
namespace {

using session_history::testing::slurp;

// What python3 finds: the session directory's plan files (name and content) and the order of
// the log's plan deltas and carriers, one per line.
constexpr std::string_view kReader = R"py(
import json, os, sys
d = sys.argv[1]
for name in sorted(os.listdir(d)):
    if name.startswith('plan') or name.startswith('.plan'):
        print('file', name, json.dumps(open(os.path.join(d, name)).read()))
for line in open(os.path.join(d, 'log.jsonl')):
    text = json.dumps(json.loads(line))
    for kind in ('"unflag_important"', '"flag_important"', '"active_plan_set"', '<active-plan>'):
        if kind in text:
            print('log', kind.strip('"'))
)py";

bool have_python3() { return run_shell("/usr/bin/python3 -c 'import json' && echo yes").out == "yes\n"; }

class plan_files : public ::testing::Test, public SpawnTree {
 protected:
  plan_files() {
    // Only the user layer configures this run.
    fs::remove(project() / ".ostrawind" / "config.yaml");
  }
  ~plan_files() override {
    for (const auto& record : daemon::registry::list_and_cleanup(sessions_root())) {
      if (record.pid == static_cast<std::uint32_t>(::getpid())) continue;
      ::kill(static_cast<pid_t>(record.pid), SIGTERM);
      SpawnTree::reap(static_cast<pid_t>(record.pid));
    }
  }
  // `extra`: more top-level configuration.
  void user_config(const std::string& rules, const std::string& extra = "") {
    fs::create_directories(dir_ / "xdg/config/ostrawind");
    session_history::testing::spit(dir_ / "xdg/config/ostrawind/config.yaml",
                                   scripted_config(rules, extra, "{ignore: {text: \"noted\"}}"));
  }
  static fs::path sessions_root() { return daemon::path_helpers::resolve_sessions_dir(std::nullopt).value(); }
  fs::path only_session() const {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(sessions_root()))
      if (e.is_directory()) found.push_back(e.path());
    EXPECT_EQ(found.size(), 1u);
    if (found.empty()) return {};
    return daemon::session_store::SessionStorage(sessions_root())
        .resolve_dir(*core::SessionId::parse(found.front().filename().string()));
  }
  CommandResult ow(const std::string& args) const {
    return run_shell("cd " + quoted(project()) + " && env -u TMUX timeout 60 " + OW_BINARY + " " + args + " 2>" +
                     quoted(logs() / "stderr.txt"));
  }
  std::string read_session(const fs::path& session) const {
    session_history::testing::spit(dir_ / "reader.py", std::string(kReader));
    return run_shell("/usr/bin/python3 " + quoted(dir_ / "reader.py") + " " + quoted(session)).out;
  }
  static std::string json_text(std::string_view text) { return boost::json::serialize(boost::json::string(text)); }
  static bool wait_for(const std::function<bool()>& done) {
    for (int i = 0; i < 3000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
  }
  static std::string log_of(const fs::path& session) {
    std::error_code ec;
    return fs::exists(session / "log.jsonl", ec) ? slurp(session / "log.jsonl") : std::string();
  }
  int post_prompt(const std::string& id, const std::string& content) {
    const core::SessionRecord record = daemon::registry::read_for_session(sessions_root(), *core::SessionId::parse(id)).value();
    const std::string token =
        daemon::credential::DaemonCredential::read_and_validate(*record.credential_file_path).value().token;
    core::PromptRequest request;
    request.content = content;
    session_history::testing::spit(dir_ / "body", rl::to_json(request));
    for (int i = 0; i < 500; ++i) {
      const std::string out = run_shell("curl -s --http1.1 -o /dev/null -X POST --data-binary @" + quoted(dir_ / "body") +
                                        " -H 'Content-Type: application/json' -H 'Authorization: Bearer " + token +
                                        "' -w '%{http_code}' http://127.0.0.1:" + std::to_string(record.port) + "/prompt")
                                  .out;
      if (out != "409") return out.empty() ? 0 : std::stoi(out);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 409;
  }
  void stop(const std::string& id) {
    const core::SessionRecord record = daemon::registry::read_for_session(sessions_root(), *core::SessionId::parse(id)).value();
    ::kill(static_cast<pid_t>(record.pid), SIGTERM);
    const int status = SpawnTree::reap(static_cast<pid_t>(record.pid));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
};

TEST_F(plan_files, ExecWritesRewritesAndEditsThePlan) {
  OW_SKIP_WITHOUT_PEER(have_python3(), "python3");
  user_config(
      "        - {matcher: {history_contains: \"plan updated: \"}, response: {text: \"plan ready\"}}\n"
      "        - {matcher: {history_contains: \"plan-002.md\"}, count: 1, response: {tool_use: {calls: [{id: e1, "
      "name: edit_plan, input: {old_string: \"second\", new_string: \"2nd\"}}]}}}\n"
      "        - {matcher: {history_contains: \"plan written: \"}, count: 1, response: {tool_use: {calls: [{id: w2, "
      "name: write_plan, input: {content: \"# Plan\\nsecond draft\\n\"}}]}}}\n"
      "        - {matcher: {substring: \"make a plan\"}, count: 1, response: {tool_use: {calls: [{id: w1, "
      "name: write_plan, input: {content: \"\\n# Plan\\nfirst draft\\n\"}}]}}}\n");
  const CommandResult run = ow("exec --facet plan 'make a plan'");
  ASSERT_EQ(run.status, 0) << run.out << slurp(logs() / "stderr.txt");
  EXPECT_EQ(run.out, "plan ready\n");
  const fs::path session = only_session();
  const std::string p1 = (session / "plan-001.md").string();
  const std::string p2 = (session / "plan-002.md").string();
  EXPECT_EQ(read_session(session),
            "file plan-001.md \"\\n# Plan\\nfirst draft\\n\"\n"
            "file plan-002.md \"# Plan\\n2nd draft\\n\"\n"
            "log flag_important\nlog active_plan_set\nlog <active-plan>\n"
            "log unflag_important\nlog flag_important\nlog active_plan_set\nlog <active-plan>\n");
  const std::string log = log_of(session);
  EXPECT_NE(log.find(json_text("plan written: " + p1)), std::string::npos) << log;
  EXPECT_NE(log.find(json_text("plan written: " + p2)), std::string::npos) << log;
  EXPECT_NE(log.find(json_text("plan updated: " + p2)), std::string::npos) << log;
  // Each successful plan write or edit asks the model to review the plan before its hand-off.
  std::size_t reviews = 0;
  for (std::size_t at = log.find("\"slug\":\"plan-review-required\""); at != std::string::npos;
       at = log.find("\"slug\":\"plan-review-required\"", at + 1))
    ++reviews;
  EXPECT_EQ(reviews, 3u) << log;
}

TEST_F(plan_files, TheActivePlanOutlivesADaemonRestart) {
  OW_SKIP_WITHOUT_PEER(have_python3() && have_curl(), "python3 and curl");
  user_config(
      "        - {matcher: {substring: \"edit first\"}, count: 1, response: {tool_use: {calls: [{id: e0, "
      "name: edit_plan, input: {old_string: a, new_string: b}}]}}}\n"
      "        - {matcher: {substring: \"make a plan\"}, count: 1, response: {tool_use: {calls: [{id: w1, "
      "name: write_plan, input: {content: \"# Plan\\nstep one\\n\"}}]}}}\n"
      "        - {matcher: {substring: \"edit it\"}, count: 1, response: {tool_use: {calls: [{id: e1, "
      "name: edit_plan, input: {old_string: \"step one\", new_string: \"step 1\"}}]}}}\n",
      "active_session: {default_facet: plan}\n");
  const CommandResult started = ow("new --no-attach --prompt 'edit first'");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(started.out, m, std::regex("session_id=([0-9a-z_-]+) port=")))
      << started.out << slurp(logs() / "stderr.txt");
  const std::string id = m[1];
  const fs::path session = only_session();
  ASSERT_TRUE(wait_for([&] {
    return log_of(session).find("no active plan has been written; call write_plan first") != std::string::npos;
  })) << log_of(session);
  ASSERT_EQ(post_prompt(id, "make a plan"), 202);
  ASSERT_TRUE(wait_for([&] { return log_of(session).find("plan written: ") != std::string::npos; }));
  // The second turn's answer ends it before the stop.
  ASSERT_TRUE(wait_for([&] { return count_of(log_of(session), "\"noted\"") >= 2; })) << log_of(session);
  stop(id);

  const CommandResult resumed = ow("continue --no-attach " + id);
  ASSERT_NE(resumed.out.find("port="), std::string::npos) << resumed.out << slurp(logs() / "stderr.txt");
  ASSERT_EQ(post_prompt(id, "edit it"), 202);
  const std::string updated = json_text("plan updated: " + (session / "plan-001.md").string());
  ASSERT_TRUE(wait_for([&] { return log_of(session).find(updated) != std::string::npos; })) << log_of(session);
  EXPECT_EQ(slurp(session / "plan-001.md"), "# Plan\nstep 1\n");
}

}  // namespace
}  // namespace ow::e2e
