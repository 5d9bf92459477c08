// The whole-program fixture of the reminder tests: the real daemon that `ostrawind new
// --no-attach` starts in a fresh HOME, its model a python3 Chat Completions server on 127.0.0.1
// (fake_chat_completions.py) configured in the user layer that records every request body, and
// a python3 reader of /events that notes, for each system_reminder event, whether log.jsonl
// already held the reminder. Prompts go to POST /prompt with curl; a turn is over when its
// outcome is in the log.
#pragma once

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
#include "core/message/renderings.hpp"
#include "core/wire/prompt_bodies.hpp"
#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/path_helpers.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon_session.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"

namespace ow::e2e::reminders {


inline bool wait_until(const std::function<bool()>& done, int seconds = 60) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

inline std::string read_or_empty(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) ? slurp(p) : std::string();
}

inline std::string tail_of(const std::string& text) { return text.size() > 4000 ? text.substr(text.size() - 4000) : text; }

// The text a request carries for a catalogue reminder.
inline std::string wrapped(const std::optional<core::Message>& built) {
  return core::wrap_system_reminder(std::get<core::Message::SystemReminder>(built->value).reminder);
}

inline void count_in_strings(const boost::json::value& v, std::string_view needle, std::size_t& n) {
  if (v.is_string()) {
    n += count_of(std::string_view(v.get_string()), needle);
  } else if (v.is_array()) {
    for (const auto& e : v.get_array()) count_in_strings(e, needle, n);
  } else if (v.is_object()) {
    for (const auto& [key, e] : v.get_object()) count_in_strings(e, needle, n);
  }
}

inline std::string text_of(const boost::json::value& content) {
  if (content.is_string()) return std::string(content.get_string());
  std::string out;
  if (content.is_array())
    for (const auto& part : content.get_array())
      if (const auto* text = part.is_object() ? part.get_object().if_contains("text") : nullptr; text && text->is_string())
        out += text->get_string();
  return out;
}

// One recorded request: the plan of its newest planned user message, and how many tool results
// follow that message (the iteration is that count plus one).
struct Request {
  std::string plan;
  std::size_t results = 0;
  boost::json::value body;
  std::size_t count(std::string_view text) const {
    std::size_t n = 0;
    count_in_strings(body, text, n);
    return n;
  }
  bool offers(std::string_view tool) const {
    const auto* tools = body.as_object().if_contains("tools");
    if (!tools || !tools->is_array()) return false;
    for (const auto& t : tools->get_array()) {
      const auto* function = t.as_object().if_contains("function");
      if (function && function->as_object().at("name").as_string() == tool) return true;
    }
    return false;
  }
};

class ReminderSession : public ::testing::Test {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_curl_and_python3(), "curl and python3");
    fs::create_directories(records());
    model_ = ::fork();
    if (model_ == 0) {
      const std::string script = std::string(OW_SOURCE_DIR) + "/tests/e2e/fake_chat_completions.py";
      ::execl("/usr/bin/python3", "python3", script.c_str(), port_file().c_str(), records().c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_TRUE(wait_until([&] { return fs::exists(port_file()); }));
    // The user's own configuration holds the model; the project adds what a row needs.
    spit(tree_.dir_.path() / "xdg/config/ostrawind/config.yaml",
         "providers:\n  fake:\n    kind: {type: custom_open_ai_compatible}\n    protocol: openai_chat_completions\n"
         "    url: \"http://127.0.0.1:" + slurp(port_file()) + "/v1\"\n    auth: {type: static_key, key: \"sk-test\"}\n"
         "models:\n  m: {provider: fake, provider_name: m-1, class: full, context_window: 100000, compaction_threshold: 0.85}\n"
         "daemon:\n  cache_warming: never\n");
    project_config("{}\n");
    spit(tree_.project() / ".ostrawind" / "permissions.yaml", "version: 2\nallow: [{tool: glob}]\n");
    spit(tree_.project() / "a.txt", "a\n");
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
  fs::path log_path() const {
    return daemon::session_store::SessionStorage(sessions()).resolve_dir(*core::SessionId::parse(id_)) / "log.jsonl";
  }
  void project_config(std::string_view yaml) { spit(tree_.project() / ".ostrawind" / "config.yaml", yaml); }

  // The binary in `dir` (the project directory when empty); its standard output.
  CommandResult run(const std::string& args, const fs::path& dir = {}) {
    return run_shell("cd " + quoted(dir.empty() ? tree_.project() : dir) + " && env -u TMUX -u ZELLIJ " + OW_BINARY +
                     " " + args + " 2>" + quoted(tree_.logs() / "stderr.txt"));
  }
  // The session line `new --no-attach` and `continue --no-attach` print.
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
  // An orderly stop (SIGTERM); the session's files stay.
  void stop() {
    stop_follower();
    ::kill(pid_, SIGTERM);
    SpawnTree::reap(pid_);
  }
  // The stopped session served again, resumed from `dir` (the project directory when empty).
  void resume(const fs::path& dir = {}) { adopt(run("continue " + id_ + " --no-attach", dir)); }
  void restart() {
    stop();
    resume();
  }

  // A line per system_reminder event saying whether log.jsonl held the reminder (its slug and
  // emission time on one line) when the event arrived, and every model_error and compaction event
  // in full.
  void follow() {
    static constexpr std::string_view kFollower =
        "import json, sys\n"
        "sys.path.insert(0, sys.argv[5])\n"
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
        "    if event.get('type') == 'model_error': out.write('model_error %s\\n' % json.dumps(event)); out.flush()\n"
        "    if str(event.get('type', '')).startswith('compaction_'):\n"
        "        out.write('%s %s\\n' % (event['type'], json.dumps(event))); out.flush()\n"
        "    if event.get('type') != 'system_reminder': continue\n"
        "    lines = open(sys.argv[4]).read().splitlines()\n"
        "    logged = any('\"%s\"' % event['slug'] in l and event['emitted_at'] in l for l in lines)\n"
        "    out.write('reminder %s logged=%d\\n' % (event['slug'], logged)); out.flush()\n";
    const fs::path script = tree_.dir_.path() / "follow.py";
    spit(script, kFollower);
    const std::size_t before = count_of(events(), "connected 200");
    follower_ = ::fork();
    if (follower_ == 0) {
      const std::string port = std::to_string(port_);
      const std::string e2e_dir = std::string(OW_SOURCE_DIR) + "/tests/e2e";
      const std::string events_file = (tree_.dir_.path() / "events.txt").string();
      const std::string log = log_path().string();
      ::execl("/usr/bin/python3", "python3", script.c_str(), port.c_str(), token_.c_str(), events_file.c_str(),
              log.c_str(), e2e_dir.c_str(), static_cast<char*>(nullptr));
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

  // Posts `content` (retrying while the slot is still held) and waits for the turn's outcome.
  void turn(const std::string& content) {
    core::PromptRequest request;
    request.content = content;
    const fs::path body = tree_.dir_.path() / "body.json";
    spit(body, rl::to_json(request));
    // A turn has ended once its outcome is in the log; the model's "all done" is not enough, since
    // a threshold compaction's summary says it too.
    const std::size_t done_before = count_of(read_or_empty(log_path()), "\"turn_outcome_v1\"");
    std::string status;
    for (int i = 0; i < 500; ++i) {
      status = run_shell("curl -s --http1.1 -o /dev/null -X POST --data-binary @" + quoted(body) +
                         " -H 'Content-Type: application/json' -H 'Authorization: Bearer " + token_ +
                         "' -w '%{http_code}' http://127.0.0.1:" + std::to_string(port_) + "/prompt")
                   .out;
      if (status != "409") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(status == "200" || status == "202") << status;
    ASSERT_TRUE(wait_until(
        [&] { return count_of(read_or_empty(log_path()), "\"turn_outcome_v1\"") > done_before; }, 120))
        << tail_of(read_or_empty(log_path())) << daemon_problems() << events();
  }

  // The warnings and errors the daemons of this test logged.
  std::string daemon_problems() const {
    std::string out;
    const fs::path dir = tree_.dir_.path() / "xdg/data/ostrawind/logs";
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      for (const std::string& line : lines_of(slurp(it->path())))
        if (line.find("\"level\":\"WARN\"") != std::string::npos || line.find("\"level\":\"ERROR\"") != std::string::npos)
          out += line + "\n";
    return out;
  }

  // Every recorded request of the turn whose prompt holds `plan`, in arrival order (the title
  // request left out).
  std::vector<Request> requests_of(std::string_view plan) const {
    std::vector<Request> out;
    for (std::size_t n = 1; fs::exists(records() / (std::to_string(n) + ".json")); ++n) {
      Request r;
      r.body = boost::json::parse(slurp(records() / (std::to_string(n) + ".json")));
      // The session's title request carries the conversation too, but is no request of a turn.
      if (boost::json::serialize(r.body).find("\"name\":\"_infer_title\"") != std::string::npos) continue;
      const auto& messages = r.body.as_object().at("messages").as_array();
      for (std::size_t at = messages.size(); at-- > 0;) {
        const auto& m = messages[at].as_object();
        if (m.at("role").as_string() != "user") continue;
        const std::string text = text_of(m.at("content"));
        if (text.find("[calls=") == std::string::npos) continue;
        r.plan = text;
        for (std::size_t later = at + 1; later < messages.size(); ++later)
          r.results += messages[later].as_object().at("role").as_string() == "tool" ? 1 : 0;
        break;
      }
      if (r.plan.find(plan) != std::string::npos) out.push_back(std::move(r));
    }
    return out;
  }

  SpawnTree tree_;
  pid_t model_ = -1;
  pid_t follower_ = -1;
  std::string id_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::string token_;
};

}  // namespace ow::e2e::reminders
