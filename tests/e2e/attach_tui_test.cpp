// The terminal interface of the real `ostrawind` against the real daemon and the scripted
// provider, in tmux: attach, a turn, quitting through the dialog, detaching, `continue`, the
// quit preference and a daemon that dies under the interface.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <thread>

#include "core/ids/directories.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon/process_files/session_store.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"
#include "tmux.hpp"

namespace ow::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRules =
    "        - {matcher: {exact: hello}, response: {text_chunks: [Hello, \" there\"]}}\n"
    "        - {matcher: {exact: wait}, response: hang}\n"
    "        - {matcher: {exact: \"list the files\"}, count: 1, response: {tool_use: {calls: [{id: c1, name: "
    "shell_exec, input: {command: ls}}]}}}\n"
    "        - {matcher: {history_contains: \"list the files\"}, response: {text: \"Done.\"}}\n";

std::string config_with(std::string_view extra = {}) {
  return std::string(
             "providers:\n"
             "  scripted:\n"
             "    kind: {type: custom_open_ai_compatible}\n"
             "    protocol: test\n"
             "    url: \"http://127.0.0.1:9\"\n"
             "    auth: {type: no_auth}\n"
             "    test:\n"
             "      rules:\n") +
         std::string(kRules) +
         "      default: error\n"
         "models:\n"
         "  tiny: {provider: scripted, provider_name: tiny-1, class: full, context_window: 100000}\n" +
         std::string(extra);
}

// A finished and a stopped turn's footer: the label, the elapsed time, the wall-clock end.
const std::regex kCompleted(R"(Completed in \d+\.\d\ds at \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
const std::regex kCanceled(R"(Canceled after \d+\.\d\ds at \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");

std::regex literal(std::string_view text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex(std::regex_replace(std::string(text), special, R"(\$&)"));
}

class attach_tui : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    if (run_shell("command -v tmux >/dev/null 2>&1").status != 0) GTEST_SKIP() << "tmux is not installed";
    data_ = dir_ / "data";
    ::setenv("OSTRAWIND_DATA_PATH", data_.c_str(), 1);
    session_history::testing::spit(project() / ".ostrawind" / "config.yaml", config_with());
    session_history::testing::spit(project() / "fixture-file-42.txt", "x\n");
  }
  void TearDown() override {
    tmux_.reset();
    // Every daemon a test started ends with it.
    for (const core::SessionRecord& record : daemon::registry::list_and_cleanup(sessions_dir())) {
      stop_process(static_cast<pid_t>(record.pid));
    }
    for (pid_t pid : daemons_) stop_process(pid);
    ::unsetenv("OSTRAWIND_DATA_PATH");
  }

  fs::path sessions_dir() const { return data_ / "sessions"; }

  // The program in a fresh pane, its status printed after it; the pane then stays open.
  void start(const std::string& args, bool keep_tmux_env = true, std::uint16_t columns = 120, std::uint16_t rows = 40) {
    const std::string env = keep_tmux_env ? "" : "env -u TMUX ";
    const std::string script = "cd " + quoted(cwd_.empty() ? project() : cwd_) + " && " + env + OW_BINARY + " " + args +
                               "; echo exit=$?; stty -a | tr ' ;' '\\n\\n' | grep -x -e icanon -e -icanon -e echo "
                               "-e -echo | tr '\\n' ' '; echo; exec sleep 600";
    tmux_.reset();
    tmux_ = std::make_unique<TmuxSession>(TmuxOptions{{"bash", "--norc", "-c", script}, columns, rows});
  }
  bool wait(std::string_view text, std::chrono::milliseconds timeout = 15s) const {
    return tmux_->wait_for(literal(text), timeout);
  }
  // The interface has entered the terminal (mouse reporting on) and drawn its prompt.
  bool wait_attached() const {
    for (int i = 0; i < 1000; ++i) {
      const std::string screen = "\n" + tmux_->screen();
      // The status line is drawn only by an attached screen.
      if (modes().ends_with(" 1") && screen.find("perms: ") != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    std::fprintf(stderr, "the interface never attached; the screen was:\n%s\n", tmux_->screen().c_str());
    return false;
  }
  std::string modes() const {
    std::string out = tmux_->tmux({"display-message", "-p", "-t", "t", "#{alternate_on} #{mouse_any_flag}"}).output;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::string pane_title() const {
    std::string out = tmux_->tmux({"display-message", "-p", "-t", "t", "#{pane_title}"}).output;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  bool wait_title(std::string_view title) const {
    for (int i = 0; i < 500; ++i) {
      if (pane_title() == title) return true;
      std::this_thread::sleep_for(20ms);
    }
    std::fprintf(stderr, "the window title stayed \"%s\"\n", pane_title().c_str());
    return false;
  }
  // The one live session's record.
  std::optional<core::SessionRecord> live_record() const {
    for (int i = 0; i < 500; ++i) {
      auto records = daemon::registry::list_and_cleanup(sessions_dir());
      if (!records.empty()) return records.front();
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  void quit_through_dialog() const {
    tmux_->send_keys({"C-c"});
    ASSERT_TRUE(wait("Press Ctrl+C again to quit."));
    tmux_->send_keys({"C-c"});
    ASSERT_TRUE(wait("Confirm quit"));
    tmux_->send_literal("1");
    ASSERT_TRUE(wait("exit=0"));
  }
  // The screen's lines.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::string line;
    for (const char c : tmux_->screen()) {
      if (c == '\n') {
        out.push_back(std::move(line));
        line.clear();
      } else {
        line += c;
      }
    }
    if (!line.empty()) out.push_back(std::move(line));
    return out;
  }
  // The indexes of the lines that are a prompt rule: nothing but a row of "─".
  std::vector<std::size_t> rule_lines() const {
    std::vector<std::size_t> out;
    const std::vector<std::string> all = lines();
    for (std::size_t i = 0; i < all.size(); ++i) {
      std::string_view rest = all[i];
      while (rest.ends_with(' ')) rest.remove_suffix(1);
      std::size_t cells = 0;
      while (rest.starts_with("\xE2\x94\x80")) {
        rest.remove_prefix(3);
        ++cells;
      }
      if (rest.empty() && cells >= 40) out.push_back(i);
    }
    return out;
  }
  // What the prompt block between the two rules shows, its lines joined.
  std::string prompt_block() const {
    const std::vector<std::size_t> rules = rule_lines();
    if (rules.size() != 2) return "(no prompt block)";
    const std::vector<std::string> all = lines();
    std::string out;
    for (std::size_t i = rules[0] + 1; i < rules[1]; ++i) out += all[i] + "\n";
    return out;
  }
  // Polls until the prompt block holds `text`.
  bool wait_prompt_block(std::string_view text) const {
    for (int i = 0; i < 500; ++i) {
      if (prompt_block().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    std::fprintf(stderr, "the prompt block never showed \"%.*s\"; the screen was:\n%s\n", static_cast<int>(text.size()),
                 text.data(), tmux_->screen().c_str());
    return false;
  }
  std::size_t count_of(std::string_view text) const {
    const std::string screen = tmux_->screen();
    std::size_t n = 0;
    for (auto at = screen.find(text); at != std::string::npos; at = screen.find(text, at + text.size())) ++n;
    return n;
  }
  // Polls until `n` turn footers show.
  bool wait_footers(std::size_t n) const {
    for (int i = 0; i < 500; ++i) {
      const std::string screen = tmux_->screen();
      if (static_cast<std::size_t>(std::distance(std::sregex_iterator(screen.begin(), screen.end(), kCompleted),
                                                 std::sregex_iterator())) >= n)
        return true;
      std::this_thread::sleep_for(20ms);
    }
    std::fprintf(stderr, "fewer than %zu turn footers; the screen was:\n%s\n", n, tmux_->screen().c_str());
    return false;
  }
  // The `ls` call's card: its head with the outcome, tool and command, then the summary line
  // under the card's bar holding the listing (the fixture file).
  bool shows_listing_card() const {
    const std::vector<std::string> all = lines();
    for (std::size_t i = 0; i + 1 < all.size(); ++i) {
      if (!all[i].starts_with(" ok shell_exec ls \xE2\x96\xB8")) continue;
      const std::string& summary = all[i + 1];
      return summary.starts_with("   \xE2\x94\x83 exit_code=0 stdout: ") &&
             summary.find("fixture-file-42.txt") != std::string::npos;
    }
    return false;
  }
  void submit(std::string_view prompt) const {
    tmux_->send_literal(prompt);
    tmux_->send_keys({"Enter"});
  }

  fs::path data_;
  fs::path cwd_;  // where `start` runs the program; the project when empty
  std::unique_ptr<TmuxSession> tmux_;
  std::vector<pid_t> daemons_;
};

TEST_F(attach_tui, ATurnTheQuitDialogAndContinue) {
  start("");
  ASSERT_TRUE(wait_attached());
  auto record = live_record();
  ASSERT_TRUE(record);
  daemons_.push_back(static_cast<pid_t>(record->pid));
  const std::string id = record->session_id.as_str();
  EXPECT_EQ(modes(), "0 1") << "TMUX is set: the main screen, with the mouse";
  // The prompt between its two rules, the status line below them, the Session pane beside.
  ASSERT_TRUE(wait("id: " + id));
  {
    const std::vector<std::size_t> rules = rule_lines();
    const std::vector<std::string> all = lines();
    ASSERT_EQ(rules.size(), 2u) << tmux_->screen();
    ASSERT_LT(rules[1] + 1, all.size()) << tmux_->screen();
    const std::string& status = all[rules[1] + 1];
    EXPECT_NE(status.find("model: tiny"), std::string::npos) << status;
    EXPECT_NE(status.find("perms: standard"), std::string::npos) << status;
  }

  submit("hello");
  ASSERT_TRUE(wait("Hello there"));
  ASSERT_TRUE(tmux_->wait_for(kCompleted));
  {
    // The user's prompt card, the answer, then the turn's footer, in that order.
    const std::string screen = tmux_->screen();
    const auto prompt = screen.find("\xE2\x94\x83 hello");
    ASSERT_NE(prompt, std::string::npos) << screen;
    const auto answer = screen.find("Hello there");
    EXPECT_LT(prompt, answer) << screen;
    std::smatch footer;
    ASSERT_TRUE(std::regex_search(screen, footer, kCompleted)) << screen;
    EXPECT_LT(answer, static_cast<std::size_t>(footer.position(0))) << screen;
  }
  submit("list the files");
  ASSERT_TRUE(wait("Done."));
  ASSERT_TRUE(wait_footers(2));
  EXPECT_TRUE(shows_listing_card()) << tmux_->screen();

  // A narrow terminal folds the sidebar into the mini gutter (on the right: " |<" while closed),
  // in the middle row of the prompt block; the full size brings the sidebar back.
  tmux_->resize(70, 30);
  ASSERT_TRUE(wait(" |<"));
  {
    const std::vector<std::size_t> rules = rule_lines();
    ASSERT_EQ(rules.size(), 2u) << tmux_->screen();
    EXPECT_NE(prompt_block().find(" |<"), std::string::npos) << tmux_->screen();
    EXPECT_EQ(tmux_->screen().find("id: " + id), std::string::npos) << "the sidebar is folded away";
  }
  tmux_->resize(120, 40);
  ASSERT_TRUE(wait("id: " + id));
  EXPECT_EQ(tmux_->screen().find(" |<"), std::string::npos) << tmux_->screen();

  tmux_->send_keys({"C-c"});
  ASSERT_TRUE(wait("Press Ctrl+C again to quit."));
  tmux_->send_keys({"C-c"});
  ASSERT_TRUE(wait("Confirm quit"));
  EXPECT_TRUE(wait("> 3. Cancel - Return to the session."));
  EXPECT_TRUE(wait("Quit this Ostrawind session? The daemon session will be terminated."));
  tmux_->send_literal("1");
  ASSERT_TRUE(wait("exit=0"));
  EXPECT_TRUE(wait("icanon echo"));
  EXPECT_EQ(modes(), "0 0");
  EXPECT_FALSE(fs::exists(daemon::registry::path_for(sessions_dir(), record->session_id)));

  // The same conversation comes back from history, the tool card with its output.
  start("continue " + id);
  ASSERT_TRUE(wait("Hello there"));
  ASSERT_TRUE(wait("Done."));
  EXPECT_TRUE(shows_listing_card()) << tmux_->screen();
  auto resumed = live_record();
  ASSERT_TRUE(resumed);
  daemons_.push_back(static_cast<pid_t>(resumed->pid));

  submit("wait");
  std::this_thread::sleep_for(500ms);
  tmux_->send_keys({"C-c"});
  ASSERT_TRUE(wait("Assistant turn stopped. Press Ctrl+C again to quit."));
  {
    // The stopped turn's footer carries the cancel, below its prompt; the daemon stays.
    ASSERT_TRUE(tmux_->wait_for(kCanceled));
    const std::string screen = tmux_->screen();
    std::smatch footer;
    ASSERT_TRUE(std::regex_search(screen, footer, kCanceled));
    const auto prompt = screen.rfind("\xE2\x94\x83 wait");
    ASSERT_NE(prompt, std::string::npos) << screen;
    EXPECT_LT(prompt, static_cast<std::size_t>(footer.position(0))) << screen;
    EXPECT_EQ(::kill(static_cast<pid_t>(resumed->pid), 0), 0) << "a cancel leaves the daemon running";
  }
  tmux_->send_keys({"C-d"});
  ASSERT_TRUE(wait("press Ctrl+D again to detach this TUI"));
  tmux_->send_keys({"C-d"});
  ASSERT_TRUE(wait("To reattach your session:\nostrawind attach " + id + "\nexit=0"));
  EXPECT_EQ(::kill(static_cast<pid_t>(resumed->pid), 0), 0) << "a detach leaves the daemon running";
  const std::string token =
      daemon::credential::DaemonCredential::read_and_validate(*resumed->credential_file_path).value().token;
  EXPECT_EQ(curl_health(resumed->port, token).substr(0, 1), "{");
  EXPECT_EQ(run_shell("curl -s --http1.1 -H 'Authorization: Bearer " + token + "' http://127.0.0.1:" +
                      std::to_string(resumed->port) + "/tui-attachment")
                .out,
            "{}")
      << "the detach gave the lease back";
  // The live session is not resumed again: --no-attach prints where it runs.
  const CommandResult where = run_shell("cd " + quoted(project()) + " && " + OW_BINARY + " continue --no-attach " + id);
  EXPECT_EQ(where.status, 0);
  EXPECT_EQ(where.out, "session_id=" + id + " port=" + std::to_string(resumed->port) + "\n");

  start("attach " + id);
  ASSERT_TRUE(wait("Hello there"));
  ASSERT_TRUE(wait("wait"));
  quit_through_dialog();
}

TEST_F(attach_tui, QuitAndDontAskAgainIsRemembered) {
  start("");
  ASSERT_TRUE(wait_attached());
  auto first = live_record();
  ASSERT_TRUE(first);
  daemons_.push_back(static_cast<pid_t>(first->pid));
  tmux_->send_keys({"C-c"});
  tmux_->send_keys({"C-c"});
  ASSERT_TRUE(wait("Confirm quit"));
  tmux_->send_literal("2");
  ASSERT_TRUE(wait("exit=0"));
  EXPECT_EQ(session_history::testing::slurp(data_ / "tui_state.json"), "{\n  \"confirm_quit\": false\n}\n");

  start("");
  ASSERT_TRUE(wait_attached());
  auto second = live_record();
  ASSERT_TRUE(second);
  daemons_.push_back(static_cast<pid_t>(second->pid));
  tmux_->send_keys({"C-c"});
  ASSERT_TRUE(wait("Press Ctrl+C again to quit."));
  tmux_->send_keys({"C-c"});
  ASSERT_TRUE(wait("exit=0"));
  EXPECT_EQ(tmux_->screen().find("Confirm quit"), std::string::npos);

  session_history::testing::spit(project() / ".ostrawind" / "config.yaml", config_with("tui: {confirm-quit: true}\n"));
  start("");
  ASSERT_TRUE(wait_attached());
  auto third = live_record();
  ASSERT_TRUE(third);
  daemons_.push_back(static_cast<pid_t>(third->pid));
  quit_through_dialog();
}

TEST_F(attach_tui, TheAlternateScreenOutsideTmux) {
  session_history::testing::spit(project() / ".ostrawind" / "config.yaml", config_with("tui: {alt-screen: always}\n"));
  start("", false);
  ASSERT_TRUE(wait_attached());
  auto record = live_record();
  ASSERT_TRUE(record);
  daemons_.push_back(static_cast<pid_t>(record->pid));
  EXPECT_EQ(modes().substr(0, 1), "1");
  // Outside tmux the window title is a plain OSC 0: the indicator, then the session title (the
  // project's last two folders, outside any repository); idle, then finished after a turn; the
  // restore clears it.
  const std::string title = project().parent_path().filename().string() + "/" + project().filename().string();
  EXPECT_TRUE(wait_title("\xE2\x96\x88 " + title));
  submit("hello");
  ASSERT_TRUE(wait("Hello there"));
  EXPECT_TRUE(wait_title("! " + title));
  quit_through_dialog();
  EXPECT_EQ(modes(), "0 0");
  EXPECT_TRUE(wait_title(""));
}

TEST_F(attach_tui, ADaemonThatDiesLeavesADetachableInterface) {
  start("");
  ASSERT_TRUE(wait_attached());
  auto record = live_record();
  ASSERT_TRUE(record);
  const pid_t pid = static_cast<pid_t>(record->pid);
  daemons_.push_back(pid);
  submit("wait");
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(wait("\xE2\x80\xA6"));  // the reply has started streaming
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // The interface stays up with the disconnected status line and one notice of the cut reply;
  // a detach then names `continue`, which resumes the stopped session (`attach` would fail),
  // its failed release only logged.
  ASSERT_TRUE(wait("Disconnected from the daemon. Press Ctrl+D twice to leave."));
  ASSERT_TRUE(wait("Disconnected during streaming"));
  {
    const std::vector<std::size_t> rules = rule_lines();
    const std::vector<std::string> all = lines();
    ASSERT_EQ(rules.size(), 2u) << tmux_->screen();
    ASSERT_LT(rules[1] + 1, all.size());
    EXPECT_EQ(all[rules[1] + 1].find("Disconnected from the daemon."), 0u) << "the status line itself";
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(count_of("Disconnected during streaming"), 1u) << tmux_->screen();
  tmux_->send_keys({"C-d"});
  ASSERT_TRUE(wait("press Ctrl+D again to detach this TUI"));
  tmux_->send_keys({"C-d"});
  ASSERT_TRUE(wait("To reattach or resume your session:\nostrawind continue " + record->session_id.as_str()));
  EXPECT_TRUE(wait("exit=0"));
  EXPECT_TRUE(wait("icanon echo"));
}

TEST_F(attach_tui, QuittingAfterTheDaemonDiedReportsTheFailedTerminate) {
  start("");
  ASSERT_TRUE(wait_attached());
  auto record = live_record();
  ASSERT_TRUE(record);
  const pid_t pid = static_cast<pid_t>(record->pid);
  daemons_.push_back(pid);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  std::this_thread::sleep_for(1s);
  tmux_->send_keys({"C-c"});
  tmux_->send_keys({"C-c"});
  ASSERT_TRUE(wait("Confirm quit"));
  tmux_->send_literal("1");
  ASSERT_TRUE(wait("Error: failed to terminate daemon session: "));
  EXPECT_TRUE(wait("exit=1"));
  EXPECT_TRUE(wait("icanon echo"));
}

TEST_F(attach_tui, SigintDuringStartUpReleasesTheLeaseAndDrawsNothing) {
  if (run_shell("command -v python3 >/dev/null 2>&1").status != 0) GTEST_SKIP() << "python3 is not installed";
  const core::SessionId id = core::SessionId::parse("0k19pp-crepe").value();
  const fs::path project_path = fs::canonical(project());
  const fs::path port_file = dir_ / "fake.port", log_file = dir_ / "fake.log";
  const pid_t fake = ::fork();
  ASSERT_GE(fake, 0);
  if (fake == 0) {
    ::execlp("python3", "python3", (std::string(OW_SOURCE_DIR) + "/tests/e2e/fake_attach_daemon.py").c_str(),
             port_file.c_str(), log_file.c_str(), id.as_str().c_str(), project_path.c_str(), nullptr);
    ::_exit(127);
  }
  daemons_.push_back(fake);
  for (int i = 0; i < 500 && !fs::exists(port_file); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(port_file));
  const auto port = static_cast<std::uint16_t>(std::stoi(session_history::testing::slurp(port_file)));

  // The registry names the stand-in as this project's live daemon.
  fs::path session_dir;
  {
    daemon::session_store::SessionStorage storage(sessions_dir());
    storage.create_new_session(id, base::now_utc()).value();
    storage.release_ownership();
    session_dir = storage.resolve_dir(id);
  }
  daemon::credential::DaemonCredential credential = daemon::credential::DaemonCredential::generate();
  credential.write_to_file(session_dir / "credential.json").value();
  core::SessionRecord record;
  record.session_id = id;
  record.pid = static_cast<std::uint32_t>(fake);
  record.port = port;
  record.project_path = project_path;
  record.started_at = base::now_utc();
  record.credential_file_path = session_dir / "credential.json";
  ASSERT_TRUE(daemon::registry::write_atomic(sessions_dir(), record).has_value());

  start("");
  bool held = false;
  for (int i = 0; i < 1000 && !held; ++i) {
    const std::string log = fs::exists(log_file) ? session_history::testing::slurp(log_file) : "";
    const auto first = log.find("GET /health");
    held = first != std::string::npos && log.find("GET /health", first + 1) != std::string::npos;
    if (!held) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(held) << tmux_->screen() << (fs::exists(log_file) ? session_history::testing::slurp(log_file) : std::string("(no requests)"));
  const std::string shell = tmux_->tmux({"display-message", "-p", "-t", "t", "#{pane_pid}"}).output;
  const CommandResult child = run_shell("pgrep -P " + std::to_string(std::stoi(shell)) + " -x ostrawind");
  ASSERT_EQ(child.status, 0);
  ASSERT_EQ(::kill(std::stoi(child.out), SIGINT), 0);
  ASSERT_TRUE(wait("Error: TUI interrupted by SIGINT"));
  EXPECT_TRUE(wait("exit=1"));
  EXPECT_EQ(modes(), "0 0");
  EXPECT_EQ(("\n" + tmux_->screen()).find("\n>"), std::string::npos) << "nothing of the interface was drawn";
  const std::string log = session_history::testing::slurp(log_file);
  EXPECT_NE(log.find("DELETE /tui-attachment/0191a7f0-0000-7000-8000-000000000001"), std::string::npos) << log;
  EXPECT_EQ(log.find("POST /terminate"), std::string::npos) << "the attachment did not ask for termination";
}

TEST_F(attach_tui, AnUnreadablePromptHistoryLeavesAWorkingInterface) {
  // A file where the history directory should be: the load fails, the attach goes on.
  fs::create_directories(data_);
  session_history::testing::spit(data_ / "prompt_history", "not a directory\n");
  start("");
  ASSERT_TRUE(wait_attached());
  auto record = live_record();
  ASSERT_TRUE(record);
  daemons_.push_back(static_cast<pid_t>(record->pid));
  EXPECT_TRUE(wait("Prompt history unavailable: "));
  submit("hello");
  ASSERT_TRUE(wait("Hello there"));
  quit_through_dialog();
}

TEST_F(attach_tui, SubmittedPromptsComeBackInTheNextSession) {
  start("");
  ASSERT_TRUE(wait_attached());
  auto first = live_record();
  ASSERT_TRUE(first);
  daemons_.push_back(static_cast<pid_t>(first->pid));
  submit("hello");
  ASSERT_TRUE(wait("Hello there"));
  submit("list the files");
  ASSERT_TRUE(wait("Done."));
  quit_through_dialog();

  start("");
  ASSERT_TRUE(wait_attached());
  auto second = live_record();
  ASSERT_TRUE(second);
  daemons_.push_back(static_cast<pid_t>(second->pid));
  EXPECT_NE(second->session_id, first->session_id);
  tmux_->send_keys({"Up"});
  ASSERT_TRUE(wait_prompt_block("list the files"));
  tmux_->send_keys({"Up"});
  ASSERT_TRUE(wait_prompt_block("hello"));
  quit_through_dialog();
}

// The shell lines of these tests quote paths as one word each, a single quote included.
TEST(quoted, OneShellWordWhateverThePathHolds) {
  session_history::testing::TempDir dir;
  const fs::path marker = dir / "injected";
  for (const std::string& text : {std::string("plain"), std::string("it's"), std::string("''"), std::string("a b\tc"),
                                  std::string("$HOME `id` \\ \""),
                                  "'; touch " + marker.string() + "; '"}) {
    SCOPED_TRACE(text);
    const CommandResult echoed = run_shell("printf '%s' " + quoted(dir / text));
    EXPECT_EQ(echoed.status, 0);
    EXPECT_EQ(echoed.out, (dir / text).string());
  }
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(attach_tui, AProjectWhosePathHoldsAQuoteAttaches) {
  const fs::path odd = dir_ / "it's here";
  fs::create_directories(odd / ".ostrawind");
  session_history::testing::spit(odd / ".ostrawind" / "config.yaml", config_with());
  cwd_ = odd;
  start("");
  ASSERT_TRUE(wait_attached());
  auto record = live_record();
  ASSERT_TRUE(record);
  daemons_.push_back(static_cast<pid_t>(record->pid));
  EXPECT_EQ(fs::canonical(record->project_path), fs::canonical(odd));
  submit("hello");
  ASSERT_TRUE(wait("Hello there"));
  quit_through_dialog();
}

TEST_F(attach_tui, ContinueAndAttachWithoutAnIdAndNoSessionsSayHowToStartOne) {
  for (const char* command : {"continue", "attach"}) {
    start(command);
    // Nothing stored: the hint, and no picker.
    ASSERT_TRUE(wait("No resumable sessions found. Use `ostrawind new` to start a session.")) << command;
    ASSERT_TRUE(wait("exit=0")) << command;
  }
}

}  // namespace
}  // namespace ow::e2e
