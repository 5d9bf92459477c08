#include <gtest/gtest.h>

#include <functional>

#include "cli/tui/state/app_state.hpp"
#include "cli/tui/state/card_pushes.hpp"
#include "cli/tui/state/state_testing.hpp"
#include "cli/tui/state/turn_timers.hpp"
#include "tui_theme/default_theme.hpp"

namespace ow::cli::tui {
namespace {

using namespace ow::cli::tui::testing;

std::shared_ptr<const tui_text::CachedBody> body(std::size_t rows) {
  auto b = std::make_shared<tui_text::CachedBody>();
  b->rows.resize(rows);
  return b;
}

// A state with something in most tables, for checks that an operation leaves it alone.
AppState populated() {
  AppState s = fresh();
  apply_prompt_accepted_at(s, "first", pid(1), {{"a.png", "image", "ref-1"}}, at_ms(0), utc(10));
  push_client_card(s, entry::ToolCall{"call-1", "file_read", R"({"path":"x"})"});
  push_client_card(s, entry::ToolResult{"call-1", "contents", std::nullopt, std::nullopt, false});
  after_card_push(s, pid(1));
  push_runtime_note(s, NoteKind::notice, "hello");
  push_client_card(s, entry::SkillLoadWarning{"skill broke", "bad"});
  push_client_card(s, entry::PluginCard{"p", "durable card", "1", "t", true});
  complete_agent_turn_timer(s, pid(1), at_ms(500));
  s.thinking_durations[0] = {12};
  s.card_anchored_items.push_back({CardAnchoredItem::Kind::model_options, 2, 7, "opts"});
  s.store_wrapped_body(CardKey::entry(0, 0), BodyCacheKey{CardKey::entry(0, 0), 1, 80, 0}, body(3));
  JobRow row;
  row.job.handle = "job-1";
  row.job.status = core::JobStatus{core::JobStatus::Running{}};
  s.reconcile_async_jobs({row});
  s.show_or_queue_interrogative(PendingInterrogative{iid(1), core::InterrogativeType::permission, "May I?"});
  return s;
}

TEST(AppState, FreshAndAttachedStartValues) {
  const core::SessionId attached_id = core::SessionId::random();
  core::PermissionMonitorResponse monitor;
  monitor.monitor = core::PermissionMonitor{core::PermissionMonitor::BypassPlus{}};
  const AppState demo = fresh();
  const AppState s = new_attached(attached_id, "/work/project", "model-x", monitor, t0());

  for (const AppState* state : {&demo, &s}) {
    EXPECT_EQ(state->floating_window, FloatingWindow::None);
    EXPECT_EQ(state->window_under_help, FloatingWindow::None);
    EXPECT_EQ(state->prompt_typeahead, TypeaheadKind::None);
    EXPECT_TRUE(state->cards.empty());
    EXPECT_EQ(state->todo_viewer_page, 1u);
    EXPECT_EQ(state->sidebar_sections_expanded.expanded, (std::array<bool, 3>{true, true, true}));
    EXPECT_EQ(state->input_history_mode, 1);
    EXPECT_TRUE(state->expand_file_edit_cards);
    EXPECT_TRUE(state->animations_enabled);
    EXPECT_EQ(state->help_footer_cycle_started_at, t0());
    EXPECT_EQ(state->status_line_cycle_started_at, t0());
    ASSERT_TRUE(state->subagent_card_prompts && state->tool_call_states);
    EXPECT_TRUE(state->subagent_card_prompts->empty());
    EXPECT_EQ(state->theme, tui_theme::default_theme(tui_theme::ThemeVariant::Dark, tui_theme::ColorMode::TrueColor));
    EXPECT_TRUE(state->check_invariants().empty());
  }
  EXPECT_TRUE(demo.project_cwd.empty());
  EXPECT_FALSE(demo.session_id.as_str().empty());
  EXPECT_EQ(s.session_id, attached_id);
  EXPECT_NE(s.session_id, demo.session_id);
  EXPECT_EQ(s.project_cwd, "/work/project");
  EXPECT_EQ(s.active_model, "model-x");
  EXPECT_FALSE(s.session_title.applied);
  EXPECT_FALSE(s.cwd.has_value());
  EXPECT_EQ(s.permission_monitor, monitor.monitor);
}

TEST(AppState, SidebarSections) {
  ExpandedSections sections;
  sections.toggle(1);
  sections.toggle(7);  // no such section
  EXPECT_EQ(sections.expanded, (std::array<bool, 3>{true, false, true}));
  sections.expand(1);
  EXPECT_EQ(sections.expanded, (std::array<bool, 3>{true, true, true}));
}

// An operation that finds nothing to act on leaves every field as it was.
TEST(AppState, OperationsThatMatchNothingChangeNothing) {
  struct Row {
    const char* what;
    std::function<void(AppState&)> op;
  };
  const std::vector<Row> rows = {
      {"remover without matches", [](AppState& s) { EXPECT_FALSE(s.remove_symlink_warnings()); }},
      {"stale skill warnings all still listed",
       [](AppState& s) { EXPECT_FALSE(s.remove_stale_skill_load_warnings({"skill broke"})); }},
      {"no transient notes", [](AppState& s) { EXPECT_FALSE(s.remove_transient_notes()); }},
      {"no provider notices", [](AppState& s) { EXPECT_FALSE(s.remove_stale_provider_notices({})); }},
      {"no config warnings", [](AppState& s) { EXPECT_FALSE(s.remove_stale_config_precedence_warnings({})); }},
      {"interrogative note of an absent id", [](AppState& s) { EXPECT_FALSE(s.remove_parent_interrogative_note(iid(9))); }},
      {"clear with an id that is not shown", [](AppState& s) { EXPECT_FALSE(s.clear_interrogative_takeover(iid(9))); }},
      {"stop of an ended timer", [](AppState& s) { fail_agent_turn_timer(s, pid(1), at_ms(900)); }},
      {"provider wait of a prompt without one", [](AppState& s) { drop_provider_wait(s, pid(7), at_ms(1)); }},
      {"job status for an absent job", [](AppState& s) {
         s.apply_job_status("nope", core::JobStatus{core::JobStatus::Running{}}, utc(1));
       }},
      {"job status equal to the row's", [](AppState& s) {
         s.apply_job_status("job-1", core::JobStatus{core::JobStatus::Running{}}, utc(1));
       }},
      {"removal mask shorter than the cards", [](AppState& s) { EXPECT_FALSE(s.remove_cards({false})); }},
      {"relabel without a matching job", [](AppState& s) { s.relabel_jobs(std::string("h"), "x", "y"); }},
  };
  for (const Row& row : rows) {
    AppState s = populated();
    ASSERT_TRUE(s.check_invariants().empty()) << row.what;
    const std::string before = s.debug_dump();
    const CardList cards = s.cards;
    row.op(s);
    EXPECT_EQ(dump_difference(before, s.debug_dump()), "") << row.what;
    EXPECT_EQ(s.cards, cards) << row.what;
  }
}

TEST(AppState, CopiesShareTheImmutableCardMaps) {
  const AppState s = populated();
  const AppState copy = s;
  EXPECT_EQ(copy.tool_call_states.get(), s.tool_call_states.get());
  EXPECT_EQ(copy.debug_dump(), s.debug_dump());
}

TEST(AppState, InvariantCheckNamesWhatIsBroken) {
  AppState s = populated();
  CardListTestAccess::drop_last_id(s.cards);
  s.running_turn_timers = 5;
  s.viewport.wrapped_body_cache_bytes = 1;
  const auto broken = s.check_invariants();
  ASSERT_GE(broken.size(), 3u);
  EXPECT_NE(broken[0].find("parallel lists differ"), std::string::npos);
}

}  // namespace
}  // namespace ow::cli::tui

namespace ow::cli::tui {
namespace {

TEST(AppState, DebugDumpShowsPositionsAndCards) {
  using namespace ow::cli::tui::testing;
  AppState s = fresh();
  push_prompt_card(s, pid(1), entry::UserPrompt{"hi"}, utc(1));
  s.card_index_marks[0] = "mark";
  const std::string dump = s.debug_dump();
  EXPECT_NE(dump.find("card_index_by_id: [(" + pid(1).uuid().to_string() + ", 0)]"), std::string::npos) << dump;
  EXPECT_NE(dump.find("card_index_marks: [(0, \"mark\")]"), std::string::npos);
  EXPECT_NE(dump.find("cards: [UserPrompt(\"hi\")]"), std::string::npos);
  EXPECT_NE(dump.find("floating_window: 11"), std::string::npos);
}

}  // namespace
}  // namespace ow::cli::tui
