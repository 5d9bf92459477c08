// The application state: what construction makes of the configuration and the environment,
// its small records and methods, the dispatch actor at teardown, human presence, write
// authorization and the scratch space.
#include <fstream>

#include "base/log/log.hpp"
#include "daemon/history/atomic_files.hpp"
#include "daemon/jobs/job_registry.hpp"
#include "daemon/state/app_state_test_support.hpp"
#include "daemon/state/plugin_lifecycle.hpp"
#include "daemon/write_authorization/coordinator.hpp"
#include "providers/provider.hpp"

namespace ow::daemon::state {
namespace {

// ---- construction ----

TEST_F(AppStateTest, ServiceShellBehaviourFallsBackOnABadShellBlock) {
  AppStateArgs args = args_for(tmp.path(), tmp / "sessions");
  args.config.config.agent_behavior = config::AgentBehavior{};
  args.config.config.agent_behavior->shell.command = config::ShellCommand::powershell;
  base::log::Capture logs;
  Made m = make(std::move(args));
  EXPECT_EQ(m.state->services.service_shell_behavior, shell_process::ShellBehavior::from_process_env());
  EXPECT_EQ(logs.lines_with_message(
                    "build_core_tool_registry: falling back to default shell behavior after invalid shell config")
                .size(),
            1u);
  AppStateArgs scripted = args_for(tmp.path(), tmp / "sessions");
  scripted.config.config.agent_behavior = config::AgentBehavior{};
  scripted.config.config.agent_behavior->shell.init_script = "setup.sh";
  EXPECT_EQ(make(std::move(scripted)).state->services.service_shell_behavior.init_script, "setup.sh");
}

TEST_F(AppStateTest, AFreshStateFromAConfigurationWithoutADaemonBlock) {
  Made m = make(args_for(tmp.path(), tmp / "sessions"));
  AppState& s = *m.state;
  EXPECT_EQ(s.services.plugin_hook_queue_capacity, 100u);
  EXPECT_EQ(s.services.job_registry->subagent_concurrency_limit(), std::nullopt);
  EXPECT_EQ(s.session.active_facet.get(), "execute");
  EXPECT_TRUE(s.ensure_session_state_consistent());
  EXPECT_EQ(s.identity.start_time_ns->load(), 1'700'000'000'000'000'005);
  EXPECT_EQ(s.client_context_snapshot(), (std::pair<std::string, std::vector<std::string>>{"", {}}));
  EXPECT_EQ(s.session_title_projection(), (SessionTitleProjection{"untitled", false}));
  EXPECT_TRUE(s.session.notification_autodrain.load() && *s.session.notification_autodrain.load());
  EXPECT_FALSE(*s.session.adventurous_handoff.load());
  EXPECT_FALSE(s.reload_is_queued());
  EXPECT_FALSE(s.safety.human_presence->human_admitted_within(180s));
  EXPECT_TRUE(s.events.drain_request_receiver.with([](auto& r) { return r.has_value(); }));
  EXPECT_TRUE(s.services.service_manager && s.services.lsp_pool && s.services.cache_warming &&
              s.services.public_history_service);
  s.invalidate_cache_hit_state();   // the disabled supervisor drops it
  EXPECT_TRUE(s.services.hook_dispatcher.get()->entries().empty());
  EXPECT_EQ(s.services.hook_event_registry.load()->builtin_event_names().size(), 17u);
  // Until the plugin runtime binds, the state's host operations are the placeholder lifecycle's.
  auto lifecycle = s.services.plugin_lifecycle.get();
  ASSERT_TRUE(lifecycle);
  EXPECT_EQ(lifecycle->host_ops(), s.services.host_ops.get());
  // Its hook lanes take the configured queue capacity and report on the daemon's event channel.
  EXPECT_EQ(lifecycle->hook_queue_capacity(), s.services.plugin_hook_queue_capacity);
  EXPECT_FALSE(lifecycle->parts().event_sender.is_closed());
}

TEST_F(AppStateTest, DaemonBlockLimits) {
  struct Row {
    std::uint64_t hook_capacity;
    std::optional<std::uint64_t> max_subagents;
    std::size_t want_capacity;
    std::optional<std::size_t> want_limit;
  };
  for (const Row& row : std::vector<Row>{{0, 0, 1, std::nullopt}, {7, 3, 7, 3}, {100, std::nullopt, 100, std::nullopt}}) {
    AppStateArgs args = args_for(tmp.path(), {});
    args.config.config.daemon.emplace();
    args.config.config.daemon->plugin_hook_queue_capacity = row.hook_capacity;
    args.config.config.daemon->max_concurrent_subagents = row.max_subagents;
    Made m = make(std::move(args));
    EXPECT_EQ(m.state->services.plugin_hook_queue_capacity, row.want_capacity);
    EXPECT_EQ(m.state->services.job_registry->subagent_concurrency_limit(), row.want_limit);
  }
}

// Start-up's rebuild: the lifecycle over the host operations installed after construction, the
// state's registries and the hook queue of the configuration current at the rebuild.
TEST_F(AppStateTest, RebuildingThePluginLifecycleTakesTheCurrentHostOperationsAndConfiguration) {
  struct Row {
    std::optional<std::uint64_t> hook_capacity;   // none: no `daemon` block
    std::size_t want;
  };
  for (const Row& row : std::vector<Row>{{std::nullopt, 100}, {0, 1}, {7, 7}}) {
    AppStateArgs args = args_for(tmp.path(), {});
    args.config.config.daemon.emplace();
    args.config.config.daemon->plugin_hook_queue_capacity = 3;
    Made m = make(std::move(args));
    config::EffectiveConfig reloaded;
    if (row.hook_capacity) {
      reloaded.config.daemon.emplace();
      reloaded.config.daemon->plugin_hook_queue_capacity = *row.hook_capacity;
    }
    m.state->models.config.store(std::make_shared<const config::EffectiveConfig>(std::move(reloaded)));
    const std::shared_ptr<HostOps> ops = std::make_shared<NoopLifecycleHostOps>();
    m.state->services.host_ops.set(ops);
    const std::shared_ptr<PluginLifecycleHandle> before = m.state->services.plugin_lifecycle.get();

    rebuild_plugin_lifecycle(*m.state);

    const std::shared_ptr<PluginLifecycleHandle> after = m.state->services.plugin_lifecycle.get();
    ASSERT_NE(after, before);
    EXPECT_EQ(after->host_ops(), ops);
    EXPECT_EQ(after->hook_queue_capacity(), row.want);
    EXPECT_EQ(m.state->services.plugin_hook_queue_capacity, row.want);
    EXPECT_EQ(after->parts().facets, m.state->services.facet_registry.load());
    EXPECT_FALSE(after->parts().event_sender.is_closed());
  }
}

// How many envelopes the broadcast ring keeps: one more than that makes a subscriber lag by one.
std::uint64_t lag_after(const AppState& s, std::size_t sends) {
  auto sub = s.events.event_broadcast.subscribe();
  for (std::size_t i = 0; i < sends; ++i) (void)s.events.event_broadcast.send(nullptr);
  auto first = sub.try_recv();
  return first ? 0 : first.error().skipped;
}

TEST_F(AppStateTest, TheBroadcastCapacityComesFromTheEnvironmentWithinBounds) {
  const std::vector<std::pair<std::optional<std::string>, std::size_t>> rows = {
      {std::nullopt, 20000}, {"letters", 20000}, {"-64", 20000}, {"0", 20000}, {"+64", 64}, {"2000000", 20000}};
  for (const auto& [value, capacity] : rows) {
    std::map<std::string, std::string> env;
    if (value) env["OSTRAWIND_TEST_BROADCAST_CAPACITY"] = *value;
    Made m = make(args_for(tmp.path(), {}), env);
    EXPECT_EQ(lag_after(*m.state, capacity + 1), 1u) << value.value_or("<unset>");
  }
}

TEST_F(AppStateTest, SessionDirectoriesBecomeAllowedRootsOnlyWithASessionsRoot) {
  const core::SessionId id = core::SessionId::random();
  const std::filesystem::path project = tmp / "project";   // beside the sessions root, not above it
  std::filesystem::create_directories(project);
  Made without = make(args_for(project, {}, id));
  EXPECT_EQ(allowed_paths::snapshot_allowed_paths(without.state->safety.allowed_paths).entries().size(), 1u);

  Made with = make(args_for(project, tmp / "sessions", id));
  const auto entries = allowed_paths::snapshot_allowed_paths(with.state->safety.allowed_paths).entries();
  ASSERT_EQ(entries.size(), 3u);
  const std::filesystem::path session_dir = history::resolve_session_dir(tmp / "sessions", id);
  EXPECT_EQ(entries[1].path, std::filesystem::canonical(session_dir / "shell"));
  EXPECT_EQ(entries[2].path, std::filesystem::canonical(session_dir / "tool-results"));
}

TEST_F(AppStateTest, ABrokenTrustStoreCostsOneErrorLine) {
  base::log::Capture logs;
  AppStateArgs args = args_for(tmp.path(), {});
  args.config.config.daemon.emplace();
  args.config.config.daemon->tls = config::TlsConfig{tmp / "missing.pem"};
  Made m = make(std::move(args));
  EXPECT_EQ(logs.lines_with_message("trust store failed to load during web client construction; web tools will use "
                                    "system roots only").size(),
            1u);
  ASSERT_TRUE(m.state->services.web);
  EXPECT_TRUE(m.state->services.web->web_fetch->load()->client.has_value());
  EXPECT_TRUE(m.state->ensure_session_state_consistent());
}

TEST(StartTime, NanosecondsSinceTheEpochOrZeroOnOverflow) {
  const std::vector<std::pair<base::Timestamp, std::int64_t>> rows = {
      {{0, 0}, 0},
      {{1'700'000'000, 123}, 1'700'000'000'000'000'123},
      {{-1, 999'999'999}, -1},
      {{9'223'372'036, 854'775'807}, std::numeric_limits<std::int64_t>::max()},
      {{9'223'372'036, 854'775'808}, 0},
      {{std::numeric_limits<std::int64_t>::max(), 0}, 0},
  };
  for (const auto& [t, want] : rows) EXPECT_EQ(start_time_ns(t), want) << t.seconds;
}

// ---- small records and methods ----

TEST_F(AppStateTest, TitleProjection) {
  struct Row {
    std::optional<std::string> title;
    std::optional<std::string> inferred;
    SessionTitleProjection want;
  };
  const std::vector<Row> rows = {
      {std::nullopt, std::nullopt, {"untitled", false}},
      {"   ", std::nullopt, {"   ", false}},
      {"Explicit", "Inferred", {"Explicit", true}},
      {std::nullopt, " Inferred ", {" Inferred ", true}},
      {"  ", "Inferred", {"  ", true}},
  };
  Made m = make(args_for(tmp.path(), {}));
  for (const Row& row : rows) {
    m.state->session.session_title.set(SessionTitleState{row.inferred, row.title});
    EXPECT_EQ(m.state->session_title_projection(), row.want) << row.title.value_or("-") << "/" << row.inferred.value_or("-");
    EXPECT_EQ(m.state->effective_session_title(), row.want.title);
  }
  EXPECT_EQ((SessionTitleState{" Inferred ", std::nullopt}.applied()), "Inferred");
}

TEST_F(AppStateTest, OrchestratorsAreSortedAndDeduplicated) {
  Made m = make(args_for(tmp.path(), {}));
  m.state->session.client_context.with([](ClientContextState& c) {
    c.harness_type = "exec";
    c.set_orchestrators({"tmux", "screen", "tmux"});
  });
  EXPECT_EQ(m.state->client_context_snapshot(),
            (std::pair<std::string, std::vector<std::string>>{"exec", {"screen", "tmux"}}));
}

TEST_F(AppStateTest, RegisteredInitialFacet) {
  Made m = make(args_for(tmp.path(), {}));
  AppState& s = *m.state;
  s.services.facet_registry.store(std::make_shared<const services::InMemoryFacetRegistry>(
      std::vector<services::FacetDefinition>{{"plan", std::nullopt, {}, {}, false}}));
  const std::string warning = "startup facet seed is not in the facet registry; falling back to default";
  struct Row {
    std::optional<std::string> seed;
    std::optional<std::string> want;
    std::size_t warnings;
  };
  for (const Row& row : std::vector<Row>{{std::nullopt, std::nullopt, 0}, {"plan", "plan", 0}, {"ghost", std::nullopt, 1}}) {
    base::log::Capture logs;
    s.session.startup_facet_seed.set(row.seed);
    EXPECT_EQ(s.registered_initial_facet(), row.want);
    EXPECT_EQ(logs.lines_with_message(warning).size(), row.warnings);
  }
}

class StubProvider final : public providers::Provider {
 public:
  rt::Task<std::expected<providers::TurnStreamPtr, core::ProviderError>> stream_turn(std::shared_ptr<const providers::TurnRequest>) override {
    throw std::logic_error("not used");
  }
};

TEST_F(AppStateTest, ReplacingAProviderLeavesTheOthers) {
  AppStateArgs args = args_for(tmp.path(), {});
  auto a = std::make_shared<StubProvider>();
  auto b = std::make_shared<StubProvider>();
  auto a2 = std::make_shared<StubProvider>();
  args.providers = {{"a", a}, {"b", b}};
  Made m = make(std::move(args));
  auto before = m.state->models.providers.load();
  m.state->replace_provider("a", a2);
  auto after = m.state->models.providers.load();
  EXPECT_EQ(after->at("a"), a2);
  EXPECT_EQ(after->at("b"), b);
  EXPECT_EQ(before->at("a"), a) << "readers of the old snapshot keep it";
}

TEST_F(AppStateTest, CaptureSeesLineageRotationAndTheCurrentInventory) {
  Made m = make(args_for(tmp.path(), {}));
  AppState& s = *m.state;
  const history::SessionCapture first = s.session_capture();
  EXPECT_EQ(first.facet, "execute");
  EXPECT_EQ(first.model, "m1");
  s.rotate_session_lineage();
  EXPECT_NE(s.session_capture().lineage, first.lineage);
  core::CredentialInventory inventory;
  inventory.add_secret("hunter2");
  s.set_credential_inventory(inventory);
  EXPECT_EQ(s.session_capture().credential_inventory->secrets(), std::vector<std::string>{"hunter2"});
  const core::SyncLineageId chosen = core::SyncLineageId::random();
  s.set_session_lineage(chosen);
  EXPECT_EQ(s.session_capture().lineage, chosen);
}

TEST_F(AppStateTest, TheLatchIsSeenByEveryCloneAndSetByAnUnfinishedGuard) {
  Made m = make(args_for(tmp.path(), {}));
  std::shared_ptr<AppState> clone = m.state;
  { DurableStepGuard done(m.state); done.mark_complete(); }
  EXPECT_TRUE(clone->ensure_session_state_consistent()) << "a completed step leaves the latch alone";
  try {
    DurableStepGuard guard(m.state);
    throw std::runtime_error("the step failed half-way");
  } catch (const std::runtime_error&) {
  }
  auto refused = clone->ensure_session_state_consistent();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "session durable state is inconsistent");
  EXPECT_EQ(history::DurableStateError::kCode, "durable_state_inconsistent");
}

TEST_F(AppStateTest, TheUsageRingKeepsTheLatestRecords) {
  Made m = make(args_for(tmp.path(), {}));
  for (std::size_t i = 0; i < kTurnUsageRingCapacity + 3; ++i) {
    usage::TurnUsageRecordV1 r;
    r.input_tokens = static_cast<std::uint32_t>(i);
    m.state->record_turn_usage(r);
  }
  const auto ring = m.state->snapshot_turn_usage_ring();
  ASSERT_EQ(ring.size(), kTurnUsageRingCapacity);
  EXPECT_EQ(ring.front().input_tokens, 3u);
  EXPECT_EQ(ring.back().input_tokens, kTurnUsageRingCapacity + 2);
}

// ---- the dispatch actor at teardown ----

rt::Task<void> teardown_closes_the_actor(Made* m) {
  AppState& s = *m->state;
  auto drain_rx = s.events.drain_request_receiver.with([](auto& slot) { return std::exchange(slot, std::nullopt); });
  EXPECT_TRUE(drain_rx.has_value());
  EXPECT_FALSE(s.events.drain_request_receiver.with([](auto& slot) { return slot.has_value(); })) << "taken once";
  if (!drain_rx) co_return;
  auto drained = s.events.events_drained->subscribe();
  auto sub = s.events.event_broadcast.subscribe();
  auto actor = rt::spawn(dispatch::dispatch_actor(s.session_id(), std::move(*m->events), s.events.event_broadcast,
                                                  std::move(*s.events.events_drained), std::move(*drain_rx), s.events.seq));
  core::DaemonEvent event(core::DaemonEvent::JobPromoted{"job_0", std::nullopt});
  EXPECT_TRUE(co_await s.event_sender().send(std::move(event)));
  EXPECT_TRUE(co_await dispatch::request_drain(s.events.drain_requests));
  s.events.event_input_close.close();  // the state's own senders stay alive
  co_await actor.join();
  EXPECT_TRUE(drained.borrow());
  auto got = sub.try_recv();
  EXPECT_TRUE(got && (*got)->envelope.seq == std::optional<std::uint64_t>(0));
}

TEST_F(AppStateTest, TheCloseHandleEndsTheActorWhileTheStateHoldsSenders) {
  Made m = make(args_for(tmp.path(), {}));
  rt::TestRuntime rt;
  rt.block_on(teardown_closes_the_actor(&m));
}

// ---- human presence ----

TEST(HumanPresence, AdmissionsWithinAWindow) {
  struct Row {
    std::optional<std::chrono::seconds> admitted_ago;
    std::chrono::milliseconds window;
    bool want;
  };
  const std::vector<Row> rows = {
      {std::nullopt, 180s, false}, {179s, 180s, true}, {180s, 180s, false}, {0s, 0ms, false}, {0s, 1ms, true},
  };
  for (const Row& row : rows) {
    auto clock = std::make_shared<rt::ManualClock>();
    HumanPresence presence(clock);
    if (row.admitted_ago) {
      presence.record_human_admission();
      clock->advance(*row.admitted_ago);
    }
    EXPECT_EQ(presence.human_admitted_within(row.window), row.want);
  }
  auto clock = std::make_shared<rt::ManualClock>();
  HumanPresence presence(clock);
  presence.record_human_admission();
  clock->advance(300s);
  presence.record_human_admission();
  EXPECT_TRUE(presence.human_admitted_within(1s)) << "only the later admission counts";
}

// ---- write authorization and the scratch space ----

TEST_F(AppStateTest, WriteAuthorizationWorksThroughTheStatesOwnPermissionSlots) {
  Made m = make(args_for(tmp.path(), tmp.path() / "sessions"));
  AppState& s = *m.state;
  auto coordinator = s.write_authorization();
  ASSERT_NE(coordinator, nullptr);
  EXPECT_EQ(coordinator->monitor_revision(), 0u);
  s.permission_state.permission_monitor_revision->send_replace(3);
  EXPECT_EQ(coordinator->monitor_revision(), 3u);
  // A grant the coordinator records is what the state's published policy holds.
  const std::string file = (tmp.path() / "src" / "a.txt").string();
  ASSERT_TRUE(coordinator->record_session_grants({file}, false));
  const auto policy = s.permission_state.slots.policy->load();
  EXPECT_EQ(policy->filesystem_evaluator.evaluate(config::FilesystemCapability::write, file),
            permissions::PermissionVerdict::Allow);
  EXPECT_TRUE(s.guards.denied_access_cache);
  EXPECT_TRUE(s.safety.no_go_dirs->has_denial_checker());
}

TEST_F(AppStateTest, InstalledScratchSpaceBecomesAnAllowedRoot) {
  Made m = make(args_for(tmp.path() / "project", tmp.path() / "sessions"));
  auto scratch = protections::ScratchSpace::initialize(tmp.path() / "sessions", m.state->session_id(), true);
  ASSERT_TRUE(scratch && *scratch);
  const auto inside = (**scratch)->path() / "notes.md";
  EXPECT_FALSE(m.state->safety.allowed_paths->with(
      [&](const allowed_paths::AllowedPaths& p) { return p.allows(allowed_paths::AllowedPathAccess::ReadWrite, inside); }));
  m.state->install_scratch_space(**scratch);
  EXPECT_TRUE(m.state->safety.allowed_paths->with(
      [&](const allowed_paths::AllowedPaths& p) { return p.allows(allowed_paths::AllowedPathAccess::ReadWrite, inside); }));
  EXPECT_EQ(m.state->guards.scratch_space.get(), **scratch);
}

}  // namespace
}  // namespace ow::daemon::state
