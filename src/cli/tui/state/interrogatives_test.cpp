#include <gtest/gtest.h>

#include "cli/tui/state/state_testing.hpp"

namespace ow::cli::tui {
namespace {

using namespace ow::cli::tui::testing;
using Type = core::InterrogativeType;

PendingInterrogative question(std::uint8_t n, Type type = Type::clarification) {
  return PendingInterrogative{iid(n), type, "question " + std::to_string(n)};
}

TEST(Interrogatives, QueuedOnesShareOneTakeoverAndTheDraftComesBack) {
  AppState s = fresh();
  s.prompt_input.replace_with("my draft");
  s.text_selection = TextSelection{};
  s.prompt_typeahead = TypeaheadKind::Todo;

  EXPECT_FALSE(s.show_or_queue_interrogative(question(1)));
  ASSERT_TRUE(s.interrogative_takeover.has_value());
  EXPECT_EQ(s.interrogative_takeover->lent_editor().text(), "my draft");
  EXPECT_TRUE(s.prompt_input.is_empty()) << "a scratch editor while the takeover holds the draft";
  EXPECT_FALSE(s.text_selection.has_value());
  EXPECT_EQ(s.prompt_typeahead, TypeaheadKind::None);
  s.prompt_input.replace_with("scratch typing");

  EXPECT_FALSE(s.show_or_queue_interrogative(question(2, Type::permission)));
  EXPECT_EQ(s.queued_interrogatives.size(), 1u);
  EXPECT_EQ(s.pending_interrogative->id, iid(1));
  EXPECT_TRUE(s.check_invariants().empty());

  s.permission_monitor = core::PermissionMonitor{core::PermissionMonitor::Autonomous{}};
  s.interrogative_scroll = 7;
  s.interrogative_response_pending = iid(1);
  EXPECT_TRUE(s.clear_interrogative_takeover(iid(1)));
  EXPECT_EQ(s.pending_interrogative->id, iid(2));
  EXPECT_EQ(s.interrogative_takeover->interrogative_id(), iid(2));
  EXPECT_EQ(s.interrogative_takeover->lent_editor().text(), "my draft") << "no second takeover";
  EXPECT_EQ(s.interrogative_takeover->monitor_selection(), 3);
  EXPECT_EQ(s.interrogative_scroll, 0);
  EXPECT_FALSE(s.interrogative_response_pending.has_value());
  EXPECT_TRUE(s.check_invariants().empty());

  EXPECT_FALSE(s.clear_interrogative_takeover(iid(1))) << "no longer the one shown";
  EXPECT_TRUE(s.clear_interrogative_takeover(iid(2)));
  EXPECT_FALSE(s.interrogative_takeover.has_value());
  EXPECT_FALSE(s.pending_interrogative.has_value());
  EXPECT_EQ(s.prompt_input.text(), "my draft");
  EXPECT_TRUE(s.check_invariants().empty());
}

TEST(Interrogatives, MonitorSelectionPerMode) {
  struct Row {
    core::PermissionMonitor monitor;
    std::uint8_t selection;
  };
  const std::vector<Row> rows = {{{core::PermissionMonitor::Standard{}}, 0},
                                 {{core::PermissionMonitor::Bypass{}}, 1},
                                 {{core::PermissionMonitor::BypassPlus{}}, 2},
                                 {{core::PermissionMonitor::Autonomous{}}, 3}};
  for (const Row& row : rows) {
    AppState s = fresh();
    s.permission_monitor = row.monitor;
    s.show_or_queue_interrogative(question(1));
    s.show_or_queue_interrogative(question(2, Type::permission));
    s.clear_interrogative_takeover(iid(1));
    EXPECT_EQ(s.interrogative_takeover->monitor_selection(), row.selection);
  }
}

TEST(Interrogatives, OptionsAndPreparedAnswers) {
  AppState s = fresh();
  s.context_clear_disabled = true;
  PendingInterrogative plan = question(1, Type::plan_handoff);
  plan.prepared_answer = "yes, go";
  EXPECT_TRUE(s.show_or_queue_interrogative(plan));
  EXPECT_TRUE(s.interrogative_takeover->plan_review());
  EXPECT_TRUE(s.interrogative_takeover->context_clear_disabled());
  EXPECT_EQ(s.interrogative_takeover->answer().text(), "yes, go");
}

TEST(Interrogatives, AParkedDraftIsSettledWhenTheLastOneCloses) {
  AppState s = fresh();
  PromptInput parked;
  parked.replace_with("parked");
  s.parked_prompt_draft = parked;
  s.show_or_queue_interrogative(question(1));
  s.clear_interrogative_takeover(iid(1));
  EXPECT_EQ(s.prompt_input.text(), "parked");
  EXPECT_FALSE(s.parked_prompt_draft.has_value());
}

TEST(TurnPredicates, WatchdogAndActiveTurn) {
  AppState s = fresh();
  s.current_prompt_id = pid(1);
  s.busy_watchdog.emplace(pid(1), t0());
  s.prompt_accepted_at = t0();
  s.state_refresh_wanted = true;
  s.clear_busy_watchdog();
  EXPECT_TRUE(s.busy_watchdog.has_value()) << "armed for the current prompt, so kept";
  EXPECT_FALSE(s.prompt_accepted_at.has_value());
  EXPECT_FALSE(s.state_refresh_wanted);
  s.current_prompt_id = pid(2);
  s.clear_busy_watchdog();
  EXPECT_FALSE(s.busy_watchdog.has_value());

  EXPECT_TRUE(s.assistant_turn_active());
  s.cancel_pending = true;
  EXPECT_FALSE(s.assistant_turn_active());
  s.cancel_pending = false;
  s.plan_handoff_confirm_deadline = at_ms(100);
  EXPECT_FALSE(s.assistant_turn_active());
  EXPECT_EQ(s.plan_handoff_confirm_open(at_ms(99)), at_ms(100));
  EXPECT_FALSE(s.plan_handoff_confirm_open(at_ms(100)).has_value()) << "strictly before";
}

// The members of the editor, history, takeover and title types that the state uses. The
// grown types must keep them.
TEST(LeastForms, MembersTheStateUses) {
  PromptInput input;
  const auto revision = input.revision();
  input.replace_with("text");
  EXPECT_EQ(input.text(), "text");
  EXPECT_EQ(input.expanded_text(), "text");
  EXPECT_GT(input.revision(), revision);
  input.clear();
  EXPECT_TRUE(input.is_empty());

  PromptHistory history;
  EXPECT_TRUE(history.append(PromptHistoryKind::prompt, "p"));

  PromptInput draft;
  draft.replace_with("draft");
  InterrogativeTakeover takeover(iid(1), draft);
  takeover.reset_for(iid(2));
  EXPECT_EQ(takeover.interrogative_id(), iid(2));
  takeover.sync_plan_choices(false, true);
  takeover.set_monitor_selection(2);
  EXPECT_EQ(takeover.monitor_selection(), 2);
  EXPECT_TRUE(takeover.apply_prepared_answer("answer"));
  EXPECT_EQ(std::move(takeover).into_lent_editor().text(), "draft");

}

}  // namespace
}  // namespace ow::cli::tui
