// The interface as a new user meets it, in tmux against the real daemon with the scripted
// provider and the configuration in the user's layer: pickers list what is there, a command
// with an optional argument runs on Enter, a failed turn keeps its reason across a rebuild,
// failed commands say so on screen, and dialogs draw cleanly at 80x24.
#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <functional>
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
    "        - {matcher: {exact: \"fail now\"}, response: {error: {message: \"scripted boom\"}}}\n"
    "        - {matcher: {exact: \"make todo\"}, count: 1, response: {tool_use: {calls: ["
    "{id: t1, name: todo_create, input: {title: first, description: x}}]}}}\n"
    "        - {matcher: {history_contains: \"make todo\"}, count: 1, response: {text: \"Todo made.\"}}\n"
    "        - {matcher: {exact: \"ask first\"}, count: 1, response: {tool_use: {calls: ["
    "{id: p1, name: file_write, input: {path: ../outside.txt, content: hi}}]}}}\n";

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
  // Polls the screen until `holds` answers true for it.
  bool wait_until(const std::function<bool(const std::string&)>& holds, std::chrono::milliseconds timeout = 20s) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!holds(tmux_->screen())) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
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

  std::string tui_log() const {
    std::string out;
    for (const auto& e : fs::recursive_directory_iterator(dir_ / "xdg/data/ostrawind/logs")) {
      if (e.path().filename().string().ends_with("-tui.log")) out += slurp(e.path());
    }
    return out;
  }
  static std::size_t count_of(const std::string& text, std::string_view part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
  }
  // The row of the screen that holds `text`, or -1.
  int row_of(std::string_view text) const {
    std::istringstream lines(tmux_->screen());
    int row = 0;
    for (std::string line; std::getline(lines, line); ++row) {
      if (line.find(text) != std::string::npos) return row;
    }
    return -1;
  }

  std::unique_ptr<TmuxSession> tmux_;
};

std::u32string decode(const std::string& line) {
  std::u32string out;
  for (std::size_t i = 0; i < line.size();) {
    const auto c = static_cast<unsigned char>(line[i]);
    const int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t v = n == 1 ? c : c & (0x3F >> (n - 1));
    for (int k = 1; k < n && i + k < line.size(); ++k) v = (v << 6) | (static_cast<unsigned char>(line[i + k]) & 0x3F);
    out.push_back(v);
    i += n;
  }
  return out;
}

std::string encode(std::u32string_view text) {
  std::string out;
  for (const char32_t c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The inside of the dialog box titled `title` (its rows between the borders, without them), and
// its bottom border; empty when the box is not drawn whole: every row between the corners must
// end on the box's own borders and show no other border inside.
struct DialogBox {
  std::vector<std::string> rows;
  std::string bottom;
  std::string problem;
};
DialogBox dialog_box(const std::string& screen, std::string_view title) {
  std::vector<std::u32string> lines;
  std::istringstream in(screen);
  for (std::string line; std::getline(in, line);) lines.push_back(decode(line));
  const std::u32string wanted = decode(std::string(title));
  DialogBox box;
  for (std::size_t top = 0; top < lines.size(); ++top) {
    const std::size_t at = lines[top].find(wanted);
    if (at == std::u32string::npos) continue;
    const std::size_t left = lines[top].rfind(U'┌', at);
    const std::size_t right = lines[top].find(U'┐', at);
    if (left == std::u32string::npos || right == std::u32string::npos) continue;
    for (std::size_t row = top + 1; row < lines.size(); ++row) {
      const std::u32string& line = lines[row];
      if (line.size() <= right) {
        box.problem = "row " + std::to_string(row) + " ends inside the box";
        return box;
      }
      if (line[left] == U'└') {
        if (line[right] != U'┘') box.problem = "the bottom border does not end at the corner: " + encode(line);
        box.bottom = encode(std::u32string_view(line).substr(left + 1, right - left - 1));
        while (box.bottom.ends_with("─")) box.bottom.resize(box.bottom.size() - std::string_view("─").size());
        return box;
      }
      const std::u32string inside = line.substr(left + 1, right - left - 1);
      if (line[left] != U'│' || line[right] != U'│' || inside.find_first_of(U"│┃┌┐└┘├┤╭╮╰╯") != std::u32string::npos) {
        box.problem = "row " + std::to_string(row) + " shows other cells: " + encode(line);
        return box;
      }
      box.rows.push_back(encode(inside));
    }
  }
  box.problem = "no box titled " + std::string(title);
  return box;
}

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

// A failed turn keeps its reason after the conversation is rebuilt (a state refresh and a
// continue), its footer stays under it, and the footer warning is not logged per frame.
TEST_F(interface_tour_tmux, AFailedTurnKeepsItsReasonAndItsFooterAcrossARebuild) {
  start();
  ask("fail now", "scripted boom");
  ASSERT_TRUE(wait("Errored after")) << tmux_->screen();
  ask("hello", "Hello from scripted.");
  ASSERT_TRUE(wait("Completed in")) << tmux_->screen();
  const auto in_order = [&] {
    const int error = row_of("scripted boom"), footer = row_of("Errored"), next = row_of("┃ hello");
    return error >= 0 && error < footer && footer < next;
  };
  EXPECT_TRUE(in_order()) << tmux_->screen();

  command("/reset-shell");
  ASSERT_TRUE(wait("Shell environment reset")) << tmux_->screen();
  ASSERT_TRUE(wait("scripted boom")) << tmux_->screen();
  EXPECT_TRUE(in_order()) << tmux_->screen();

  const std::string log = slurp(log_of(session_id()));
  EXPECT_NE(log.find(R"("outcome":"errored")"), std::string::npos);
  EXPECT_NE(log.find("scripted boom"), std::string::npos) << "kept with the outcome";

  detach_and_continue("Hello from scripted.");
  ASSERT_TRUE(wait("scripted boom")) << tmux_->screen();
  EXPECT_TRUE(in_order()) << tmux_->screen();
  EXPECT_LE(count_of(tui_log(), "agent-turn timers without status card anchors"), 1u);
}

// Every dialog clears its area and fits its hints at 80x24: the quit confirmation (its long
// choice wraps under its label), the todo delete box over the viewer's panes, and the jobs
// viewer's stop confirmation.
TEST_F(interface_tour_tmux, DialogsDrawCleanlyAt80x24) {
  start(80, 24);
  ask("make todo", "Todo made.");
  ask("start", "Job started.");

  keys({"C-c"});
  ASSERT_TRUE(wait("again to quit")) << tmux_->screen();
  keys({"C-c"});
  ASSERT_TRUE(wait("Confirm quit")) << tmux_->screen();
  DialogBox quit = dialog_box(tmux_->screen(), "Confirm quit");
  EXPECT_EQ(quit.problem, "") << tmux_->screen();
  EXPECT_TRUE(quit.bottom.ends_with("Esc Close ") || quit.bottom.ends_with("Esc ")) << quit.bottom;
  // A row that starts no choice continues one: it is indented under the label.
  bool in_choices = false;
  for (const std::string& row : quit.rows) {
    const std::string text = row.substr(1);  // the padding column
    if (std::regex_search(text, std::regex("^[> ] [0-9]\\. "))) {
      in_choices = true;
    } else if (in_choices && text.find_first_not_of(' ') != std::string::npos) {
      EXPECT_TRUE(text.starts_with("     ")) << "unindented continuation: " << row << "\n" << tmux_->screen();
    }
  }
  keys({"Escape"});
  ASSERT_TRUE(tmux_->wait_gone("Confirm quit")) << tmux_->screen();
  clear_prompt();

  command("/todo");
  ASSERT_TRUE(wait("#1 first")) << tmux_->screen();
  keys({"DC"});
  ASSERT_TRUE(wait("Delete todo #1?")) << tmux_->screen();
  const DialogBox todo = dialog_box(tmux_->screen(), "Delete todo");
  EXPECT_EQ(todo.problem, "") << tmux_->screen();
  keys({"Escape"});
  ASSERT_TRUE(tmux_->wait_gone("Delete todo #1?")) << tmux_->screen();
  keys({"Escape"});
  ASSERT_TRUE(tmux_->wait_gone("#1 first")) << tmux_->screen();

  command("/jobs");
  ASSERT_TRUE(wait("┌Async Jobs")) << tmux_->screen();
  ASSERT_TRUE(wait("> [")) << tmux_->screen();
  keys({"c"});
  ASSERT_TRUE(wait("Confirm stop")) << tmux_->screen();
  const DialogBox stop = dialog_box(tmux_->screen(), "Confirm stop");
  EXPECT_EQ(stop.problem, "") << tmux_->screen();
  EXPECT_TRUE(stop.bottom.ends_with("Esc Close ") || stop.bottom.ends_with("Esc ")) << stop.bottom;
  keys({"Escape"});
  ASSERT_TRUE(tmux_->wait_gone("Confirm stop")) << tmux_->screen();
}

// Two facets whose pins route to the same model switch the facet only: no model card, and the
// model is not told that its model changed.
TEST_F(interface_tour_tmux, AFacetSwitchThatKeepsTheModelAnnouncesNoModelSwitch) {
  start();
  command("/facet plan");
  ASSERT_TRUE(wait("Facet switched from execute to plan.")) << tmux_->screen();
  command("/facet execute");
  ASSERT_TRUE(wait("Facet switched from plan to execute.")) << tmux_->screen();
  ask("hello", "Hello from scripted.");
  EXPECT_EQ(tmux_->screen().find("Model switched"), std::string::npos) << tmux_->screen();
  EXPECT_EQ(slurp(log_of(session_id())).find("Active model changed"), std::string::npos);
}

// The status line's context gauge as the daemon's state reads it: "context: n/a" without a
// figure, else the share of the window left ("~" for an estimate).
std::string gauge_of_state(const std::string& body) {
  const boost::json::value state = boost::json::parse(body);
  const boost::json::value* usage = state.as_object().if_contains("context_usage");
  if (!usage || usage->is_null()) return "context: n/a";
  const boost::json::object& u = usage->as_object();
  const auto number = [&](std::string_view key) -> std::uint64_t {
    const boost::json::value* v = u.if_contains(key);
    return v && !v->is_null() ? v->to_number<std::uint64_t>() : 0;
  };
  const std::uint64_t window = number("effective_limit_tokens") ? number("effective_limit_tokens") : number("limit_tokens");
  std::uint64_t used = number("used_tokens");
  const boost::json::value* includes = u.if_contains("usage_includes_fixed_overhead");
  if (!(includes && includes->is_bool() && includes->as_bool())) used += number("fixed_overhead_tokens");
  const boost::json::value* source = u.if_contains("source");
  const bool estimated = source && source->is_string() && source->as_string() == "estimated";
  std::uint64_t permille = 1000;
  if (window == 0) {
    permille = 1000;
  } else if (used > 0) {
    permille = std::min(window - 1, window > used ? window - used : 0) * 1000 / window;
  }
  return std::string(estimated ? "~" : "") + std::to_string(permille / 10) + "% context left";
}

// The gauge follows what the daemon knows without waiting for the next request: at the start,
// after an answer and after a switch to a model with another window.
TEST_F(interface_tour_tmux, TheContextGaugeReadsWhatTheDaemonKnows) {
  start(160, 48, kRules, "  small: {provider: scripted, provider_name: small-1, class: mini, context_window: 40000}\n");
  const auto agrees = [&](std::string& shown, std::string& known) {
    return wait_until([&](const std::string& screen) {
      known = gauge_of_state(get_from_registered_daemon(sessions_dir(), "/state"));
      std::smatch m;
      shown = std::regex_search(screen, m, std::regex("~?[0-9]+% context left|context: n/a")) ? m[0].str() : "";
      return shown == known;
    });
  };
  std::string shown, known;
  EXPECT_TRUE(agrees(shown, known)) << "at the start the gauge reads " << shown << ", the daemon " << known;
  ask("hello", "Hello from scripted.");
  EXPECT_TRUE(agrees(shown, known)) << "after an answer the gauge reads " << shown << ", the daemon " << known;
  EXPECT_NE(known, "context: n/a");
  const std::string before = known;
  command("/model small");
  ASSERT_TRUE(wait("to: small")) << tmux_->screen();
  EXPECT_TRUE(agrees(shown, known)) << "after the switch the gauge reads " << shown << ", the daemon " << known;
  EXPECT_NE(known, before) << "the smaller window leaves a smaller share";
}

// A command that fails says so on screen: an MCP server that is not there, and /fyi without
// updates.
TEST_F(interface_tour_tmux, FailedCommandsSaySoOnScreen) {
  start();
  command("/mcp foo enable");
  ASSERT_TRUE(wait("MCP enable failed for foo")) << tmux_->screen();
  clear_prompt();
  for (const std::string_view line : {"/fyi", "/fyi open"}) {
    SCOPED_TRACE(line);
    type(line);
    ASSERT_TRUE(wait(line)) << tmux_->screen();
    keys({"Escape"});
    keys({"Enter"});
    ASSERT_TRUE(wait("No updates in this conversation yet")) << tmux_->screen();
    clear_prompt();
  }
}

// A configuration error names the file, the value's document path and its line: a variable that
// is not set (the error says how to write a literal `$`), a value of the wrong type, a negation
// of nothing in the project's layer.
TEST_F(interface_tour_tmux, AConfigurationErrorNamesItsPlace) {
  const std::string loop =
      "        - {matcher: {exact: loop}, response: {tool_use: {calls: ["
      "{id: c1, name: shell_exec, input: {command: \"for i in 1 2; do echo $i; done\"}}]}}}\n";
  const std::string user = (config_dir() / "config.yaml").string();
  const std::string project_file = (project() / ".ostrawind" / "config.yaml").string();
  struct Row {
    std::string name, config, project, expected;
  };
  const std::vector<Row> rows = {
      {"a variable", scripted_config(loop), "",
       "env var $i referenced in " + user +
           " at /providers/scripted/test/rules/0/response/tool_use/calls/0/input/command, line 9 is not set (in a "
           "configuration file `$$` writes a literal `$`)"},
      {"a wrong type", scripted_config("", "daemon:\n  cache_warming_max_refreshes: lots\n"), "",
       "failed to parse config at " + user +
           ": invalid type: string \"lots\", expected u32 (at /daemon/cache_warming_max_refreshes, line 12)"},
      {"a negation of nothing", scripted_config("", "daemon:\n  disabled_tools: [grep]\n"),
       "daemon:\n  disabled_tools: [\"!nope\"]\n",
       "negation target \"nope\" not found in merged array in " + project_file +
           " (at /daemon/disabled_tools/0, line 2)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    spit(config_dir() / "config.yaml", row.config);
    if (row.project.empty()) {
      fs::remove(project_file);
    } else {
      spit(project_file, row.project);
    }
    const std::string script = "cd " + quoted(project()) + " && env -u TMUX " + OW_BINARY + "; echo exit=$?; exec sleep 600";
    tmux_ = std::make_unique<TmuxSession>(TmuxOptions{{"bash", "--norc", "-c", script}, 200, 24});
    ASSERT_TRUE(wait("exit=")) << tmux_->screen();
    // The message wraps at the pane's edge, where a blank may fall: compared without blanks.
    const auto packed = [](std::string text) {
      std::erase_if(text, [](char c) { return c == '\n' || c == ' '; });
      return text;
    };
    EXPECT_NE(packed(tmux_->screen()).find(packed(row.expected)), std::string::npos) << tmux_->screen();
  }
}

// Smaller faults of the tour: the input-debug view keeps the keys it is given until Esc, the
// rewind picker and its confirmation show the prompt as typed, a permission request's note
// says what is asked, /title alone tells that the session has no title, and /help keeps long
// chords apart from their labels.
TEST_F(interface_tour_tmux, InputDebugRewindPermissionTitleAndHelp) {
  fs::create_directories(project() / "src");
  spit(project() / "src/calc.py", "print(1)\n");
  start(200, 50);

  command("/inputdebug");
  ASSERT_TRUE(wait("Input Debug")) << tmux_->screen();
  type("x");
  ASSERT_TRUE(wait_re("[0-9]\\. x +│")) << tmux_->screen();
  EXPECT_TRUE(wait("Input Debug")) << "a key other than Esc keeps the view open";
  keys({"Escape"});
  ASSERT_TRUE(tmux_->wait_gone("Input Debug")) << tmux_->screen();

  type("summarise @src/calc.py");
  ASSERT_TRUE(wait("Accept")) << tmux_->screen();
  keys({"Escape"});
  ASSERT_TRUE(tmux_->wait_gone("Accept")) << tmux_->screen();
  type(" please");
  keys({"Enter"});
  ASSERT_TRUE(wait("Completed in")) << tmux_->screen();
  keys({"Escape"});
  ASSERT_TRUE(wait("Press Esc again to rewind to a prompt.")) << tmux_->screen();
  keys({"Escape"});
  ASSERT_TRUE(wait("summarise @src/calc.py please")) << tmux_->screen();
  EXPECT_EQ(tmux_->screen().find("ostrawind-ref"), std::string::npos) << tmux_->screen();
  keys({"Enter"});
  ASSERT_TRUE(wait("Confirm rewind")) << tmux_->screen();
  EXPECT_TRUE(wait("Rewind to summarise @src/calc.py please")) << tmux_->screen();
  EXPECT_EQ(tmux_->screen().find("Target index"), std::string::npos) << tmux_->screen();
  keys({"Escape"});
  ASSERT_TRUE(tmux_->wait_gone("Confirm rewind")) << tmux_->screen();

  command("/title");
  ASSERT_TRUE(wait("Cleared override — no session title")) << tmux_->screen();
  clear_prompt();

  command("/help");
  ASSERT_TRUE(wait("> Global")) << tmux_->screen();
  keys({"Down"});
  ASSERT_TRUE(wait("Insert newline")) << tmux_->screen();
  EXPECT_TRUE(wait_re("Shift\\+Enter, Alt\\+Enter {2,}Insert newline")) << tmux_->screen();
  keys({"Escape"});
  ASSERT_TRUE(tmux_->wait_gone("Insert newline")) << tmux_->screen();

  ask("ask first", "Permission request pending");
  EXPECT_EQ(tmux_->screen().find("Interrogative 0"), std::string::npos) << tmux_->screen();
  // The tool call and the recommended rule are drawn as code, not as their markdown source.
  ASSERT_TRUE(wait("Recommended permission")) << tmux_->screen();
  EXPECT_TRUE(wait_re("\n  name: file_write *\n")) << tmux_->screen();
  EXPECT_TRUE(wait_re("\n *- access:")) << tmux_->screen();
  EXPECT_EQ(tmux_->screen().find("```"), std::string::npos) << tmux_->screen();
}

// The export page tells a model change in words (the recorded selection folded under it), not
// as a raw JSON object.
TEST_F(interface_tour_tmux, TheExportPageTellsAModelChangeInWords) {
  start(160, 48, kRules, "  big: {provider: scripted, provider_name: big-1, class: mini, context_window: 100000}\n");
  command("/model big");
  ASSERT_TRUE(wait("to: big")) << tmux_->screen();
  command("/export-session");
  ASSERT_TRUE(wait(".html")) << tmux_->screen();
  std::string page;
  for (int i = 0; i < 100 && page.empty(); ++i) {
    for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
      if (e.path().extension() == ".html") page = slurp(e.path());
    }
    if (page.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(page.empty());
  EXPECT_NE(page.find("<p>tiny \u2192 big</p>"), std::string::npos);
  EXPECT_NE(page.find("<details><summary>Selection</summary>"), std::string::npos);
}

// After a reload the scripted model numbers its call as it did before (its rules start over):
// each turn draws its own tool card, and a turn's footer stays under that turn.
TEST_F(interface_tour_tmux, AReloadedModelRepeatingACallIdKeepsEachCardInItsTurn) {
  const std::string rules = std::string(kRules) +
      "        - {matcher: {exact: slow}, count: 1, response: {tool_use: {calls: ["
      "{id: s1, name: shell_exec, input: {command: \"sleep 1; echo slept\"}}]}}}\n"
      "        - {matcher: {history_contains: \"slept\"}, count: 1, response: {text: \"Slept well.\"}}\n";
  start(120, 50, rules);
  ask("slow", "Completed in");
  command("/reload");
  ASSERT_TRUE(wait("Daemon reloaded", 30s)) << tmux_->screen();
  type("slow");
  keys({"Enter"});
  ASSERT_TRUE(wait_re("Completed in[\\s\\S]*Completed in", 30s)) << tmux_->screen();
  std::vector<int> prompts, footers, cards;
  std::istringstream lines(tmux_->screen());
  int at = 0;
  for (std::string line; std::getline(lines, line); ++at) {
    if (line.find("┃ slow") != std::string::npos) prompts.push_back(at);
    if (line.find("Completed in") != std::string::npos) footers.push_back(at);
    if (line.find("shell_exec sleep 1") != std::string::npos) cards.push_back(at);
  }
  ASSERT_EQ(prompts.size(), 2u) << tmux_->screen();
  ASSERT_EQ(footers.size(), 2u) << tmux_->screen();
  ASSERT_EQ(cards.size(), 2u) << tmux_->screen();
  EXPECT_LT(cards[0], footers[0]) << tmux_->screen();
  EXPECT_LT(footers[0], prompts[1]) << "the first turn's footer is drawn in the second turn\n" << tmux_->screen();
  EXPECT_LT(prompts[1], cards[1]) << tmux_->screen();
  EXPECT_LT(cards[1], footers[1]) << tmux_->screen();
  EXPECT_EQ(lines_matching("Slept well\\.").size(), 2u) << tmux_->screen();
}

// One projection feeds the live view and the rebuilt one: a session with a tool, a cancel, a
// failed turn, a compaction, an answered permission question, a model switch, a permission
// monitor switch and a goal shows the same cards in the same order live and after `continue`
// (times and durations aside).
TEST_F(interface_tour_tmux, TheRebuiltViewShowsWhatTheLiveOneShowed) {
  const std::string rules =
      "        - {matcher: {system_prompt_contains: \"You are a session compaction assistant.\"}, "
      "response: {text: \"Summary of the work so far.\"}}\n" +
      std::string(kRules) + "        - {matcher: {exact: hang}, response: hang}\n";
  start(160, 120, rules,
        "  big: {provider: scripted, provider_name: big-1, class: mini, context_window: 100000}\n"
        "daemon:\n  goal_driver: {max_continuations_per_goal: 2}\n");
  ask("start", "Job started.");
  type("hang");
  keys({"Enter"});
  ASSERT_TRUE(wait("Running for")) << tmux_->screen();
  // The cancel is for the daemon's turn: Esc once the daemon runs it.
  for (int i = 0; i < 500 && get_from_registered_daemon(sessions_dir(), "/state").find("\"turn_in_flight\":true") ==
                                 std::string::npos;
       ++i)
    std::this_thread::sleep_for(20ms);
  keys({"Escape"});
  ASSERT_TRUE(wait("Canceled after")) << tmux_->screen();
  ask("fail now", "Errored after");
  command("/compact");
  ASSERT_TRUE(wait_re("[Ss]ummarized [0-9]+ cards")) << tmux_->screen();
  // After the compaction, so that no later rebuild of the live view hides what it showed.
  ask("ask first", "Permission requested");
  keys({"Enter"});
  ASSERT_TRUE(tmux_->wait_gone("Permission requested")) << tmux_->screen();
  ASSERT_TRUE(wait("+hi")) << tmux_->screen();
  ASSERT_TRUE(wait_re("ask first[\\s\\S]*Completed in")) << tmux_->screen();
  command("/model big");
  ASSERT_TRUE(wait("to: big")) << tmux_->screen();
  // A monitor switch is told by a flash and the status line, in neither view a card.
  command("/permissions bypass");
  ASSERT_TRUE(wait("Permission monitor switched from standard to bypass.")) << tmux_->screen();
  ASSERT_TRUE(wait("perms: bypass")) << tmux_->screen();
  type("/goal set Write a haiku");
  ASSERT_TRUE(wait("/goal set Write a haiku")) << tmux_->screen();
  keys({"Enter"});
  ASSERT_TRUE(wait("System reminder `Goal continuation limit reached`", 30s)) << tmux_->screen();
  ASSERT_TRUE(tmux_->wait_gone("Running for")) << tmux_->screen();
  // A footer tells when its turn ended once the turn's outcome has come: wait for every one.
  ASSERT_TRUE(wait_until([](const std::string& screen) {
    return !std::regex_search(screen, std::regex("(Completed in|Canceled after|Errored after) [0-9.]+m?s +┃"));
  })) << tmux_->screen();

  // The conversation's rows without the sidebar, the prompt block or the clock.
  const auto conversation = [&] {
    std::vector<std::string> rows;
    std::istringstream lines(tmux_->screen());
    bool started = false;
    for (std::string line; std::getline(lines, line);) {
      if (line.find("created session") != std::string::npos) started = true;
      if (!started) continue;
      if (line.starts_with("─")) break;
      if (const auto bar = line.find("│"); bar != std::string::npos) line.erase(bar);
      line = std::regex_replace(line, std::regex("( in| after) [0-9.]+m?s"), "");
      line = std::regex_replace(line, std::regex(" at [0-9T:-]+Z"), "");
      while (!line.empty() && (line.back() == ' ')) line.pop_back();
      if (!line.empty()) rows.push_back(line);
    }
    return rows;
  };
  const std::vector<std::string> live = conversation();
  // What the comparison must cover: the compaction card's head, the question's tool card and
  // no note of a question that was answered.
  EXPECT_TRUE(std::ranges::any_of(live, [](const std::string& row) { return row.starts_with("⧉ Summarized "); }))
      << tmux_->screen();
  EXPECT_TRUE(std::ranges::any_of(live, [](const std::string& row) { return row.find("file_write") != std::string::npos; }))
      << tmux_->screen();
  EXPECT_EQ(tmux_->screen().find("request pending"), std::string::npos) << tmux_->screen();
  detach_and_continue("System reminder `Goal continuation limit reached`");
  ASSERT_TRUE(wait("Write a haiku")) << tmux_->screen();
  const std::vector<std::string> rebuilt = conversation();
  const auto joined = [](const std::vector<std::string>& rows) {
    std::string out;
    for (const std::string& row : rows) out += row + "\n";
    return out;
  };
  EXPECT_EQ(joined(rebuilt), joined(live));
}

}  // namespace
}  // namespace ow::e2e
