#include "cli/tui/history_search_popup/history_search_popup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "fuzzy/fuzzy.hpp"

namespace ow::cli::tui::history_search_popup {
namespace {

namespace tk = ::ow::tui;
using I = HistorySearchInput;
using O = HistorySearchOutcome;
using tk::KeyCode;
using tk::KeyCodeKind;
using tk::KeyModifiers;

std::vector<HistoryCandidate> prompts(std::initializer_list<std::string> texts) {
  std::vector<HistoryCandidate> out;
  for (const auto& t : texts) out.push_back({t, std::nullopt});
  return out;
}

I key(KeyCode code, std::uint8_t modifiers = KeyModifiers::kNone) { return history_search_input_for_key(code, modifiers); }
I ch(char32_t c, std::uint8_t modifiers = KeyModifiers::kNone) { return key(KeyCode::character(c), modifiers); }

void type(HistorySearchPopup& popup, std::string_view text) {
  for (char c : text) popup.handle_input(ch(static_cast<unsigned char>(c)));
}

std::vector<std::string> match_texts(const HistorySearchPopup& popup) {
  std::vector<std::string> out;
  for (std::size_t i : popup.matches()) out.push_back(popup.candidates()[i].text);
  return out;
}

TEST(HistorySearchInputForKey, EnterWithoutShiftAcceptsAndEveryOtherKeyEdits) {
  const tk::KeyEvent shift_enter{KeyCode(KeyCodeKind::Enter), KeyModifiers::kShift};
  const tk::KeyEvent letter{KeyCode::character(U'x'), KeyModifiers::kAlt};
  const tk::KeyEvent tab{KeyCode(KeyCodeKind::Tab), KeyModifiers::kNone};
  const struct {
    KeyCode code;
    std::uint8_t modifiers;
    I expected;
  } rows[] = {
      {KeyCode(KeyCodeKind::Enter), KeyModifiers::kNone, I{I::Accept{}}},
      {KeyCode(KeyCodeKind::Enter), KeyModifiers::kCtrl, I{I::Accept{}}},
      {KeyCode(KeyCodeKind::Enter), KeyModifiers::kShift, I{I::Key{shift_enter}}},
      {KeyCode(KeyCodeKind::Up), KeyModifiers::kCtrl, I{I::Up{}}},
      {KeyCode(KeyCodeKind::Down), KeyModifiers::kNone, I{I::Down{}}},
      {KeyCode(KeyCodeKind::Esc), KeyModifiers::kShift, I{I::Cancel{}}},
      {KeyCode::character(U'x'), KeyModifiers::kAlt, I{I::Key{letter}}},
      {KeyCode(KeyCodeKind::Tab), KeyModifiers::kNone, I{I::Key{tab}}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(history_search_input_for_key(row.code, row.modifiers), row.expected)
        << static_cast<int>(row.code.kind()) << " " << static_cast<int>(row.modifiers);
  }
}

TEST(HistorySearchPopup, OpensOnEveryCandidateInOrderWithTheFirstSelected) {
  HistorySearchPopup popup(prompts({"newest", "older", "oldest"}));
  EXPECT_EQ(match_texts(popup), (std::vector<std::string>{"newest", "older", "oldest"}));
  EXPECT_EQ(popup.selected(), 0u);
  EXPECT_TRUE(popup.query().shows_placeholder());
  EXPECT_EQ(popup.query().placeholder(), "type to filter");
}

// Each step of one session with the popup: the outcome it reports and where the selection is.
TEST(HistorySearchPopup, KeysMoveTheSelectionEditTheQueryAndReportWhatToRedraw) {
  HistorySearchPopup popup(prompts({"alpha one", "beta two", "gamma three"}));
  const struct {
    const char* what;
    I input;
    O expected;
    std::size_t selected;
    std::string query;
  } steps[] = {
      {"Up at the first match", key(KeyCodeKind::Up), O{O::Unchanged{}}, 0, ""},
      {"Down", key(KeyCodeKind::Down), O{O::Changed{}}, 1, ""},
      {"Down", key(KeyCodeKind::Down), O{O::Changed{}}, 2, ""},
      {"Down at the last match", key(KeyCodeKind::Down), O{O::Unchanged{}}, 2, ""},
      {"typing goes back to the best match", ch(U't'), O{O::Changed{}}, 0, "t"},
      {"a cursor move inside the query", key(KeyCodeKind::Left), O{O::Changed{}}, 0, "t"},
      {"a cursor move with nowhere to go", key(KeyCodeKind::Left), O{O::Unchanged{}}, 0, "t"},
      {"Shift+Enter is the editor's and it has no use for it",
       history_search_input_for_key(KeyCode(KeyCodeKind::Enter), KeyModifiers::kShift), O{O::Unchanged{}}, 0, "t"},
      {"a key the editor does not use", key(KeyCode::function(5)), O{O::Unchanged{}}, 0, "t"},
      {"a control character is not text", ch(U'\x07'), O{O::Unchanged{}}, 0, "t"},
      {"Alt+F moves by word", ch(U'f', KeyModifiers::kAlt), O{O::Changed{}}, 0, "t"},
      {"Backspace edits", key(KeyCodeKind::Backspace), O{O::Changed{}}, 0, ""},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(popup.handle_input(step.input), step.expected) << step.what;
    EXPECT_EQ(popup.selected(), step.selected) << step.what;
    EXPECT_EQ(popup.query().text(), step.query) << step.what;
  }
  EXPECT_FALSE(popup.query().shows_placeholder()) << "an emptied query is not a fresh one";
}

TEST(HistorySearchPopup, AcceptGivesTheSelectedEntryWithItsShellModeAndNothingWithoutMatches) {
  HistorySearchPopup popup({{"ls -la", HistoryShellMode::visible}, {"explain the build", std::nullopt}});
  EXPECT_EQ(popup.handle_input(I{I::Accept{}}), (O{O::Accepted{"ls -la", HistoryShellMode::visible}}));
  popup.handle_input(I{I::Down{}});
  EXPECT_EQ(popup.handle_input(I{I::Accept{}}), (O{O::Accepted{"explain the build", std::nullopt}}));
  EXPECT_EQ(popup.handle_input(I{I::Cancel{}}), O{O::Cancelled{}});

  type(popup, "zzz");
  EXPECT_TRUE(popup.matches().empty());
  EXPECT_EQ(popup.handle_input(I{I::Accept{}}), O{O::Unchanged{}});
  EXPECT_EQ(popup.handle_input(I{I::Up{}}), O{O::Unchanged{}});
  EXPECT_EQ(popup.handle_input(I{I::Down{}}), O{O::Unchanged{}});

  HistorySearchPopup empty({});
  EXPECT_EQ(empty.handle_input(I{I::Accept{}}), O{O::Unchanged{}});
  EXPECT_EQ(empty.selected_candidate(), nullptr);
}

TEST(HistorySearchPopup, QueriesMatchFuzzilyBestFirstWithTiesInCandidateOrder) {
  const std::vector<HistoryCandidate> candidates =
      prompts({"fix the parser", "Refactor the PARSER module", "parser", "unrelated", "café menu", "fix parser"});
  const struct {
    std::string query;
    std::set<std::size_t> matched;
  } rows[] = {
      {"", {0, 1, 2, 3, 4, 5}},
      {"   ", {0, 1, 2, 3, 4, 5}},
      {"zzz", {}},
      {"parser fix", {0, 5}},  // words match apart and in any order
      {"PARSER", {0, 1, 2, 5}},  // case is ignored
      {"cafe", {4}},  // and accents
      {"pars mod", {1}},
  };
  for (const auto& row : rows) {
    const auto matches = match_history_candidates(row.query, candidates);
    EXPECT_EQ(std::set<std::size_t>(matches.begin(), matches.end()), row.matched) << '"' << row.query << '"';
    const fuzzy::Pattern pattern(row.query);
    if (pattern.empty()) {
      EXPECT_TRUE(std::is_sorted(matches.begin(), matches.end())) << "an empty query keeps candidate order";
      continue;
    }
    fuzzy::Matcher matcher;
    for (std::size_t i = 1; i < matches.size(); ++i) {
      const auto before = *matcher.match(pattern, candidates[matches[i - 1]].text);
      const auto after = *matcher.match(pattern, candidates[matches[i]].text);
      EXPECT_TRUE(before > after || (before == after && matches[i - 1] < matches[i]))
          << '"' << row.query << "\" at " << i;
    }
  }
  // Identical texts tie: the earlier candidate stays first.
  EXPECT_EQ(match_history_candidates("run", prompts({"run tests", "other", "run tests"})),
            (std::vector<std::size_t>{0, 2}));
}

TEST(HistorySearchPopup, APasteGoesIntoTheQueryOnOneLine) {
  HistorySearchPopup popup(prompts({"deploy staging", "deploy production", "rollback"}));
  popup.handle_input(I{I::Down{}});
  EXPECT_TRUE(popup.paste_text("deploy\r\nprod\tuction\x1b"));
  EXPECT_EQ(popup.query().text(), "deploy prod uction");
  EXPECT_EQ(popup.selected(), 0u);
  EXPECT_EQ(match_texts(popup), (std::vector<std::string>{"deploy production"}));
  EXPECT_FALSE(popup.paste_text(""));
  EXPECT_FALSE(popup.paste_text("\x01\x02"));
}

// A long history is matched in the background: typing leaves one request, only the answer to
// the newest query of this popup is taken, and an empty query never waits.
TEST(HistorySearchPopup, ALongHistoryIsMatchedInTheBackground) {
  std::vector<HistoryCandidate> many;
  for (int i = 0; i < 300; ++i) many.push_back({"prompt number " + std::to_string(i), std::nullopt});
  HistorySearchPopup popup(many);
  EXPECT_FALSE(popup.take_match_request());

  popup.handle_input(I{I::Down{}});
  popup.handle_input(ch(U'2'));
  EXPECT_TRUE(popup.match_pending());
  EXPECT_EQ(popup.matches().size(), 300u) << "the old matches stay until the answer";
  EXPECT_EQ(popup.selected(), 0u);
  auto first = popup.take_match_request();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->query, "2");
  EXPECT_FALSE(popup.take_match_request()) << "a request is handed out once";

  popup.handle_input(ch(U'9'));
  auto second = popup.take_match_request();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->query, "29");
  EXPECT_NE(second->generation, first->generation);

  EXPECT_FALSE(popup.apply_matches(run_history_match(*first))) << "an answer to an older query";
  HistoryMatchResult foreign = run_history_match(*second);
  foreign.candidates = std::make_shared<const std::vector<HistoryCandidate>>(many);
  EXPECT_FALSE(popup.apply_matches(std::move(foreign))) << "an answer for another popup";

  HistoryMatchResult answer = run_history_match(*second);
  answer.matches.push_back(100000);  // an index past the list is dropped, never shown
  EXPECT_TRUE(popup.apply_matches(std::move(answer)));
  EXPECT_FALSE(popup.match_pending());
  EXPECT_EQ(popup.matches(), match_history_candidates("29", many));
  EXPECT_FALSE(popup.apply_matches(run_history_match(*second))) << "answered once";

  popup.handle_input(ch(U'x'));
  auto stale = popup.take_match_request();
  ASSERT_TRUE(stale);
  popup.handle_input(ch(U'u', KeyModifiers::kCtrl));
  EXPECT_EQ(popup.query().text(), "");
  EXPECT_FALSE(popup.match_pending()) << "the empty query is answered on the spot";
  EXPECT_EQ(popup.matches().size(), 300u);
  EXPECT_FALSE(popup.apply_matches(run_history_match(*stale)));
}

}  // namespace
}  // namespace ow::cli::tui::history_search_popup
