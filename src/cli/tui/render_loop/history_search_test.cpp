// The history search as the keys reach it: real bytes decoded, decided and applied, the popup
// opened over the prompt history, and its answer put back into the prompt.
#include <gtest/gtest.h>

#include <string>

#include "cli/tui/render_loop/testing/session_testing.hpp"

namespace ow::cli::tui {
namespace {

using testing::routes;
using Session = testing::KeySession;

constexpr std::string_view kCtrlR = "\x12";
constexpr std::string_view kEsc = "\x1b";
constexpr std::string_view kDown = "\x1b[B";

PromptHistory four_entries() {
  return PromptHistory::from_entries({{"explain the parser", 1, false, PromptHistoryKind::prompt},
                                      {"ls -la", 2, true, PromptHistoryKind::command},
                                      {"git status", 3, false, PromptHistoryKind::command},
                                      {"write the tests", 4, false, PromptHistoryKind::prompt}},
                                     100);
}

TEST(HistorySearch, TheKeyOpensThePopupNewestFirstAndParksTheDraft) {
  Session s(routes({}));
  s.link.state.prompt_history = four_entries();
  s.type("half typed");
  s.type(kCtrlR);
  ASSERT_TRUE(s.link.state.history_search);
  const auto& popup = *s.link.state.history_search;
  ASSERT_EQ(popup.candidates().size(), 4u);
  EXPECT_EQ(popup.selected_candidate()->text, "write the tests");
  EXPECT_EQ(popup.candidates().back().text, "explain the parser");
  EXPECT_TRUE(s.link.state.prompt_input.is_empty());
  ASSERT_TRUE(s.link.state.parked_prompt_draft);
  EXPECT_EQ(s.link.state.parked_prompt_draft->text(), "half typed");

  // Every key is the popup's now, the conversation scroll keys too.
  s.type("\x1b[5;2~");
  EXPECT_EQ(s.link.state.viewport.conversation_scroll_offset, 0u);
  s.type("parser");
  EXPECT_EQ(s.link.state.history_search->query().text(), "parser");
  EXPECT_TRUE(s.link.state.prompt_input.is_empty());
  EXPECT_EQ(s.link.state.typeahead_open_allowed(), std::nullopt) << "no typeahead over the popup";

  s.type(kEsc);
  EXPECT_FALSE(s.link.state.history_search);
  EXPECT_EQ(s.link.state.prompt_input.text(), "half typed") << "cancel gives the draft back";
  EXPECT_FALSE(s.link.state.parked_prompt_draft);
}

TEST(HistorySearch, EnterPutsTheChosenEntryIntoThePromptInItsShellMode) {
  const struct {
    const char* what;
    std::string_view keys;
    int downs;
    std::string text;
    CommandMode command_mode;
  } rows[] = {
      {"the newest", "", 0, "write the tests", CommandMode::Off},
      {"a shell command run visibly", "ls -", 0, "ls -la", CommandMode::Shared},
      {"a shell command run invisibly", "git", 0, "git status", CommandMode::Local},
      {"Down to the oldest", "", 3, "explain the parser", CommandMode::Off},
  };
  for (const auto& row : rows) {
    Session s(routes({}));
    s.link.state.prompt_history = four_entries();
    s.link.state.command_mode = CommandMode::Local;
    s.type("draft");
    s.type(kCtrlR);
    s.type(row.keys);
    for (int i = 0; i < row.downs; ++i) s.type(kDown);
    s.type("\r");
    EXPECT_FALSE(s.link.state.history_search) << row.what;
    EXPECT_EQ(s.link.state.prompt_input.text(), row.text) << row.what;
    EXPECT_EQ(s.link.state.command_mode, row.command_mode) << row.what;
    EXPECT_FALSE(s.link.state.parked_prompt_draft) << row.what << ": the chosen entry wins over the draft";
    EXPECT_FALSE(s.link.state.prompt_history.navigation()) << row.what;
  }
}

TEST(HistorySearch, APasteGoesIntoTheQueryAndAnEmptyHistoryAcceptsNothing) {
  Session s(routes({}));
  s.link.state.prompt_history = four_entries();
  s.type(kCtrlR);
  s.type("\x1b[200~write\nthe\x1b[201~");
  ASSERT_TRUE(s.link.state.history_search);
  EXPECT_EQ(s.link.state.history_search->query().text(), "write the");
  EXPECT_TRUE(s.link.state.prompt_input.is_empty());
  EXPECT_EQ(s.link.state.history_search->matches().size(), 1u);

  Session empty(routes({}));
  empty.type(kCtrlR);
  ASSERT_TRUE(empty.link.state.history_search);
  empty.type("\r");
  EXPECT_TRUE(empty.link.state.history_search) << "nothing to accept: the popup stays";
  empty.type(kEsc);
  EXPECT_FALSE(empty.link.state.history_search);
}

// Above the on-loop limit a query is matched by a background job whose answer comes back as an
// external event; only the newest query's answer is applied.
TEST(HistorySearch, ALongHistoryIsMatchedOffTheLoop) {
  Session s(routes({}));
  std::vector<PromptHistoryEntry> entries;
  for (std::uint64_t i = 0; i < 400; ++i) {
    entries.push_back({"prompt number " + std::to_string(i), i, false, PromptHistoryKind::prompt});
  }
  s.link.state.prompt_history = PromptHistory::from_entries(std::move(entries), 1000);
  const auto apply = [&](std::string_view bytes) {
    ::ow::tui::InputDecoder decoder;
    decoder.feed(bytes, false);
    while (auto event = decoder.next()) {
      TerminalAction action = handle_event(s.link.state, s.config, *event, s.clock.now());
      TerminalContext c{s.link.state, s.config, s.link.tasks(), s.link.refresh, s.clock.now()};
      handle_terminal_event(c, std::move(action));
    }
  };
  apply(kCtrlR);
  apply("39");
  ASSERT_TRUE(s.link.state.history_search);
  EXPECT_TRUE(s.link.state.history_search->match_pending());
  EXPECT_EQ(s.link.state.history_search->matches().size(), 400u) << "the loop did not match";

  // The first answer ("3") comes while "39" waits as the follow-up; its answer is applied.
  s.link.handle_next("HistorySearchMatched");
  s.link.handle_next("HistorySearchMatched");
  EXPECT_FALSE(s.link.state.history_search->match_pending());
  EXPECT_FALSE(s.link.refresh.history_search_match_in_flight);
  const auto& popup = *s.link.state.history_search;
  ASSERT_FALSE(popup.matches().empty());
  for (std::size_t i : popup.matches()) {
    EXPECT_NE(popup.candidates()[i].text.find('3'), std::string::npos);
    EXPECT_NE(popup.candidates()[i].text.find('9'), std::string::npos);
  }
  EXPECT_EQ(popup.selected(), 0u);

  // An answer arriving after the popup closed is dropped.
  apply("x");
  apply(kEsc);
  EXPECT_FALSE(s.link.state.history_search);
  s.link.handle_next("HistorySearchMatched");
  EXPECT_FALSE(s.link.refresh.history_search_match_in_flight);
}

}  // namespace
}  // namespace ow::cli::tui
