// The interface as a new user meets it, in tmux against the real daemon with the scripted
// provider and the configuration in the user's layer: pickers list what is there, a command
// with an optional argument runs on Enter, a failed turn keeps its reason across a rebuild,
// failed commands say so on screen, and dialogs draw cleanly at 80x24.
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>
#include <thread>

#include "base/test_peers.hpp"
#include "daemon/process_files/path_helpers.hpp"
#include "daemon/process_files/registry.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"
#include "tmux.hpp"

namespace ow::e2e {
namespace {

using namespace std::chrono_literals;

// "start" leaves a background job running; "fail now" fails the turn; anything else is answered.
constexpr std::string_view kRules =
    "        - {matcher: {exact: start}, count: 1, response: {tool_use: {calls: ["
    "{id: c1, name: shell_exec, input: {command: \"sleep 300\", background: true}}]}}}\n"
    "        - {matcher: {history_contains: \"backgrounded as job\"}, count: 1, response: {text: \"Job started.\"}}\n"
    "        - {matcher: {exact: \"fail now\"}, response: {error: {message: \"scripted boom\"}}}\n";

class interface_tour_tmux : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
    fs::remove(project() / ".ostrawind" / "config.yaml");
  }
  void TearDown() override {
    tmux_.reset();
    for (const core::SessionRecord& record : daemon::registry::list_and_cleanup(sessions_dir())) {
      ::kill(static_cast<pid_t>(record.pid), SIGTERM);
      reap(static_cast<pid_t>(record.pid));
    }
  }
  static fs::path sessions_dir() { return daemon::path_helpers::resolve_sessions_dir(std::nullopt).value(); }
  fs::path config_dir() const { return dir_ / "xdg/config/ostrawind"; }

  // The configuration and the permission rules in the user's layer; `arguments` follow the
  // binary on its command line.
  void start(std::uint16_t columns = 160, std::uint16_t rows = 48, std::string_view rules = kRules,
             std::string_view extra = {}, std::string_view arguments = {}) {
    if (!fs::exists(config_dir() / "config.yaml")) {
      spit(config_dir() / "config.yaml", scripted_config(rules, extra, "{ignore: {text: \"Hello from scripted.\"}}"));
    }
    spit(config_dir() / "permissions.yaml",
         "version: 2\nallow: [{tool: shell_exec}, {tool: todo_create}, {tool: todo_update}]\n");
    // After the first run ends, the session named in the file `continue` is continued.
    const std::string binary = std::string("env -u TMUX ") + OW_BINARY;
    const std::string script = "cd " + quoted(project()) + " && " + binary + " " + std::string(arguments) +
                               "; echo exit=$?; while [ ! -f " + quoted(dir_ / "continue") +
                               " ]; do sleep 0.1; done; " + binary + " continue $(cat " + quoted(dir_ / "continue") +
                               "); echo exit=$?; exec sleep 600";
    tmux_ = std::make_unique<TmuxSession>(TmuxOptions{{"bash", "--norc", "-c", script}, columns, rows});
    ASSERT_TRUE(wait("created session")) << tmux_->screen();
  }
  bool wait(std::string_view text, std::chrono::milliseconds timeout = 20s) const {
    return tmux_->wait_for(literal(text), timeout);
  }
  bool wait_re(const std::string& pattern, std::chrono::milliseconds timeout = 20s) const {
    return tmux_->wait_for(std::regex(pattern), timeout);
  }
  void keys(std::initializer_list<std::string> names) const { tmux_->send_keys(names); }
  void type(std::string_view text) const { tmux_->send_literal(text); }
  // A prompt typed and sent; returns when `answer` is on screen.
  void ask(std::string_view prompt, std::string_view answer) const {
    type(prompt);
    keys({"Enter"});
    ASSERT_TRUE(wait(answer, 30s)) << tmux_->screen();
  }
  // The slash line typed and submitted as it is (Esc closes the typeahead that would take
  // the Enter).
  void command(std::string_view line) const {
    type(line);
    ASSERT_TRUE(wait("Accept")) << tmux_->screen();
    keys({"Escape"});
    ASSERT_TRUE(tmux_->wait_gone("Accept")) << tmux_->screen();
    keys({"Enter"});
  }
  // Empties the prompt (a refused command leaves its line there).
  void clear_prompt() const {
    keys({"Escape"});
    keys({"C-u"});
    ASSERT_TRUE(wait_re("\n(/[^\n]*)?\n")) << tmux_->screen();
  }

  std::string session_id() const {
    std::smatch m;
    const std::string screen = tmux_->screen();
    return std::regex_search(screen, m, std::regex("created session ([a-z0-9-]+)")) ? m[1].str() : std::string();
  }
  fs::path log_of(const std::string& id) const {
    return sessions_dir().parent_path() / (sessions_dir().filename().string() + "-v1") / id / "log.jsonl";
  }
  // Detaches and continues the session in a new interface, which rebuilds the conversation
  // from the history; returns once `shown` is on its screen.
  void detach_and_continue(std::string_view shown) const {
    const std::string id = session_id();
    ASSERT_FALSE(id.empty()) << tmux_->screen();
    command("/detach");
    ASSERT_TRUE(wait("exit=0")) << tmux_->screen();
    spit(dir_ / "continue", id);
    ASSERT_TRUE(tmux_->wait_gone("exit=0")) << tmux_->screen();
    ASSERT_TRUE(wait(shown, 30s)) << tmux_->screen();
  }
  // The conversation's lines that match `pattern`, in order, without the sidebar.
  std::vector<std::string> lines_matching(const std::string& pattern) const {
    std::vector<std::string> out;
    std::istringstream lines(tmux_->screen());
    const std::regex re(pattern);
    for (std::string line; std::getline(lines, line);) {
      if (const auto bar = line.find("│"); bar != std::string::npos) line.erase(bar);
      std::smatch m;
      if (std::regex_search(line, m, re)) out.push_back(m[0].str());
    }
    return out;
  }

  std::unique_ptr<TmuxSession> tmux_;
};

// The job picker lists the job the sidebar shows, and /jobs, typed whole or in part, opens the
// viewer on Enter (its argument is optional) while Tab still completes into the picker.
TEST_F(interface_tour_tmux, JobsPickerListsTheRunningJobAndJobsRunsOnEnter) {
  start();
  ask("start", "Job started.");
  ASSERT_TRUE(wait("Active 1/1")) << tmux_->screen();

  type("/jobs ");
  ASSERT_TRUE(wait("Select Job")) << tmux_->screen();
  ASSERT_TRUE(wait_re("> shell shell_exec:sleep-300-[a-z0-9]+ \\(shell_ex\\)")) << tmux_->screen();
  EXPECT_EQ(tmux_->screen().find("No jobs"), std::string::npos) << tmux_->screen();
  keys({"Escape"});
  ASSERT_TRUE(tmux_->wait_gone("Select Job")) << tmux_->screen();
  keys({"C-u"});

  for (const std::string_view typed : {"/jobs", "/jo"}) {
    SCOPED_TRACE(typed);
    type(typed);
    ASSERT_TRUE(wait("Show async jobs")) << tmux_->screen();
    keys({"Enter"});
    ASSERT_TRUE(wait("┌Async Jobs")) << tmux_->screen();
    EXPECT_EQ(tmux_->screen().find("Select Job"), std::string::npos) << tmux_->screen();
    keys({"Escape"});
    ASSERT_TRUE(tmux_->wait_gone("┌Async Jobs")) << tmux_->screen();
  }

  // Tab completes the command and opens the picker over the job.
  type("/jo");
  ASSERT_TRUE(wait("Show async jobs")) << tmux_->screen();
  keys({"Tab"});
  ASSERT_TRUE(wait("Select Job")) << tmux_->screen();
  ASSERT_TRUE(wait("> shell shell_exec:sleep-300-")) << tmux_->screen();
}

// A goal's continuations: each answer shows live under its driver prompt's compact card,
// numbered 1 of 3 to 3 of 3, the driver stops at the limit, and the rebuilt view after
// `continue` shows the same cards in the same order.
TEST_F(interface_tour_tmux, GoalContinuationsShowTheirAnswersLiveAndRebuilt) {
  start(160, 48, kRules, "daemon:\n  goal_driver: {max_continuations_per_goal: 3}\n");
  type("/goal set Write a haiku");
  ASSERT_TRUE(wait("/goal set Write a haiku")) << tmux_->screen();
  keys({"Enter"});
  ASSERT_TRUE(wait("System reminder `Goal continuation limit reached`", 30s)) << tmux_->screen();
  const std::string pattern = "Hello from scripted\\.|Goal reiterated \\(continuation [0-9] of 3\\):";
  const std::vector<std::string> live = lines_matching(pattern);
  const std::vector<std::string> want{"Hello from scripted.",
                                      "Goal reiterated (continuation 1 of 3):",
                                      "Hello from scripted.",
                                      "Goal reiterated (continuation 2 of 3):",
                                      "Hello from scripted.",
                                      "Goal reiterated (continuation 3 of 3):",
                                      "Hello from scripted."};
  EXPECT_EQ(live, want) << tmux_->screen();
  EXPECT_EQ(tmux_->screen().find("Continue working toward"), std::string::npos) << "the driver's prompt is compact";

  // The driver's prompts as the model read them.
  const std::string log = slurp(log_of(session_id()));
  for (const std::string_view counter : {"Continuation: 1/3\\n", "Continuation: 2/3\\n", "Continuation: 3/3\\n"}) {
    EXPECT_NE(log.find(counter), std::string::npos) << counter;
  }
  EXPECT_EQ(log.find("Continuation: 4/3"), std::string::npos);

  detach_and_continue("System reminder `Goal continuation limit reached`");
  EXPECT_EQ(lines_matching(pattern), want) << tmux_->screen();
  EXPECT_EQ(tmux_->screen().find("Continue working toward"), std::string::npos) << tmux_->screen();
}

}  // namespace
}  // namespace ow::e2e
