#include <gtest/gtest.h>

#include "core/tool/shell_tool_names.hpp"
#include "daemon/turn_runner/main_session_runner.hpp"
#include "daemon/turn_runner/turn_cancel.hpp"
#include "daemon/turn_runner/turn_policy.hpp"
#include "providers/testing/harness.hpp"
#include "rt/rt.hpp"
#include "rt/select.hpp"

namespace ow::daemon::turn_runner {
namespace {

using std::chrono::seconds;

config::ModelConfig model(std::string name, std::string provider) {
  config::ModelConfig m;
  m.name = name;
  m.provider = std::move(provider);
  m.provider_name = "wire-" + name;
  m.context_window = 100000;
  m.max_output_tokens_per_turn = 4000;
  return m;
}

struct Session {
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  std::shared_ptr<state::AppState> app;
};

// Providers p0 and p1 with models m0 and m1, grouped as "pair"; the active model is `active`.
Session session(std::string active, bool with_group = true, bool with_p1 = true) {
  config::EffectiveConfig config;
  for (const char* p : {"p0", "p1"}) {
    config::ProviderConfig entry = providers::testing::provider_entry(
        config::ApiType::OpenAiChatCompletions, "http://127.0.0.1:9", std::pair{"k", config::AuthFormat::bearer_token});
    entry.name = p;
    config.config.providers.push_back(entry);
  }
  config.config.models.insert_or_assign("m0", model("m0", "p0"));
  config.config.models.insert_or_assign("m1", model("m1", "p1"));
  if (with_group) {
    auto name = *core::ModelGroupName::make("pair");
    config.model_group_routes.insert_or_assign(
        name, *core::ResolvedRouteV1::make(core::SelectionTargetV1{core::SelectionTargetV1::Group{name}}, {"m0", "m1"}, 0));
  }
  state::ProviderMap providers;
  providers["p0"] = nullptr;
  if (with_p1) providers["p1"] = nullptr;

  Session s;
  state::AppStateArgs args;
  args.context = state::SessionContext{core::SessionId::random(), "/", "untitled", base::Timestamp{1'700'000'000, 0}};
  args.credential = std::make_shared<const std::string>("secret");
  args.routing_catalog =
      std::make_shared<const model_routing::ModelRoutingCatalog>(model_routing::ModelRoutingCatalog::from_config(config, 0));
  args.config = std::move(config);
  args.providers = std::move(providers);
  args.selection.model = std::move(active);
  state::AppStateEffects effects;
  effects.clock = s.clock;
  s.app = state::new_with_context_and_routes(std::move(args), std::move(effects)).state;
  return s;
}

TurnInvocation invocation() { return TurnInvocation{std::string("prompt"), 7, core::PromptId::new_v7()}; }

TEST(AppStateProviderRuntime, TheActiveModelsGroupBecomesTheActiveRoute) {
  Session s = session("m1");
  auto route = s.app->provider_runtime.active_route->get();
  ASSERT_TRUE(route);
  EXPECT_EQ(route->snapshot_ref().route.current_position, 1u);
  EXPECT_FALSE(session("m1", false).app->provider_runtime.active_route->get());

  // The cooldowns run on the construction's clock.
  s.app->provider_runtime.provider_cooldowns->record("p0", 10);
  s.clock->advance(seconds(10));
  EXPECT_FALSE(s.app->provider_runtime.provider_cooldowns->is_cooling("p0"));

  const std::uint64_t generation = s.app->provider_runtime.cache_hit_state->get().generation;
  s.app->invalidate_cache_hit_state();
  EXPECT_EQ(s.app->provider_runtime.cache_hit_state->get().generation, generation + 1);
}

TEST(MainSessionRunner, AGroupCandidateBecomesTheActiveModel) {
  Session s = session("m0");
  // Move the session's route to the second member.
  s.app->provider_runtime.active_route->with([](std::optional<model_routing::RouteStateV1>& route) {
    route->advance_to(1, "test");
  });
  auto runner = build_main_session_turn_runner(s.app, invocation());
  ASSERT_TRUE(runner) << runner.error().display();
  EXPECT_EQ((*runner)->model.model.name, "m1");
  EXPECT_TRUE((*runner)->model.route_turn_options);
  EXPECT_EQ(s.app->models.active_model.get().model, "m1");
  EXPECT_EQ((*runner)->session.model_route, s.app->provider_runtime.active_route);
  EXPECT_EQ((*runner)->identity.invocation_value, 7u);
  EXPECT_TRUE((*runner)->is_main_session());
}

TEST(MainSessionRunner, AdmissionRoutingSnapshotsOutliveAReload) {
  Session s = session("m0");
  auto runner = *build_main_session_turn_runner(s.app, invocation());
  auto held = admission_routing_context(*runner);
  ASSERT_TRUE(held);
  ASSERT_TRUE(held->config && held->routing_catalog);
  EXPECT_TRUE(held->config->config.models.contains("m1"));
  EXPECT_EQ(provider_cooldowns_handle(*runner), s.app->provider_runtime.provider_cooldowns);

  config::EffectiveConfig reloaded;
  s.app->models.config.store(std::move(reloaded));
  EXPECT_TRUE(held->config->config.models.contains("m1")) << "the pair already held keeps its snapshots";
  EXPECT_FALSE(admission_routing_context(*runner)->config->config.models.contains("m1"));
}

TEST(MainSessionRunner, AMissingProviderFailsBeforeAnyWrite) {
  Session s = session("m0", true, false);
  s.app->provider_runtime.active_route->with([](std::optional<model_routing::RouteStateV1>& route) {
    route->advance_to(1, "test");
  });
  auto runner = build_main_session_turn_runner(s.app, invocation());
  ASSERT_FALSE(runner);
  EXPECT_EQ(runner.error().display(), "active provider 'p1' not found in providers map");
  EXPECT_EQ(s.app->models.active_model.get().model, "m0");
}

TEST(MainSessionRunner, OutsideAGroupTheActiveModelIsUsed) {
  Session s = session("m1", false);
  auto runner = build_main_session_turn_runner(s.app, invocation());
  ASSERT_TRUE(runner);
  EXPECT_EQ((*runner)->model.model.name, "m1");
  EXPECT_FALSE((*runner)->model.route_turn_options);
}

TEST(MainSessionRunner, HearsBackgroundRequestsMadeAfterItWasBuiltAndReachesTheJobRegistry) {
  Session s = session("m1", false);
  s.app->session.background_request->send_modify([](std::uint64_t& v) { ++v; });
  auto runner = build_main_session_turn_runner(s.app, invocation());
  ASSERT_TRUE(runner);
  ASSERT_TRUE((*runner)->signals.background_request);
  EXPECT_EQ((*runner)->signals.background_request->has_changed().value_or(true), false);
  s.app->session.background_request->send_modify([](std::uint64_t& v) { ++v; });
  EXPECT_EQ((*runner)->signals.background_request->has_changed().value_or(false), true);
  EXPECT_EQ((*runner)->tools.job_registry, s.app->services.job_registry);
}

TEST(MainSessionRunner, RouteCandidateTurnOptions) {
  core::RequestOptionAssignmentMap session, candidate;
  auto key = [](const char* k) { return *core::RequestOptionKey::make(k); };
  auto value = [](bool b) { return core::RequestOptionValue::boolean(b); };
  session.insert(key("a"), value(true));
  session.insert(key("b"), value(true));
  candidate.insert(key("b"), value(false));
  core::RequestOptionAssignmentMap merged = session;
  merged.insert(key("b"), value(false));
  EXPECT_EQ(route_candidate_turn_options(true, session, true, candidate), merged);
  EXPECT_EQ(route_candidate_turn_options(false, session, true, candidate), std::nullopt);
  EXPECT_EQ(route_candidate_turn_options(false, session, false, candidate), session);
  EXPECT_TRUE(route_session_assignments_snapshot(nullptr, true, true).is_empty());
}

TEST(TurnRunner, ActivityAndLivenessMarks) {
  Session s = session("m0", false);
  auto runner = *build_main_session_turn_runner(s.app, invocation());
  runner->bump_last_activity();
  const auto first = s.app->provider_runtime.session_activity->get().last_activity_at;
  runner->bump_last_activity();   // same clock tick
  const auto second = s.app->provider_runtime.session_activity->get().last_activity_at;
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->seconds, first->seconds);
  EXPECT_EQ(second->nanos, first->nanos + 1);

  {
    ProviderStreamLivenessTurnGuard guard(runner->health.provider_stream_liveness);
    runner->note_provider_attempt_start(1);
    const auto started = runner->health.provider_stream_liveness->get().first_attempt_started_at;
    s.clock->advance(seconds(5));
    runner->note_provider_attempt_start(2);
    auto live = runner->health.provider_stream_liveness->get();
    EXPECT_EQ(live.first_attempt_started_at, started);
    EXPECT_EQ(live.attempt, 2u);
    EXPECT_EQ(live.phase, provider_health::StreamPhase::awaiting_first_response);
    runner->note_provider_chunk(true);
    runner->note_substantive_progress();
    live = runner->health.provider_stream_liveness->get();
    EXPECT_EQ(live.phase, provider_health::StreamPhase::streaming);
    EXPECT_EQ(live.progress_count, 2u);
    runner->publish_retry_wait_snapshot(core::SnapshotRetryWait{});
    EXPECT_EQ(runner->health.provider_stream_liveness->get().phase, provider_health::StreamPhase::retry_wait);
  }
  const auto after = runner->health.provider_stream_liveness->get();
  EXPECT_EQ(after.phase, provider_health::StreamPhase::idle);
  EXPECT_FALSE(after.retry_wait);
  EXPECT_FALSE(after.identity);
  EXPECT_FALSE(after.first_attempt_started_at);
}

TEST(TurnRunner, ServedLimitsFollowTheExactModelAndEffort) {
  Session s = session("m0", false);
  auto runner = *build_main_session_turn_runner(s.app, invocation());
  EXPECT_EQ(runner->effective_context_window(), 100000u);
  runner->record_served_model(core::ServedModelSnapshot{"served", std::nullopt, "r", 150000, 8000});
  EXPECT_EQ(runner->effective_context_window(), 158000u);
  EXPECT_EQ(runner->effective_max_output_tokens(), 8000u);
  EXPECT_EQ(runner->model_with_served_limits().context_window, 158000u);
}

TEST(ShellToolNames, ExactNamesOnly) {
  EXPECT_TRUE(core::is_shell_tool_name("shell_service"));
  EXPECT_FALSE(core::is_shell_tool_name("shell_exec2"));
  EXPECT_EQ(core::canonical_shell_tool_name("shell_monitor"), "shell_exec");
  EXPECT_EQ(core::canonical_shell_tool_name("shell_exec_x"), "shell_exec_x");
}

TEST(WatchTurnCancelSignal, TripsOnlyOnLaterCancellations) {
  rt::Runtime runtime({.worker_threads = 1});
  auto [sender, receiver] = rt::watch::channel<std::uint64_t>(0);
  sender.send(1);   // a cancellation before the signal exists
  WatchTurnCancelSignal signal(receiver);
  EXPECT_FALSE(signal.is_cancelled());
  sender.send(2);
  EXPECT_TRUE(signal.is_cancelled());
  runtime.block_on(signal.wait_cancelled());   // completes at once: already cancelled
  sender.send(3);
  EXPECT_TRUE(signal.is_cancelled());

  auto [other_sender, other_receiver] = rt::watch::channel<std::uint64_t>(0);
  WatchTurnCancelSignal orphan(other_receiver);
  { auto gone = std::move(other_sender); }
  runtime.block_on(orphan.wait_cancelled());   // the sender is gone: completes without a cancellation
  EXPECT_FALSE(orphan.is_cancelled());
}

rt::Task<int> first_of(WatchTurnCancelSignal::Branch cancelled, rt::watch::Receiver<bool> other) {
  auto winner = co_await rt::select_biased(std::move(cancelled), other.on_changed());
  co_return static_cast<int>(winner.index());
}

TEST(WatchTurnCancelSignal, IsABranchOfSelect) {
  rt::Runtime runtime({.worker_threads = 1});
  auto [sender, receiver] = rt::watch::channel<std::uint64_t>(0);
  auto [flag, flag_receiver] = rt::watch::channel<bool>(false);
  WatchTurnCancelSignal signal(receiver);
  sender.send(1);
  EXPECT_EQ(runtime.block_on(first_of(signal.on_cancelled(), flag_receiver)), 0);
}

}  // namespace
}  // namespace ow::daemon::turn_runner
