// The ask_user_question form answered in the real interface: `ostrawind` in tmux against its
// own daemon and the scripted provider, the screen read with capture-pane, and the answers
// read back from the session's log, where the daemon recorded the tool's result.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <regex>
#include <sstream>
#include <thread>

#include "base/test_peers.hpp"
#include "daemon/process_files/registry.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"
#include "tmux.hpp"

namespace ow::e2e {
namespace {

using namespace std::chrono_literals;

// "ask me": a single-select question with a context, then a text question. "pick many": one
// multi-select question without a context.
const std::string kConfig = scripted_config(
    "        - {matcher: {exact: \"ask me\"}, count: 1, response: {tool_use: {calls: [{id: c-q, name: ask_user_question, "
    "input: {questions: [{id: colour, question: \"Which colour?\", mode: single_select, context: \"We need a **colour** "
    "for the logo.\", options: [{id: red, label: Red, description: warm}, {id: blue, label: Blue, description: cool}]}, "
    "{id: why, question: \"Why that one?\", mode: text}]}}]}}}\n"
    "        - {matcher: {exact: \"pick many\"}, count: 1, response: {tool_use: {calls: [{id: c-m, name: "
    "ask_user_question, input: {questions: [{id: sizes, question: \"Which sizes?\", mode: multi_select, options: "
    "[{id: s, label: Small, description: \"16 px\"}, {id: l, label: Large, description: \"64 px\"}]}]}}]}}}\n",
    {}, "{ignore: {text: \"Done.\"}}");

class question_form_tmux : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
    ::setenv("OSTRAWIND_DATA_PATH", (dir_ / "data").c_str(), 1);
    spit(project() / ".ostrawind" / "config.yaml", kConfig);
  }
  void TearDown() override {
    tmux_.reset();
    // A daemon outlives its interface; stop every one this test started.
    for (const fs::path& sessions : {dir_ / "data" / "sessions", SpawnTree::sessions()})
      for (const core::SessionRecord& record : daemon::registry::list_and_cleanup(sessions))
        stop_process(static_cast<pid_t>(record.pid));
    ::unsetenv("OSTRAWIND_DATA_PATH");
  }
  void open_and_ask(const std::string& prompt) {
    tmux_.emplace(TmuxOptions{{"/bin/sh", "-c", "cd " + quoted(project()) + " && exec " + OW_BINARY}, 120, 40});
    ASSERT_TRUE(tmux_->wait_for(std::regex("perms: "), std::chrono::seconds(30)));
    tmux_->send_literal(prompt);
    tmux_->send_keys({"Enter"});
    ASSERT_TRUE(tmux_->wait_for(std::regex("Question 1 of "), std::chrono::seconds(30)));
  }
  bool shows(const std::string& text) const { return tmux_->screen().find(text) != std::string::npos; }
  // The screen row (0-based) whose text starts with `prefix`; -1 when none does.
  int row_of(std::string_view prefix) const {
    std::istringstream lines(tmux_->screen());
    std::string line;
    for (int row = 0; std::getline(lines, line); ++row) {
      if (line.starts_with(prefix)) return row;
    }
    return -1;
  }
  std::pair<int, int> caret() const {
    const std::string out = tmux_->tmux({"display-message", "-p", "-t", "t", "#{cursor_x} #{cursor_y}"}).output;
    std::istringstream in(out);
    int x = -1, y = -1;
    in >> x >> y;
    return {x, y};
  }
  // Every session log the daemon wrote, joined.
  std::string session_logs() const {
    std::string all;
    const fs::path root = dir_ / "data";
    if (!fs::exists(root)) return all;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.path().filename() == "log.jsonl") all += slurp(entry.path());
    }
    return all;
  }
  bool log_has(const std::string& text) const {
    for (int i = 0; i < 250; ++i) {
      if (session_logs().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::optional<TmuxSession> tmux_;
};

TEST_F(question_form_tmux, AnOptionAndATypedAnswerAreReviewedThenSent) {
  open_and_ask("ask me");
  for (const char* text : {"We need a colour for the logo.", "Which colour?", "> [ ] Red - warm", "  [ ] Blue - cool",
                           "  [ ] Custom answer", "▼"})
    EXPECT_TRUE(shows(text)) << text << "\n" << tmux_->screen();
  // The first Enter selects the option under the cursor, the second moves on.
  tmux_->send_keys({"Enter"});
  ASSERT_TRUE(tmux_->wait_for(std::regex("> \\[x\\] Red - warm")));
  tmux_->send_keys({"Enter"});
  ASSERT_TRUE(tmux_->wait_for(std::regex("Question 2 of 2")));
  ASSERT_TRUE(shows("Answer text (Shift+Enter/Alt+Enter newline):")) << tmux_->screen();
  // A text question's editor has the keys at once, and the caret follows the typing.
  tmux_->send_literal("it is calm");
  ASSERT_TRUE(tmux_->wait_for(std::regex("\nit is calm")));
  const int text_row = row_of("it is calm");
  EXPECT_EQ(row_of("Answer text"), text_row - 1);
  EXPECT_EQ(caret(), (std::pair<int, int>{10, text_row})) << tmux_->screen();
  tmux_->send_keys({"Enter"});
  ASSERT_TRUE(tmux_->wait_for(std::regex("Review answers")));
  for (const char* text : {"1. Which colour?", "Selected: Red", "2. Why that one?", "Custom: it is calm"})
    EXPECT_TRUE(shows(text)) << text << "\n" << tmux_->screen();
  tmux_->send_keys({"Enter"});
  EXPECT_TRUE(tmux_->wait_for(std::regex("2 questions answered")));
  EXPECT_TRUE(tmux_->wait_for(std::regex("Done\\.")));
  EXPECT_TRUE(log_has(R"(\"selected_option_ids\":[\"red\"])"));
  EXPECT_TRUE(log_has(R"(\"free_text\":\"it is calm\")"));
}

TEST_F(question_form_tmux, EscClearsTheCustomAnswerBeforeItCancels) {
  open_and_ask("ask me");
  // Down twice reaches "Custom answer"; Space ticks it and opens its editor.
  tmux_->send_keys({"Down"});
  tmux_->send_keys({"Down"});
  ASSERT_TRUE(tmux_->wait_for(std::regex("> \\[ \\] Custom answer")));
  tmux_->send_keys({"Space"});
  ASSERT_TRUE(tmux_->wait_for(std::regex("Custom answer text \\(Shift\\+Enter/Alt\\+Enter newline, Ctrl\\+Up to exit\\):")));
  tmux_->paste("teal, pasted");
  ASSERT_TRUE(tmux_->wait_for(std::regex("\nteal, pasted")));
  // The first Esc empties the editor and unticks the row; the question stays.
  tmux_->send_keys({"Escape"});
  ASSERT_TRUE(tmux_->wait_for(std::regex("> \\[ \\] Custom answer")));
  EXPECT_FALSE(shows("teal, pasted")) << tmux_->screen();
  EXPECT_FALSE(shows("Custom answer text")) << tmux_->screen();
  EXPECT_TRUE(shows("Question 1 of 2"));
  // The second cancels the question, and the turn ends without an answer.
  tmux_->send_keys({"Escape"});
  EXPECT_TRUE(tmux_->wait_for(std::regex("perms: ")));
  EXPECT_TRUE(log_has("User cancelled the question prompt."));
  EXPECT_FALSE(shows("Question 1 of 2")) << tmux_->screen();
}

TEST_F(question_form_tmux, AMultiSelectQuestionWantsAnAnswer) {
  open_and_ask("pick many");
  // No question has a context, so it starts hidden: "▲".
  EXPECT_TRUE(shows("▲")) << tmux_->screen();
  // Odd sizes draw without a failure, and the whole form comes back.
  for (auto [columns, rows] : {std::pair{40, 8}, std::pair{10, 3}, std::pair{3, 200}, std::pair{200, 1}}) {
    tmux_->resize(static_cast<std::uint16_t>(columns), static_cast<std::uint16_t>(rows));
    std::this_thread::sleep_for(200ms);
  }
  tmux_->resize(120, 40);
  ASSERT_TRUE(tmux_->wait_for(std::regex("> \\[ \\] Small - 16 px")));
  tmux_->send_keys({"Enter"});
  ASSERT_TRUE(tmux_->wait_for(std::regex("select at least one answer")));
  tmux_->send_keys({"Space"});
  tmux_->send_keys({"Down"});
  tmux_->send_keys({"Space"});
  ASSERT_TRUE(tmux_->wait_for(std::regex("> \\[x\\] Large - 64 px")));
  EXPECT_FALSE(shows("select at least one answer")) << tmux_->screen();
  tmux_->send_keys({"Enter"});
  ASSERT_TRUE(tmux_->wait_for(std::regex("Selected: Small, Large")));
  tmux_->send_keys({"Enter"});
  EXPECT_TRUE(tmux_->wait_for(std::regex("Done\\.")));
  EXPECT_TRUE(log_has(R"(\"selected_option_ids\":[\"s\",\"l\"])"));
}

// A click on the header's arrow hides the context, one on the rule above the form shows it;
// the terminal's own mouse reports, through the real binary.
TEST_F(question_form_tmux, AClickOnTheHeaderTogglesTheContext) {
  open_and_ask("ask me");
  ASSERT_TRUE(shows("We need a colour for the logo.")) << tmux_->screen();
  const int header = row_of("Question 1 of 2");
  ASSERT_GT(header, 0) << tmux_->screen();
  const auto sgr = [](int column, int row, char end) {
    return "\x1b[<0;" + std::to_string(column + 1) + ";" + std::to_string(row + 1) + end;
  };
  const auto click = [&](int column, int row) { tmux_->send_bytes(sgr(column, row, 'M') + sgr(column, row, 'm')); };
  // The arrow's column, in characters: the header holds no wide glyph before it.
  std::istringstream lines(tmux_->screen());
  std::string line;
  for (int row = 0; row <= header; ++row) std::getline(lines, line);
  const std::size_t arrow = line.find("▼");
  ASSERT_NE(arrow, std::string::npos) << line;
  click(static_cast<int>(arrow), header);
  ASSERT_TRUE(tmux_->wait_for(std::regex("▲"))) << tmux_->screen();
  EXPECT_TRUE(tmux_->wait_gone("We need a colour for the logo.")) << tmux_->screen();
  // The form is lower now; the rule above it is the row above its header.
  const int lower = row_of("Question 1 of 2");
  ASSERT_GT(lower, 0) << tmux_->screen();
  click(10, lower - 1);
  EXPECT_TRUE(tmux_->wait_for(std::regex("We need a colour for the logo\\."))) << tmux_->screen();
  EXPECT_TRUE(shows("▼")) << tmux_->screen();
}

}  // namespace
}  // namespace ow::e2e
