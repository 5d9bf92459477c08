// A daemon launched the way child-session launchers launch one, with a prompt: the prompt runs
// as the session's first turn before the daemon serves its API. The real binary in a fresh HOME
// with the scripted provider configured in the XDG user layer; the launch's answer, startup.json,
// log.jsonl, the daemon log and GET /history are read as a client would.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/test_peers.hpp"
#include "daemon_session.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"

namespace ow::e2e {
namespace {

using namespace std::chrono_literals;
namespace status = daemon::startup_status;

constexpr std::string_view kRules =
    "        - {matcher: {exact: \"say hi\"}, response: {flex_queue: {entries: [[500, {text: hello}]]}}}\n"
    "        - {matcher: {exact: \"run it\"}, count: 1, response: {tool_use: {calls: [{id: s1, name: shell_exec, "
    "input: {command: \"echo shell-ran-here\"}}]}}}\n"
    "        - {matcher: {history_contains: \"shell-ran-here\"}, response: {text: after-the-tool}}\n"
    "        - {matcher: {exact: \"fail\"}, response: {provider_error: {error: {type: other, code: scripted_failure, "
    "message: the model refused}, phase: stream_start}}}\n"
    "        - {matcher: {exact: \"linger\"}, response: {flex_queue: {entries: [[20000, {text: too-late}]]}}}\n"
    "        - {matcher: {exact: \"hello there\"}, response: {text: plain}}\n";

class startup_turn : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    fs::remove(project() / ".ostrawind" / "config.yaml");
    spit(dir_ / "xdg/config/ostrawind/config.yaml", scripted_config(kRules, "daemon:\n  cache_warming: never\n  log_level: debug\n"));
    spit(project() / ".ostrawind" / "permissions.yaml", "version: 2\nallow: [{tool: shell_exec}]\n");
    pass_global_config_ = false;
  }
  void TearDown() override {
    for (const core::SessionRecord& record : daemon::registry::list_and_cleanup(sessions())) {
      ::kill(static_cast<pid_t>(record.pid), SIGTERM);
      reap(static_cast<pid_t>(record.pid));
    }
  }

  // The launch with `prompt` (none: without the option); the session id stays in id_.
  std::expected<daemon::daemonize::SpawnedDaemon, daemon::daemonize::DaemonizeError> launch(
      std::optional<std::string> prompt) {
    prepare(std::move(prompt));
    return try_daemonize(*id_, false);
  }
  void prepare(std::optional<std::string> prompt) {
    id_ = prepare_session(credential_);
    token_ = credential_.token;
    initiation_prompt_ = std::move(prompt);
  }
  fs::path dir() const { return session_dir(*id_); }
  std::string log_jsonl() const { return fs::exists(dir() / "log.jsonl") ? slurp(dir() / "log.jsonl") : std::string(); }
  std::optional<status::StartupStatus> startup() const {
    auto read = status::read(status::path_for(sessions(), *id_));
    if (!read) return std::nullopt;
    return *read;
  }
  bool ready() const {
    auto s = startup();
    return s && std::holds_alternative<status::StartupStatus::Ready>(s->v);
  }
  std::string get(std::uint16_t port, const std::string& path) const {
    return run_shell("curl -s --http1.1 -H 'Authorization: Bearer " + token_ + "' http://127.0.0.1:" +
                     std::to_string(port) + path)
        .out;
  }
  // The lines of `log` that hold every one of `parts`.
  static std::size_t lines_with(const std::string& log, std::initializer_list<std::string_view> parts) {
    std::size_t count = 0;
    std::size_t start = 0;
    while (start < log.size()) {
      std::size_t end = log.find('\n', start);
      if (end == std::string::npos) end = log.size();
      const std::string_view line(log.data() + start, end - start);
      bool all = true;
      for (std::string_view p : parts) all = all && line.find(p) != std::string_view::npos;
      count += all ? 1 : 0;
      start = end + 1;
    }
    return count;
  }

  std::optional<core::SessionId> id_;
  daemon::credential::DaemonCredential credential_;
  std::string token_;
};

TEST_F(startup_turn, ThePromptIsAnsweredBeforeTheDaemonReportsReady) {
  OW_SKIP_WITHOUT_PEER(have_curl_and_python3(), "curl and python3");
  // Watches, while the launch waits, what the session holds until startup.json says ready.
  prepare("say hi");
  std::atomic<bool> done{false};
  std::atomic<bool> prompt_seen_before_ready{false};
  std::atomic<bool> answer_missing_at_ready{false};
  std::string seen;
  std::thread watcher([&] {
    bool was_ready = false;
    while (!done && !was_ready) {
      {
        const bool now_ready = ready();
        const std::string log = log_jsonl();
        if (!now_ready && log.find("say hi") != std::string::npos && log.find("hello") == std::string::npos)
          prompt_seen_before_ready = true;
        if (now_ready && log.find("hello") == std::string::npos) answer_missing_at_ready = true;
        was_ready = now_ready;
        seen += std::to_string(now_ready) + ":" + std::to_string(log.size()) + " ";
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  auto spawned = try_daemonize(*id_, false);
  done = true;
  watcher.join();
  ASSERT_TRUE(spawned.has_value()) << spawned.error().display();
  EXPECT_TRUE(prompt_seen_before_ready) << "the user message is written before the answer, while starting\n"
                                        << seen;
  EXPECT_FALSE(answer_missing_at_ready) << log_jsonl();

  const std::string history = get(spawned->port, "/history");
  EXPECT_NE(history.find("say hi"), std::string::npos) << history;
  EXPECT_NE(history.find("hello"), std::string::npos) << history;
  const std::string daemon = daemon_log(static_cast<pid_t>(spawned->pid));
  EXPECT_EQ(lines_with(daemon, {"startup phase finished", R"("phase":"startup_turn")",
                                R"("startup_prompt_configured":true)"}),
            1u)
      << daemon;
}

TEST_F(startup_turn, EveryIterationOfTheTurnRunsBeforeReady) {
  OW_SKIP_WITHOUT_PEER(have_curl_and_python3(), "curl and python3");
  auto spawned = launch("run it");
  ASSERT_TRUE(spawned.has_value()) << spawned.error().display();
  // Read at once: the launch returned on ready, and nothing prompted since.
  const std::string log = log_jsonl();
  EXPECT_NE(log.find("shell-ran-here"), std::string::npos) << log;
  EXPECT_NE(log.find("after-the-tool"), std::string::npos) << log;
}

TEST_F(startup_turn, AProviderErrorFailsStartUp) {
  OW_SKIP_WITHOUT_PEER(have_curl_and_python3(), "curl and python3");
  auto spawned = launch("fail");
  ASSERT_FALSE(spawned.has_value());
  const std::string text = spawned.error().display();
  EXPECT_TRUE(text.starts_with("daemon reported startup failure: startup request failed: startup prompt provider error: ")) << text;
  EXPECT_NE(text.find("the model refused"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(dir() / "record.json"));
  auto s = startup();
  ASSERT_TRUE(s.has_value());
  const auto* failed = std::get_if<status::StartupStatus::Failed>(&s->v);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ("daemon reported startup failure: " + failed->message, text);
}

TEST_F(startup_turn, ASigtermDuringTheTurnEndsStartUpAndKeepsThePrompt) {
  OW_SKIP_WITHOUT_PEER(have_curl_and_python3(), "curl and python3");
  std::optional<std::expected<daemon::daemonize::SpawnedDaemon, daemon::daemonize::DaemonizeError>> spawned;
  prepare("linger");
  std::thread launcher([&] { spawned = try_daemonize(*id_, false); });
  // The registry record is written before the turn starts; the user message once it persisted.
  std::optional<pid_t> pid;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!pid && std::chrono::steady_clock::now() < until) {
    if (log_jsonl().find("linger") != std::string::npos) {
      if (auto record = daemon::registry::read_for_session(sessions(), *id_)) pid = static_cast<pid_t>(record->pid);
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(pid.has_value());
  ::kill(*pid, SIGTERM);
  launcher.join();
  ASSERT_TRUE(spawned.has_value());
  ASSERT_FALSE(spawned->has_value());
  EXPECT_EQ(spawned->error().display(),
            "daemon reported startup failure: startup request failed: startup prompt interrupted by daemon shutdown");
  EXPECT_NE(log_jsonl().find("linger"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir() / "record.json"));
}

TEST_F(startup_turn, WithoutAPromptNoTurnRuns) {
  OW_SKIP_WITHOUT_PEER(have_curl_and_python3(), "curl and python3");
  auto spawned = launch(std::nullopt);
  ASSERT_TRUE(spawned.has_value()) << spawned.error().display();
  const std::string daemon = daemon_log(static_cast<pid_t>(spawned->pid));
  EXPECT_EQ(lines_with(daemon, {"startup phase finished", R"("phase":"startup_turn")",
                                R"("startup_prompt_configured":false)"}),
            1u)
      << daemon;
  EXPECT_EQ(log_jsonl().find(R"("role":"user")"), std::string::npos) << log_jsonl();
  EXPECT_EQ(lines_with(get(spawned->port, "/history"), {"hello"}), 0u);
}

}  // namespace
}  // namespace ow::e2e
