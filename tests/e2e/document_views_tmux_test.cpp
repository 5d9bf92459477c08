// The plan hand-off, clarification, plugin capability and goal proposal views in the real
// interface: `ostrawind` in tmux, in a fresh HOME with its configuration in the user layer,
// attached to the real daemon through inject_proxy.py, which adds one interrogative event to
// the daemon's stream and records the answer posted for it.
#include <gtest/gtest.h>

#include <fmt/format.h>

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

constexpr std::string_view kPrompt = "0190a5a4-0000-7000-8000-0000000000f1";

std::string plan_text(int steps) {
  std::string text;
  for (int i = 1; i <= steps; ++i) text += fmt::format("- Step {} of the plan.\n", i);
  return text;
}

std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

class document_views_tmux : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
    OW_SKIP_WITHOUT_PEER(run_shell("command -v python3 >/dev/null 2>&1").status == 0, "python3");
    fs::remove(project() / ".ostrawind" / "config.yaml");
    pass_global_config_ = false;
  }
  void TearDown() override {
    tmux_.reset();
    stop_process(proxy_);
    for (const fs::path& dir : {sessions(), dir_ / "data" / "sessions"})
      for (const core::SessionRecord& record : daemon::registry::list_and_cleanup(dir))
        stop_process(static_cast<pid_t>(record.pid));
    stop_process(upstream_);
    ::unsetenv("OSTRAWIND_DATA_PATH");
  }
  // The interface attached to a daemon of ours through the stand-in; `extra` joins the user
  // layer's configuration, `rules` the scripted model's.
  void open(std::string_view extra = {}, std::string_view rules = {}) {
    spit(dir_ / "xdg/config/ostrawind/config.yaml", scripted_config(rules, extra, "{ignore: {text: \"Done.\"}}"));
    ::setenv("OSTRAWIND_DATA_PATH", dir_.path().c_str(), 1);
    const Daemon upstream = spawn_daemon();
    upstream_ = upstream.pid;
    session_ = upstream.id.as_str();
    std::optional<core::SessionRecord> record;
    for (int i = 0; i < 1500 && !record; ++i) {
      auto records = daemon::registry::list_and_cleanup(sessions());
      if (!records.empty()) {
        record = records.front();
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
    ASSERT_TRUE(record) << "the daemon wrote no record";
    fs::create_directories(inject_dir());
    const fs::path port_file = dir_ / "proxy.port";
    const std::string script = std::string(OW_SOURCE_DIR) + "/tests/e2e/inject_proxy.py";
    proxy_ = ::fork();
    ASSERT_GE(proxy_, 0);
    if (proxy_ == 0) {
      ::execlp("python3", "python3", script.c_str(), port_file.c_str(), log().c_str(),
               std::to_string(upstream.port).c_str(), inject_dir().c_str(), nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 1500 && !fs::exists(port_file); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(port_file)) << "the stand-in daemon did not start";
    record->port = static_cast<std::uint16_t>(std::stoi(session_history::testing::slurp(port_file)));
    ASSERT_TRUE(daemon::registry::write_atomic(sessions(), *record).has_value());
    tmux_.emplace(TmuxOptions{{"/bin/sh", "-c", "cd " + quoted(project()) + " && exec " + OW_BINARY}, 200, 40});
    ASSERT_TRUE(tmux_->wait_for(std::regex("perms: "), 30s));
  }
  // The interface starting its own daemon, no stand-in between. Outside tmux's view of itself
  // (no TMUX), so that its clipboard copies land in tmux's paste buffer.
  void open_direct(std::string_view extra, std::string_view rules) {
    spit(dir_ / "xdg/config/ostrawind/config.yaml", scripted_config(rules, extra, "{ignore: {text: \"Done.\"}}"));
    ::setenv("OSTRAWIND_DATA_PATH", (dir_ / "data").c_str(), 1);
    tmux_.emplace(
        TmuxOptions{{"/bin/sh", "-c", "cd " + quoted(project()) + " && exec env -u TMUX " + OW_BINARY}, 200, 40});
    ASSERT_TRUE(tmux_->wait_for(std::regex("perms: "), 30s));
    ASSERT_EQ(tmux_->tmux({"set", "-s", "set-clipboard", "on"}).status, 0);
  }
  // The paste buffer once it holds `expected` (or what it holds after 5 s).
  std::string buffer_when(std::string_view expected) const {
    std::string buffer;
    for (int i = 0; i < 250; ++i) {
      const auto shown = tmux_->tmux({"show-buffer"});
      buffer = shown.status == 0 ? shown.output : std::string();
      if (buffer == expected) break;
      std::this_thread::sleep_for(20ms);
    }
    return buffer;
  }
  // The screen's first column and row (in characters) showing `text`.
  std::optional<std::pair<int, int>> where(std::string_view text) const {
    const std::vector<std::string> rows = all_lines_of(tmux_->screen());
    for (std::size_t y = 0; y < rows.size(); ++y) {
      const std::size_t at = rows[y].find(text);
      if (at == std::string::npos) continue;
      int column = 0;
      for (std::size_t i = 0; i < at; ++i) column += (static_cast<unsigned char>(rows[y][i]) & 0xC0) != 0x80;
      return std::pair{column, static_cast<int>(y)};
    }
    return std::nullopt;
  }
  static std::string sgr(int code, int column, int row, char end = 'M') {
    return "\x1b[<" + std::to_string(code) + ";" + std::to_string(column + 1) + ";" + std::to_string(row + 1) + end;
  }
  fs::path log() const { return dir_ / "proxy.log"; }
  fs::path inject_dir() const { return dir_ / "inject"; }

  // One interrogative of `kind` with the members `extra`, on the stream; its id is returned.
  std::string inject(std::string_view kind, std::string_view extra, std::string_view question = "Which one?") {
    const std::string id = fmt::format("0190a5a4-0000-7000-8000-{:012}", ++injected_);
    const std::string envelope = fmt::format(
        R"({{"seq":{},"emitted_at":"2026-01-01T00:00:00Z","session_id":"{}","event":{{"type":"interrogative",)"
        R"("prompt_id":"{}","interrogative_id":"{}","question":{},"interrogative_type":"{}"{}}}}})",
        100000 + injected_, session_, kPrompt, id, json_string(question), kind, extra);
    const fs::path tmp = dir_ / "inject.tmp";
    spit(tmp, envelope);
    fs::rename(tmp, inject_dir() / fmt::format("{:04}.json", injected_));
    return id;
  }
  // The body posted for interrogative `id`, once the stand-in has recorded it.
  std::string answer_for(const std::string& id) const {
    const std::string mark = "RESPOND " + id + " ";
    for (int i = 0; i < 1500; ++i) {
      if (fs::exists(log())) {
        const std::string text = session_history::testing::slurp(log());
        const std::size_t at = text.find(mark);
        if (at != std::string::npos) return text.substr(at + mark.size(), text.find('\n', at) - at - mark.size());
      }
      std::this_thread::sleep_for(20ms);
    }
    return "(no answer)";
  }
  bool answered(const std::string& id) const {
    return fs::exists(log()) && session_history::testing::slurp(log()).find("RESPOND " + id) != std::string::npos;
  }
  bool shows(std::string_view text) const { return tmux_->screen().find(text) != std::string::npos; }
  bool wait(std::string_view text) const { return tmux_->wait_for(literal(text), 30s); }

  std::string plan(int steps) const {
    return R"(,"plan_handoff":{"plan_path":"/p/plan.md","display_path":"plan.md","plan_text":)" +
           json_string(plan_text(steps)) +
           R"j(,"target_facet":"code","title":"Plan","action_labels":{"implement_new_context":"Implement plan with a new context","implement_current_context":"Implement plan within current context","cancel":"Refuse (Tab to add feedback)","refuse":"Feedback (Shift+Enter/Alt+Enter newline, Ctrl+Up to exit):"}})j";
  }

  std::optional<TmuxSession> tmux_;
  pid_t proxy_ = -1, upstream_ = -1;
  std::string session_;
  int injected_ = 0;
};

TEST_F(document_views_tmux, APlanIsScrolledHiddenAndAnswered) {
  ASSERT_NO_FATAL_FAILURE(open());
  std::string id = inject("plan_handoff", plan(60));
  ASSERT_TRUE(wait("Approve plan?"));
  for (const char* text : {"Target: code    Plan: plan.md", "Step 1 of the plan.", "█", "> 1. Implement plan with a new context",
                           "  2. Implement plan within current context", "  3. Refuse (Tab to add feedback)",
                           "Feedback (Shift+Enter/Alt+Enter newline, Ctrl+Up to exit):", "Scroll Plan", "Copy Plan"})
    EXPECT_TRUE(shows(text)) << text << "\n" << tmux_->screen();
  tmux_->send_keys({"PageDown"});
  EXPECT_TRUE(tmux_->wait_gone("Step 1 of the plan.", 30s));
  EXPECT_TRUE(shows("Step 2")) << tmux_->screen();
  // The toggle chord (Ctrl+F1) hides the plan and its two hints.
  tmux_->send_keys({"C-F1"});
  EXPECT_TRUE(tmux_->wait_gone("Scroll Plan", 30s));
  EXPECT_FALSE(shows("Copy Plan")) << tmux_->screen();
  EXPECT_FALSE(shows("of the plan.")) << tmux_->screen();
  tmux_->send_literal("2");
  EXPECT_EQ(answer_for(id), R"({"kind":"plan_handoff_answer","decision":"implement_current_context"})");
  EXPECT_TRUE(tmux_->wait_gone("Approve plan?", 30s));

  // Again, refused with typed feedback.
  id = inject("plan_handoff", plan(5));
  ASSERT_TRUE(wait("Approve plan?"));
  tmux_->send_keys({"Tab"});
  tmux_->send_literal("too broad");
  ASSERT_TRUE(wait("too broad"));
  tmux_->send_keys({"Enter"});
  EXPECT_EQ(answer_for(id), R"({"kind":"plan_handoff_answer","decision":{"refuse":{"feedback":"too broad"}}})");
  EXPECT_TRUE(tmux_->wait_gone("Approve plan?", 30s));
}

TEST_F(document_views_tmux, WithoutContextClearingAPlanOffersTwoDecisions) {
  ASSERT_NO_FATAL_FAILURE(open("daemon:\n  disable_context_clear: true\n"));
  const std::string id = inject("plan_handoff", plan(5));
  ASSERT_TRUE(wait("Approve plan?"));
  EXPECT_TRUE(shows("> 1. Implement plan within current context")) << tmux_->screen();
  EXPECT_TRUE(shows("  2. Refuse (Tab to add feedback)")) << tmux_->screen();
  EXPECT_FALSE(shows("3. ")) << tmux_->screen();
  EXPECT_FALSE(shows("new context")) << tmux_->screen();
  tmux_->send_literal("3");
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(shows("Approve plan?"));
  EXPECT_FALSE(answered(id));
  tmux_->send_literal("1");
  EXPECT_EQ(answer_for(id), R"({"kind":"plan_handoff_answer","decision":"implement_current_context"})");
}

TEST_F(document_views_tmux, AClarificationIsAnsweredByOptionOrText) {
  ASSERT_NO_FATAL_FAILURE(open());
  const std::string options =
      R"(,"clarification_options":[{"key":"a","label":"Alpha"},{"key":"b","label":"Beta"},{"key":"c","label":"Gamma"}])";
  std::string id = inject("clarification", options);
  ASSERT_TRUE(wait("Clarification requested"));
  EXPECT_TRUE(shows("> 1. a - Alpha")) << tmux_->screen();
  tmux_->send_keys({"Down"});
  ASSERT_TRUE(wait("> 2. b - Beta"));
  tmux_->send_keys({"Down"});
  ASSERT_TRUE(wait("> 3. c - Gamma"));
  tmux_->send_keys({"Enter"});
  EXPECT_EQ(answer_for(id), R"({"kind":"clarification_choice","choice":"c"})");
  EXPECT_TRUE(tmux_->wait_gone("Clarification requested", 30s));

  id = inject("clarification", options);
  ASSERT_TRUE(wait("Clarification requested"));
  tmux_->send_literal("2");
  EXPECT_EQ(answer_for(id), R"({"kind":"clarification_choice","choice":"b"})");
  EXPECT_TRUE(tmux_->wait_gone("Clarification requested", 30s));

  id = inject("clarification", "", "What should it be called?");
  ASSERT_TRUE(wait("Type a response."));
  tmux_->send_literal("call it ");
  ASSERT_TRUE(wait("call it"));
  tmux_->paste("ostrawind");
  ASSERT_TRUE(wait("call it ostrawind"));
  tmux_->send_keys({"Enter"});
  EXPECT_EQ(answer_for(id), R"({"kind":"clarification_text","text":"call it ostrawind"})");
}

TEST_F(document_views_tmux, CapabilityAndGoalRequestsShowWhatIsAsked) {
  ASSERT_NO_FATAL_FAILURE(open());
  std::string id = inject(
      "capability", R"(,"extension_context":{"extension_name":"fetcher","capabilities":["network","shell"],)"
                    R"("manifest_summary":"fetcher pulls web pages","signature":{"status":"signed","identity":"Acme"}})");
  ASSERT_TRUE(wait("Plugin capability approval"));
  for (const char* text : {"fetcher pulls web pages", "signed by Acme", "Requested capabilities:",
                           "- network: Make network requests.", "- shell: Run shell commands."})
    EXPECT_TRUE(shows(text)) << text << "\n" << tmux_->screen();
  tmux_->send_literal("y");
  EXPECT_EQ(answer_for(id), R"({"kind":"capability_answer","granted":true})");
  EXPECT_TRUE(tmux_->wait_gone("Plugin capability approval", 30s));

  id = inject("goal_proposal", R"(,"goal_proposal":{"proposed_summary":"Make **every** test pass.","title":"",)"
                               R"("action_labels":{"accept":"Accept","reject":"Reject"}})");
  ASSERT_TRUE(wait("Accept this goal?"));
  EXPECT_TRUE(shows("Make every test pass.")) << tmux_->screen();
  EXPECT_TRUE(shows("No (Esc)")) << tmux_->screen();
  tmux_->send_literal("n");
  EXPECT_EQ(answer_for(id), R"({"kind":"goal_proposal_answer","accepted":false})");
}


// The daemon's own goal proposal, from a scripted propose_goal call: shown, rejected, and the
// turn goes on.
TEST_F(document_views_tmux, TheDaemonsGoalProposalIsShownAndRejected) {
  ASSERT_NO_FATAL_FAILURE(open({}, "        - {matcher: {exact: \"set a goal\"}, count: 1, response: {tool_use: "
                                   "{calls: [{id: g1, name: propose_goal, input: {summary: \"Ship the release\"}}]}}}\n"));
  tmux_->send_literal("set a goal");
  tmux_->send_keys({"Enter"});
  ASSERT_TRUE(wait("Accept this goal?"));
  EXPECT_TRUE(shows("Ship the release")) << tmux_->screen();
  EXPECT_TRUE(shows("[N] No (Esc)")) << tmux_->screen();
  tmux_->send_literal("n");
  EXPECT_TRUE(tmux_->wait_gone("Accept this goal?", 30s));
  EXPECT_TRUE(wait("Done."));
  EXPECT_NE(session_history::testing::slurp(log()).find("POST /interrogative/"), std::string::npos)
      << "the answer went to the daemon";
}


// The rest of the plan's keys: Esc and Ctrl+C first empty the feedback, the arrows walk the decisions
// (Left and Right too), Ctrl+Up closes the feedback keeping it, Alt+Enter breaks its line,
// Ctrl+Y copies the plan, and Esc cancels.
TEST_F(document_views_tmux, APlansOtherKeys) {
  ASSERT_NO_FATAL_FAILURE(open());
  const std::string id = inject("plan_handoff", plan(5));
  ASSERT_TRUE(wait("Approve plan?"));
  tmux_->send_keys({"Tab"});
  tmux_->send_literal("first try");
  ASSERT_TRUE(wait("first try"));
  tmux_->send_keys({"Escape"});
  EXPECT_TRUE(tmux_->wait_gone("first try", 30s));
  ASSERT_TRUE(shows("Approve plan?")) << "the first Esc only empties the feedback\n" << tmux_->screen();
  tmux_->send_keys({"Tab"});
  tmux_->send_literal("second try");
  ASSERT_TRUE(wait("second try"));
  tmux_->send_keys({"C-c"});
  EXPECT_TRUE(tmux_->wait_gone("second try", 30s));
  ASSERT_TRUE(shows("Approve plan?")) << "so does Ctrl+C\n" << tmux_->screen();
  tmux_->send_keys({"Right"});
  ASSERT_TRUE(wait("> 2. Implement plan within current context"));
  tmux_->send_keys({"Down"});
  ASSERT_TRUE(wait("> 3. Refuse (Tab to add feedback)"));
  tmux_->send_keys({"Left"});
  ASSERT_TRUE(wait("> 2. Implement plan within current context"));
  tmux_->send_keys({"Up"});
  ASSERT_TRUE(wait("> 1. Implement plan with a new context"));
  tmux_->send_keys({"Tab"});
  tmux_->send_literal("line one");
  tmux_->send_keys({"M-Enter"});
  tmux_->send_literal("line two");
  ASSERT_TRUE(wait("line two"));
  EXPECT_FALSE(answered(id)) << "Alt+Enter does not submit";
  tmux_->send_keys({"C-Up"});
  tmux_->send_keys({"C-y"});
  EXPECT_TRUE(tmux_->wait_for(std::regex("Copy plan - 6 lines"), 30s));
  EXPECT_TRUE(shows("line two")) << "Ctrl+Up keeps the feedback\n" << tmux_->screen();
  tmux_->send_keys({"Escape"});
  EXPECT_EQ(answer_for(id), R"({"kind":"cancel"})");
  EXPECT_TRUE(tmux_->wait_gone("Approve plan?", 30s));
}


// The daemon's own plan hand-off: the model writes a plan in the `plan` facet and calls
// handoff_plan; "1" approves it in a new context, where the turn goes on from the plan.
TEST_F(document_views_tmux, TheDaemonsPlanIsApprovedIntoANewContext) {
  const std::string rules =
      "        - {matcher: {history_contains: \"plan written: \"}, count: 1, response: {tool_use: {calls: [{id: h1, "
      "name: handoff_plan, input: {}}]}}}\n"
      "        - {matcher: {substring: \"make a plan\"}, count: 1, response: {tool_use: {calls: [{id: w1, "
      "name: write_plan, input: {content: \"# Plan\\nStep one of the work.\\n\"}}]}}}\n"
      "        - {matcher: {substring: \"<approved-plan>\"}, count: 1, response: {text: \"IMPLEMENTING\"}}\n";
  ASSERT_NO_FATAL_FAILURE(open_direct("active_session: {default_facet: plan}\n", rules));
  tmux_->send_literal("make a plan");
  tmux_->send_keys({"Enter"});
  ASSERT_TRUE(wait("Approve plan?"));
  for (const char* text : {"Step one of the work.", "> 1. ", "2. ", "3. ", "Target: "})
    EXPECT_TRUE(shows(text)) << text << "\n" << tmux_->screen();
  tmux_->send_literal("1");
  EXPECT_TRUE(tmux_->wait_gone("Approve plan?", 30s));
  EXPECT_TRUE(wait("IMPLEMENTING"));
}

// Text of the daemon's plan dragged over is copied when the button is let go and again by
// Ctrl+Y, which then copies the selection, not the whole plan, and answers nothing.
TEST_F(document_views_tmux, TextDraggedInTheDaemonsPlanIsCopied) {
  const std::string rules =
      "        - {matcher: {history_contains: \"plan written: \"}, count: 1, response: {tool_use: {calls: [{id: h1, "
      "name: handoff_plan, input: {}}]}}}\n"
      "        - {matcher: {substring: \"make a plan\"}, count: 1, response: {tool_use: {calls: [{id: w1, "
      "name: write_plan, input: {content: \"# Plan\\nStep one of the work.\\n\\nStep two follows it.\\n\"}}]}}}\n"
      "        - {matcher: {substring: \"<approved-plan>\"}, count: 1, response: {text: \"IMPLEMENTING\"}}\n";
  ASSERT_NO_FATAL_FAILURE(open_direct("active_session: {default_facet: plan}\n", rules));
  tmux_->send_literal("make a plan");
  tmux_->send_keys({"Enter"});
  ASSERT_TRUE(wait("Approve plan?"));
  ASSERT_TRUE(wait("Step two follows it."));
  const auto first = where("Step one of the work.");
  const auto second = where("Step two follows it.");
  ASSERT_TRUE(first && second) << tmux_->screen();
  // From "one" to the end of "Step two": the copy keeps the blank line between the paragraphs.
  const int from = first->first + 5, to = second->first + 8;
  tmux_->send_bytes(sgr(0, from, first->second) + sgr(32, from + 3, first->second) + sgr(32, to, second->second) +
                    sgr(0, to, second->second, 'm'));
  EXPECT_EQ(buffer_when("one of the work.\n\nStep two"), "one of the work.\n\nStep two");
  ASSERT_EQ(tmux_->tmux({"delete-buffer"}).status, 0);
  tmux_->send_keys({"C-y"});
  EXPECT_EQ(buffer_when("one of the work.\n\nStep two"), "one of the work.\n\nStep two");
  EXPECT_TRUE(shows("Approve plan?")) << "nothing answered\n" << tmux_->screen();
  tmux_->send_literal("1");
  EXPECT_TRUE(tmux_->wait_gone("Approve plan?", 30s));
  EXPECT_TRUE(wait("IMPLEMENTING"));
}

}  // namespace
}  // namespace ow::e2e
