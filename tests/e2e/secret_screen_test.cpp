// Secret text in what a process prints that reaches the model other than as a tool result, through
// the real daemon that `ostrawind new --no-attach` starts, its model a python3 Chat Completions
// server on 127.0.0.1 that records every request body: a background job's output tail (in the
// queued notification, its event, its side file and the history), a shared local command's
// output and a hook's context (in the next request the model gets). A secret file's line and a
// secret word's value become "[secret withheld]"; ordinary output passes unchanged.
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
#include "core/wire/turn_control_bodies.hpp"
#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/path_helpers.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon/process_files/session_store.hpp"
#include "daemon_session.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"

namespace ow::e2e {
namespace {

using session_history::testing::slurp;

constexpr std::string_view kWithheld = "[secret withheld]";
constexpr std::string_view kKeyLine = "SSHKEYLINE-e5b1-AAAA-BBBB";
constexpr std::string_view kToken = "tok-e5b1-ACME-VALUE";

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

bool holds_a_secret(std::string_view text) {
  return text.find(kKeyLine) != std::string_view::npos || text.find(kToken) != std::string_view::npos;
}

// A job that prints a copy of the secret file (made by an earlier step, as `cp` would) and a
// file holding the token, and a control job that prints ordinary text.
constexpr std::string_view kRules = R"([
  {"last": "start the jobs", "calls": [
    {"name": "shell_exec", "arguments": {"command": "cat copy/key.txt copy/token.txt; echo PLAIN-e5b1-JOB", "background": true}},
    {"name": "shell_exec", "arguments": {"command": "echo PLAIN-e5b1-CONTROL", "background": true}}]}
])";

class secret_screen : public ::testing::Test {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_curl_and_python3(), "curl and python3");
    fs::create_directories(records());
    spit(tree_.dir_.path() / "rules.json", std::string(kRules));
    model_ = ::fork();
    if (model_ == 0) {
      const std::string script = std::string(OW_SOURCE_DIR) + "/tests/e2e/fake_chat_completions.py";
      const std::string rules = (tree_.dir_.path() / "rules.json").string();
      ::execl("/usr/bin/python3", "python3", script.c_str(), port_file().c_str(), records().c_str(), rules.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_TRUE(wait_until([&] { return fs::exists(port_file()); }));
    spit(tree_.dir_.path() / "home/.ssh/id_rsa", "-----BEGIN KEY-----\n" + std::string(kKeyLine) + "\n");
    spit(tree_.project() / "copy/key.txt", std::string(kKeyLine) + "\n");
    spit(tree_.project() / "copy/token.txt", "TOKEN=" + std::string(kToken) + "\n");
    // The user's own configuration: the model, the secrets, and completions held for the next
    // prompt so that the queue can be read before it is delivered.
    const fs::path user = tree_.dir_.path() / "xdg/config/ostrawind";
    spit(user / "config.yaml",
         "providers:\n  fake:\n    kind: {type: custom_open_ai_compatible}\n    protocol: openai_chat_completions\n"
         "    url: \"http://127.0.0.1:" + slurp(port_file()) + "/v1\"\n    auth: {type: static_key, key: \"sk-test\"}\n"
         "models:\n  m: {provider: fake, provider_name: m-1, class: full, context_window: 100000}\n"
         "daemon:\n  cache_warming: never\nnotifications: {auto_drain_notifications: false}\n"
         "permissions:\n  secret_words: [ACME_API_TOKEN]\n  secret_files: [\"~/.ssh/id_rsa\"]\n");
    // A hook keeps the daemon's environment, the token with it; what it adds reaches the model.
    boost::json::object hook{{"name", "ctx"},
                             {"event", "session_start"},
                             {"handler", boost::json::object{{"bash",
                                                              "printf '{\"outcome\":\"allow\",\"additional_context\":"
                                                              "\"hook saw %s and %s and PLAIN-e5b1-HOOK\"}' "
                                                              "\"$(cat copy/key.txt)\" \"$ACME_API_TOKEN\""}}}};
    spit(user / "hooks.json", "[" + boost::json::serialize(hook) + "]\n");
    spit(tree_.project() / ".ostrawind" / "config.yaml", "{}\n");
    spit(tree_.project() / ".ostrawind" / "permissions.yaml", "version: 2\nallow: [{tool: shell_exec}]\n");
  }
  void TearDown() override {
    if (follower_ > 0) {
      ::kill(follower_, SIGTERM);
      SpawnTree::reap(follower_);
    }
    for (const auto& record : daemon::registry::list_and_cleanup(sessions())) {
      ::kill(static_cast<pid_t>(record.pid), SIGTERM);
      SpawnTree::reap(static_cast<pid_t>(record.pid));
    }
    if (model_ > 0) {
      ::kill(model_, SIGTERM);
      SpawnTree::reap(model_);
    }
  }

  fs::path port_file() const { return tree_.dir_.path() / "model.port"; }
  fs::path records() const { return tree_.dir_.path() / "requests"; }
  fs::path events_file() const { return tree_.dir_.path() / "events.txt"; }
  fs::path sessions() const { return daemon::path_helpers::resolve_sessions_dir(std::nullopt).value(); }
  fs::path session_dir() const {
    return daemon::session_store::SessionStorage(sessions()).resolve_dir(*core::SessionId::parse(id_));
  }
  std::string log() const { return read_or_empty(session_dir() / "log.jsonl"); }
  std::string side_file() const { return read_or_empty(session_dir() / "log.jsonl.notifications"); }
  std::size_t side_file_entries() const {
    const std::string text = side_file();
    return text.empty() ? 0 : boost::json::parse(text).as_array().size();
  }
  std::string events() const { return read_or_empty(events_file()); }

  // The daemon is started with the token exported, as a user's shell would have it.
  void start() {
    const CommandResult ran = run_shell("cd " + quoted(tree_.project()) + " && env -u TMUX -u ZELLIJ ACME_API_TOKEN=" +
                                        std::string(kToken) + " " + OW_BINARY + " new --no-attach 2>" +
                                        quoted(tree_.logs() / "stderr.txt"));
    std::smatch m;
    ASSERT_TRUE(std::regex_match(ran.out, m, std::regex("session_id=([0-9a-z_-]+) port=([0-9]+)\n")))
        << ran.out << slurp(tree_.logs() / "stderr.txt");
    id_ = m[1];
    const core::SessionRecord record = daemon::registry::read_for_session(sessions(), *core::SessionId::parse(id_)).value();
    port_ = record.port;
    token_ = daemon::credential::DaemonCredential::read_and_validate(*record.credential_file_path).value().token;
    follow();
  }
  // Every event the stream carries, as JSON on a line of its own.
  void follow() {
    static constexpr std::string_view kFollower =
        "import json, sys\n"
        "sys.path.insert(0, sys.argv[4])\n"
        "from sse_client import SseReader, open_stream\n"
        "conn, response = open_stream(int(sys.argv[1]), sys.argv[2], '/events', timeout=300)\n"
        "out = open(sys.argv[3], 'a')\n"
        "out.write('connected %d\\n' % response.status); out.flush()\n"
        "reader = SseReader(response)\n"
        "while True:\n"
        "    frame = reader.next_frame()\n"
        "    if frame is None: break\n"
        "    out.write((frame.get('data') or '').replace('\\n', ' ') + '\\n'); out.flush()\n";
    const fs::path script = tree_.dir_.path() / "follow.py";
    spit(script, kFollower);
    follower_ = ::fork();
    if (follower_ == 0) {
      const std::string port = std::to_string(port_);
      const std::string e2e_dir = std::string(OW_SOURCE_DIR) + "/tests/e2e";
      const std::string out = events_file().string();
      ::execl("/usr/bin/python3", "python3", script.c_str(), port.c_str(), token_.c_str(), out.c_str(), e2e_dir.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_TRUE(wait_until([&] { return count_of(events(), "connected 200") == 1; }));
  }

  // The body, then the status on its own line.
  std::string curl(const std::string& args, const std::string& path) const {
    return run_shell("curl -s --http1.1 -H 'Authorization: Bearer " + token_ + "' -w '\\n%{http_code}' " + args +
                     "http://127.0.0.1:" + std::to_string(port_) + path)
        .out;
  }
  std::string post(const std::string& path, const std::string& json) {
    const fs::path body = tree_.dir_.path() / "body.json";
    spit(body, json);
    std::string out;
    // A turn still ending holds the slot for a moment: try again until it is free.
    for (int i = 0; i < 1000; ++i) {
      out = curl("-X POST -H 'Content-Type: application/json' --data-binary @" + quoted(body) + " ", path);
      if (!out.ends_with("\n409")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return out;
  }
  // Posts the prompt and waits for the request it makes the model answer.
  std::string prompt(const std::string& content) {
    core::PromptRequest request;
    request.content = content;
    const std::size_t answered = count_of(log(), "all done");
    const std::size_t asked = requests().size();
    const std::string answer = post("/prompt", rl::to_json(request));
    EXPECT_TRUE(answer.ends_with("\n202")) << answer;
    // The turn's last answer is in the history; its first request is the one the prompt made.
    EXPECT_TRUE(wait_until([&] { return count_of(log(), "all done") > answered; })) << content;
    const std::vector<std::string> bodies = requests();
    for (std::size_t i = asked; i < bodies.size(); ++i)
      if (bodies[i].find(content) != std::string::npos) return bodies[i];
    ADD_FAILURE() << "no request holds " << content;
    return {};
  }
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (std::size_t n = 1; fs::exists(records() / (std::to_string(n) + ".json")); ++n)
      out.push_back(slurp(records() / (std::to_string(n) + ".json")));
    return out;
  }
  // The output tails the queued notifications carry, by the job's command word.
  std::map<std::string, std::string> queued_tails() const {
    std::map<std::string, std::string> out;
    const boost::json::value queued = boost::json::parse(side_file());
    for (const auto& entry : queued.as_array()) {
      const auto& n = entry.as_object().at("notification").as_object();
      const auto& detail = n.at("detail").as_object();
      out[std::string(n.at("source").as_string())] = std::string(detail.at("output_tail").as_string());
    }
    return out;
  }

  SpawnTree tree_;
  pid_t model_ = -1;
  pid_t follower_ = -1;
  std::string id_;
  std::uint16_t port_ = 0;
  std::string token_;
};

TEST_F(secret_screen, ProcessOutputReachesTheModelAndTheRecordsWithoutTheSecrets) {
  start();
  // The hook's context rides with the first prompt.
  const std::string first = prompt("start the jobs");
  EXPECT_NE(first.find("PLAIN-e5b1-HOOK"), std::string::npos) << first;
  EXPECT_NE(first.find(std::string("hook saw ") + std::string(kWithheld) + " and " + std::string(kWithheld)),
            std::string::npos)
      << first;
  EXPECT_FALSE(holds_a_secret(first)) << first;

  // Both completions queued: the job's tail withheld in the side file and in the events, the
  // control's as it was printed.
  ASSERT_TRUE(wait_until([&] { return side_file_entries() == 2; })) << side_file();
  ASSERT_TRUE(wait_until([&] { return count_of(events(), "\"notification_queued\"") == 2; })) << events();
  std::string job_tail;
  std::string control_tail;
  for (const auto& [source, tail] : queued_tails()) (source.find("cat-copy") != std::string::npos ? job_tail : control_tail) = tail;
  const std::string w(kWithheld);
  EXPECT_NE(job_tail.find("\nstdout:\n" + w + "\nTOKEN=" + w + "\nPLAIN-e5b1-JOB\n\nstderr:"), std::string::npos)
      << job_tail;
  EXPECT_NE(control_tail.find("\nstdout:\nPLAIN-e5b1-CONTROL\n\nstderr:"), std::string::npos) << control_tail;
  EXPECT_EQ(control_tail.find(w), std::string::npos) << control_tail;
  EXPECT_FALSE(holds_a_secret(side_file())) << side_file();
  EXPECT_FALSE(holds_a_secret(events()));
  EXPECT_NE(events().find(std::string(kWithheld) + "\\nTOKEN="), std::string::npos) << events();

  // The next prompt carries them to the model and into the history.
  const std::string second = prompt("what came of the jobs");
  EXPECT_EQ(count_of(second, "completed (exit 0)"), 2u) << second;
  EXPECT_FALSE(holds_a_secret(second)) << second;
  ASSERT_TRUE(wait_until([&] { return side_file() == "[]"; })) << side_file();
  EXPECT_NE(log().find("PLAIN-e5b1-CONTROL\\n"), std::string::npos);

  // A shared local command's output reaches the model with its next prompt.
  core::LocalShellRequest shell;
  shell.command = "cat copy/key.txt copy/token.txt; echo PLAIN-e5b1-SHARED";
  shell.shared_with_agent = true;
  const std::string ran = post("/local-shell", rl::to_json(shell));
  ASSERT_TRUE(ran.ends_with("\n200")) << ran;
  const std::string third = prompt("and the shared command?");
  EXPECT_NE(third.find(std::string(kWithheld) + "\\nTOKEN=" + std::string(kWithheld) + "\\nPLAIN-e5b1-SHARED"),
            std::string::npos)
      << third;
  EXPECT_FALSE(holds_a_secret(third)) << third;

  // Nothing the run left holds a secret: every request the model got, the history, the side
  // file, the daemon's logs. The secret file and the copies are where the secrets live; the
  // raw output a job writes beside the session (its `shell/` folder) is not screened.
  for (const auto& e : fs::recursive_directory_iterator(tree_.dir_.path())) {
    const fs::path p = e.path();
    if (e.is_symlink() || !e.is_regular_file()) continue;
    if (p == tree_.dir_.path() / "home/.ssh/id_rsa" || p.string().starts_with((tree_.project() / "copy").string())) continue;
    if (p.parent_path().filename() == "shell") continue;
    EXPECT_FALSE(holds_a_secret(slurp(p))) << p;
  }
}

}  // namespace
}  // namespace ow::e2e
