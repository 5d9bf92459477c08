// The session commands a person types, run as the real binary in a fresh HOME with the
// configuration in each place the README names: `ostrawind` alone, `continue` (attached and
// --no-attach), `attach` and `new`, after a clean stop and after the daemon was killed with
// SIGKILL in the middle of a turn; what a shutdown leaves of a session on disk; and what each of
// them shows when the daemon refuses the configuration at start-up.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include "base/test_peers.hpp"
#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon/process_files/session_store.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"
#include "tmux.hpp"

namespace ow::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kConfig = scripted_config(
    "        - {matcher: {exact: hello}, response: {text_chunks: [Hello, \" there\"]}}\n"
    "        - {matcher: {exact: again}, response: {text: \"Again here.\"}}\n"
    "        - {matcher: {exact: \"hold on\"}, response: hang}\n"
    "        - {matcher: {exact: \"one more\"}, response: {text: \"Still here.\"}}\n");

// Where the configuration lives; everything else starts from an empty HOME.
enum class Place { home, xdg, config_path_directory, config_path_file, config_dir_option, project };

struct PlaceRow {
  std::string name;
  Place place;
};
void PrintTo(const PlaceRow& row, std::ostream* out) { *out << row.name; }

// The variables that move the configuration or the data away from HOME.
constexpr const char* kMovedByEnvironment[] = {"XDG_CONFIG_HOME", "XDG_DATA_HOME",      "XDG_CACHE_HOME",
                                               "OSTRAWIND_CONFIG_PATH", "OSTRAWIND_DATA_PATH", "TMUX"};

class user_config_sessions : public ::testing::TestWithParam<PlaceRow> {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
    OW_SKIP_WITHOUT_PEER(have_curl(), "curl");
    // The daemons, orphaned by their front ends, come back to this process, which reaps them
    // only at the end: a killed daemon stays a zombie for as long as an init that reaps late
    // would keep it.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    saved_.emplace_back("HOME", env("HOME"));
    for (const char* name : kMovedByEnvironment) saved_.emplace_back(name, env(name));
    for (const char* name : kMovedByEnvironment) ::unsetenv(name);
    fs::create_directories(home());
    fs::create_directories(project());
    ::setenv("HOME", home().c_str(), 1);
    const fs::path elsewhere = dir_.path() / "elsewhere";
    switch (GetParam().place) {
      case Place::home:
        config_file_ = home() / ".config" / "ostrawind" / "config.yaml";
        break;
      case Place::xdg:
        ::setenv("XDG_CONFIG_HOME", (dir_.path() / "xdg").c_str(), 1);
        config_file_ = dir_.path() / "xdg" / "ostrawind" / "config.yaml";
        break;
      case Place::config_path_directory:
        ::setenv("OSTRAWIND_CONFIG_PATH", elsewhere.c_str(), 1);
        config_file_ = elsewhere / "config.yaml";
        break;
      case Place::config_path_file:
        ::setenv("OSTRAWIND_CONFIG_PATH", (elsewhere / "mine.yaml").c_str(), 1);
        config_file_ = elsewhere / "mine.yaml";
        break;
      case Place::config_dir_option:
        options_ = "--config-dir " + quoted(elsewhere) + " ";
        config_file_ = elsewhere / "config.yaml";
        break;
      case Place::project:
        config_file_ = project() / ".ostrawind" / "config.yaml";
        break;
    }
    spit(config_file_, kConfig);
  }
  void TearDown() override {
    tmux_.reset();
    for (const core::SessionRecord& record : daemon::registry::list_and_cleanup(sessions()))
      stop_process(static_cast<pid_t>(record.pid));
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

  // The command line as typed in the project, with the configuration option of the row.
  std::string command(const std::string& args) const {
    return "cd " + quoted(project()) + " && " + OW_BINARY + " " + options_ + args;
  }
  CommandResult run(const std::string& args) const { return run_shell(command(args) + " 2>&1"); }

  // The program in a fresh pane, its status printed after it; the pane then stays open.
  void start(const std::string& args) {
    tmux_.reset();
    tmux_ = std::make_unique<TmuxSession>(
        TmuxOptions{{"bash", "--norc", "-c", command(args) + "; echo exit=$?; exec sleep 600"}, 120, 40});
  }
  bool wait(std::string_view text, std::chrono::milliseconds timeout = 20s) const {
    return tmux_->wait_for(literal(text), timeout);
  }
  void submit(std::string_view prompt) const {
    tmux_->send_literal(prompt);
    tmux_->send_keys({"Enter"});
  }
  void quit() const {
    submit("/quit");
    ASSERT_TRUE(tmux_->wait_for(std::regex("exit=0|Confirm quit"), 20s));
    if (tmux_->screen().find("Confirm quit") != std::string::npos) tmux_->send_literal("1");
    ASSERT_TRUE(wait("exit=0"));
  }
  // The hint names `attach` while the daemon runs and `continue` once it may be gone.
  void detach(const core::SessionId& id, std::string_view verb = "attach") const {
    tmux_->send_keys({"C-d"});
    ASSERT_TRUE(wait("press Ctrl+D again to detach this TUI"));
    tmux_->send_keys({"C-d"});
    ASSERT_TRUE(wait("ostrawind " + std::string(verb) + " " + id.as_str()));
    ASSERT_TRUE(wait("exit=0"));
  }

  // The record of the daemon serving the session, once it answers on its port.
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
  // A clean stop through the daemon's own route; true once the daemon has exited.
  bool terminate(const core::SessionRecord& record) const {
    run_shell("curl -s -X POST --http1.1 -H 'Authorization: Bearer " + token_of(record) + "' http://127.0.0.1:" +
              std::to_string(record.port) + "/terminate");
    return exited(record);
  }
  // The daemon, a child of this process since its front end left it, has exited and its record
  // is gone.
  bool exited(const core::SessionRecord& record) const {
    const pid_t pid = static_cast<pid_t>(record.pid);
    for (int i = 0; i < 1000; ++i) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return !fs::exists(daemon::registry::path_for(sessions(), record.session_id));
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // SIGKILL, then the wait until `continue` no longer calls the exit recent (its log is quiet
  // for 5 s). The daemon is not reaped: it stays a zombie, which must count as dead.
  void kill_daemon(const core::SessionRecord& record) const {
    ASSERT_EQ(::kill(static_cast<pid_t>(record.pid), SIGKILL), 0);
    const std::string suffix = "-" + std::to_string(record.pid) + ".log";
    for (int i = 0; i < 100; ++i) {
      bool settled = true;
      for (const auto& entry : fs::directory_iterator(data() / "logs")) {
        if (!entry.path().filename().string().ends_with(suffix)) continue;
        std::error_code ec;
        const auto modified = fs::last_write_time(entry.path(), ec);
        settled = !ec && fs::file_time_type::clock::now() - modified > 6s;
      }
      if (settled) return;
      std::this_thread::sleep_for(200ms);
    }
    FAIL() << "the daemon's log never settled";
  }
  // The session's history holds `text` (the prompt was taken).
  bool history_holds(const core::SessionId& id, std::string_view text) const {
    const fs::path log = daemon::session_store::SessionStorage(sessions()).resolve_dir(id) / "log.jsonl";
    for (int i = 0; i < 500; ++i) {
      if (slurp(log).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::vector<fs::path> session_dirs(const core::SessionId& id) const {
    const fs::path root = data();
    std::vector<fs::path> out;
    for (const char* tree : {"sessions", "sessions-v1", "sessions-migration", "sessions-public-spool"})
      if (fs::exists(root / tree / id.as_str())) out.push_back(root / tree / id.as_str());
    return out;
  }

  session_history::testing::TempDir dir_;
  fs::path config_file_;  // the row's configuration file
  std::string options_;
  std::unique_ptr<TmuxSession> tmux_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_P(user_config_sessions, EverySessionCommandAfterACleanStopAndAfterSigkill) {
  // The default road spawns, answers, and /quit stops the daemon cleanly.
  start("");
  ASSERT_TRUE(wait("perms: "));
  submit("hello");
  ASSERT_TRUE(wait("Hello there"));
  const std::vector<core::SessionId> ids = daemon::session_store::SessionStorage(sessions()).list_all_sessions();
  ASSERT_EQ(ids.size(), 1u);
  const core::SessionId id = ids.front();
  auto first = live_record(id);
  ASSERT_TRUE(first);
  quit();
  ASSERT_TRUE(exited(*first));
  ASSERT_FALSE(session_dirs(id).empty()) << "a session that ran a turn stays";

  // `continue` resumes the stopped session with its conversation and answers; then the daemon
  // dies while a turn runs whose prompt it had taken.
  start("continue " + id.as_str());
  ASSERT_TRUE(wait("Hello there"));
  submit("again");
  ASSERT_TRUE(wait("Again here."));
  submit("hold on");
  ASSERT_TRUE(history_holds(id, "hold on"));
  auto resumed = live_record(id);
  ASSERT_TRUE(resumed);
  kill_daemon(*resumed);
  ASSERT_TRUE(wait("Disconnected from the daemon. Press Ctrl+D twice to leave."));
  detach(id, "continue");

  // `continue` after the SIGKILL: the whole conversation, the taken prompt included.
  start("continue " + id.as_str());
  ASSERT_TRUE(wait("Again here."));
  ASSERT_TRUE(wait("hold on"));
  submit("one more");
  ASSERT_TRUE(wait("Still here."));
  auto after_kill = live_record(id);
  ASSERT_TRUE(after_kill);
  EXPECT_NE(after_kill->pid, resumed->pid);
  detach(id);

  // A live session is not resumed again: --no-attach prints where it runs, `attach` reaches it.
  CommandResult where = run("continue --no-attach " + id.as_str());
  EXPECT_EQ(where.status, 0) << where.out;
  EXPECT_EQ(where.out, "session_id=" + id.as_str() + " port=" + std::to_string(after_kill->port) + "\n");
  start("attach " + id.as_str());
  ASSERT_TRUE(wait("Still here."));
  detach(id);

  // --no-attach resumes after a SIGKILL and after a clean stop.
  kill_daemon(*after_kill);
  where = run("continue --no-attach " + id.as_str());
  EXPECT_EQ(where.status, 0) << where.out;
  auto headless = live_record(id);
  ASSERT_TRUE(headless);
  EXPECT_NE(headless->pid, after_kill->pid);
  EXPECT_EQ(where.out, "session_id=" + id.as_str() + " port=" + std::to_string(headless->port) + "\n");
  ASSERT_TRUE(terminate(*headless));
  where = run("continue --no-attach " + id.as_str());
  EXPECT_EQ(where.status, 0) << where.out;
  auto again = live_record(id);
  ASSERT_TRUE(again);
  EXPECT_EQ(where.out, "session_id=" + id.as_str() + " port=" + std::to_string(again->port) + "\n");
  ASSERT_TRUE(terminate(*again));
  EXPECT_FALSE(session_dirs(id).empty()) << "resumed without a turn, the used session still stays";

  // A session that never ran a turn leaves nothing behind when it stops.
  where = run("new --no-attach");
  ASSERT_EQ(where.status, 0) << where.out;
  ASSERT_TRUE(where.out.starts_with("session_id=")) << where.out;
  const core::SessionId unused = *core::SessionId::parse(where.out.substr(11, where.out.find(' ') - 11));
  auto fresh = live_record(unused);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(session_dirs(unused).empty());
  ASSERT_TRUE(terminate(*fresh));
  EXPECT_EQ(session_dirs(unused), std::vector<fs::path>{});
}

INSTANTIATE_TEST_SUITE_P(, user_config_sessions,
                         ::testing::Values(PlaceRow{"UserDirectoryByHome", Place::home},
                                           PlaceRow{"UserDirectoryByXdg", Place::xdg},
                                           PlaceRow{"ConfigPathNamingADirectory", Place::config_path_directory},
                                           PlaceRow{"ConfigPathNamingAFile", Place::config_path_file},
                                           PlaceRow{"ConfigDirOption", Place::config_dir_option},
                                           PlaceRow{"ProjectLayer", Place::project}),
                         [](const ::testing::TestParamInfo<PlaceRow>& info) { return info.param.name; });

// A configuration the daemon refuses at start-up. Every road that spawns a daemon shows the
// daemon's own reason at once, with status 1, instead of waiting out its registry budget for a
// record that will never come; once the configuration is mended the session resumes.
class refused_configuration : public user_config_sessions {
 protected:
  // Standard error alone, with the status.
  CommandResult run_for_errors(const std::string& args) const {
    return run_shell(command(args) + " 2>&1 >/dev/null");
  }
};

TEST_P(refused_configuration, EverySpawningRoadShowsTheDaemonsReason) {
  // A session to resume later, made while the configuration was still sound; killed, so that
  // it stays on disk without ever having run a turn.
  CommandResult made = run("new --no-attach");
  ASSERT_EQ(made.status, 0) << made.out;
  const core::SessionId id = *core::SessionId::parse(made.out.substr(11, made.out.find(' ') - 11));
  auto record = live_record(id);
  ASSERT_TRUE(record);
  kill_daemon(*record);

  const fs::path project_file = project() / ".ostrawind" / "config.yaml";
  const std::string second_full_model =
      "  other: {provider: scripted, provider_name: tiny-2, class: full, context_window: 100000}\n";
  const struct {
    std::string name;
    fs::path file;
    std::string contents;
    std::string reason;  // as the daemon words it
  } rows[] = {
      {"the project layer sets models", project_file, "models:\n" + second_full_model,
       "models and defaults are user/global-only and may not be set by project config at " + project_file.string() +
           "; move them to user config or run `ostrawind config ui`"},
      {"the user layer has two full models", config_file_, kConfig + second_full_model,
       "effective config validation failed: " + config_file_.string() +
           ": defaults.full: unable to infer full default from 2 eligible models (other, tiny); author the model "
           "group `ostrawind:default_model_full` to choose one explicitly, or run `ostrawind config ui`"},
      {"the user layer is not YAML", config_file_, kConfig + "models: [\n",
       "failed to parse config at " + config_file_.string() + ": end of sequence flow not found at line " +
           std::to_string(std::ranges::count(kConfig, '\n') + 2) + " column 1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string before = fs::exists(row.file) ? slurp(row.file) : std::string();
    spit(row.file, row.contents);
    const std::string shown = "Error: daemon reported startup failure: " + row.reason + "\n";
    for (const std::string& args : {std::string("new --no-attach"), "continue --no-attach " + id.as_str()}) {
      SCOPED_TRACE(args);
      const CommandResult refused = run_for_errors(args);
      EXPECT_EQ(refused.status, 1);
      EXPECT_EQ(refused.out, shown);
    }
    // In a terminal, the reason's start (the pane would wrap the rest).
    for (const std::string& args : {std::string(), std::string("new"), "continue " + id.as_str()}) {
      SCOPED_TRACE("in tmux: ostrawind " + args);
      start(args);
      EXPECT_TRUE(wait(shown.substr(0, 100)));
      EXPECT_TRUE(wait("exit=1"));
    }
    if (before.empty()) fs::remove(row.file);
    else spit(row.file, before);
  }

  // Mended, the session that every refused start left waiting resumes and answers.
  start("continue " + id.as_str());
  ASSERT_TRUE(wait("perms: "));
  submit("hello");
  EXPECT_TRUE(wait("Hello there"));
}

// A log that does not read beside an empty directory of the old layout (the stub a start-up
// status leaves): the resume names the damaged log and the command that repairs it, not two
// session trees the user never made.
TEST_P(refused_configuration, AResumeOfAnUnreadableLogNamesTheLogAndItsRepair) {
  CommandResult made = run("new --no-attach");
  ASSERT_EQ(made.status, 0) << made.out;
  const core::SessionId id = *core::SessionId::parse(made.out.substr(11, made.out.find(' ') - 11));
  auto record = live_record(id);
  ASSERT_TRUE(record);
  kill_daemon(*record);
  const daemon::session_store::SessionStorage storage(sessions());
  const fs::path log = storage.roots().v1_session(id) / "log.jsonl";
  ASSERT_TRUE(fs::exists(log));
  spit(log, "{\"not\": \"a record\"}\n{}\n");
  fs::create_directories(storage.roots().legacy_session(id));
  const CommandResult refused = run_for_errors("continue --no-attach " + id.as_str());
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "Error: daemon reported startup failure: cannot start session " + id.as_str() +
                             ": history load failed: blocking task failure: v1 history is corrupt at " + log.string() +
                             ": history corrupt at line 1; to resume it, run `ostrawind sessions repair " + id.as_str() +
                             "`, which keeps the records before the damaged line and moves the damaged log aside as a "
                             "backup, then `ostrawind continue " + id.as_str() + "`\n");
}

INSTANTIATE_TEST_SUITE_P(, refused_configuration,
                         ::testing::Values(PlaceRow{"UserDirectoryByHome", Place::home},
                                           PlaceRow{"UserDirectoryByXdg", Place::xdg},
                                           PlaceRow{"ConfigPathNamingADirectory", Place::config_path_directory},
                                           PlaceRow{"ConfigPathNamingAFile", Place::config_path_file}),
                         [](const ::testing::TestParamInfo<PlaceRow>& info) { return info.param.name; });

}  // namespace
}  // namespace ow::e2e
