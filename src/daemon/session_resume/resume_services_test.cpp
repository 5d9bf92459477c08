// One contract per service interface a resume calls. Each runs against every implementation in
// its table: the in-memory forms, and the production forms the owning subsystems have supplied.
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/session_resume/replay.hpp"
#include "daemon/session_resume/restore_state_contract_testing.hpp"
#include "daemon/session_resume/resume_testing.hpp"
#include "daemon/session_resume/session_metadata_store.hpp"
#include "daemon/process_files/session_metadata.hpp"
#include "rt/blocking.hpp"
#include "rt/rt.hpp"

namespace ow::daemon::session_resume {
namespace {

using namespace testing;

template <class I>
using Factories = std::vector<std::function<std::shared_ptr<I>()>>;

INSTANTIATE_TEST_SUITE_P(InMemory, RestoreStateContract,
                         ::testing::Values(RestoreStateSubject{
                             "in_memory",
                             [](const fs::path& sessions_dir, const core::SessionId& id, history::SessionCapture capture) {
                               return std::make_shared<InMemoryRestoreState>(sessions_dir, id, std::move(capture));
                             }}),
                         [](const auto& info) { return info.param.name; });

TEST(ResumeServiceContract, ReminderBuilders) {
  Factories<ReminderBuilders> impls = {[] { return testing::production_reminders(); }};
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
    EXPECT_EQ(b->resume_cwd_outside_root("/p", fs::path("/q")), fs::path("/q"));
    EXPECT_FALSE(b->resume_cwd_outside_root("/p", fs::path("/p/sub")));
    EXPECT_FALSE(b->resume_cwd_outside_root("/p", std::nullopt));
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
  TempDir dir;
  Factories<SessionMetadataStore> stores = {[] {
    auto s = std::make_shared<InMemorySessionMetadataStore>();
    s->metadata = SessionMetadata{true, std::nullopt, std::nullopt, std::nullopt};
    return s;
  }, [&dir] {
    session_metadata::SessionMetadata m;
    m.session_id = test_session_id();
    m.project_path = dir.path();
    m.usage_tracking = true;
    EXPECT_TRUE(session_metadata::write_session_metadata(dir.path(), test_session_id(), m));
    return std::make_shared<FileSessionMetadataStore>(dir.path(), test_session_id(),
                                                      session_metadata::SessionMetadataLock{});
  }};
  rt::Runtime runtime({.worker_threads = 1});
  for (auto& make : stores) {
    auto s = make();
    ASSERT_TRUE(runtime.block_on(s->persist_usage_marker()));
    // The pool thread lets go of the finished job after waking us; wait for it before the runtime goes.
    while (rt::blocking_pool_metrics().in_flight > 0) std::this_thread::yield();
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

TEST(ResumeServiceContract, CapabilityDowngrade) {
  Factories<CapabilityDowngrade> impls = {[] {
    auto s = std::make_shared<InMemoryCapabilityDowngrade>();
    s->native_deferred_models = {"model-deferred"};
    return s;
  }};
  for (auto& make : impls) {
    auto s = make();
    base::log::Capture logs;
    EXPECT_FALSE(s->apply_capability_downgrade(selection_of("model-deferred")));
    auto report = s->apply_capability_downgrade(selection_of("model-eager"));
    ASSERT_TRUE(report);
    EXPECT_EQ(report->model, "model-eager");
    EXPECT_EQ(report->applied, core::ToolLoading::Eager);
    EXPECT_EQ(logs.lines_with_message("apply_capability_downgrade: model does not support native-deferred loading; "
                                      "downgrading to eager")
                  .size(),
              1u);
    s->arm_exposure_discontinuity(*report);
  }
}

TEST(ResumeServiceContract, McpPlaceholders) {
  Factories<McpPlaceholders> impls = {[] {
    auto s = std::make_shared<InMemoryMcpPlaceholders>();
    s->servers = {"files", "web"};
    return s;
  }};
  for (auto& make : impls) {
    auto s = make();
    EXPECT_EQ(s->configured_mcp_servers(), (std::vector<std::string>{"files", "web"}));
    auto shutdown = s->spawn_shutdown_bool_bridge();
    ASSERT_TRUE(shutdown);
    EXPECT_FALSE(shutdown->load());
    auto on = s->mcp_placeholder_for_session_with_enabled("files", true, shutdown);
    auto off = s->mcp_placeholder_for_session_with_enabled("web", false, shutdown);
    EXPECT_EQ(on->server, "files");
    EXPECT_EQ(on->state, McpHandleState::disconnected);
    EXPECT_EQ(off->state, McpHandleState::disabled);
    EXPECT_EQ(on->shutdown, shutdown);
    s->publish_mcp_handles({{"files", on}, {"web", off}});
  }
}

TEST(ResumeServiceContract, ToolRegistryServices) {
  Factories<ToolRegistryServices> impls = {[] {
    auto s = std::make_shared<InMemoryToolRegistryServices>();
    s->builtin_tools = {"bash", "file_read", "tool_search"};
    s->exposure.disabled_tools = std::vector<std::string>{"bash", "tool_search"};
    s->facet_tools = {{"execute", {"file_read", "mcp__files__call", "typo_tool"}}};
    return s;
  }};
  for (auto& make : impls) {
    auto s = make();
    const core::DurableSessionState session;
    const std::string model = s->effective_registry_model(selection_of("model-x"), session);
    EXPECT_EQ(model, "model-x");
    McpHandles mcp{{"files", std::make_shared<McpServerHandle>(McpServerHandle{"files", McpHandleState::disconnected, {}})},
                   {"web", std::make_shared<McpServerHandle>(McpServerHandle{"web", McpHandleState::disabled, {}})}};
    ToolRegistryBuild built = s->build_tool_registry_with_extensions_report(model, "execute", session, mcp);
    EXPECT_TRUE(built.registry.contains("bash"));
    EXPECT_TRUE(built.registry.contains("mcp__files__call"));
    s->remove_disabled_tools(built.registry);
    EXPECT_FALSE(built.registry.contains("bash"));
    EXPECT_TRUE(built.registry.contains("tool_search")) << "reserved tools are never disabled";
    s->publish_plugin_registries_direction_aware(built.registry);
    s->set_mcp_tool_names({"mcp__files__call"});
    base::log::Capture logs;
    s->warn_unresolved_facet_tools(built.registry);
    const auto warned = logs.lines_with_message(
        "facet declares a tool that is not present in the tool registry; calls to it will fail (possible typo in "
        "ostrawind.tools, or an extension/MCP tool that is not loaded)");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("typo_tool"), std::string::npos);
  }
}

TEST(ResumeServiceContract, ModelGroupRouting) {
  Factories<ModelGroupRouting> impls = {[] {
    auto s = std::make_shared<InMemoryModelGroupRouting>();
    s->degraded = {{"fast", {"model-a"}}};
    return s;
  }};
  for (auto& make : impls) {
    auto s = make();
    const auto groups = s->degraded_model_groups();
    ASSERT_EQ(groups.size(), 1u);
    auto first = s->plan_model_group_degradation_transition(groups, std::nullopt);
    ASSERT_TRUE(first);
    const auto* write = std::get_if<core::StateDelta::ScratchWrite>(&first->delta.v);
    ASSERT_NE(write, nullptr);
    EXPECT_EQ(write->key, kModelGroupsDegradedKey);
    EXPECT_TRUE(first->reminder_text);
    // The value it stores plans no transition for the same list.
    EXPECT_FALSE(s->plan_model_group_degradation_transition(groups, write->value));
    // Recovery is a transition back to an empty list.
    EXPECT_TRUE(s->plan_model_group_degradation_transition({}, write->value));
    EXPECT_FALSE(s->plan_model_group_degradation_transition({}, std::nullopt));
  }
}

TEST(ResumeServiceContract, PermissionRebuild) {
  Factories<PermissionRebuild> impls = {[] {
    auto s = std::make_shared<InMemoryPermissionRebuild>();
    s->denied = {"bash"};
    return s;
  }};
  for (auto& make : impls) {
    auto s = make();
    auto rebuilt = s->published_state();
    ASSERT_TRUE(rebuilt);
    ASSERT_TRUE(rebuilt->evaluator);
    EXPECT_TRUE(rebuilt->evaluator->name_is_denied("bash"));
    EXPECT_FALSE(rebuilt->evaluator->name_is_denied("file_read"));
    s->publish_permission_state(std::move(*rebuilt));
  }
}

TEST(ResumeServices, Lifecycle) {
  const rl::Timestamp now{1800000000, 0};
  auto blocked = apply_lifecycle_transition(test_goal(core::GoalLifecycleKnown::active), core::GoalLifecycleKnown::blocked, now);
  EXPECT_EQ(blocked.blocked_at, now);
  EXPECT_EQ(blocked.updated_at, now);
  auto paused = apply_lifecycle_transition(test_goal(core::GoalLifecycleKnown::active), core::GoalLifecycleKnown::paused, now);
  EXPECT_EQ(paused.lifecycle, core::GoalLifecycle(core::GoalLifecycleKnown::paused));
  EXPECT_FALSE(paused.blocked_at);
}

TEST(ResumeServices, NextPastedImageLabel) {
  auto image = [](std::string path) {
    core::Message::ImageReference r;
    r.path = std::move(path);
    return core::Message{std::move(r)};
  };
  struct Case {
    std::vector<std::string> paths;
    std::uint64_t next;
  };
  const std::vector<Case> cases = {
      {{}, 1},
      {{"pasted-image-3.png", "pasted-image-7.webp", "pasted-image-5.gif"}, 8},
      {{"pasted-image-2.jpeg"}, 3},
      {{"pasted-image-9.jpg", "pasted-image-.png", "pasted-image-1x.png", "pasted-image-+4.png", "pasted-image-4"}, 1},
      {{"pasted-image-99999999999999999999.png", "pasted-image-2.png"}, 3},   // too large: ignored
      {{"pasted-image-18446744073709551615.png"}, 18446744073709551615ull},   // saturates
      {{"pasted-image-6.png.png", "other-9.png"}, 1},
  };
  for (const auto& c : cases) {
    std::vector<core::Message> history{user_message("x")};
    for (const auto& p : c.paths) history.push_back(image(p));
    EXPECT_EQ(parse_pasted_image_label(history), c.next) << ::testing::PrintToString(c.paths);
  }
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

namespace ow::daemon::session_resume {
namespace {

rt::Task<void> park_forever(rt::Notify* never) { co_await never->wait(); }

rt::Task<void> guard_rows(rt::Notify* never) {
  rt::JoinHandle<void> dropped_task = rt::spawn(park_forever(never), "parked");
  {
    ResumeSeedGuard guard;
    guard.set(ResumeSeedHandle{dropped_task});
    ResumeSeedGuard moved(std::move(guard));
    EXPECT_FALSE(guard.holds());
    EXPECT_TRUE(moved.holds());
  }
  auto outcome = co_await dropped_task.join();
  EXPECT_TRUE(!outcome && outcome.error().is_cancelled()) << "a dropped guard aborts its task";

  ResumeSeedGuard handed;
  handed.set(ResumeSeedHandle{rt::spawn(park_forever(never), "parked")});
  std::optional<ResumeSeedHandle> out = handed.handoff();
  EXPECT_FALSE(handed.holds());
  EXPECT_FALSE(out->join.is_finished()) << "a handed-off task keeps running";
  out->join.abort();
  co_await out->join.join();
}

TEST(ResumeSeedGuard, AbortsWhatItStillHoldsWhenDropped) {
  rt::Notify never;
  rt::Runtime runtime({.worker_threads = 2});
  runtime.block_on(guard_rows(&never));
}

}  // namespace
}  // namespace ow::daemon::session_resume
