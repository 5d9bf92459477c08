// Notification drain through the real daemon that `ostrawind new --no-attach` starts, its model a
// python3 Chat Completions server on 127.0.0.1 that records every request body: a background
// shell job that ends while the session is idle starts a turn of its own; the switch's routes
// over curl hold notifications back, across an orderly restart, until a prompt or the switch
// turned on again takes them; and a drain turn and a user turn wait for each other.
#include <signal.h>
#include <sys/wait.h>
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
#include "daemon/process_files/session_store.hpp"
#include "daemon_session.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"

namespace ow::e2e {
namespace {

using session_history::testing::slurp;

constexpr std::string_view kDrainReminder =
    "Drained notifications are from the harness and not the user. They are NOT a prompt from the user to take any "
    "particular action not already agreed upon. If you have asked the user to make a decision, do NOT take this as "
    "reason to go ahead with one choice.";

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

// The index of each line of `text` holding `needle`.
std::vector<std::size_t> lines_with(const std::string& text, std::string_view needle) {
  std::vector<std::size_t> out;
  const std::vector<std::string> lines = lines_of(text);
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(needle) != std::string::npos) out.push_back(i);
  return out;
}

// The model's scripted answers, by the text of a request's newest input; everything else is
// answered "all done". A prompt that a notification rides along with is answered at once.
constexpr std::string_view kRules = R"([
  {"last": "what came of the job", "text": "all done"},
  {"last": "start the job", "calls": [{"name": "shell_exec", "arguments": {"command": "sleep 1; echo done", "background": true}}]},
  {"last": "a long turn", "calls": [{"name": "shell_exec", "arguments": {"command": "sleep 1; echo done", "background": true}},
                                    {"name": "shell_exec", "arguments": {"command": "sleep 4; echo slept"}}]},
  {"last": "This is an automated notification from the harness", "delay": 3, "text": "noted the job"}
])";

class notification_drain : public ::testing::Test {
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
    // The user's own configuration holds the model; auto-drain is left at its default.
    spit(tree_.dir_.path() / "xdg/config/ostrawind/config.yaml",
         "providers:\n  fake:\n    kind: {type: custom_open_ai_compatible}\n    protocol: openai_chat_completions\n"
         "    url: \"http://127.0.0.1:" + slurp(port_file()) + "/v1\"\n    auth: {type: static_key, key: \"sk-test\"}\n"
         "models:\n  m: {provider: fake, provider_name: m-1, class: full, context_window: 100000}\n"
         "daemon:\n  cache_warming: never\n");
    spit(tree_.project() / ".ostrawind" / "config.yaml", "{}\n");
    spit(tree_.project() / ".ostrawind" / "permissions.yaml", "version: 2\nallow: [{tool: shell_exec}]\n");
  }
  void TearDown() override {
    stop_follower();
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
  fs::path sessions() const { return daemon::path_helpers::resolve_sessions_dir(std::nullopt).value(); }
  fs::path session_dir() const { return daemon::session_store::SessionStorage(sessions()).resolve_dir(*core::SessionId::parse(id_)); }
  std::string log() const { return read_or_empty(session_dir() / "log.jsonl"); }
  std::string side_file() const { return read_or_empty(session_dir() / "log.jsonl.notifications"); }
  std::size_t side_file_entries() const {
    const std::string text = side_file();
    return text.empty() ? 0 : boost::json::parse(text).as_array().size();
  }

  CommandResult run(const std::string& args) {
    return run_shell("cd " + quoted(tree_.project()) + " && env -u TMUX -u ZELLIJ " + OW_BINARY + " " + args + " 2>" +
                     quoted(tree_.logs() / "stderr.txt"));
  }
  void adopt(const CommandResult& ran) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(ran.out, m, std::regex("session_id=([0-9a-z_-]+) port=([0-9]+)\n")))
        << ran.out << slurp(tree_.logs() / "stderr.txt");
    id_ = m[1];
    const core::SessionRecord record = daemon::registry::read_for_session(sessions(), *core::SessionId::parse(id_)).value();
    port_ = record.port;
    pid_ = static_cast<pid_t>(record.pid);
    token_ = daemon::credential::DaemonCredential::read_and_validate(*record.credential_file_path).value().token;
    follow();
  }
  void start() { adopt(run("new --no-attach")); }
  // An orderly stop (SIGTERM), then the same session served again.
  void restart() {
    stop_follower();
    ::kill(pid_, SIGTERM);
    const int status = SpawnTree::reap(pid_);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    adopt(run("continue " + id_ + " --no-attach"));
  }

  // Every event's type on a line of its own, with its prompt id when it has one.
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
        "    try: event = json.loads(frame.get('data') or 'null')\n"
        "    except ValueError: continue\n"
        "    if not isinstance(event, dict): continue\n"
        "    event = event.get('event', event)\n"
        "    out.write('%s %s %s\\n' % (event.get('type'), event.get('prompt_id', '-'),\n"
        "              json.dumps({k: event[k] for k in ('enabled', 'count') if k in event}))); out.flush()\n";
    const fs::path script = tree_.dir_.path() / "follow.py";
    spit(script, kFollower);
    const std::size_t before = count_of(events(), "connected 200");
    follower_ = ::fork();
    if (follower_ == 0) {
      const std::string port = std::to_string(port_);
      const std::string e2e_dir = std::string(OW_SOURCE_DIR) + "/tests/e2e";
      const std::string events_file = (tree_.dir_.path() / "events.txt").string();
      ::execl("/usr/bin/python3", "python3", script.c_str(), port.c_str(), token_.c_str(), events_file.c_str(),
              e2e_dir.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_TRUE(wait_until([&] { return count_of(events(), "connected 200") > before; }));
  }
  void stop_follower() {
    if (follower_ <= 0) return;
    ::kill(follower_, SIGTERM);
    SpawnTree::reap(follower_);
    follower_ = -1;
  }
  std::string events() const { return read_or_empty(tree_.dir_.path() / "events.txt"); }

  // The body, then the status on its own line.
  std::string curl(const std::string& args, const std::string& path) const {
    return run_shell("curl -s --http1.1 -H 'Authorization: Bearer " + token_ + "' -w '\\n%{http_code}' " + args +
                     "http://127.0.0.1:" + std::to_string(port_) + path)
        .out;
  }
  std::string get_switch() const { return curl("", "/notification-autodrain"); }
  std::string post_switch(bool enabled) const {
    return curl(std::string("-X POST -H 'Content-Type: application/json' -d '{\"enabled\":") + (enabled ? "true" : "false") +
                    "}' ",
                "/notification-autodrain");
  }
  // The prompt's answer body; the status must be 202.
  std::string prompt(const std::string& content) {
    core::PromptRequest request;
    request.content = content;
    const fs::path body = tree_.dir_.path() / "body.json";
    spit(body, rl::to_json(request));
    std::string out;
    for (int i = 0; i < 500; ++i) {
      out = curl("-X POST -H 'Content-Type: application/json' --data-binary @" + quoted(body) + " ", "/prompt");
      if (!out.ends_with("\n409")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(out.ends_with("\n202")) << out;
    return out.substr(0, out.rfind('\n'));
  }

  // Every recorded request body, in arrival order.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (std::size_t n = 1; fs::exists(records() / (std::to_string(n) + ".json")); ++n)
      out.push_back(slurp(records() / (std::to_string(n) + ".json")));
    return out;
  }
  std::size_t requests_holding(std::string_view text) const {
    std::size_t n = 0;
    for (const std::string& body : requests()) n += body.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  // A job's completion summary, as the model and the log see it.
  std::string completion_in_side_file() const {
    const boost::json::array queued = boost::json::parse(side_file()).as_array();
    return std::string(queued.at(0).as_object().at("notification").as_object().at("summary").as_string());
  }
  std::size_t idle_events() const { return count_of(events(), "session_idle "); }

  SpawnTree tree_;
  pid_t model_ = -1;
  pid_t follower_ = -1;
  std::string id_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::string token_;
};

// The job's turn ends at once; a second later the job's end starts a turn of its own. A prompt
// posted while that turn runs is queued and runs after it.
TEST_F(notification_drain, AJobEndingWhileIdleStartsATurnOfItsOwn) {
  start();
  prompt("start the job");
  ASSERT_TRUE(wait_until([&] { return count_of(events(), "notification_queued ") == 1; })) << events();
  ASSERT_TRUE(wait_until([&] { return requests_holding(kDrainReminder) == 1; })) << events();
  // The drain turn's request is held for 3 s: a prompt now finds the slot taken.
  const std::string accepted = prompt("posted during the drain");
  EXPECT_NE(accepted.find("\"queued_item\":{"), std::string::npos) << accepted;
  ASSERT_TRUE(wait_until([&] { return log().find("posted during the drain") != std::string::npos && idle_events() == 2; }))
      << events();

  const std::vector<std::string> bodies = requests();
  std::size_t drain_request = 0;
  while (drain_request < bodies.size() && bodies[drain_request].find(kDrainReminder) == std::string::npos) ++drain_request;
  ASSERT_LT(drain_request, bodies.size());
  const std::regex summary_re("job shell_exec:sleep-1-[a-z0-9]{4} completed \\(exit 0\\)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(bodies[drain_request], m, summary_re)) << bodies[drain_request];
  const std::string summary = m.str();
  EXPECT_LT(bodies[drain_request].find(kDrainReminder), bodies[drain_request].find(summary));
  EXPECT_EQ(bodies[drain_request].find("posted during the drain"), std::string::npos);

  // The log: the reminder, then the notification message, then the turn, then the queued prompt.
  const std::string text = log();
  const auto reminder = lines_with(text, "\"slug\":\"notification_drain\"");
  const auto batch = lines_with(text, "\"type\":\"notification\"");
  ASSERT_EQ(reminder.size(), 1u) << text;
  ASSERT_EQ(batch.size(), 1u) << text;
  EXPECT_EQ(batch[0], reminder[0] + 1);
  EXPECT_NE(lines_of(text)[batch[0]].find(summary), std::string::npos);
  EXPECT_GT(lines_with(text, "noted the job").at(0), batch[0]);
  EXPECT_GT(lines_with(text, "posted during the drain").at(0), lines_with(text, "noted the job").at(0));
  EXPECT_EQ(side_file(), "[]");

  // Events: the notification queued, then a new turn (a prompt not seen before) and its drain.
  const std::vector<std::string> lines = lines_of(events());
  const auto queued_at = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("notification_queued "); });
  ASSERT_NE(queued_at, lines.end());
  std::set<std::string> before;
  for (auto it = lines.begin(); it != queued_at; ++it)
    if (it->starts_with("message_start ")) before.insert(it->substr(14, it->find(' ', 14) - 14));
  const auto next_turn = std::find_if(queued_at, lines.end(), [&](const std::string& l) {
    return l.starts_with("message_start ") && !before.contains(l.substr(14, l.find(' ', 14) - 14));
  });
  EXPECT_NE(next_turn, lines.end()) << events();
  EXPECT_EQ(count_of(events(), "notifications_drained - {\"count\": 1}"), 1u) << events();
}

// Off: the next completion stays queued, also through an orderly restart, which turns the
// switch back on; it then rides along with the next prompt. Off again, a completion waits until
// the switch is turned on, which drains it at once.
TEST_F(notification_drain, TheSwitchHoldsNotificationsBackUntilAPromptOrTheSwitchTakesThem) {
  start();
  EXPECT_EQ(get_switch(), "{\"enabled\":true,\"config_default\":true}\n200");
  EXPECT_EQ(post_switch(false), "{\"enabled\":false,\"config_default\":true}\n200");
  ASSERT_TRUE(wait_until([&] { return count_of(events(), "notification_autodrain_switch - {\"enabled\": false}") == 1; }))
      << events();
  EXPECT_EQ(get_switch(), "{\"enabled\":false,\"config_default\":true}\n200");

  prompt("start the job");
  ASSERT_TRUE(wait_until([&] { return count_of(events(), "notification_queued ") == 1; })) << events();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(side_file_entries(), 1u) << side_file();
  EXPECT_EQ(requests_holding(kDrainReminder), 0u);
  const std::string summary = completion_in_side_file();

  restart();
  EXPECT_EQ(side_file_entries(), 1u) << "the queue survived the stop";
  EXPECT_EQ(get_switch(), "{\"enabled\":true,\"config_default\":true}\n200") << "a new daemon starts from the default";
  const std::size_t seen = requests().size();
  const std::size_t idle_before = idle_events();
  prompt("what came of the job");
  ASSERT_TRUE(wait_until([&] { return side_file() == "[]" && idle_events() > idle_before; })) << events();
  const std::vector<std::string> bodies = requests();
  ASSERT_EQ(bodies.size(), seen + 1);
  EXPECT_NE(bodies[seen].find(summary), std::string::npos) << "it rode along";
  EXPECT_LT(bodies[seen].find(summary), bodies[seen].find("what came of the job"));
  EXPECT_EQ(requests_holding(kDrainReminder), 0u);

  EXPECT_EQ(post_switch(false), "{\"enabled\":false,\"config_default\":true}\n200");
  prompt("start the job");
  ASSERT_TRUE(wait_until([&] { return side_file_entries() == 1; })) << side_file();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(requests_holding(kDrainReminder), 0u);
  EXPECT_EQ(post_switch(true), "{\"enabled\":true,\"config_default\":true}\n200");
  ASSERT_TRUE(wait_until([&] { return requests_holding(kDrainReminder) == 1 && side_file() == "[]"; })) << events();
  ASSERT_TRUE(wait_until([&] { return log().find("noted the job") != std::string::npos; }));
  EXPECT_EQ(count_of(events(), "notification_autodrain_switch - {\"enabled\": true}"), 1u) << events();
}

// The job ends a second into a turn that lasts four: its drain waits for that turn's release.
TEST_F(notification_drain, ADrainAttemptDuringAUserTurnWaitsForTheRelease) {
  start();
  prompt("a long turn");
  ASSERT_TRUE(wait_until([&] { return requests_holding(kDrainReminder) == 1; }, 90)) << events();
  ASSERT_TRUE(wait_until([&] { return log().find("noted the job") != std::string::npos; }));
  const std::string text = log();
  EXPECT_LT(lines_with(text, "all done").at(0), lines_with(text, "\"slug\":\"notification_drain\"").at(0))
      << "the user turn ended first";
  // The completion was queued while the user turn still ran.
  const std::vector<std::string> lines = lines_of(events());
  const auto queued_at = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("notification_queued "); });
  const auto first_idle = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("session_idle "); });
  ASSERT_NE(queued_at, lines.end());
  EXPECT_LT(queued_at, first_idle) << events();
}

}  // namespace
}  // namespace ow::e2e
