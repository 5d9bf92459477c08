// The commit, the goal routes' shared pieces and the backstop against a real application state
// with its history on disk (the routes' in-process harness).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/test_peers.hpp"
#include "core/state/durable_state.hpp"
#include "daemon/goal_service/goal_files.hpp"
#include "daemon/goal_service/goal_service.hpp"
#include "daemon/history/atomic_files.hpp"
#include "daemon/routes/goal/goal_routes.hpp"
#include "daemon/routes/testing/route_harness_testing.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/state/turn_slot_arbitration.hpp"
#include "base/test_temp_dir.hpp"

namespace ow::daemon::goal_service {
namespace {

using core::GoalLifecycleKnown;
using core::GoalTransitionKnown;
using routes::goal::GoalRouteError;

void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

class GoalCommit : public ::testing::Test {
 protected:
  routes::testing::RouteHarness harness_;
  const std::shared_ptr<state::AppState>& app() const { return harness_.state(); }

  std::filesystem::path session_dir() const {
    return history::resolve_session_dir(app()->sessions_dir(), app()->session_id());
  }
  CommitResult commit(std::optional<core::CurrentGoal> goal, core::GoalTransition transition) {
    std::optional<std::string> no_summary;
    return harness_.run(apply_goal_driver_update(std::move(goal), std::move(no_summary), std::move(transition), app()));
  }
  static core::CurrentGoal goal(std::string id, std::string file, base::Timestamp updated) {
    core::CurrentGoal g = build_replaced_goal("Ship it", {file, "S/" + file}, core::GoalId(std::move(id)));
    g.updated_at = updated;
    return g;
  }
  std::optional<core::CurrentGoal> held() const {
    return app()->session.session_state.with([](const core::DurableSessionState& s) { return s.goal; });
  }
  // The log's state updates as "type detail", read with python3.
  std::vector<std::string> logged() const {
    const std::string script =
        "import json, sys\n"
        "for line in open(sys.argv[1]):\n"
        "    e = json.loads(line)\n    m = e.get('message') if isinstance(e.get('message'), dict) else e\n"
        "    if m.get('type') == 'state_update':\n"
        "        d = m['delta']\n"
        "        print(d['type'], d.get('transition') or d.get('path') or d.get('key') or '')\n";
    const std::filesystem::path file = session_dir() / "updates.py";
    write_text(file, script);
    return lines_of(routes::testing::shell_output("python3 '" + file.string() + "' '" + (session_dir() / "log.jsonl").string() + "'"));
  }
  static std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t nl = text.find('\n', start);
      out.push_back(text.substr(start, nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    return out;
  }
  bool latch_set(const core::GoalId& id) const {
    return app()->session.session_state.with([&](const core::DurableSessionState& s) {
      return s.session_scratch.contains(goal_fuel_exhaustion_latch_key(id));
    });
  }
};

TEST_F(GoalCommit, BatchRowsFollowTheTransition) {
  OW_SKIP_WITHOUT_PEER(std::system("python3 --version >/dev/null 2>&1") == 0, "python3");
  const base::Timestamp t0{1000, 0};
  const std::string dir = session_dir().string();
  ASSERT_TRUE(commit(goal("g1", "goal-001.md", t0), GoalTransitionKnown::created).has_value());
  // The same updated_at is raised by one millisecond; a later one is kept.
  auto same = commit(goal("g1", "goal-002.md", t0), GoalTransitionKnown::replaced);
  ASSERT_TRUE(same.has_value() && *same);
  EXPECT_EQ((**same).updated_at, (base::Timestamp{1000, 1'000'000}));
  EXPECT_TRUE(latch_set(core::GoalId("g1"))) << "a replacement with the same id resets the fuel latch";
  auto later = commit(goal("g2", "goal-003.md", {2000, 0}), GoalTransitionKnown::replaced);
  ASSERT_TRUE(later.has_value() && *later);
  EXPECT_EQ((**later).updated_at, (base::Timestamp{2000, 0}));
  EXPECT_FALSE(latch_set(core::GoalId("g2"))) << "a different id does not";

  core::CurrentGoal resumed = *held();
  resumed.continuation_count = 7;
  auto back = commit(resumed, GoalTransitionKnown::resumed);
  ASSERT_TRUE(back.has_value() && *back);
  EXPECT_EQ((**back).continuation_count, 0u);
  EXPECT_EQ(held()->continuation_count, 0u);
  ASSERT_TRUE(commit(std::nullopt, GoalTransitionKnown::cleared).has_value());
  EXPECT_FALSE(held().has_value());
  ASSERT_TRUE(commit(std::nullopt, GoalTransitionKnown::cleared).has_value()) << "clearing no goal";

  const std::vector<std::string> expected = {
      "goal_metadata_changed created",
      "flag_important " + dir + "/goal-001.md",
      "goal_metadata_changed replaced",
      "unflag_important " + dir + "/goal-001.md",
      "flag_important " + dir + "/goal-002.md",
      "scratch_write goal/g1/fuel_exhausted_notified",
      "goal_metadata_changed replaced",
      "unflag_important " + dir + "/goal-002.md",
      "flag_important " + dir + "/goal-003.md",
      "goal_metadata_changed resumed",
      "scratch_write goal/g2/fuel_exhausted_notified",
      "goal_metadata_changed cleared",
      "unflag_important " + dir + "/goal-003.md",
      "goal_metadata_changed cleared",
  };
  EXPECT_EQ(logged(), expected);
}

TEST_F(GoalCommit, AnInvalidUpdateWritesNothing) {
  auto refused = commit(std::nullopt, GoalTransitionKnown::paused);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), GoalServiceError::invalid_payload("goal transitions require an active goal payload"));
  EXPECT_FALSE(std::filesystem::exists(session_dir() / "log.jsonl") &&
               std::filesystem::file_size(session_dir() / "log.jsonl") > 0);
}

TEST_F(GoalCommit, ACommitAbandonedAfterItsAppendIsReconciledByTheNext) {
  OW_SKIP_WITHOUT_PEER(std::system("python3 --version >/dev/null 2>&1") == 0, "python3");
  testing::abandon_next_commit_after_append();
  (void)commit(goal("g1", "goal-001.md", {1000, 0}), GoalTransitionKnown::created);
  EXPECT_FALSE(held().has_value()) << "the goal record is durable but not applied";
  const std::vector<std::string> durable = logged();
  ASSERT_EQ(durable.size(), 2u);

  // The next commit applies the durable record first, so the pause sees the created goal.
  core::CurrentGoal paused = goal("g1", "goal-001.md", {1000, 0});
  paused.lifecycle = GoalLifecycleKnown::paused;
  auto next = commit(paused, GoalTransitionKnown::paused);
  ASSERT_TRUE(next.has_value()) << next.error().debug();
  EXPECT_EQ((**next).updated_at, (base::Timestamp{1000, 1'000'000})) << "raised above the reconciled goal";
  std::vector<std::string> after = logged();
  ASSERT_EQ(after.size(), 3u) << "the reconciliation wrote nothing";
  EXPECT_EQ(std::vector<std::string>(after.begin(), after.begin() + 2), durable);
  EXPECT_EQ(after.back(), "goal_metadata_changed paused");
}

TEST_F(GoalCommit, AReconciliationWithoutADurableGoalFails) {
  // An append that carried no goal record: the pending flag with nothing to apply.
  harness_.run([](std::shared_ptr<state::AppState> app) -> rt::Task<void> {
    auto guard = co_await app->session.arbitration->goal_commit_lock.lock();
    *guard = true;
  }(app()));
  auto failed = commit(goal("g1", "goal-001.md", {1000, 0}), GoalTransitionKnown::created);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), GoalServiceError::history_append("committed goal missing from durable history"));
  EXPECT_FALSE(held().has_value());
  EXPECT_FALSE(std::filesystem::exists(session_dir() / "log.jsonl") &&
               std::filesystem::file_size(session_dir() / "log.jsonl") > 0);
}

TEST(GoalRouteErrors, MapToTheirAnswers) {
  using K = GoalRouteError::Kind;
  const struct {
    GoalRouteError error;
    int status;
    std::string body;
  } rows[] = {
      {{K::DurableStateInconsistent, {}}, 503, R"({"code":"durable_state_inconsistent","message":"session durable state is inconsistent"})"},
      {{K::TurnInFlight, {}}, 409, R"({"code":"turn_in_flight","message":"a turn is already in flight"})"},
      {{K::SummaryInvalid, "bad"}, 400, R"({"code":"summary_invalid","message":"bad"})"},
      {{K::NoActiveGoal, {}}, 409, R"({"code":"no_active_goal","message":"no active goal to transition"})"},
      {{K::InvalidTransition, {}}, 409, R"({"code":"invalid_transition","message":"the current goal cannot make that transition"})"},
      {{K::GoalResumeAlreadyQueued, {}}, 409, R"({"code":"goal_resume_already_queued","message":"a goal resume is already queued; it applies at the next safe point"})"},
      {{K::GoalClearPending, {}}, 409, R"({"code":"goal_clear_pending","message":"a goal clear is already queued; the goal cannot be resumed until it is applied or discarded"})"},
      {{K::PersistenceFailed, "disk full"}, 500, R"({"code":"persistence_failed","message":"disk full"})"},
      {{K::DispatchFailed, {}}, 503, R"({"code":"dispatch_failed","message":"failed to publish goal update"})"},
      {{K::StateUnavailable, "session_state"}, 500, R"({"code":"state_unavailable","message":"session_state lock poisoned"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.error.code()));
    const httpd::Response response = row.error.response();
    EXPECT_EQ(response.status, row.status);
    EXPECT_EQ(response.body, row.body);
  }
  using SK = GoalServiceError;
  EXPECT_EQ(routes::goal::GoalRouteError::from(SK::durable_state_inconsistent()).kind, K::DurableStateInconsistent);
  EXPECT_EQ(routes::goal::GoalRouteError::from(SK::lock_poisoned("session_state")),
            (GoalRouteError{K::StateUnavailable, "session_state"}));
  EXPECT_EQ(routes::goal::GoalRouteError::from(SK::history_append(std::string(kCommittedGoalMissing))),
            (GoalRouteError{K::PersistenceFailed, "committed goal missing from durable history"}));
  EXPECT_EQ(routes::goal::GoalRouteError::from(SK::dispatch()).kind, K::DispatchFailed);
}

TEST(GoalRouteSummaries, ValidationTable) {
  std::string multibyte;
  for (int i = 0; i < 1500; ++i) multibyte += "\xc3\xa9";   // 1500 two-byte characters
  const struct {
    std::string summary;
    std::string refusal;   // empty: accepted
  } rows[] = {
      {"Ship it", ""},
      {" \n \t", "goal summary must not be empty"},
      {"\xe3\x80\x80", "goal summary must not be empty"},   // U+3000 is white space
      {multibyte + multibyte, ""},
      {multibyte + multibyte + "x", "goal summary must be at most 3000 characters"},
      {"a\tb\nc\rd", ""},
      {"a\x1b", "goal summary must not contain control characters"},
      {"a\xc2\x85", "goal summary must not contain control characters"},
      {"a\x7f", "goal summary must not contain control characters"},
  };
  for (const auto& row : rows) {
    auto result = routes::goal::validate_summary(row.summary);
    if (row.refusal.empty()) {
      EXPECT_TRUE(result.has_value()) << row.summary.size();
    } else {
      ASSERT_FALSE(result.has_value()) << row.summary.size();
      EXPECT_EQ(result.error().text, row.refusal);
    }
  }
}

TEST(GoalRouteScan, KeepsGoalNamesInListingOrder) {
  base::TempDir dir;
  for (const char* name : {"goal-001.md", "goal-abc.md", "goal-.md", "Goal-002.md", "goal-003.MD", "goal-004.md.bak"})
    write_text(dir.path() / name, "x");
  std::vector<std::string> names = routes::goal::scan_goal_files(dir.path());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"goal-.md", "goal-001.md", "goal-abc.md"}));
  EXPECT_TRUE(routes::goal::scan_goal_files(dir.path() / "missing").empty());
}

TEST(GoalControlFailures, MessagesNameTheFix) {
  const struct {
    GoalServiceError error;
    std::string message;
  } rows[] = {
      {GoalServiceError::durable_state_inconsistent(), "the session's durable state is inconsistent; restart the daemon before retrying"},
      {GoalServiceError::lock_poisoned("session_state"), "an internal session lock (session_state) failed; restart the daemon"},
      {GoalServiceError::history_append("disk full"), "writing the change to the session log failed: disk full"},
      {GoalServiceError::invalid_payload("bad"), "the change was rejected as invalid: bad"},
      {GoalServiceError::dispatch(), "the change was saved but could not be announced to attached clients"},
  };
  for (const auto& row : rows) EXPECT_EQ(routes::goal::goal_control_failure_message(row.error), row.message);
}

class GoalQueueing : public GoalCommit {
 protected:
  using Control = state::PendingGoalControl;
  void hold_slot() { app()->session.turn_slot.set(true); }
  void queue(std::optional<Control> control) { app()->session.pending_goal_control.set(std::move(control)); }
  std::optional<Control> queued() const { return app()->session.pending_goal_control.get(); }
};

TEST_F(GoalQueueing, TheTableOfQueuedControls) {
  hold_slot();
  core::CurrentGoal g = goal("g1", "goal-001.md", {1, 0});
  g.lifecycle = GoalLifecycleKnown::blocked;
  using K = Control::Kind;
  const struct {
    std::optional<Control> before;
    bool clear;   // else a resume
    std::optional<GoalRouteError::Kind> refused;
    std::optional<Control> after;
    std::string answered_id;
  } rows[] = {
      {std::nullopt, true, std::nullopt, Control{K::queued_clear, g.id}, "g1"},
      {std::nullopt, false, std::nullopt, Control{K::queued_resume, g.id}, "g1"},
      {Control{K::queued_resume, g.id}, true, std::nullopt, Control{K::queued_clear, g.id}, "g1"},
      {Control{K::queued_resume, g.id}, false, GoalRouteError::Kind::GoalResumeAlreadyQueued, Control{K::queued_resume, g.id}, ""},
      {Control{K::agent_resume, g.id}, true, std::nullopt, Control{K::queued_clear, g.id}, "g1"},
      {Control{K::agent_resume, g.id}, false, std::nullopt, Control{K::queued_resume, g.id}, "g1"},
      {Control{K::queued_clear, core::GoalId("old")}, true, std::nullopt, Control{K::queued_clear, core::GoalId("old")}, "old"},
      {Control{K::queued_clear, g.id}, false, GoalRouteError::Kind::GoalClearPending, Control{K::queued_clear, g.id}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.clear ? "clear" : "resume") + " over " +
                 (row.before ? std::to_string(static_cast<int>(row.before->kind)) : "empty"));
    queue(row.before);
    if (row.clear) {
      auto admitted = routes::goal::admit_goal_clear_or_queue(app(), g);
      ASSERT_TRUE(admitted.has_value());
      const auto* q = std::get_if<core::GoalClearQueued>(&admitted->v);
      ASSERT_NE(q, nullptr);
      EXPECT_EQ(q->goal_id.as_str(), row.answered_id);
      EXPECT_TRUE(q->pending);
    } else {
      auto admitted = routes::goal::admit_goal_resume_or_queue(app(), g);
      if (row.refused) {
        ASSERT_FALSE(admitted.has_value());
        EXPECT_EQ(admitted.error().kind, *row.refused);
      } else {
        ASSERT_TRUE(admitted.has_value());
        const auto* q = std::get_if<core::GoalResumeQueued>(&admitted->v);
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(q->goal_id.as_str(), row.answered_id);
        EXPECT_TRUE(q->lifecycle == GoalLifecycleKnown::blocked);
      }
    }
    EXPECT_EQ(queued(), row.after);
  }
  // A free slot runs at once and queues nothing.
  app()->session.turn_slot.set(false);
  queue(std::nullopt);
  auto run = routes::goal::admit_goal_clear_or_queue(app(), g);
  ASSERT_TRUE(run.has_value());
  EXPECT_TRUE(std::holds_alternative<session_switch::TurnSlotGuard>(run->v));
  EXPECT_TRUE(app()->session.turn_slot.get());
  EXPECT_FALSE(queued().has_value());
}

}  // namespace
}  // namespace ow::daemon::goal_service
