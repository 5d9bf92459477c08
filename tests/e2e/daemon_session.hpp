// A real daemon for one test: started over the test's project, prompts posted with curl, its
// /events followed by a python3 SSE reader into a file, stopped (or killed) and resumed.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/record/api.hpp"
#include "core/wire/prompt_bodies.hpp"
#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/path_helpers.hpp"
#include "daemon/process_files/registry.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"

namespace ow::e2e {

inline bool have_curl_and_python3() {
  return run_shell("curl --version >/dev/null 2>&1 && /usr/bin/python3 -c 'import http.client' && echo yes").out == "yes\n";
}

class DaemonSession : public ::testing::Test, public SpawnTree {
 protected:
  void spawn() {
    daemon_ = spawn_daemon();
    started_ = true;
  }
  void TearDown() override {
    stop_follower();
    if (started_) stop_daemon(SIGTERM);
  }
  void stop_follower() {
    if (follower_ <= 0) return;
    ::kill(follower_, SIGTERM);
    (void)reap(follower_);
    follower_ = -1;
  }
  // SIGTERM is an orderly stop (exit 0); SIGKILL leaves the session as a crash does.
  void stop_daemon(int signal) {
    started_ = false;
    ::kill(daemon_.pid, signal);
    const int status = reap(daemon_.pid);
    if (signal == SIGTERM) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << daemon_log(daemon_.pid);
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    }
  }
  // The same session served again by the real binary with --resume, as the front end resumes
  // it: the stale record of a killed daemon swept, a fresh credential, the project's
  // configuration read anew.
  void resume_daemon() {
    (void)daemon::registry::list_and_cleanup(sessions());
    daemon_ = SpawnTree::resume_daemon(daemon_.id);
    started_ = true;
  }
  // `ostrawind new --no-attach` in the project, as a person starts a session (the user layer's
  // configuration read), then its daemon as this fixture's; `continue_session` serves it again
  // with `ostrawind continue <id> --no-attach` after its daemon stopped or crashed.
  void start_new() {
    const CommandResult ran = run_shell("cd " + quoted(project()) + " && env -u TMUX " + OW_BINARY + " new --no-attach");
    ASSERT_EQ(ran.status, 0) << ran.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(ran.out, m, std::regex("session_id=([0-9a-z_-]+) port=([0-9]+)\n"))) << ran.out;
    adopt(*core::SessionId::parse(m[1].str()));
  }
  void continue_session() {
    (void)daemon::registry::list_and_cleanup(sessions_dir());
    const CommandResult ran = run_shell("cd " + quoted(project()) + " && env -u TMUX " + OW_BINARY + " continue " +
                                        std::string(daemon_.id.as_str()) + " --no-attach");
    ASSERT_EQ(ran.status, 0) << ran.out;
    adopt(daemon_.id);
  }
  void adopt(const core::SessionId& id) {
    const core::SessionRecord record = daemon::registry::read_for_session(sessions_dir(), id).value();
    daemon_.id = id;
    daemon_.pid = static_cast<pid_t>(record.pid);
    daemon_.port = record.port;
    daemon_.token = daemon::credential::DaemonCredential::read_and_validate(*record.credential_file_path).value().token;
    started_ = true;
  }
  // Where the binary's own resolution puts sessions (the fixture's XDG data directory).
  static fs::path sessions_dir() { return daemon::path_helpers::resolve_sessions_dir(std::nullopt).value(); }

  // The route's status; a 409 (the turn slot still held) is retried for up to 10 s.
  int post_prompt(const std::string& content) {
    core::PromptRequest request;
    request.content = content;
    const fs::path file = dir_.path() / "body";
    session_history::testing::spit(file, rl::to_json(request));
    for (int i = 0; i < 500; ++i) {
      const std::string out = run_shell("curl -s --http1.1 -o /dev/null -X POST --data-binary @" + quoted(file) +
                                        " -H 'Content-Type: application/json' -H 'Authorization: Bearer " +
                                        daemon_.token + "' -w '%{http_code}' http://127.0.0.1:" +
                                        std::to_string(daemon_.port) + "/prompt")
                                  .out;
      if (out != "409") return std::stoi(out);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 409;
  }
  // Every data payload of /events on its own line of `file`, flushed as it comes.
  void follow_events(const std::string& file = "events.txt") {
    static constexpr std::string_view kFollower =
        "import os, sys\n"
        "sys.path.insert(0, sys.argv[4])\n"
        "from sse_client import SseReader, open_stream\n"
        "conn, response = open_stream(int(sys.argv[1]), sys.argv[2], '/events', timeout=120)\n"
        "out = open(sys.argv[3], 'a')\n"
        "out.write('connected %d\\n' % response.status); out.flush()\n"
        "reader = SseReader(response)\n"
        "while True:\n"
        "    frame = reader.next_frame()\n"
        "    if frame is None: break\n"
        "    if frame.get('data'):\n"
        "        out.write(frame['data'].replace('\\n', ' ') + '\\n'); out.flush()\n";
    events_ = dir_.path() / file;
    session_history::testing::spit(dir_.path() / "follow.py", std::string(kFollower));
    follower_ = ::fork();
    if (follower_ == 0) {
      const std::string port = std::to_string(daemon_.port);
      const std::string e2e_dir = std::string(OW_SOURCE_DIR) + "/tests/e2e";
      ::execl("/usr/bin/python3", "python3", (dir_.path() / "follow.py").c_str(), port.c_str(), daemon_.token.c_str(),
              events_.c_str(), e2e_dir.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_TRUE(wait_for([&] { return slurp_or_empty(events_).starts_with("connected 200"); }));
  }
  static std::string slurp_or_empty(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec) ? session_history::testing::slurp(p) : std::string();
  }
  static bool wait_for(const std::function<bool()>& done, int seconds = 60) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
  }
  fs::path log_path() const { return session_dir(daemon_.id) / "log.jsonl"; }

  Daemon daemon_;
  bool started_ = false;
  pid_t follower_ = -1;
  fs::path events_;
};

}  // namespace ow::e2e
