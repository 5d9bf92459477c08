// The resume services over a real application state: what the resume driver relies on of each.
#include "daemon/serve/restore_services.hpp"

#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "config/loader/effective/load.hpp"
#include "daemon/agent_loop/history/thread_identity.hpp"
#include "daemon/permissions/session_seed.hpp"
#include "daemon/services/facet_registry.hpp"
#include "session_history/testing.hpp"
#include "providers/testing/scripted_config.hpp"

namespace ow::daemon::serve {
namespace {

namespace fs = std::filesystem;
using session_history::testing::spit;
using session_history::testing::TempDir;
using M = core::PermissionMonitor;

const std::string kConfig = std::string(ow::providers::testing::kScriptedProviderConfig) +
                            "  big: {provider: scripted, provider_name: big-1, class: mini, context_window: 200000}\n";

core::ModelGroupName group_name(std::string_view text) { return *core::ModelGroupName::make(text); }

class RestoreServicesTest : public ::testing::Test {
 protected:
  RestoreServicesTest() {
    fs::create_directories(dir_ / "global");
    fs::create_directories(dir_ / "project");
    spit(dir_ / "project" / "config.yaml", kConfig);
    config_ = *config::load_effective_from_explicit_files(dir_ / "global", dir_ / "project");
  }
  std::shared_ptr<state::AppState> make(config::EffectiveConfig config) {
    state::AppStateArgs args;
    args.context = state::SessionContext{*core::SessionId::parse("0k3a9z-amber"), dir_.path(), "untitled",
                                         base::Timestamp{1'700'000'000, 0}};
    args.config = std::move(config);
    args.providers["scripted"] = nullptr;
    args.sessions_root = dir_ / "sessions";
    args.credential = std::make_shared<const std::string>("secret");
    args.selection.model = "tiny";
    model_routing::ModelRoutingCatalog::Groups groups;
    groups.insert_or_assign(group_name("fast"),
                            *core::ResolvedRouteV1::make(core::SelectionTargetV1{core::SelectionTargetV1::Group{group_name("fast")}},
                                                         {"tiny", "big"}, 0));
    args.routing_catalog = std::make_shared<const model_routing::ModelRoutingCatalog>(std::move(groups), 3);
    return state::new_with_context_and_routes(std::move(args)).state;
  }
  TempDir dir_;
  config::EffectiveConfig config_;
};

TEST_F(RestoreServicesTest, AdmissionStoresAndMonitorResolution) {
  auto app = make(config_);
  AppStateStartupServices startup(app);
  core::ResolvedSelectionV1 big;
  big.model = "big";
  EXPECT_TRUE(startup.admit_replayed_selection(big));
  startup.store_model_selection(big);
  startup.store_reasoning_effort(core::ReasoningEffort::low());
  EXPECT_EQ(app->models.active_model.get().model, "big");
  EXPECT_EQ(app->models.reasoning_effort.get(), core::ReasoningEffort::low());
  startup.publish_permission_monitor(M{M::Bypass{}});
  EXPECT_EQ(*app->permission_state.permission_monitor->load(), M{M::Bypass{}});

  auto autonomous = [](std::optional<core::ClassifierModelSelection> model) {
    return M{M::Autonomous{std::move(model), std::nullopt, 3}};
  };
  const struct {
    M monitor;
    bool resolvable;
  } rows[] = {
      {M{M::Standard{}}, true},
      {M{M::BypassPlus{}}, true},
      {autonomous(std::nullopt), true},
      {autonomous(core::ClassifierModelSelection{core::ClassifierGroupRef{group_name("fast")}}), true},
      {autonomous(core::ClassifierModelSelection{core::UnknownClassifierRef{"x"}}), false},
      {autonomous(core::ClassifierModelSelection{core::ModelLocator{"scripted", "tiny-1"}}), true},
      {autonomous(core::ClassifierModelSelection{core::ModelLocator{"scripted", "gone-1"}}), false},
      {autonomous(core::ClassifierModelSelection{core::ModelLocator{"elsewhere", "tiny-1"}}), false},
  };
  for (const auto& row : rows) EXPECT_EQ(startup.persisted_monitor_resolvable(row.monitor), row.resolvable);
}

core::Message facet_switch(std::string model, std::optional<std::string> facet_to) {
  core::Message::ModelSwitchV2 s;
  s.selection.to_model = std::move(model);
  s.facet_to = std::move(facet_to);
  return core::Message{std::move(s)};
}

TEST_F(RestoreServicesTest, ATornFacetSwitchIsRepairedToItsGroupRoute) {
  auto app = make(config_);
  const auto catalog = model_routing::ModelRoutingCatalog::of(app->models.routing_catalog.load());
  const services::InMemoryFacetRegistry facets({{"quick", "@mg:fast", {}, {}, false}, {"plain", "big", {}, {}, false}});
  const char* kRepaired = "reconstructed group route for crash-torn facet-switch batch";
  const char* kDegraded =
      "torn facet-switch tail repaired to concrete degradation: persisted model is no longer a group candidate";
  const struct {
    const char* what;
    std::vector<core::Message> history;
    std::optional<std::string> selector;   // of the repaired route; none: the replayed route stays
    const char* logged;
  } rows[] = {
      {"empty history", {}, std::nullopt, nullptr},
      {"second candidate", {facet_switch("big", "quick")}, "big", kRepaired},
      {"not a candidate", {facet_switch("huge", "quick")}, std::nullopt, kDegraded},
      {"no facet_to", {facet_switch("big", std::nullopt)}, std::nullopt, nullptr},
      {"plain model pin", {facet_switch("big", "plain")}, std::nullopt, nullptr},
      {"unknown facet", {facet_switch("big", "gone")}, std::nullopt, nullptr},
  };
  for (const auto& row : rows) {
    base::log::Capture logs;
    auto route = repair_torn_facet_switch(row.history, *catalog, facets, std::nullopt);
    EXPECT_EQ(route ? std::optional(route->snapshot().current_selector) : std::nullopt, row.selector) << row.what;
    if (route) {
      EXPECT_EQ(route->snapshot().route.current_position, 1u) << row.what;
    }
    EXPECT_EQ(logs.lines_with_message(kRepaired).size() + logs.lines_with_message(kDegraded).size(),
              row.logged ? 1u : 0u)
        << row.what;
    if (row.logged) {
      EXPECT_EQ(logs.lines_with_message(row.logged).size(), 1u) << row.what;
    }
  }

  // Through the service: the chosen route lands in the state's route slot.
  app->services.facet_registry.store(std::make_shared<const services::InMemoryFacetRegistry>(facets));
  AppStateStartupServices startup(app);
  startup.replay_and_publish_repaired_route_state({facet_switch("big", "quick")});
  auto slot = app->provider_runtime.active_route->get();
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->snapshot().current_selector, "big");
}

TEST_F(RestoreServicesTest, FacetsAndTheModelTable) {
  auto app = make(config_);
  app->services.facet_registry.store(
      std::make_shared<const services::InMemoryFacetRegistry>(std::vector<services::FacetDefinition>{{"plan", "big", {}, {}, false}}));
  AppStateFacetModelServices facets(app);
  EXPECT_TRUE(facets.facet_exists("execute")) << "the shipped facet";
  EXPECT_TRUE(facets.facet_exists("plan"));
  EXPECT_FALSE(facets.facet_exists("missing"));
  EXPECT_EQ(facets.default_facet(), "") << "none configured";
  EXPECT_EQ(facets.facet_model_pin("plan"), "big");
  EXPECT_EQ(facets.facet_model_pin("execute"), std::nullopt);
  EXPECT_EQ(facets.resolve_pin("big")->model, "big");
  EXPECT_FALSE(facets.resolve_pin("nope"));
  EXPECT_FALSE(facets.configured_model("nope"));
  EXPECT_EQ(facets.configured_model("tiny")->model, "tiny");
  EXPECT_FALSE(facets.resolve_reasoning_effort_for_model("nope", core::ReasoningEffort::low()));

  app->session.startup_facet_seed.set("missing");
  base::log::Capture logs;
  EXPECT_FALSE(facets.registered_initial_facet());
  EXPECT_EQ(logs.lines_with_message("startup facet seed is not in the facet registry; falling back to default").size(), 1u);
  app->session.startup_facet_seed.set("execute");
  EXPECT_EQ(facets.registered_initial_facet(), "execute");
  facets.store_active_facet("plan");
  EXPECT_EQ(app->session.active_facet.get(), "plan");
}

// The root conversation the session's requests name: the main thread over the history, the
// initial one while the history is empty.
TEST_F(RestoreServicesTest, TheRootConversationIsSeededFromTheHistory) {
  auto app = make(config_);
  AppStateStartupServices startup(app);
  const core::SessionId sid = *core::SessionId::parse("0k3a9z-amber");
  startup.seed_root_conversation_id_from_history({});
  EXPECT_EQ(app->session.root_conversation_id->get(), agent_loop::provider_history::initial_provider_thread_id(sid));
  const std::vector<core::Message> history = {core::Message{core::Message::ContextCleared{"execute", std::nullopt, base::Timestamp{1'700'000'001, 0}}}};
  startup.seed_root_conversation_id_from_history(history);
  EXPECT_EQ(app->session.root_conversation_id->get(),
            agent_loop::provider_history::root_conversation_id_for_history(sid, history));
}

TEST_F(RestoreServicesTest, ThePermissionRebuildPublishesTheStoreRules) {
  auto app = make(config_);
  config::PermissionFileConfigV2 disk;
  disk.deny.push_back(config::PermissionRule::name_only("bash"));
  auto snapshot = permissions::PermissionStoreSnapshot::new_snapshot(disk);
  ASSERT_TRUE(snapshot);
  app->permission_state.permission_store->set(*snapshot);
  AppStatePermissionRebuild rebuild(app);
  auto published = rebuild.published_state();
  ASSERT_TRUE(published) << published.error();
  EXPECT_TRUE(published->evaluator->name_is_denied("bash"));
  EXPECT_FALSE(published->evaluator->name_is_denied("file_read"));
  rebuild.publish_permission_state(std::move(*published));
  EXPECT_EQ(app->permission_state.slots.disk->load()->value_or(config::PermissionFileConfigV2{}).deny.size(), 1u);
}

TEST_F(RestoreServicesTest, TheCapabilityDowngradeOnlyReportsWhatItChanged) {
  AppStateCapabilityDowngrade downgrade(make(config_));
  core::ResolvedSelectionV1 tiny;
  tiny.model = "tiny";
  EXPECT_FALSE(downgrade.apply_capability_downgrade(tiny)) << "eager loading needs no downgrade";
  core::ResolvedSelectionV1 gone;
  gone.model = "gone";
  EXPECT_FALSE(downgrade.apply_capability_downgrade(gone));
}

}  // namespace
}  // namespace ow::daemon::serve
