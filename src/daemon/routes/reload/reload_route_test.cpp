// POST /reload served in process over a real socket with curl, reading a real configuration
// file: the admission refusals that change nothing, the reload queued behind a held slot and
// run when it is given back, a caller that gives up while its reload waits, the classification
// of failed re-reads, and the routing catalog's generation.
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <thread>

#include "base/test_peers.hpp"
#include "config/error.hpp"
#include "daemon/compaction/native/records.hpp"
#include "daemon/provider_setup/provider_setup.hpp"
#include "daemon/routes/reload/active_model.hpp"
#include "daemon/routes/reload/portability.hpp"
#include "daemon/routes/reload/reload_route.hpp"
#include "daemon/routes/reload/rediscovery.hpp"
#include "daemon/routes/reload/staging.hpp"
#include "daemon/session_switch/turn_slot_arbiter.hpp"
#include "daemon/routes/testing/route_harness_testing.hpp"
#include "daemon/session_switch/turn_slot.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/state/config_source.hpp"
#include "daemon/state/monitor_switch_slots.hpp"
#include "daemon/state/turn_slot_arbitration.hpp"

namespace ow::daemon::routes::config_reload {
namespace {

namespace fs = std::filesystem;
using routes::testing::have_curl;
using routes::testing::RouteHarness;
using routes::testing::shell;
using S = core::ReloadSubsystem;

struct Reply {
  int status = 0;
  std::string body;
};

std::string config_at(const std::string& url) {
  return "providers:\n  fake:\n    kind: {type: custom_open_ai_compatible}\n    protocol: openai_chat_completions\n"
         "    url: \"" + url + "\"\n    auth: {type: static_key, key: \"sk-test\"}\n"
         "models:\n  a: {provider: fake, provider_name: a-1, class: full, context_window: 100000}\n"
         "modelgroups:\n  \"ostrawind:default_model_full\": a\n";
}

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

class ReloadRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_curl(), "curl");
    fs::create_directories(h_.dir() / "project");
    write_config("http://127.0.0.1:9/first/v1");
    h_.state()->models.config_source = std::make_shared<const state::ConfigSource>(
        state::ConfigSource{h_.dir() / "config.yaml", h_.dir() / "project", true});
  }
  void write_config(const std::string& url) { std::ofstream(h_.dir() / "config.yaml") << config_at(url); }
  std::string live_url() const {
    const auto config = h_.state()->models.config.load();
    const config::ProviderConfig* fake = config->config.provider("fake");
    return fake ? fake->url : std::string();
  }

  Reply post(const std::string& extra = {}) const {
    const std::string out = shell("curl -s --http1.1 -X POST " + extra + " -H 'Authorization: Bearer " + h_.token() +
                                  "' -w '\\n%{http_code}' http://127.0.0.1:" + std::to_string(h_.port()) + "/reload");
    const auto nl = out.rfind('\n');
    if (nl == std::string::npos) return {};
    return {std::stoi(out.substr(nl + 1)), out.substr(0, nl)};
  }
  bool slot_busy() const { return h_.state()->session.turn_slot.get(); }
  bool queued() const { return h_.state()->reload_is_queued(); }

  RouteHarness h_;
};

TEST_F(ReloadRoute, AFreeSlotRunsTheReloadAndGivesTheSlotBack) {
  write_config("http://127.0.0.1:9/second/v1");
  const Reply reply = post();
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_NE(reply.body.find(R"("queued":false)"), std::string::npos) << reply.body;
  EXPECT_NE(reply.body.find(R"("failed":[])"), std::string::npos) << reply.body;
  EXPECT_EQ(live_url(), "http://127.0.0.1:9/second/v1");
  EXPECT_TRUE(eventually([&] { return !slot_busy(); }));
}

TEST_F(ReloadRoute, RefusalsChangeNothing) {
  const std::string busy = R"({"code":"turn_in_flight","message":"cannot reload while a turn is in flight or the daemon is shutting down"})";
  const struct {
    const char* name;
    bool slot;
    bool reload_queued;
    bool input;
    const char* body;
  } rows[] = {
      {"a reload already queued", true, true, false, R"({"code":"reload_already_queued","message":"a daemon reload is already queued"})"},
      {"prompt input queued", true, false, true,
       R"({"code":"reload_blocked_queued_input","message":"cannot queue a reload while pending user input is queued"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    h_.state()->session.turn_slot.set(row.slot);
    h_.state()->session.reload_queued.set(row.reload_queued);
    if (row.input) {
      h_.state()->session.pending_turn_input.with([](pending_turn_input::PendingTurnInputQueue& q) {
        (void)q.enqueue(core::PromptId::new_v7(), "hello", {}, {});
      });
    }
    const Reply reply = post();
    EXPECT_EQ(reply.status, 409);
    EXPECT_EQ(reply.body, row.body);
    EXPECT_EQ(slot_busy(), row.slot);
    EXPECT_EQ(queued(), row.reload_queued);
    EXPECT_EQ(live_url(), "");
  }

  // The slot's lock held by another thread at that instant counts as busy.
  h_.state()->session.turn_slot.set(false);
  h_.state()->session.reload_queued.set(false);
  h_.state()->session.turn_slot.with([&](bool&) {
    const Reply reply = post();
    EXPECT_EQ(reply.status, 409);
    EXPECT_EQ(reply.body, busy);
  });
  EXPECT_FALSE(slot_busy());
  EXPECT_FALSE(queued());

  // Once shutdown has begun (it took the queued reload), whether or not a turn runs.
  (void)session_switch::SessionTurnSlotArbiter::take_queued_reload_for_shutdown(h_.state());
  const Reply late = post();
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(late.body, busy);
  EXPECT_FALSE(queued());
  EXPECT_FALSE(slot_busy());
}

TEST_F(ReloadRoute, ASignalledShutdownRefusesTheReload) {
  h_.signal_shutdown();   // the server stops taking requests: admission is asked directly
  for (const bool turn : {false, true}) {
    SCOPED_TRACE(turn);
    h_.state()->session.turn_slot.set(turn);
    const auto admitted = admit_reload(h_.state());
    ASSERT_FALSE(admitted);
    EXPECT_EQ(admitted.error().response().body, R"({"code":"turn_in_flight","message":"cannot reload while a turn is in flight or the daemon is shutting down"})");
    EXPECT_EQ(slot_busy(), turn);
    EXPECT_FALSE(queued());
  }
}

TEST_F(ReloadRoute, AQueuedReloadRunsWhenTheSlotIsGivenBack) {
  h_.state()->session.turn_slot.set(true);
  const Reply reply = post();
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_NE(reply.body.find(R"("queued":true)"), std::string::npos) << reply.body;
  EXPECT_TRUE(queued());
  EXPECT_EQ(post().status, 409) << "one reload queues at a time";
  write_config("http://127.0.0.1:9/second/v1");
  h_.run([](std::shared_ptr<state::AppState> app) -> rt::Task<void> {
    session_switch::release_turn_slot_and_arbitrate(std::move(app));   // as a turn's end does, on the runtime
    co_return;
  }(h_.state()));
  EXPECT_TRUE(eventually([&] { return live_url() == "http://127.0.0.1:9/second/v1"; }));
  EXPECT_TRUE(eventually([&] { return !queued() && !slot_busy(); }));
  EXPECT_TRUE(eventually([&] {
    return !h_.state()->session.arbitration->queued_reload_task.with([](const auto& t) { return t.has_value(); });
  }));
}

TEST_F(ReloadRoute, ACallerThatGivesUpStillGetsItsReload) {
  // The reload waits for the monitor lock while the caller's time runs out.
  auto held = std::make_shared<std::optional<rt::MutexGuard<std::monostate>>>();
  const std::shared_ptr<state::MonitorSwitchSlots> slots = h_.state()->permission_state.monitor_switch;
  h_.run([](std::shared_ptr<state::MonitorSwitchSlots> s,
            std::shared_ptr<std::optional<rt::MutexGuard<std::monostate>>> into) -> rt::Task<void> {
    rt::MutexGuard<std::monostate> guard = co_await s->monitor_update_lock.lock();
    into->emplace(std::move(guard));
  }(slots, held));
  write_config("http://127.0.0.1:9/second/v1");
  const Reply abandoned = post("--max-time 1");
  EXPECT_EQ(abandoned.status, 0) << "curl gave up: " << abandoned.body;
  EXPECT_TRUE(slot_busy());
  held->reset();
  EXPECT_TRUE(eventually([&] { return live_url() == "http://127.0.0.1:9/second/v1"; }));
  EXPECT_TRUE(eventually([&] { return !slot_busy(); }));
}

TEST(ReloadReadFailure, EachKindIsReportedUnderItsSubsystem) {
  namespace e = config::error;
  const struct {
    const char* name;
    config::Error error;
    S subsystem;
    bool monitor;
    bool detail;
  } rows[] = {
      {"duplicate provider", config::Error{e::DuplicateProviderName{"fake"}}, S::providers, false, false},
      {"unknown model provider", config::Error{e::UnknownModelProvider{"a", "nope"}}, S::providers, false, false},
      {"unknown default model", config::Error{e::UnknownDefaultModel{"nope"}}, S::active_model, false, false},
      {"missing default model", config::Error{e::MissingDefaultModel{}}, S::active_model, false, false},
      {"classifier without fallback", config::Error{e::AutonomousRequiresDefaultSmallModel{}}, S::permission_monitor, true,
       false},
      {"unknown classifier provider", config::Error{e::UnknownClassifierProvider{"x"}}, S::permission_monitor, true, false},
      {"model-group validation", config::Error{e::EffectiveConfigInvalid{"c.yaml: modelgroups.pair: unknown member", true}},
       S::active_model, false, true},
      {"other validation", config::Error{e::EffectiveConfigInvalid{"c.yaml: models.a: bad", false}}, S::permissions, false,
       false},
      {"the search is case-sensitive", config::Error{e::EffectiveConfigInvalid{"c.yaml: ModelGroups.pair: bad", false}},
       S::permissions, false, false},
      {"input/output", config::Error{e::Io{"No such file or directory (os error 2)"}}, S::permissions, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const ReadFailureClass c = classify_config_error(row.error);
    EXPECT_EQ(c.subsystem, row.subsystem);
    EXPECT_EQ(c.monitor_config_error, row.monitor);
    EXPECT_EQ(c.detail.has_value(), row.detail);
    if (c.detail) {
      EXPECT_EQ(*c.detail, row.error.display());
    }
  }
}

TEST(ReloadSpiceLevel, AnAbsentDaemonBlockIsStandard) {
  config::Config without;
  EXPECT_EQ(spice_level_of(without), 1);
  config::Config with;
  with.daemon.emplace();
  with.daemon->spice_level = config::SpiceLevel::full;
  EXPECT_EQ(spice_level_of(with), 2);
}

TEST_F(ReloadRoute, StagedModelGroupsRaiseTheCatalogGenerationByOneSaturating) {
  const struct {
    std::uint64_t live;
    std::uint64_t published;
  } rows[] = {{0, 1}, {7, 8}, {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.live);
    h_.state()->models.routing_catalog.store(std::make_shared<const model_routing::ModelRoutingCatalog>(
        model_routing::ModelRoutingCatalog::Groups{}, row.live));
    ReloadStagedState staged;
    staged.config = h_.state()->models.config.load();
    staged.model_groups = ModelGroupRoutes{};
    ASSERT_TRUE(h_.run(prepare_model_route_publication(std::move(staged), h_.state())));
    EXPECT_EQ(model_routing::ModelRoutingCatalog::of(h_.state()->models.routing_catalog.load())->generation(), row.published);
  }
  // Without staged groups the catalog stays.
  ReloadStagedState staged;
  staged.config = h_.state()->models.config.load();
  ASSERT_TRUE(h_.run(prepare_model_route_publication(std::move(staged), h_.state())));
  EXPECT_EQ(model_routing::ModelRoutingCatalog::of(h_.state()->models.routing_catalog.load())->generation(),
            std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace ow::daemon::routes::config_reload

namespace ow::daemon::routes::config_reload {
namespace {

TEST(ReloadMonitorStaging, TheConfiguredDefaultIsStagedOnceBothMonitorsCanRun) {
  using M = core::PermissionMonitor;
  const M standard{M::Standard{}};
  const M bypass{M::Bypass{}};
  const M unroutable{M::Autonomous{core::ClassifierModelSelection{core::ClassifierGroupRef{*core::ModelGroupName::make("judges")}},
                                   std::nullopt, 3}};
  const struct {
    const char* name;
    std::optional<M> previous_default;
    M live;
    std::optional<config::PermissionMatcherKind> next;
    bool routed;   // whether the re-read configuration has the group "judges"
    std::optional<bool> changed;   // absent: the staging fails
  } rows[] = {
      {"nothing moved", standard, standard, std::nullopt, false, false},
      {"an interactive choice gives way to the default", standard, bypass, std::nullopt, false, true},
      {"a new default", standard, standard, config::PermissionMatcherKind::bypass, false, true},
      {"the old default could not be resolved", std::nullopt, standard, std::nullopt, false, true},
      {"a live classifier the new configuration cannot route", standard, unroutable, std::nullopt, false, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    config::EffectiveConfig next;
    next.config.default_permission_matcher = row.next;
    const bool routed = row.routed;
    const config::ModelGroupLookup lookup = [routed](const core::ModelGroupName&) { return routed; };
    auto staged = stage_permission_monitor_reload(row.previous_default, row.live, next, lookup);
    if (!row.changed) {
      EXPECT_FALSE(staged);
      continue;
    }
    ASSERT_TRUE(staged) << staged.error();
    EXPECT_EQ(staged->changed, *row.changed);
    EXPECT_EQ(staged->monitor, row.next == config::PermissionMatcherKind::bypass ? bypass : standard);
  }
}

}  // namespace
}  // namespace ow::daemon::routes::config_reload

namespace ow::daemon::routes::config_reload {
namespace {

using Trace = core::ExposurePlanDiscontinuityTrace;

config::ModelConfig model_entry(const std::string& name, const std::string& provider,
                                core::ToolLoading loading = core::ToolLoading::Eager) {
  config::ModelConfig m;
  m.name = name;
  m.provider = provider;
  m.provider_name = name + "-1";
  m.tool_loading = loading;
  return m;
}

config::EffectiveConfig config_of(std::vector<config::ModelConfig> models, std::string default_model = "a") {
  config::EffectiveConfig c;
  config::ProviderConfig fake;
  fake.name = "fake";
  fake.url = "http://127.0.0.1:9/v1";
  c.config.providers.push_back(fake);
  for (config::ModelConfig& m : models) {
    std::string key = m.name;
    c.config.models.insert_or_assign(std::move(key), std::move(m));
  }
  c.config.default_model = std::move(default_model);
  return c;
}

TEST(ReloadActiveModel, TheActiveModelIsRestagedOrFallsBackOrIsRefused) {
  RouteHarness h;
  const auto eager = core::ToolLoading::Eager;
  const struct {
    const char* name;
    config::EffectiveConfig next;
    bool spice_changed;
    std::string selected;   // the staged selection's model
    bool restaged;
    bool generation_kept;
    std::vector<S> failed;
    std::vector<Trace> armed;     // armed at once
    std::vector<Trace> pending;   // left for the commit
  } rows[] = {
      {"nothing changed", config_of({model_entry("a", "fake"), model_entry("b", "fake")}), false, "a", true, true, {}, {}, {}},
      {"the loading mode changed",
       config_of({model_entry("a", "fake", core::ToolLoading::NoTools), model_entry("b", "fake")}), false, "a", true, true,
       {}, {Trace{Trace::ReloadAffectedToolLoading{}}}, {}},
      {"removed with a default", config_of({model_entry("b", "fake", eager)}, "b"), false, "b", true, true, {},
       {Trace{Trace::ActiveModelRemoved{"a", "b"}}, Trace{Trace::ReloadAffectedToolLoading{}}}, {}},
      {"removed with a spice change", config_of({model_entry("b", "fake", eager)}, "b"), true, "b", true, true, {}, {},
       {Trace{Trace::ActiveModelRemoved{"a", "b"}}, Trace{Trace::ReloadAffectedToolLoading{}}}},
      {"removed with no models left", config_of({}, "a"), false, "a", false, true, {S::active_model},
       {Trace{Trace::ReloadAffectedToolLoading{}}}, {}},
      // Deferred loading on a provider the configuration lacks is the refusal admission makes.
      {"refused at admission",
       config_of({model_entry("a", "gone", core::ToolLoading::NativeDeferred), model_entry("b", "fake")}), false, "a",
       false, false, {S::active_model}, {Trace{Trace::ReloadAffectedToolLoading{}}}, {}},
      {"the fallback refused at admission", config_of({model_entry("b", "gone", core::ToolLoading::NativeDeferred)}, "b"),
       false, "a", false, false,
       {S::active_model}, {Trace{Trace::ActiveModelRemoved{"a", "b"}}, Trace{Trace::ReloadAffectedToolLoading{}}}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    h.state()->models.config.store(
        std::make_shared<const config::EffectiveConfig>(config_of({model_entry("a", "fake"), model_entry("b", "fake")})));
    const core::ResolvedSelectionV1 live{"a", core::ReasoningEffort::medium(), {}, std::nullopt};
    h.state()->models.active_model.set(live);
    auto& ledger = h.state()->session.exposure_ledger;
    ledger.claim_exposure_discontinuities(ledger.snapshot_exposure_discontinuities());

    ReloadStagedState staged;
    staged.effective_config = row.next;
    staged.provider_map = state::ProviderMap{};
    const ActiveModelSnapshot snapshot = snapshot_active_model(*h.state());
    stage_active_model(staged, *h.state(), snapshot, row.spice_changed);

    EXPECT_EQ(staged.model_selection.model, row.selected);
    EXPECT_EQ(staged.model_selection_restaged, row.restaged);
    EXPECT_EQ(staged.effective_config.has_value(), row.generation_kept);
    EXPECT_EQ(staged.provider_map.has_value(), row.generation_kept);
    core::ReloadResponse response;
    staged.failed.write_to(response);
    EXPECT_EQ(response.failed, row.failed);
    if (row.name == std::string("refused at admission")) {
      ASSERT_EQ(response.failed_details.size(), 1u);
      EXPECT_NE(response.failed_details[0].find("gone"), std::string::npos) << response.failed_details[0];
      EXPECT_EQ(staged.model_selection, live);
    }
    EXPECT_EQ(ledger.snapshot_exposure_discontinuities().traces(), row.armed);
    EXPECT_EQ(staged.pending_discontinuities, row.pending);
  }
}

}  // namespace
}  // namespace ow::daemon::routes::config_reload

namespace ow::daemon::routes::config_reload {
namespace {

// A history whose last context is a codex-native compaction no chat-completions target can read.
core::Message codex_boundary() {
  core::NativeCompatibilityV1 codex;
  codex.catalog_name = "codex";
  codex.endpoint = "https://chatgpt.com/backend-api/codex";
  codex.wire_model = "gpt-5.6-sol";
  codex.context_window = 372000;
  codex.protocol = "responses_trigger_v1";
  codex.credential_scope_fingerprint = core::credential_scope_fingerprint("codex", "x");
  boost::json::object opaque{{"type", "compaction"}, {"id", "cmp_1"}, {"encrypted_content", "opaque"}};
  providers::NativeCompactionResult result;
  result.continuation = *core::NativeContinuationV1::make({}, *core::NativeOpaqueItemV1::make(opaque));
  core::Message::User user;
  user.content = "hello";
  user.emitted_at = base::Timestamp::from_unix_millis(1'700'000'000'000);
  const std::vector<compaction::native::OrdinalMessage> span{{0, core::Message{std::move(user)}}};
  const core::CompactionId id = core::CompactionId::new_v7();
  auto source = compaction::native::source_span(span, 0);
  auto manifest = compaction::native::carrier_manifest_with_snapshots(id, span, {});
  auto built = compaction::native::build_boundary(id, result, codex, *source, *manifest, std::string(64, 'a'));
  EXPECT_TRUE(built.has_value());
  return *built;
}

class FailingConverter : public agent_loop::request::PortableContextConverter {
 public:
  rt::Task<std::expected<std::optional<agent_loop::request::PreparedPortableTransition>, std::string>>
  prepare_portable_context_with_inputs(agent_loop::request::PortableConversionInputs) const override {
    co_return std::unexpected(std::string("summary refused"));
  }
};

class TransitionConverter : public agent_loop::request::PortableContextConverter {
 public:
  rt::Task<std::expected<std::optional<agent_loop::request::PreparedPortableTransition>, std::string>>
  prepare_portable_context_with_inputs(agent_loop::request::PortableConversionInputs inputs) const override {
    agent_loop::request::PreparedPortableTransition prepared;
    prepared.compaction_id = core::CompactionId::new_v7();
    prepared.transition.transition_id = prepared.compaction_id;
    prepared.transition.portable_fence = rl::Json(boost::json::object{{"type", "compaction_fencepost"}});
    prepared.transition.target_selection = inputs.selection;
    co_return std::optional<agent_loop::request::PreparedPortableTransition>(std::move(prepared));
  }
};

TEST(ReloadPortability, ANativeContextTheTargetCannotReadRollsTheModelBack) {
  RouteHarness h;
  h.state()->models.config.store(std::make_shared<const config::EffectiveConfig>(config_of({model_entry("a", "fake")})));
  h.state()->models.providers.store(std::make_shared<const state::ProviderMap>());
  const core::ResolvedSelectionV1 live{"a", std::nullopt, {}, std::nullopt};
  h.state()->models.active_model.set(live);
  h.state()->session.session_history.messages->with(
      [](history::HistoryLog& log) { log = std::vector<core::Message>{codex_boundary()}; });
  const FailingConverter converter;

  const config::EffectiveConfig with_provider = config_of({model_entry("a", "fake"), model_entry("b", "fake")});
  const auto built = provider_setup::build_provider_map(with_provider);
  ASSERT_TRUE(built) << built.error();
  const struct {
    const char* name;
    config::EffectiveConfig next;
    bool staged_providers;
    std::string detail;
  } rows[] = {
      {"no provider entry", config_of({model_entry("b", "gone")}), true,
       "portable conversion: target provider configuration is unavailable"},
      {"the instance only in a failed rebuild", with_provider, false,
       "portable conversion: target provider instance is unavailable"},
      {"the conversion fails", with_provider, true, "portable conversion: summary refused"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ReloadStagedState staged;
    staged.effective_config = row.next;
    if (row.staged_providers) staged.provider_map = *built;
    staged.model_selection = core::ResolvedSelectionV1{"b", std::nullopt, {}, std::nullopt};
    staged.model_selection_restaged = true;
    h.run(stage_portable_context(staged, h.state(), converter));
    core::ReloadResponse response;
    staged.failed.write_to(response);
    EXPECT_EQ(response.failed, std::vector<S>{S::active_model});
    EXPECT_EQ(response.failed_details, std::vector<std::string>{row.detail});
    EXPECT_FALSE(staged.effective_config);
    EXPECT_FALSE(staged.provider_map);
    EXPECT_FALSE(staged.model_selection_restaged);
    EXPECT_EQ(staged.model_selection, live);
    EXPECT_FALSE(staged.portable_transition_committed);
  }

  {
    // A prepared transition is made durable before anything is published.
    ReloadStagedState staged;
    staged.effective_config = with_provider;
    staged.provider_map = *built;
    staged.model_selection = core::ResolvedSelectionV1{"b", std::nullopt, {}, std::nullopt};
    staged.model_selection_restaged = true;
    h.run(stage_portable_context(staged, h.state(), TransitionConverter{}));
    core::ReloadResponse response;
    staged.failed.write_to(response);
    EXPECT_TRUE(response.failed.empty()) << (response.failed_details.empty() ? "" : response.failed_details[0]);
    EXPECT_TRUE(staged.portable_transition_committed);
    EXPECT_TRUE(staged.effective_config);
    const bool appended = h.state()->session.session_history.messages->with([](const history::HistoryLog& log) {
      return !log.messages().empty() &&
             std::holds_alternative<core::Message::PortableContextTransitionV1>(log.messages().back().value);
    });
    EXPECT_TRUE(appended);
  }

  // A history without native context needs nothing.
  h.state()->session.session_history.messages->with([](history::HistoryLog& log) { log = std::vector<core::Message>{}; });
  ReloadStagedState staged;
  staged.effective_config = config_of({model_entry("b", "gone")});
  staged.model_selection = core::ResolvedSelectionV1{"b", std::nullopt, {}, std::nullopt};
  h.run(stage_portable_context(staged, h.state(), converter));
  EXPECT_TRUE(staged.effective_config);
  core::ReloadResponse response;
  staged.failed.write_to(response);
  EXPECT_TRUE(response.failed.empty());
}

}  // namespace
}  // namespace ow::daemon::routes::config_reload
