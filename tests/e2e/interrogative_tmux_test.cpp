// Interrogatives answered in the real interface: `ostrawind` in tmux against its own daemon
// and the scripted provider, the screen read with capture-pane.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "base/test_peers.hpp"
#include "daemon/process_files/registry.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"
#include "tmux.hpp"

namespace ow::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kConfig = scripted_config(
    "        - {matcher: {exact: \"list the files\"}, count: 1, response: {tool_use: {calls: [{id: c-ls, name: shell_exec, "
    "input: {command: ls}}]}}}\n"
    "        - {matcher: {exact: \"touch it again\"}, count: 1, response: {tool_use: {calls: [{id: c-t2, "
    "name: shell_exec, input: {command: touch denied.txt}}]}}}\n"
    "        - {matcher: {exact: \"touch it\"}, count: 1, response: {tool_use: {calls: [{id: c-t, name: shell_exec, "
    "input: {command: touch denied.txt}}]}}}\n"
    "        - {matcher: {exact: \"two calls\"}, count: 1, response: {tool_use: {calls: [{id: c-a, name: shell_exec, "
    "input: {command: touch a.txt}}, {id: c-b, name: shell_exec, input: {command: touch b.txt}}]}}}\n"
    "        - {matcher: {exact: \"hostile\"}, count: 1, response: {tool_use: {calls: [{id: c-h, name: shell_exec, "
    "input: {command: \"echo \\e[2J \\u009b ````\"}}]}}}\n",
    {}, "{ignore: {text: \"Done.\"}}");

constexpr std::string_view kAskLs = "version: 2\nask:\n  - tool: shell_exec\n    args:\n      command_tokens: [ls]\n";

class interrogative_tmux : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
    ::setenv("OSTRAWIND_DATA_PATH", (dir_ / "data").c_str(), 1);
    spit(project() / ".ostrawind" / "config.yaml", kConfig);
    spit(project() / ".ostrawind" / "permissions.local.yaml", std::string(kAskLs) +
         "  - tool: shell_exec\n    args:\n      command_tokens: [touch]\n");
  }
  void TearDown() override {
    close();
    ::unsetenv("OSTRAWIND_DATA_PATH");
  }
  // Ends the interface and every daemon it started: a daemon outlives its interface, and a
  // later `open` in the same project would find it still holding the attachment lease.
  void close() {
    tmux_.reset();
    for (const fs::path& sessions : {dir_ / "data" / "sessions", SpawnTree::sessions()})
      for (const core::SessionRecord& record : daemon::registry::list_and_cleanup(sessions))
        stop_process(static_cast<pid_t>(record.pid));
    stop_process(proxy_);
    stop_process(upstream_);
  }
  void open(std::uint16_t columns = 120, std::uint16_t rows = 40) {
    tmux_.emplace(TmuxOptions{{"/bin/sh", "-c", "cd " + quoted(project()) + " && exec " + OW_BINARY}, columns, rows});
    // The status line is drawn only by an attached screen.
    ASSERT_TRUE(tmux_->wait_for(std::regex("perms: "), std::chrono::seconds(30)));
  }
  // As `open`, with every byte the program writes to the pane recorded into `bytes` from its
  // first one: the shell waits for the pipe before it runs the program.
  void open_recorded(const fs::path& bytes) {
    const fs::path go = dir_ / "go";
    tmux_.emplace(TmuxOptions{{"/bin/sh", "-c",
                               "while [ ! -e " + quoted(go) + " ]; do sleep 0.02; done; cd " + quoted(project()) +
                                   " && exec " + OW_BINARY},
                              120, 40});
    tmux_->tmux({"pipe-pane", "-O", "-t", "t", "cat > " + quoted(bytes)});
    spit(go, "");
    ASSERT_TRUE(tmux_->wait_for(std::regex("perms: "), std::chrono::seconds(30)));
  }
  void ask(const std::string& prompt) {
    tmux_->send_literal(prompt);
    tmux_->send_keys({"Enter"});
    ASSERT_TRUE(tmux_->wait_for(std::regex("Permission requested"), std::chrono::seconds(30)));
  }
  // The interface attached to a daemon of our own through the stand-in of respond_proxy.py,
  // which holds each answer for `delay` seconds and refuses it with `status` (0: passes it on).
  // A `hold_prompt_until` text holds the prompt's acceptance until the turn has streamed it.
  void open_through_proxy(int status, double delay, const std::string& hold_prompt_until = {}) {
    ::setenv("OSTRAWIND_DATA_PATH", dir_.path().c_str(), 1);
    const Daemon upstream = spawn_daemon();
    upstream_ = upstream.pid;
    std::optional<core::SessionRecord> record;
    for (int i = 0; i < 500 && !record; ++i) {
      auto records = daemon::registry::list_and_cleanup(sessions());
      if (!records.empty()) {
        record = records.front();
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
    ASSERT_TRUE(record) << "the daemon wrote no record";
    const fs::path port_file = dir_ / "proxy.port";
    const std::string script = std::string(OW_SOURCE_DIR) + "/tests/e2e/respond_proxy.py";
    proxy_ = ::fork();
    ASSERT_GE(proxy_, 0);
    if (proxy_ == 0) {
      if (!hold_prompt_until.empty()) ::setenv("HOLD_PROMPT_UNTIL", hold_prompt_until.c_str(), 1);
      ::execlp("python3", "python3", script.c_str(), port_file.c_str(), proxy_log().c_str(),
               std::to_string(upstream.port).c_str(), std::to_string(status).c_str(), std::to_string(delay).c_str(),
               nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 500 && !fs::exists(port_file); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(port_file)) << "the stand-in daemon did not start";
    // The registry now names the stand-in as the project's live daemon.
    record->port = static_cast<std::uint16_t>(std::stoi(session_history::testing::slurp(port_file)));
    ASSERT_TRUE(daemon::registry::write_atomic(sessions(), *record).has_value());
    open();
  }
  fs::path proxy_log() const { return dir_ / "proxy.log"; }
  std::size_t answers_sent() const {
    if (!fs::exists(proxy_log())) return 0;
    const std::string log = session_history::testing::slurp(proxy_log());
    std::size_t n = 0;
    for (std::size_t at = log.find("POST /interrogative/"); at != std::string::npos;
         at = log.find("POST /interrogative/", at + 1))
      ++n;
    return n;
  }
  bool shows(const std::string& text) const { return tmux_->screen().find(text) != std::string::npos; }

  std::optional<TmuxSession> tmux_;
  pid_t proxy_ = -1, upstream_ = -1;
};

TEST_F(interrogative_tmux, ListTheFilesAsksThenRunsOnOne) {
  open();
  ask("list the files");
  for (const char* text : {"Command", "ls", "> 1. Allow", "5. No", "6. Allow and switch permission mode to: "})
    EXPECT_TRUE(shows(text)) << text << "\n" << tmux_->screen();
  tmux_->send_literal("1");
  // The local daemon answers within the frame that showed "Sending response"; the row with the
  // slow stand-in daemon below sees that flash.
  EXPECT_TRUE(tmux_->wait_for(std::regex("Response sent")));
  EXPECT_TRUE(tmux_->wait_for(std::regex("Done\\.")));
}

TEST_F(interrogative_tmux, FiveAndEscLeaveTheFileUnmade) {
  for (const char* key : {"5", "Escape"}) {
    SCOPED_TRACE(key);
    open();
    ask("touch it");
    tmux_->send_keys({key});
    EXPECT_TRUE(tmux_->wait_for(std::regex("Done\\.")));
    EXPECT_FALSE(fs::exists(project() / "denied.txt"));
    close();
  }
}

TEST_F(interrogative_tmux, SessionApprovalIsNotAskedAgain) {
  // An `ask` rule outranks the session's own grants, so this row asks through the daemon's
  // default for `touch` rather than through a rule.
  spit(project() / ".ostrawind" / "permissions.local.yaml", kAskLs);
  open();
  ask("touch it");
  tmux_->send_literal("2");
  ASSERT_TRUE(tmux_->wait_for(std::regex("Response sent")));
  ASSERT_TRUE(tmux_->wait_for(std::regex("Done\\.")));
  ASSERT_TRUE(fs::exists(project() / "denied.txt"));
  fs::remove(project() / "denied.txt");
  tmux_->send_literal("touch it again");
  tmux_->send_keys({"Enter"});
  for (int i = 0; i < 500 && !fs::exists(project() / "denied.txt"); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(fs::exists(project() / "denied.txt")) << tmux_->screen();
  EXPECT_FALSE(shows("Permission requested")) << tmux_->screen();
}

TEST_F(interrogative_tmux, TheSecondQuestionWaitsAndTheDraftReturnsAfterIt) {
  open();
  tmux_->send_literal("two calls");
  tmux_->send_keys({"Enter"});
  ASSERT_TRUE(tmux_->wait_for(std::regex("touch a\\.txt")));
  tmux_->send_literal("1");
  ASSERT_TRUE(tmux_->wait_for(std::regex("touch b\\.txt")));
  tmux_->send_literal("1");
  EXPECT_TRUE(tmux_->wait_for(std::regex("Done\\.")));
  EXPECT_TRUE(fs::exists(project() / "a.txt"));
  EXPECT_TRUE(fs::exists(project() / "b.txt"));
}

// The row proposes the next mode; Right walks on, passing over the mode in force.
TEST_F(interrogative_tmux, TheMonitorRowAllowsAndSwitches) {
  open();
  ask("touch it");
  tmux_->send_keys({"Down", "Down", "Down", "Down", "Down"});
  const std::string row = "> 6\\. Allow and switch permission mode to: ";
  ASSERT_TRUE(tmux_->wait_for(std::regex(row + "bypass(?!\\+)")));
  for (const char* mode : {"bypass\\+", "autonomous", "bypass(?!\\+)"}) {
    tmux_->send_keys({"Right"});
    ASSERT_TRUE(tmux_->wait_for(std::regex(row + mode))) << mode;
  }
  tmux_->send_keys({"Enter"});
  EXPECT_TRUE(tmux_->wait_for(std::regex("Done\\.")));
  EXPECT_TRUE(fs::exists(project() / "denied.txt"));
  EXPECT_TRUE(tmux_->wait_for(std::regex("perms: bypass(?!\\+)")));
  EXPECT_NE(get_from_registered_daemon(dir_ / "data" / "sessions", "/permission-monitor")
                .find(R"("monitor":{"type":"bypass"})"),
            std::string::npos);
}

TEST_F(interrogative_tmux, TheMonitorRowAllowsAndReportsTheFailedSwitch) {
  // The shipped tier group publishes no route unless the configuration writes it out.
  spit(project() / ".ostrawind" / "config.yaml",
       kConfig + "autonomous_permission_matcher: {classifier_model: \"mg:ostrawind:default_model_full\"}\n");
  open();
  ask("touch it");
  tmux_->send_keys({"Down", "Down", "Down", "Down", "Down", "Right", "Right"});
  EXPECT_TRUE(tmux_->wait_for(std::regex("> 6\\. Allow and switch permission mode to: autonomous")));
  tmux_->send_keys({"Enter"});
  EXPECT_TRUE(tmux_->wait_for(std::regex("Monitor switch failed: ")));
  EXPECT_TRUE(tmux_->wait_for(std::regex("Done\\.")));
  EXPECT_TRUE(fs::exists(project() / "denied.txt")) << "the call was allowed all the same";
  EXPECT_NE(get_from_registered_daemon(dir_ / "data" / "sessions", "/permission-monitor")
                .find(R"("monitor":{"type":"standard"})"),
            std::string::npos);
}

TEST_F(interrogative_tmux, SmallWindowsShowTheCommandOrRefuseTheAllow) {
  struct Size {
    std::uint16_t columns, rows;
    const char* shown;
    bool refused;  // too small to show the command: the allow answers do nothing
  };
  const std::vector<Size> sizes = {
      {120, 6, "touch denied.txt", false},
      {120, 5, "touch denied.txt", false},
      {120, 4, "Enlarge the terminal to see the command.", true},
      {10, 3, "Enlarge", true},
  };
  open();
  ask("touch it");
  for (const Size& size : sizes) {
    SCOPED_TRACE(std::to_string(size.columns) + "x" + std::to_string(size.rows));
    tmux_->resize(size.columns, size.rows);
    EXPECT_TRUE(tmux_->wait_for(literal(size.shown)));
    if (!size.refused) continue;
    tmux_->send_literal("1");
    tmux_->send_keys({"Enter"});
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(shows(size.shown)) << tmux_->screen();
    EXPECT_FALSE(fs::exists(project() / "denied.txt"));
  }
  tmux_->resize(120, 40);
  EXPECT_TRUE(tmux_->wait_for(std::regex("> 1\\. Allow")));
  tmux_->send_literal("5");
  EXPECT_TRUE(tmux_->wait_for(std::regex("Done\\.")));
  EXPECT_FALSE(fs::exists(project() / "denied.txt"));
}

TEST_F(interrogative_tmux, AHostileCommandIsShownInert) {
  open();
  // Every byte the interface writes to the pane, from here on.
  const fs::path bytes = dir_ / "pane.bytes";
  tmux_->tmux({"pipe-pane", "-O", "-t", "t", "cat > " + quoted(bytes)});
  ask("hostile");
  // Rendered as code: the command's own backticks stay, the fence around them is not drawn.
  EXPECT_TRUE(tmux_->wait_for(std::regex("echo \xEF\xBF\xBD\\[2J \xEF\xBF\xBD ````"))) << tmux_->screen();
  EXPECT_EQ(tmux_->screen().find("`````sh"), std::string::npos) << tmux_->screen();
  EXPECT_TRUE(shows("\xEF\xBF\xBD[2J")) << tmux_->screen();
  tmux_->tmux({"pipe-pane", "-t", "t"});
  const std::string written = session_history::testing::slurp(bytes);
  EXPECT_NE(written.find("\xEF\xBF\xBD[2J"), std::string::npos);
  // The command's own ESC and C1 CSI never reach the terminal.
  EXPECT_EQ(written.find("\x1b[2J \xC2\x9B"), std::string::npos);
  EXPECT_EQ(written.find("\xC2\x9B"), std::string::npos);
}

// The payloads of the program status sequences (OSC 7501) in `bytes`, in order.
std::vector<std::string> program_statuses(const std::string& bytes) {
  std::vector<std::string> out;
  constexpr std::string_view open = "\x1b]7501;", close = "\x1b\\";
  for (std::size_t at = bytes.find(open); at != std::string::npos; at = bytes.find(open, at + 1)) {
    const std::size_t end = bytes.find(close, at + open.size());
    if (end == std::string::npos) break;
    out.push_back(bytes.substr(at + open.size(), end - at - open.size()));
  }
  return out;
}

TEST_F(interrogative_tmux, AWaitingPermissionIsAnnouncedAsBlocked) {
  const fs::path bytes = dir_ / "pane.bytes";
  open_recorded(bytes);
  ask("list the files");
  const std::string blocked = "state=blocked:kind=permission:app=ostrawind:msg=cGVybWlzc2lvbiByZXF1ZXN0";
  // While the question waits, the last status written is the blocked one.
  std::vector<std::string> seen;
  for (int i = 0; i < 250 && (seen.empty() || seen.back() != blocked); ++i) {
    std::this_thread::sleep_for(20ms);
    seen = program_statuses(session_history::testing::slurp(bytes));
  }
  ASSERT_FALSE(seen.empty()) << "no program status reached the terminal";
  EXPECT_EQ(seen.back(), blocked);
  tmux_->send_literal("1");
  ASSERT_TRUE(tmux_->wait_for(std::regex("Done\\.")));
  for (int i = 0; i < 250 && seen.back() != "state=done:app=ostrawind"; ++i) {
    std::this_thread::sleep_for(20ms);
    seen = program_statuses(session_history::testing::slurp(bytes));
  }
  tmux_->tmux({"pipe-pane", "-t", "t"});
  // Idle at attach, working for the turn, blocked on the question, done at the end (working
  // again between, unless the answer and the turn's end fall in one loop iteration); each
  // change written once.
  std::string joined;
  for (const std::string& s : seen) joined += s + "\n";
  ASSERT_GE(seen.size(), 4u) << joined;
  EXPECT_EQ(seen[0], "state=idle:app=ostrawind") << joined;
  EXPECT_EQ(seen[1], "state=working:app=ostrawind") << joined;
  EXPECT_EQ(seen[2], blocked) << joined;
  EXPECT_EQ(seen.back(), "state=done:app=ostrawind") << joined;
  EXPECT_EQ(std::count(seen.begin(), seen.end(), blocked), 1) << joined;
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << joined;
  EXPECT_LE(seen.size(), 5u) << joined;
}

TEST_F(interrogative_tmux, OnePressedTwiceSendsOneAnswer) {
  if (run_shell("command -v python3 >/dev/null 2>&1").status != 0) GTEST_SKIP() << "python3 is not installed";
  // The stand-in holds the prompt's acceptance until the turn has ended: the question, the
  // answer and the turn's text all come first.
  ASSERT_NO_FATAL_FAILURE(open_through_proxy(0, 0, "Done."));
  ask("touch it");
  tmux_->send_literal("11");
  // The second press lands in the composer, where the sent prompt does not come back.
  EXPECT_TRUE(tmux_->wait_for(std::regex("Done\\.")));
  EXPECT_TRUE(fs::exists(project() / "denied.txt"));
  EXPECT_EQ(answers_sent(), 1u) << session_history::testing::slurp(proxy_log());
  EXPECT_EQ(tmux_->screen().find("touch it1"), std::string::npos) << tmux_->screen();
  EXPECT_TRUE(tmux_->wait_for(std::regex("\n1 *\n─"))) << "the second press is in the composer";
}

TEST_F(interrogative_tmux, AnAnswerTheDaemonRefusesOpensTheErrorDialog) {
  if (run_shell("command -v python3 >/dev/null 2>&1").status != 0) GTEST_SKIP() << "python3 is not installed";
  ASSERT_NO_FATAL_FAILURE(open_through_proxy(404, 1.5));
  ask("touch it");
  tmux_->send_literal("1");
  // The stand-in holds the answer, so the flash is seen before the refusal.
  EXPECT_TRUE(tmux_->wait_for(std::regex("Sending response")));
  EXPECT_FALSE(shows("Permission requested")) << "an allow once closes at once\n" << tmux_->screen();
  ASSERT_TRUE(tmux_->wait_for(std::regex("Permission response failed")));
  for (const char* text : {"Allow once did not reach the daemon cleanly.", "action", "Allow once", "interrogative",
                           "optimistic close", "true", "error"})
    EXPECT_TRUE(shows(text)) << text << "\n" << tmux_->screen();
  tmux_->send_keys({"Enter"});
  for (int i = 0; i < 250 && shows("did not reach the daemon cleanly"); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(shows("did not reach the daemon cleanly")) << tmux_->screen();
  EXPECT_TRUE(tmux_->wait_for(std::regex("Permission response failed for interrogative ")));
  EXPECT_EQ(answers_sent(), 1u);
}

}  // namespace
}  // namespace ow::e2e
