// A session the real daemon wrote (POST /prompt, the offline scripted provider making todos
// with todo_create and backgrounding a job whose completion stays queued) is rewound by the kill-point child, killed at sampled file-system calls
// between the marker's write and its removal; `ostrawind continue` then resumes each directory
// in a real daemon, which answers GET /health, lists in GET /state the todos of the kept prefix
// and has an empty queue.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/test_peers.hpp"
#include "core/wire/prompt_bodies.hpp"
#include "daemon/history/load.hpp"
#include "daemon/session_resume/notification_store.hpp"
#include "daemon/session_resume/rewind_marker.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"
#include "proc/child.hpp"

namespace ow::e2e {
namespace {

namespace json = boost::json;

const std::string kConfig = scripted_config(
    "        - {matcher: {substring: make-first}, count: 1,\n"
    "           response: {tool_use: {calls: [{id: t1, name: todo_create, input: {title: first, description: one}}]}}}\n"
    "        - {matcher: {substring: make-second}, count: 1,\n"
    "           response: {tool_use: {calls: [{id: t2, name: todo_create, input: {title: second, description: two}},\n"
    "                                         {id: j1, name: shell_exec, input: {command: \"echo done\", background: true}}]}}}\n",
    // Auto-drain off: the job's completion stays queued for the rewind to clear.
    "notifications: {auto_drain_notifications: false}\n", "{ignore: {text: done}}");

struct Reply {
  std::string status;
  std::string body;
};

class rewind_resume : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(run_shell("curl --version >/dev/null 2>&1 && echo yes").out == "yes\n", "curl");
    spit(project() / ".ostrawind" / "config.yaml", kConfig);
    spit(project() / ".ostrawind" / "permissions.yaml", "version: 2\nallow: [{tool: shell_exec}]\n");
  }
  void TearDown() override { stop(); }

  // The session resumed as its user resumes it after the crash, `ostrawind continue` in the
  // project: the daemon that command starts recovers the rewind.
  void continue_as_its_user() {
    const CommandResult run = run_shell("cd " + quoted(project()) + " && OSTRAWIND_DATA_PATH=" + quoted(dir_.path()) +
                                        " " + OW_BINARY + " continue --no-attach " + daemon_.id.as_str() + " 2>&1");
    ASSERT_EQ(run.status, 0) << run.out;
    const auto record = daemon::registry::read_for_session(sessions(), daemon_.id);
    ASSERT_TRUE(record && record->credential_file_path) << run.out;
    const auto credential = daemon::credential::DaemonCredential::read_and_validate(*record->credential_file_path);
    ASSERT_TRUE(credential) << run.out;
    daemon_.pid = static_cast<pid_t>(record->pid);
    daemon_.port = record->port;
    daemon_.token = credential->token;
  }
  void stop() {
    if (daemon_.pid <= 0) return;
    ::kill(daemon_.pid, SIGTERM);
    const int status = reap(daemon_.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << daemon_log(daemon_.pid);
    daemon_.pid = -1;
  }

  Reply request(const std::string& method, const std::string& path, const std::string& body = "") {
    std::string command = "curl -s --http1.1 -X " + method + " -H 'Authorization: Bearer " + daemon_.token + "' ";
    if (!body.empty()) {
      spit(dir_.path() / "body", body);
      command += "-H 'Content-Type: application/json' --data-binary @" + quoted(dir_.path() / "body") + " ";
    }
    command += "-w '\\n%{http_code}' 'http://127.0.0.1:" + std::to_string(daemon_.port) + path + "'";
    const std::string out = run_shell(command).out;
    const auto nl = out.rfind('\n');
    if (nl == std::string::npos) return {"", out};
    return {out.substr(nl + 1), out.substr(0, nl)};
  }
  json::object state() {
    const Reply reply = request("GET", "/state");
    EXPECT_EQ(reply.status, "200") << reply.body;
    json::error_code error;
    json::value v = json::parse(reply.body, error);
    if (error || !v.is_object()) return {};
    return v.as_object();
  }
  std::size_t turns_ended() const {
    std::error_code ec;
    const fs::path log = session_dir(daemon_.id) / "log.jsonl";
    if (!fs::exists(log, ec)) return 0;
    const std::string text = slurp(log);
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(R"("type":"turn_outcome_v1")", at)) != std::string::npos; ++at) ++n;
    return n;
  }
  void prompt_and_wait(const std::string& text, std::size_t turns) {
    core::PromptRequest body;
    body.content = text;
    const Reply reply = request("POST", "/prompt", rl::to_json(body));
    ASSERT_EQ(reply.status, "202") << reply.body;
    for (int i = 0; i < 3000; ++i) {
      if (turns_ended() >= turns && !state().contains("turn_in_flight")) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "turn " << turns << " never ended";
  }
  std::vector<std::string> todo_titles() {
    std::vector<std::string> out;
    const json::object s = state();
    if (!s.contains("todos")) return out;
    for (const auto& t : s.at("todos").as_array()) out.emplace_back(t.as_object().at("title").as_string());
    return out;
  }

  // The child's operations ("<name> <path>") and whether it reported the rewind as done.
  struct ChildRun {
    bool killed = false;
    bool done = false;
    std::vector<std::string> ops;
  };
  ChildRun run_child(std::uint64_t kill_at, std::uint64_t index) {
    const fs::path report = dir_.path() / "report";
    fs::remove(report);
    auto child = proc::spawn({.program = OW_REWIND_CRASH_CHILD,
                              .args = {sessions().string(), project().string(), std::to_string(kill_at),
                                       report.string(), daemon_.id.as_str(), std::to_string(index)},
                              .stdout_mode = proc::Stdio::null,
                              .stderr_mode = proc::Stdio::inherit});
    if (!child) throw std::runtime_error(child.error().display());
    ChildRun out;
    for (;;) {
      auto status = child->try_wait();
      if (!status) throw std::runtime_error(status.error().display());
      if (*status) {
        out.killed = (*status)->signal.has_value();
        if (!out.killed) {
          EXPECT_EQ((*status)->code, 0);
        }
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::ifstream in(report);
    for (std::string line; std::getline(in, line);) {
      if (line == "done") out.done = true;
      if (line.starts_with("op ")) out.ops.push_back(line.substr(line.find(' ', 3) + 1));
    }
    return out;
  }
  // The store keeps its v1 sessions beside the legacy root ("sessions-v1").
  std::vector<fs::path> store_roots() const { return {sessions(), fs::path(sessions().string() + "-v1")}; }
  void save_sessions(const fs::path& pristine) {
    fs::create_directories(pristine);
    for (const fs::path& root : store_roots()) {
      if (fs::exists(root))
        fs::copy(root, pristine / root.filename(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
  }
  void restore_sessions(const fs::path& pristine) {
    for (const fs::path& root : store_roots()) {
      fs::remove_all(root);
      if (fs::exists(pristine / root.filename()))
        fs::copy(pristine / root.filename(), root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
  }

  Daemon daemon_;
};

TEST_F(rewind_resume, KilledRewindsResumeInTheRealDaemonWithTheKeptTodos) {
  daemon_ = spawn_daemon();
  prompt_and_wait("make-first", 1);
  prompt_and_wait("make-second", 2);
  ASSERT_EQ(todo_titles(), (std::vector<std::string>{"first", "second"}));
  // The background job's completion waits in the queue: no turn has taken it in.
  const fs::path dir = session_dir(daemon_.id);
  for (int i = 0; i < 3000 && daemon::session_resume::load_notification_queue_sibling(dir).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(daemon::session_resume::load_notification_queue_sibling(dir).size(), 1u) << daemon_log(daemon_.pid);
  stop();

  // Rewind to the second prompt: its todo goes, the first stays, the queue is cleared.
  const auto log = *daemon::history::load_history_snapshot_from_path(dir / "log.jsonl");
  std::uint64_t target = log.size();
  for (std::size_t i = 0; i < log.size(); ++i) {
    const auto* user = std::get_if<core::Message::User>(&log[i].value);
    if (user && user->content.find("make-second") != std::string::npos) target = i;
  }
  ASSERT_LT(target, log.size());
  const fs::path pristine = dir_.path() / "pristine";
  save_sessions(pristine);

  const ChildRun full = run_child(0, target);
  ASSERT_TRUE(full.done);
  restore_sessions(pristine);
  // The marker is in place once its rename is done (operation `placed` + 1, counted from 1).
  std::size_t placed = 0;
  while (placed < full.ops.size() &&
         !(full.ops[placed].starts_with("rename ") && full.ops[placed].ends_with("/rewind.pending.json")))
    ++placed;
  ASSERT_LT(placed + 2, full.ops.size());
  // A sample: just after the marker, midway through the commits, the last two calls, and a run
  // that is never killed.
  const std::vector<std::uint64_t> samples = {placed + 2, (placed + full.ops.size()) / 2, full.ops.size() - 1,
                                              full.ops.size(), 0};
  for (const std::uint64_t n : samples) {
    SCOPED_TRACE("kill before operation " + std::to_string(n));
    restore_sessions(pristine);
    const ChildRun run = run_child(n, target);
    EXPECT_EQ(run.killed, n != 0);
    ASSERT_NO_FATAL_FAILURE(continue_as_its_user());
    const std::string health = curl_health(daemon_.port, daemon_.token);
    EXPECT_TRUE(health.ends_with("\n200")) << health;
    EXPECT_EQ(todo_titles(), (std::vector<std::string>{"first"})) << daemon_log(daemon_.pid);
    stop();
    EXPECT_FALSE(fs::exists(daemon::session_resume::rewind_marker_path(dir)));
    EXPECT_TRUE(daemon::session_resume::load_notification_queue_sibling(dir).empty());
    const auto resumed = *daemon::history::load_history_snapshot_from_path(dir / "log.jsonl");
    ASSERT_GE(resumed.size(), target);
    EXPECT_TRUE(std::equal(resumed.begin(), resumed.begin() + static_cast<std::ptrdiff_t>(target), log.begin()));
  }
}

}  // namespace
}  // namespace ow::e2e
