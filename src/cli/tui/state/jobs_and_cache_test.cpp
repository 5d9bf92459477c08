#include <gtest/gtest.h>

#include "cli/tui/state/card_pushes.hpp"
#include "cli/tui/state/state_testing.hpp"

namespace ow::cli::tui {
namespace {

using namespace ow::cli::tui::testing;
using Status = core::JobStatus;

Status running() { return Status{Status::Running{}}; }
Status completed(std::int32_t code, std::optional<std::uint64_t> timed_out = std::nullopt) {
  return Status{Status::Completed{code, timed_out}};
}
Status failed(std::string error) { return Status{Status::Failed{std::move(error)}}; }
Status cancelled() { return Status{Status::Cancelled{}}; }

JobRow row(std::string id, Status status) {
  JobRow r;
  r.job.handle = std::move(id);
  r.job.status = std::move(status);
  return r;
}

TEST(Jobs, ATerminalStatusIsNeverUndoneBySnapshots) {
  AppState s = fresh();
  s.reconcile_async_jobs({row("j1", running()), row("j2", running())});
  s.apply_job_status("j1", completed(0), utc(50));
  ASSERT_EQ(s.async_jobs[0].job.status, completed(0));

  // A late snapshot still shows j1 running: the terminal status and its time stay.
  s.reconcile_async_jobs({row("j1", running()), row("j2", running())});
  EXPECT_EQ(s.async_jobs[0].job.status, completed(0));
  EXPECT_EQ(s.async_jobs[0].job.ended_at, utc(50));
  // A snapshot that no longer lists j1 forgets its settled entry.
  s.reconcile_async_jobs({row("j2", running())});
  EXPECT_FALSE(s.settled_jobs.contains("j1"));
  // A row that is itself terminal takes nothing from what is known.
  s.reconcile_async_jobs({row("j2", failed("boom"))});
  EXPECT_EQ(s.async_jobs[0].job.status, failed("boom"));
}

TEST(Jobs, ACancelRequestLastsUntilTheTerminalStatus) {
  AppState s = fresh();
  s.reconcile_async_jobs({row("j1", running())});
  const auto revision = s.async_jobs_revision;
  s.mark_job_cancel_requested("j1");
  EXPECT_TRUE(s.async_jobs[0].cancel_requested);
  EXPECT_EQ(s.async_jobs_revision, revision + 1);
  s.mark_job_cancel_requested("j1");
  EXPECT_EQ(s.async_jobs_revision, revision + 1) << "a marked row is not marked again";

  s.reconcile_async_jobs({row("j1", running())});
  EXPECT_TRUE(s.async_jobs[0].cancel_requested);
  s.apply_job_status("j1", cancelled(), utc(9));
  EXPECT_FALSE(s.async_jobs[0].cancel_requested);
  EXPECT_EQ(s.async_jobs[0].job.ended_at, utc(9));
  EXPECT_FALSE(s.settled_jobs.at("j1").cancel_requested);
}

TEST(Jobs, StatusEqualityPerVariant) {
  struct Row {
    const char* what;
    Status current, update;
    bool changes;
  };
  const std::vector<Row> rows = {
      {"running again", running(), running(), false},
      {"completed, same code", completed(1), completed(1), false},
      {"completed, other code", completed(1), completed(2), true},
      {"completed, other time-out", completed(1, 5), completed(1), true},
      {"failed, other text", failed("a"), failed("b"), true},
      {"unknown, same text", Status{Status::Unknown{"paused"}}, Status{Status::Unknown{"paused"}}, false},
      {"unknown, other text", Status{Status::Unknown{"paused"}}, Status{Status::Unknown{"held"}}, true},
      {"another variant", running(), Status{Status::Queued{}}, true},
  };
  for (const Row& r : rows) {
    AppState s = fresh();
    s.replace_async_jobs({row("j", r.current)});
    const auto revision = s.async_jobs_revision;
    s.apply_job_status("j", r.update, utc(1));
    EXPECT_EQ(s.async_jobs_revision != revision, r.changes) << r.what;
  }
}

TEST(Jobs, JobsWindowAndWorking) {
  AppState s = fresh();
  EXPECT_FALSE(s.session_is_working());
  JobRow idle = row("idle", running());
  idle.no_activity = true;
  s.replace_async_jobs({idle});
  EXPECT_FALSE(s.session_is_working()) << "a row without activity does not count";
  s.jobs_window = std::vector<JobRow>{row("w", running())};
  s.jobs_window_total = 0;
  s.working_override = false;
  EXPECT_FALSE(s.session_is_working());
  s.working_override.reset();
  EXPECT_TRUE(s.session_is_working());
  s.apply_job_status("w", completed(0), utc(3));
  EXPECT_TRUE(s.jobs_window->empty());
  EXPECT_EQ(s.jobs_window_total, 0u) << "never below 0";
  EXPECT_FALSE(s.session_is_working());
}

TEST(Jobs, Relabel) {
  AppState s = fresh();
  JobRow a = row("a", running());
  a.job.subagent_handle = "h";
  a.job.model_selection = "old";
  JobRow b = row("b", running());
  s.replace_async_jobs({a, b});
  const auto revision = s.async_jobs_revision;
  s.relabel_jobs(std::string("h"), "old", "group");
  EXPECT_EQ(s.async_jobs[0].job.model_group, "group");
  EXPECT_FALSE(s.async_jobs[1].job.model_group.has_value());
  EXPECT_EQ(s.async_jobs_revision, revision + 1);
}

TEST(Caches, EvictionNeverGoesBelowZero) {
  AppState s = fresh();
  const CardKey a = CardKey::entry(0, 1);
  const CardKey b = CardKey{CardKeyTag::StreamingRange, 0, 0, 0, 10};
  auto big = std::make_shared<tui_text::CachedBody>();
  big->rows.resize(10);
  s.store_wrapped_body(a, {a, 1, 80, 0}, big);
  s.store_wrapped_body(b, {b, 2, 80, 0}, big);
  EXPECT_TRUE(s.check_invariants().empty());
  s.viewport.wrapped_body_cache_bytes = 5;  // recorded less than the bodies hold
  s.evict_wrapped_bodies([&](const CardKey& k) { return k == a; });
  EXPECT_EQ(s.viewport.wrapped_body_cache_bytes, 0u);
  EXPECT_FALSE(s.viewport.card_wrap_keys.contains(a));
  s.evict_in_flight_bodies();
  EXPECT_TRUE(s.viewport.wrapped_body_cache.empty());
  EXPECT_EQ(s.viewport.wrapped_body_cache_bytes, 0u);
}

TEST(Caches, DiscardInProgressAssistant) {
  AppState s = fresh();
  const CardKey streaming{CardKeyTag::StreamingRange, 0, 0, 0, 10};
  const CardKey settled = CardKey::entry(0, 1);
  set_card_expanded(s.card_expansion, streaming, true);
  set_card_expanded(s.card_expansion, settled, true);
  s.navigation_selected = streaming;
  const auto view = s.view_revision;
  s.discard_in_progress_assistant();  // no current turn
  EXPECT_EQ(s.card_expansion.expanded, std::set<CardKey>{settled});
  EXPECT_FALSE(s.navigation_selected.has_value());
  EXPECT_GT(s.view_revision, view);
  EXPECT_TRUE(s.purged_in_flight_prompts.empty());

  s.current_turn = InFlightTurn{pid(1), {}, 0};
  s.discard_in_progress_assistant();
  EXPECT_FALSE(s.current_turn.has_value());
  EXPECT_EQ(s.purged_in_flight_prompts, std::vector<core::PromptId>{pid(1)});
}

TEST(Caches, RemapExpansionKeys) {
  AppState s = fresh();
  const CardKey old_key = CardKey::entry(3, 1);
  const CardKey new_key = CardKey::entry(4, 1);
  set_card_expanded(s.card_expansion, old_key, true);
  s.navigation_selected = old_key;
  s.remap_expansion_keys({{7, old_key}}, {{7, new_key}, {8, CardKey::entry(9, 1)}});
  EXPECT_EQ(s.card_expansion.expanded, std::set<CardKey>{new_key});
  EXPECT_EQ(s.navigation_selected, new_key);
}

TEST(Lists, ConversationUpdates) {
  const auto update = [](std::string text) {
    core::ConversationUpdateV1 u;
    u.text = *core::ConversationUpdateText::make(text);
    return u;
  };
  AppState s = fresh();
  s.set_conversation_updates({update("a")});
  const auto revision = s.conversation_updates_revision;
  s.set_conversation_updates({update("a")});
  EXPECT_EQ(s.conversation_updates_revision, revision) << "an equal list changes no revision";

  s.toggle_conversation_updates();
  EXPECT_TRUE(s.conversation_updates_open);
  s.conversation_updates_scroll = 4;
  s.set_conversation_updates({});
  EXPECT_FALSE(s.conversation_updates_open);
  EXPECT_EQ(s.conversation_updates_scroll, 0u);
  s.toggle_conversation_updates();
  EXPECT_FALSE(s.conversation_updates_open) << "an empty list does not open";

  // Seen: a new clear generation keeps it seen when the list is a prefix of the old one.
  s.set_conversation_updates({update("a"), update("b")});
  s.conversation_updates_seen = {0, 2, 0};
  s.clear_generation = 1;
  s.set_conversation_updates({update("a")});
  EXPECT_EQ(s.conversation_updates_seen, (ConversationUpdatesSeen{0, 1, 1}));
  s.set_conversation_updates({update("a"), update("c")});
  EXPECT_EQ(s.conversation_updates_seen.state, 2) << "grown past the seen length";
  s.toggle_conversation_updates();
  EXPECT_TRUE(s.conversation_updates_open);
}

TEST(Lists, TurnOutcomesAndTodos) {
  AppState s = fresh();
  const TurnOutcomeRecord done{TurnOutcomeKind::done, "", utc(1), std::nullopt};
  s.record_turn_outcome(pid(1), done);
  const auto revision = s.turn_timers_revision;
  s.record_turn_outcome(pid(1), done);
  EXPECT_EQ(s.turn_timers_revision, revision);
  s.record_turn_outcome(pid(1), {TurnOutcomeKind::failed, "x", utc(1), std::nullopt});
  EXPECT_EQ(s.turn_timers_revision, revision + 1);
  s.set_todos({});
  EXPECT_EQ(s.todos_revision, 1u);
  s.clear_card_anchored_items();
  s.clear_card_side_items();
  EXPECT_EQ(s.cards_revision, 2u);
}

}  // namespace
}  // namespace ow::cli::tui
