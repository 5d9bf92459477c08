// One contract per service interface a resume calls. Each runs against every implementation in
// its table: the in-memory forms now; the owning subsystems add their production forms here.
#include <functional>

#include <gtest/gtest.h>

#include "daemon/session_resume/resume_testing.hpp"

namespace ow::daemon::session_resume {
namespace {

using namespace testing;

template <class I>
using Factories = std::vector<std::function<std::shared_ptr<I>()>>;

TEST(ResumeServiceContract, RestoreState) {
  TempDir tmp;
  Factories<RestoreState> impls = {
      [&] { return std::make_shared<InMemoryRestoreState>(tmp.path(), test_session_id(), test_capture()); }};
  for (auto& make : impls) {
    auto s = make();
    const auto lineage = core::SyncLineageId::parse("CCCCCCCCCCCCCCCCCCCCCA");
    ASSERT_TRUE(lineage);
    s->set_session_lineage(*lineage);
    EXPECT_EQ(s->session_capture().lineage, *lineage);
    const auto generation = s->history_generation();
    s->install_restored_history({user_message("a"), user_message("b")});
    EXPECT_EQ(s->history_slots().messages->get().size(), 2u);
    EXPECT_GT(s->history_generation(), generation);
    core::DurableSessionState st;
    st.goal = test_goal(core::GoalLifecycleKnown::active);
    s->replace_session_state(st);
    EXPECT_EQ(s->session_state(), st);
    EXPECT_FALSE(s->session_used());
    s->mark_session_used();
    EXPECT_TRUE(s->session_used());
    s->install_usage_window({usage::TurnUsageRecordV1{1, 2, std::nullopt, 3, std::nullopt}});
    EXPECT_EQ(s->snapshot_turn_usage_ring().size(), 1u);
    s->clear_usage_window();
    EXPECT_TRUE(s->snapshot_turn_usage_ring().empty());
    s->notification_queue().replace({QueuedNotification{}});
    EXPECT_EQ(s->notification_queue().snapshot().size(), 1u);
  }
}

TEST(ResumeServiceContract, ReminderBuilders) {
  Factories<ReminderBuilders> impls = {[] { return std::make_shared<InMemoryReminderBuilders>(); }};
  const fs::path plan = "/p/plan.md";
  for (auto& make : impls) {
    auto b = make();
    auto slug = [](const std::optional<core::Message>& m) {
      return std::get<core::Message::SystemReminder>(m->value).reminder.slug;
    };
    auto body = [](const std::optional<core::Message>& m) {
      return std::get<core::Message::SystemReminder>(m->value).reminder.body;
    };
    EXPECT_EQ(slug(b->build_session_resumed_message({})), "session-resumed");
    EXPECT_TRUE(body(b->build_session_resumed_message({})).starts_with("This session has been resumed from saved history."));
    EXPECT_EQ(slug(b->build_resumed_from_different_directory_message("/p", "/q", {})), "resumed-from-different-directory");
    auto paused = b->build_goal_paused_on_resume_message(test_goal(core::GoalLifecycleKnown::paused), {});
    EXPECT_EQ(slug(paused), "goal-paused-on-resume");
    EXPECT_TRUE(body(paused).starts_with("Your goal was paused when this session was resumed."));
    auto carrier = b->build_active_plan_updated_message(plan, "step 1", {});
    EXPECT_EQ(slug(carrier), "active-plan-update");
    EXPECT_EQ(std::get<core::Message::SystemReminder>(carrier->value).reminder.display_name, "Active plan updated");
    EXPECT_NE(body(carrier).find("step 1"), std::string::npos);
    // Carried until a compaction boundary cuts it from what the provider sees.
    EXPECT_TRUE(b->active_plan_carrier_present_in_provider_epoch({user_message("a"), *carrier}, plan));
    EXPECT_FALSE(b->active_plan_carrier_present_in_provider_epoch({user_message("a")}, plan));
    EXPECT_FALSE(b->active_plan_carrier_present_in_provider_epoch({*carrier}, "/p/other.md"));
    core::Message cleared{core::Message::ContextCleared{"execute", std::nullopt, {}}};
    EXPECT_FALSE(b->active_plan_carrier_present_in_provider_epoch({*carrier, cleared}, plan));
  }
}

TEST(ResumeServiceContract, GoalDriverAndMetadata) {
  Factories<GoalDriver> goals = {[] { return std::make_shared<InMemoryGoalDriver>(); }};
  for (auto& make : goals) {
    auto g = make();
    rt::Runtime runtime({.worker_threads = 1});
    auto committed = runtime.block_on(g->commit_paused(test_goal(core::GoalLifecycleKnown::paused)));
    ASSERT_TRUE(committed && *committed);
    EXPECT_EQ((*committed)->lifecycle, core::GoalLifecycle(core::GoalLifecycleKnown::paused));
  }
  Factories<SessionMetadataStore> stores = {[] {
    auto s = std::make_shared<InMemorySessionMetadataStore>();
    s->metadata = SessionMetadata{true, std::nullopt, std::nullopt, std::nullopt};
    return s;
  }};
  for (auto& make : stores) {
    auto s = make();
    ASSERT_TRUE(s->persist_usage_marker());
    EXPECT_TRUE(s->read_session_metadata()->first_user_activity_at);
  }
}

TEST(ResumeServiceContract, FacetModelServices) {
  Factories<FacetModelServices> impls = {[] {
    auto s = std::make_shared<InMemoryFacetModelServices>();
    s->facets = {{"execute", std::nullopt}, {"plan", "model-y"}};
    s->models = {{"model-y", selection_of("model-y")}};
    s->initial_facet = "missing";
    return s;
  }};
  for (auto& make : impls) {
    auto s = make();
    base::log::Capture logs;
    EXPECT_FALSE(s->registered_initial_facet());
    EXPECT_EQ(logs.lines_with_message("startup facet seed is not in the facet registry; falling back to default").size(), 1u);
    EXPECT_EQ(s->facet_model_pin("plan"), "model-y");
    EXPECT_EQ(s->resolve_pin("model-y")->model, "model-y");
    EXPECT_FALSE(s->resolve_pin("nope"));
    EXPECT_FALSE(s->configured_model("nope"));
  }
}

TEST(ResumeServices, CwdOutsideRootAndLifecycle) {
  struct Case {
    std::optional<fs::path> cwd;
    bool outside;
  };
  const std::vector<Case> cases = {{std::nullopt, false}, {"/p", false},      {"/p/", false},
                                   {"/p/sub", false},     {"/pq", true},      {"/q/p", true}};
  for (const auto& c : cases)
    EXPECT_EQ(resume_cwd_outside_root("/p", c.cwd).has_value(), c.outside) << (c.cwd ? c.cwd->string() : "none");
  const rl::Timestamp now{1800000000, 0};
  auto blocked = apply_lifecycle_transition(test_goal(core::GoalLifecycleKnown::active), core::GoalLifecycleKnown::blocked, now);
  EXPECT_EQ(blocked.blocked_at, now);
  EXPECT_EQ(blocked.updated_at, now);
  auto paused = apply_lifecycle_transition(test_goal(core::GoalLifecycleKnown::active), core::GoalLifecycleKnown::paused, now);
  EXPECT_EQ(paused.lifecycle, core::GoalLifecycle(core::GoalLifecycleKnown::paused));
  EXPECT_FALSE(paused.blocked_at);
}

TEST(NotificationSideFile, PersistsWithCapacityAndReadsBack) {
  TempDir tmp;
  NotificationQueue queue;
  for (int i = 0; i < 3; ++i) {
    QueuedNotification n;
    n.notification.summary = "n" + std::to_string(i);
    if (i == 2) n.metadata = boost::json::value(boost::json::object{{"message", "m"}, {"restart_recovery", true}});
    ASSERT_TRUE(enqueue_and_persist_sync(tmp.path(), queue, n, 2));
  }
  auto back = load_notification_queue_sibling(tmp.path());
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].notification.summary, "n1");
  EXPECT_EQ(back, queue.snapshot());
  EXPECT_EQ(mode_of(notifications_sibling_path(tmp.path())) & 0777, 0600u);
  base::log::Capture logs;
  spit(notifications_sibling_path(tmp.path()), "{not json");
  EXPECT_TRUE(load_notification_queue_sibling(tmp.path()).empty());
  EXPECT_EQ(logs.lines_with_message("failed to parse notifications sibling; starting empty").size(), 1u);
  EXPECT_TRUE(load_notification_queue_sibling(tmp.path() / "absent").empty());
}

}  // namespace
}  // namespace ow::daemon::session_resume
