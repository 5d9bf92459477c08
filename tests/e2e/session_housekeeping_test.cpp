// What a session leaves behind besides its conversation, through the real binary in a fresh HOME
// with the configuration in the user's own directory: with `daemon.logging.persist_system_prompts`
// on, the composed system prompts of the main session and its sub-agents in the session's
// `system-prompts/` (compared with what a recording Chat Completions server on 127.0.0.1
// received), numbered on across a restart; an archive that cannot be written never fails a turn;
// and at a clean stop, a session that shows no use is removed while one whose only sign of use
// is a local command is kept.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/test_peers.hpp"
#include "core/message/message.hpp"
#include "core/wire/prompt_bodies.hpp"
#include "core/wire/turn_control_bodies.hpp"
#include "daemon/history/append.hpp"
#include "daemon/history/paths.hpp"
#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon/process_files/session_store.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"
#include "session_history/record.hpp"
#include "tmux.hpp"

namespace ow::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kMovedByEnvironment[] = {"XDG_CONFIG_HOME", "XDG_DATA_HOME",      "XDG_CACHE_HOME",
                                               "OSTRAWIND_CONFIG_PATH", "OSTRAWIND_DATA_PATH", "TMUX"};

// The file names of a directory; empty when it does not exist.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) out.insert(entry.path().filename().string());
  return out;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// xxh64 (seed 0) of the file as xxhsum prints it: 16 lower-case hexadecimal digits.
std::string xxhsum_of(const fs::path& file) {
  const std::string out = run_shell("xxhsum -H1 " + quoted(file) + " 2>/dev/null").out;
  return out.substr(0, out.find(' '));
}

// The system message of a recorded Chat Completions request.
std::string system_prompt_of(const fs::path& request) {
  boost::system::error_code ec;
  const boost::json::value body = boost::json::parse(slurp(request), ec);
  if (ec || !body.is_object()) return {};
  for (const auto& m : body.at("messages").as_array())
    if (m.at("role").as_string() == "system") return std::string(m.at("content").as_string());
  return {};
}

class session_housekeeping : public ::testing::Test {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_curl(), "curl");
    OW_SKIP_WITHOUT_PEER(std::system("/usr/bin/python3 -c 'import http.server' >/dev/null 2>&1") == 0, "python3");
    // Daemons whose front end left them come back to this process, which reaps them.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    saved_.emplace_back("HOME", env("HOME"));
    for (const char* name : kMovedByEnvironment) saved_.emplace_back(name, env(name));
    for (const char* name : kMovedByEnvironment) ::unsetenv(name);
    fs::create_directories(home());
    fs::create_directories(project());
    ::setenv("HOME", home().c_str(), 1);
  }
  void TearDown() override {
    tmux_.reset();
    std::error_code ec;
    if (fs::exists(sessions(), ec))
      for (const core::SessionRecord& record : daemon::registry::list_and_cleanup(sessions()))
        stop_process(static_cast<pid_t>(record.pid));
    if (model_ > 0) stop_process(model_);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  static std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  }

  fs::path home() const { return dir_.path() / "home"; }
  fs::path project() const { return dir_.path() / "project"; }
  fs::path data() const { return home() / ".local" / "share" / "ostrawind"; }
  fs::path sessions() const { return data() / "sessions"; }
  fs::path requests() const { return dir_.path() / "requests"; }
  fs::path session_dir(const core::SessionId& id) const {
    return daemon::session_store::SessionStorage(sessions()).resolve_dir(id);
  }
  fs::path archive_dir(const core::SessionId& id) const { return session_dir(id) / "system-prompts"; }
  std::string history_of(const core::SessionId& id) const { return slurp(session_dir(id) / "log.jsonl"); }

  // The user's own configuration file.
  void user_config(const std::string& yaml) const { spit(home() / ".config" / "ostrawind" / "config.yaml", yaml); }

  // The recording Chat Completions server, and the user configuration that points at it.
  void start_model(std::string_view daemon_block) {
    fs::create_directories(requests());
    const fs::path port_file = dir_.path() / "model.port";
    model_ = ::fork();
    if (model_ == 0) {
      const std::string script = std::string(OW_SOURCE_DIR) + "/tests/e2e/fake_chat_completions.py";
      ::execl("/usr/bin/python3", "python3", script.c_str(), port_file.c_str(), requests().c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_TRUE(wait_until([&] { return fs::exists(port_file) && !slurp(port_file).empty(); }));
    port_ = slurp(port_file);
    model_config(daemon_block);
  }
  void model_config(std::string_view daemon_block) const {
    user_config("providers:\n  fake:\n    kind: {type: custom_open_ai_compatible}\n    protocol: openai_chat_completions\n"
                "    url: \"http://127.0.0.1:" + port_ + "/v1\"\n    auth: {type: static_key, key: \"sk-test\"}\n"
                "models:\n  m: {provider: fake, provider_name: m-1, class: full, context_window: 100000}\n"
                "daemon:\n  cache_warming: never\n" + std::string(daemon_block));
  }

  CommandResult run(const std::string& args) const {
    return run_shell("cd " + quoted(project()) + " && " + OW_BINARY + " " + args + " 2>&1");
  }
  // `ostrawind new --no-attach`: the new session and the record of its daemon once it answers.
  std::pair<core::SessionId, core::SessionRecord> new_session() const {
    const CommandResult where = run("new --no-attach");
    EXPECT_EQ(where.status, 0) << where.out;
    EXPECT_TRUE(where.out.starts_with("session_id=")) << where.out;
    const auto id = core::SessionId::parse(where.out.substr(11, where.out.find(' ') - 11));
    if (!id) throw std::runtime_error("no session id in: " + where.out);
    auto record = live_record(*id);
    if (!record) throw std::runtime_error("the daemon of " + id->as_str() + " never answered");
    return {*id, std::move(*record)};
  }
  // `ostrawind continue <id> --no-attach`, and the record of the daemon that now serves it.
  core::SessionRecord resume(const core::SessionId& id) const {
    const CommandResult where = run("continue " + id.as_str() + " --no-attach");
    EXPECT_EQ(where.status, 0) << where.out;
    auto record = live_record(id);
    if (!record) throw std::runtime_error("the resumed daemon of " + id.as_str() + " never answered: " + where.out);
    return std::move(*record);
  }

  std::optional<core::SessionRecord> live_record(const core::SessionId& id) const {
    for (int i = 0; i < 500; ++i) {
      if (auto record = daemon::registry::read_for_session(sessions(), id); record && answers(*record))
        return std::move(*record);
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  static std::string token_of(const core::SessionRecord& record) {
    auto credential = daemon::credential::DaemonCredential::read_and_validate(*record.credential_file_path);
    return credential ? credential->token : std::string();
  }
  static bool answers(const core::SessionRecord& record) {
    return run_shell("curl -s -o /dev/null -w '%{http_code}' --http1.1 -H 'Authorization: Bearer " + token_of(record) +
                     "' http://127.0.0.1:" + std::to_string(record.port) + "/health")
               .out == "200";
  }
  // POST /prompt; a 409 (the previous turn still holds the slot) is tried again.
  int post_prompt(const core::SessionRecord& record, const std::string& content) const {
    core::PromptRequest request;
    request.content = content;
    const fs::path body = dir_.path() / "prompt.json";
    spit(body, rl::to_json(request));
    for (int i = 0; i < 500; ++i) {
      const std::string status =
          run_shell("curl -s --http1.1 -o /dev/null -w '%{http_code}' -X POST --data-binary @" + quoted(body) +
                    " -H 'Content-Type: application/json' -H 'Authorization: Bearer " + token_of(record) +
                    "' http://127.0.0.1:" + std::to_string(record.port) + "/prompt")
              .out;
      if (status != "409") return status.empty() ? -1 : std::stoi(status);
      std::this_thread::sleep_for(20ms);
    }
    return 409;
  }
  // The clean stop a front end asks for; true once the daemon has exited and its record is gone.
  bool terminate(const core::SessionRecord& record) const {
    run_shell("curl -s -X POST --http1.1 -H 'Authorization: Bearer " + token_of(record) + "' http://127.0.0.1:" +
              std::to_string(record.port) + "/terminate");
    const pid_t pid = static_cast<pid_t>(record.pid);
    for (int i = 0; i < 1000; ++i) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return !fs::exists(daemon::registry::path_for(sessions(), record.session_id));
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // The log of the daemon `pid`.
  std::string daemon_log(std::uint32_t pid) const {
    std::string out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(data() / "logs", ec))
      if (entry.path().filename().string().ends_with("-" + std::to_string(pid) + ".log")) out += slurp(entry.path());
    return out;
  }
  // Every directory of the session in the data tree.
  std::vector<fs::path> session_dirs(const core::SessionId& id) const {
    std::vector<fs::path> out;
    for (const char* tree : {"sessions", "sessions-v1", "sessions-migration", "sessions-public-spool"})
      if (fs::exists(data() / tree / id.as_str())) out.push_back(data() / tree / id.as_str());
    return out;
  }
  static bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }
  // The assistant messages of the session's history.
  std::size_t assistant_messages(const core::SessionId& id) const {
    std::size_t n = 0;
    for (const std::string& line : lines_of(history_of(id))) {
      boost::system::error_code ec;
      const boost::json::value record = boost::json::parse(line, ec);
      if (ec || !record.is_object()) continue;
      const boost::json::object* m = &record.as_object();
      if (const auto* inner = m->if_contains("message"); inner && inner->is_object()) m = &inner->as_object();
      if (const auto* type = m->if_contains("type"); type && type->is_string() && type->as_string() == "assistant") ++n;
    }
    return n;
  }
  // Until the session's history holds `answers` model answers.
  bool answered(const core::SessionId& id, std::size_t answers) const {
    return wait_until([&] { return assistant_messages(id) >= answers; });
  }

  // Appends to the log of a stopped session as the daemon's history writer does, under the
  // lineage of the log's last record.
  void append_to_history(const core::SessionId& id, std::vector<core::Message> messages) const {
    const fs::path log = session_dir(id) / "log.jsonl";
    daemon::history::SessionCapture capture{"build", "m", nullptr, *core::SyncLineageId::parse("AAAAAAAAAAAAAAAAAAAAAA")};
    if (auto line = daemon::history::last_complete_line(log))
      if (auto record = session_history::from_line(*line)) capture.lineage = record->lineage;
    auto appended = daemon::history::append_messages_to_path_with_capture(log, messages, capture);
    ASSERT_TRUE(appended) << appended.error().display();
  }

  session_history::testing::TempDir dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  std::unique_ptr<TmuxSession> tmux_;
  pid_t model_ = -1;
  std::string port_;
};

TEST_F(session_housekeeping, EachDistinctPromptIsArchivedAsTheModelReceivedIt) {
  OW_SKIP_WITHOUT_PEER(std::system("xxhsum --version >/dev/null 2>&1") == 0, "xxhsum");
  start_model("  log_level: debug\n  logging: {persist_system_prompts: true}\n");
  auto [id, daemon] = new_session();
  ASSERT_EQ(post_prompt(daemon, "first question"), 202);
  ASSERT_TRUE(answered(id, 1)) << history_of(id);
  ASSERT_EQ(post_prompt(daemon, "second question"), 202);
  ASSERT_TRUE(answered(id, 2)) << history_of(id);

  // Two attempts under the same system prompt: one file, named by its number and hash, holding
  // the bytes the model received.
  const std::string sent = system_prompt_of(requests() / "1.json");
  ASSERT_FALSE(sent.empty()) << slurp(requests() / "1.json");
  ASSERT_EQ(system_prompt_of(requests() / "2.json"), sent);
  const std::set<std::string> first = names_in(archive_dir(id));
  ASSERT_EQ(first.size(), 1u) << ::testing::PrintToString(first);
  const std::string name = *first.begin();
  const fs::path file = archive_dir(id) / name;
  EXPECT_EQ(slurp(file), sent);
  const std::string hash = xxhsum_of(file);
  ASSERT_EQ(hash.size(), 16u);
  EXPECT_EQ(name, "1-" + hash + ".txt");
  EXPECT_EQ(mode_of(archive_dir(id)), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
  // The attempt's log line carries the same hash.
  EXPECT_TRUE(wait_until([&] {
    return daemon_log(daemon.pid).find("\"system_prompt_hash\":\"" + hash + "\"") != std::string::npos;
  })) << daemon_log(daemon.pid);

  // After a restart the numbering goes on after the largest archived number, past a name that
  // only looks like one; the same prompt is archived again, since the new daemon has not
  // archived it yet.
  spit(archive_dir(id) / "9-nothex.txt", "not an archived prompt");
  ASSERT_TRUE(terminate(daemon));
  const core::SessionRecord resumed = resume(id);
  ASSERT_EQ(post_prompt(resumed, "third question"), 202);
  ASSERT_TRUE(answered(id, 3)) << history_of(id);
  const std::string after_restart = system_prompt_of(requests() / "3.json");
  const std::set<std::string> now = names_in(archive_dir(id));
  ASSERT_EQ(now.size(), 3u) << ::testing::PrintToString(now);
  EXPECT_TRUE(now.contains(name) && now.contains("9-nothex.txt")) << ::testing::PrintToString(now);
  std::string second;
  for (const std::string& n : now)
    if (n.starts_with("2-")) second = n;
  ASSERT_FALSE(second.empty()) << ::testing::PrintToString(now);
  EXPECT_EQ(slurp(archive_dir(id) / second), after_restart);
  EXPECT_EQ(second, "2-" + xxhsum_of(archive_dir(id) / second) + ".txt");

  // Resumed once more without a prompt, the session still counts as used: it stays at its clean
  // stop, and no attempt means no archive file.
  ASSERT_TRUE(terminate(resumed));
  const core::SessionRecord idle = resume(id);
  ASSERT_TRUE(terminate(idle));
  EXPECT_FALSE(session_dirs(id).empty());
  EXPECT_NE(daemon_log(idle.pid).find("turn activity or conservative usage evidence"), std::string::npos)
      << daemon_log(idle.pid);
  EXPECT_EQ(names_in(archive_dir(id)), now);
}

TEST_F(session_housekeeping, AnArchiveThatCannotBeWrittenNeverFailsATurnAndOffNothingIsWritten) {
  start_model("  logging: {persist_system_prompts: true}\n");
  // A file where the archive's directory would go: each attempt warns, each turn completes.
  auto [blocked, blocked_daemon] = new_session();
  spit(archive_dir(blocked), "in the way");
  ASSERT_EQ(post_prompt(blocked_daemon, "first question"), 202);
  ASSERT_TRUE(answered(blocked, 1)) << history_of(blocked);
  ASSERT_EQ(post_prompt(blocked_daemon, "second question"), 202);
  ASSERT_TRUE(answered(blocked, 2)) << history_of(blocked);
  ASSERT_TRUE(terminate(blocked_daemon));
  const std::string logged = daemon_log(blocked_daemon.pid);
  EXPECT_EQ(count_of(logged, "failed to create system prompt archive directory"), 2u) << logged;
  EXPECT_EQ(slurp(archive_dir(blocked)), "in the way");

  // With the switch left unset nothing is archived.
  model_config("");
  auto [plain, plain_daemon] = new_session();
  ASSERT_EQ(post_prompt(plain_daemon, "third question"), 202);
  ASSERT_TRUE(answered(plain, 1)) << history_of(plain);
  EXPECT_FALSE(fs::exists(archive_dir(plain)));
  ASSERT_TRUE(terminate(plain_daemon));
  EXPECT_NE(daemon_log(plain_daemon.pid).find("\"system_prompt_hash\":"), std::string::npos);
}

TEST_F(session_housekeeping, SubagentPromptsShareTheSessionsNumbering) {
  // The parent starts one sub-agent, which ends at once; then every prompt is answered "noted".
  user_config(scripted_config(
      "        - {matcher: {model: small}, response: {tool_use: {calls: [{id: x1, name: exit_tool, input: {success: "
      "true, summary: \"looked\"}}]}}}\n"
      "        - {matcher: {substring: \"start the review\"}, count: 1, response: {tool_use: {calls: [{id: s1, name: "
      "subagent, input: {subagent_type: \"code review\", name: first, prompt: \"Look around.\"}}]}}}\n",
      "  small: {provider: scripted, provider_name: small-1, class: mini, context_window: 100000}\n"
      "daemon:\n  logging: {persist_system_prompts: true}\n",
      "{ignore: {text: \"noted\"}}"));
  spit(project() / ".ostrawind" / "subagents" / "code review.md",
       "---\nname: code review\ndescription: Reviews code.\nostrawind:\n  tools: [file_read]\n  model: small\n---\n"
       "Review what the task names.\n");
  auto [id, daemon] = new_session();
  ASSERT_EQ(post_prompt(daemon, "start the review"), 202);
  ASSERT_TRUE(wait_until([&] { return history_of(id).find("\"subagent_complete\"") != std::string::npos; }))
      << history_of(id) << daemon_log(daemon.pid);
  ASSERT_TRUE(wait_until([&] { return count_of(history_of(id), "noted") >= 1; })) << history_of(id);
  const std::size_t answers = assistant_messages(id);

  // The parent's prompt first, then the sub-agent's under its handle "code review:first", every
  // character but letters, digits and '-' replaced; the parent's later attempts in the turn
  // send the same prompt and add nothing.
  std::set<std::string> names = names_in(archive_dir(id));
  ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
  const std::string parent = *names.begin();
  const std::string sub = *names.rbegin();
  EXPECT_TRUE(parent.starts_with("1-")) << parent;
  EXPECT_TRUE(sub.starts_with("subagent-code_review_first-2-")) << sub;
  EXPECT_NE(slurp(archive_dir(id) / sub), slurp(archive_dir(id) / parent));
  EXPECT_EQ(mode_of(archive_dir(id) / sub), 0600u);

  // A restart numbers on after the sub-agent's file too.
  ASSERT_TRUE(terminate(daemon));
  const core::SessionRecord resumed = resume(id);
  ASSERT_EQ(post_prompt(resumed, "and now"), 202);
  ASSERT_TRUE(answered(id, answers + 1)) << history_of(id);
  names = names_in(archive_dir(id));
  ASSERT_EQ(names.size(), 3u) << ::testing::PrintToString(names);
  std::string third;
  for (const std::string& n : names)
    if (n.starts_with("3-")) third = n;
  EXPECT_FALSE(third.empty()) << ::testing::PrintToString(names);
  ASSERT_TRUE(terminate(resumed));
}

TEST_F(session_housekeeping, AtACleanStopOnlyASessionThatShowsUseIsKept) {
  OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
  user_config(scripted_config("", "daemon:\n  log_level: debug\n  logging: {persist_system_prompts: true}\n"));

  // Opened in the terminal and quit without a prompt: nothing of it is left.
  tmux_ = std::make_unique<TmuxSession>(TmuxOptions{
      {"bash", "--norc", "-c", "cd " + quoted(project()) + " && " + OW_BINARY + "; echo exit=$?; exec sleep 600"}, 120, 40});
  ASSERT_TRUE(tmux_->wait_for(literal("perms: "), 20s));
  const std::vector<core::SessionId> opened = daemon::session_store::SessionStorage(sessions()).list_all_sessions();
  ASSERT_EQ(opened.size(), 1u);
  ASSERT_FALSE(session_dirs(opened.front()).empty());
  tmux_->send_literal("/quit");
  tmux_->send_keys({"Enter"});
  ASSERT_TRUE(tmux_->wait_for(std::regex("exit=0|Confirm quit"), 20s));
  if (tmux_->screen().find("Confirm quit") != std::string::npos) tmux_->send_literal("1");
  ASSERT_TRUE(tmux_->wait_for(literal("exit=0"), 20s));
  EXPECT_TRUE(wait_until([&] { return session_dirs(opened.front()).empty(); }, 20s))
      << ::testing::PrintToString(session_dirs(opened.front()));
  tmux_.reset();

  struct Row {
    std::string name;
    core::Message record;
    bool kept;
  };
  const std::vector<Row> rows = {
      {"a local command",
       core::Message{core::Message::LocalCommand{"ls", "a.txt\n", "", 0, true, core::PromptId::new_v7(), base::now_utc()}},
       true},
      {"a state update",
       core::Message{core::Message::StateUpdate{core::StateDelta{core::StateDelta::FlagImportant{"notes.md"}}, base::now_utc()}},
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A saved goal keeps the session at its first stop; once the goal is gone, the one record
    // written while it was stopped decides.
    auto [id, daemon] = new_session();
    spit(session_dir(id) / "goal-review.md", "Review the code.\n");
    ASSERT_TRUE(terminate(daemon));
    EXPECT_NE(daemon_log(daemon.pid).find("saved goal file"), std::string::npos) << daemon_log(daemon.pid);
    ASSERT_FALSE(session_dirs(id).empty());
    fs::remove(session_dir(id) / "goal-review.md");
    append_to_history(id, {row.record});

    const core::SessionRecord resumed = resume(id);
    ASSERT_TRUE(terminate(resumed));
    const std::string logged = daemon_log(resumed.pid);
    if (row.kept) {
      EXPECT_NE(logged.find("turn activity or conservative usage evidence"), std::string::npos) << logged;
      EXPECT_FALSE(session_dirs(id).empty());
    } else {
      EXPECT_NE(logged.find("reaped never-used session after graceful shutdown"), std::string::npos) << logged;
      EXPECT_EQ(session_dirs(id), std::vector<fs::path>{});
    }
  }

  // A command shared with the agent through the daemon's route (`!!` in the interface) keeps a
  // session that ran no prompt.
  auto [shared, shared_daemon] = new_session();
  const fs::path body = dir_.path() / "shell.json";
  spit(body, rl::to_json(core::LocalShellRequest{"true", true}));
  const std::string status =
      run_shell("curl -s --http1.1 -o /dev/null -w '%{http_code}' -X POST --data-binary @" + quoted(body) +
                " -H 'Content-Type: application/json' -H 'Authorization: Bearer " + token_of(shared_daemon) +
                "' http://127.0.0.1:" + std::to_string(shared_daemon.port) + "/local-shell")
          .out;
  ASSERT_EQ(status, "200");
  ASSERT_TRUE(terminate(shared_daemon));
  EXPECT_NE(daemon_log(shared_daemon.pid).find("turn activity or conservative usage evidence"), std::string::npos)
      << daemon_log(shared_daemon.pid);
  EXPECT_NE(history_of(shared).find("\"local_command\""), std::string::npos) << history_of(shared);
}

}  // namespace
}  // namespace ow::e2e
