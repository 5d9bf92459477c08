#include "cli/tui/session_picker/model.hpp"

#include <gtest/gtest.h>

#include "cli/tui/popups/dialog.hpp"

namespace ow::cli::tui::session_picker {
namespace {

using namespace std::chrono_literals;

SessionRow row(std::string_view id, std::optional<std::string> project, std::optional<std::string> title = {},
               std::optional<std::string> preview = {}) {
  SessionRow r;
  r.summary.session_id = *core::SessionId::parse(id);
  if (project) r.summary.project_path = *project;
  r.summary.effective_title = std::move(title);
  r.summary.last_user_message_preview = std::move(preview);
  r.summary.has_metadata = true;
  return r;
}

std::vector<std::string> visible_ids(const PickerState& state) {
  std::vector<std::string> ids;
  for (std::size_t i : visible_rows(state)) ids.push_back(state.rows[i].summary.session_id.as_str());
  return ids;
}

std::vector<SessionRow> fixture() {
  return {row("0m0aaa-alpha", "/work/app", "Fix the FOO parser"), row("0m0aab-bravo", "/work/app/", {}, "add foo tests"),
          row("0m0aac-charl", "/work/other", "unrelated"), row("0m0aad-delta", std::nullopt, "no project"),
          row("0m0aae-echoo", "/work//app", "plain")};
}

TEST(SessionPickerRows, ScopeAndQueryChooseTheVisibleRows) {
  struct Case {
    std::string name;
    bool show_all;
    std::string query;
    std::vector<std::string> ids;
  } cases[] = {
      {"this project, by components", false, "", {"0m0aaa-alpha", "0m0aab-bravo", "0m0aae-echoo"}},
      {"all sessions in discovery order", true, "",
       {"0m0aaa-alpha", "0m0aab-bravo", "0m0aac-charl", "0m0aad-delta", "0m0aae-echoo"}},
      {"upper-case query, title or preview", false, "FOO", {"0m0aaa-alpha", "0m0aab-bravo"}},
      {"the id", true, "charl", {"0m0aac-charl"}},
      {"the project's last component", true, "other", {"0m0aac-charl"}},
      {"nothing matches", true, "zzz", {}},
  };
  for (const auto& c : cases) {
    PickerState state;
    state.rows = fixture();
    state.project_path = "/work/app";
    state.show_all = c.show_all;
    state.query = c.query;
    EXPECT_EQ(visible_ids(state), c.ids) << c.name;
  }
}

TEST(SessionPickerRows, OpensOnAllSessionsWhenNoneIsThisProjects) {
  const PickerState mine = initial_state(fixture(), "/work/app");
  EXPECT_FALSE(mine.show_all);
  const PickerState elsewhere = initial_state(fixture(), "/somewhere/else");
  EXPECT_TRUE(elsewhere.show_all);
  EXPECT_TRUE(elsewhere.table_has_selection);
  const PickerState empty = initial_state({}, "/work/app");
  EXPECT_FALSE(empty.show_all);
  EXPECT_FALSE(empty.table_has_selection);
}

TEST(SessionPickerRows, SelectionStaysOnAVisibleRow) {
  PickerState state = initial_state(fixture(), "/work/app");
  EXPECT_FALSE(move_selection(state, -1));
  EXPECT_TRUE(move_selection(state, +1));
  state.status = "old";
  EXPECT_TRUE(move_selection(state, +1));
  EXPECT_EQ(state.status, std::nullopt);
  EXPECT_FALSE(move_selection(state, +1));   // the last row
  EXPECT_EQ(selected_row(state)->summary.session_id.as_str(), "0m0aae-echoo");

  // A reload keeps the selected session where it went.
  auto reordered = fixture();
  std::swap(reordered[0], reordered[4]);
  replace_rows(state, reordered);
  EXPECT_EQ(state.selected, 0u);
  EXPECT_EQ(selected_row(state)->summary.session_id.as_str(), "0m0aae-echoo");

  // The selected session gone and the list shorter: the last visible row.
  state.selected = 2;   // 0m0aaa-alpha, which the reload drops
  replace_rows(state, {row("0m0aab-bravo", "/work/app"), row("0m0aaf-foxes", "/work/app")});
  EXPECT_EQ(state.selected, 1u);
  // Only other projects' rows left: all sessions.
  replace_rows(state, {row("0m0aac-charl", "/work/other")});
  EXPECT_TRUE(state.show_all);
  EXPECT_EQ(state.selected, 0u);
  replace_rows(state, {});
  EXPECT_FALSE(state.table_has_selection);
}

TEST(SessionPickerRows, RelativeTimes) {
  const auto now = std::chrono::sys_days{std::chrono::year{2027} / 1 / 20} + 12h;
  struct Case {
    std::chrono::system_clock::duration ago;
    std::string text;
  } cases[] = {
      {0s, "just now"},         {59s, "just now"},      {61s, "1m ago"},   {3599s, "59m ago"}, {3600s, "1h ago"},
      {86399s, "23h ago"},      {86400s, "1d ago"},     {6 * 24h, "6d ago"}, {8 * 24h, "2027-01-12"},
      {-30s, "just now"},       {-48h, "just now"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(relative_time(now - c.ago, now), c.text) << std::chrono::duration_cast<std::chrono::seconds>(c.ago).count();
}

// Only "Yes, delete" is destructive; the selection stays on a choice.
TEST(SessionPickerDialogs, DeleteConfirmation) {
  const DialogState d = delete_session_confirmation::dialog(7);
  EXPECT_EQ(d.title, "Delete Session");
  ASSERT_EQ(d.body.size(), 1u);
  ASSERT_EQ(d.choices.size(), 2u);
  EXPECT_EQ(d.choices[0].label, "Yes, delete");
  EXPECT_EQ(d.choices[0].description, "Remove this session and its saved history.");
  EXPECT_TRUE(d.choices[0].destructive);
  EXPECT_EQ(d.choices[1].label, "No");
  EXPECT_EQ(d.choices[1].description, "Return to the session list.");
  EXPECT_FALSE(d.choices[1].destructive);
  EXPECT_EQ(d.selected, 1u);
}

}  // namespace
}  // namespace ow::cli::tui::session_picker
