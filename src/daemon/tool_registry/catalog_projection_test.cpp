#include "daemon/tool_registry/catalog_projection.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/test_temp_dir.hpp"
#include "daemon/facet_registry/registry.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/sync/inert_sync_authority.hpp"
#include "daemon/tool_registry/testing.hpp"
#include "rt/runtime.hpp"

namespace ow::daemon::tool_registry {
namespace {

using testing::FakeMcpServer;
using testing::FakeTool;

CatalogProjectionInputs unsorted_inputs() {
  CatalogProjectionInputs in;
  in.daemon_epoch = core::SyncEpochId::random();
  in.subagents = {{"reviewer", "Reviews.", std::nullopt}, {"explorer", "Explores.", "m1"}};
  in.skills = {{"zeta", "Z.", "", {"t"}, false, {}, {}, {}}, {"alpha", "A.", "", {}, true, {}, {}, {}}};
  in.extensions = {{"web", "mcp", {}}, {"docs", "plugin", {}}};
  in.mcp = {mcp_catalog_entry("web", {McpTransport::http, McpServerState::connected, std::vector<std::string>{"b", "a"}}),
            mcp_catalog_entry("files", {McpTransport::stdio, McpServerState::reconnecting, std::nullopt})};
  in.tools.emplace("shell_exec", core::ToolDefinition{"shell_exec", "Runs.", boost::json::object{}, {}, {}});
  in.tools.emplace("mcp__web__a", core::ToolDefinition{"mcp__web__a", "A.", boost::json::object{}, true, {}});
  return in;
}

TEST(CatalogProjection, TwoProjectionsOfOneStateAreByteEqual) {
  const CatalogProjectionInputs in = unsorted_inputs();
  const core::DaemonCatalogV1 a = project_catalog(in);
  const core::DaemonCatalogV1 b = project_catalog(in);
  EXPECT_EQ(rl::to_json(a), rl::to_json(b));
  EXPECT_EQ(a.subagents[0].name, "explorer");
  EXPECT_EQ(a.skills[0].name, "alpha");
  EXPECT_FALSE(a.skills[0].model_invocable);
  EXPECT_EQ(a.extensions[0].name, "docs");
  ASSERT_EQ(a.mcp.size(), 2u);
  EXPECT_EQ(a.mcp[0].name, "files");
  EXPECT_EQ(a.mcp[0].transport.as_str(), "stdio");
  EXPECT_EQ(a.mcp[0].state.as_str(), "reconnecting");
  EXPECT_EQ(a.mcp[0].tool_count, 0u);
  EXPECT_EQ(a.mcp[1].synthetic_tools, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(a.mcp[1].tool_count, 2u);
  ASSERT_EQ(a.tools.size(), 2u);
  EXPECT_EQ(a.tools[0].name, "mcp__web__a");
  EXPECT_EQ(a.tools[0].source.as_str(), "extension");
  EXPECT_EQ(a.tools[1].source.as_str(), "core");
  EXPECT_EQ(a.domains, core::all_catalog_domains());
  EXPECT_EQ(a.version, 1u);
}

// The authority answers its baseline and then refuses the publication, as one that stopped in
// between.
class StopsBeforePublishing final : public sync::SyncAuthority {
 public:
  rt::Task<std::expected<core::SyncRecordV1, sync::SyncAuthorityError>> append(core::SyncRecordKindV1 r) override {
    return inner_.append(std::move(r));
  }
  rt::Task<std::expected<core::SessionSyncSnapshotV1, sync::SyncAuthorityError>> snapshot() override {
    return inner_.snapshot();
  }
  core::SyncEpochId epoch() const override { return inner_.epoch(); }
  rt::Task<std::expected<core::DaemonCatalogV1, sync::SyncAuthorityError>> catalog_baseline() override {
    return inner_.catalog_baseline();
  }
  rt::Task<std::expected<std::optional<core::DaemonCatalogV1>, sync::SyncAuthorityError>> publish_catalog_change(
      core::DaemonCatalogV1, std::vector<std::string>) override {
    co_return std::unexpected(sync::SyncAuthorityError::stopped());
  }

 private:
  sync::InertSyncAuthority inner_;
};

class CatalogPublicationTest : public ::testing::Test {
 protected:
  base::TempDir tmp;
  rt::TestRuntime runtime;
  std::optional<rt::mpsc::Receiver<core::DaemonEvent>> events;

  std::shared_ptr<state::AppState> make(std::shared_ptr<sync::SyncAuthority> authority, bool keep_events = true,
                                        config::Config config = {}) {
    state::AppStateArgs args;
    args.config.config = std::move(config);
    args.context = state::SessionContext{core::SessionId::random(), tmp.path(), "untitled", base::Timestamp{1, 0}};
    args.sessions_root = tmp / "sessions";
    args.credential = std::make_shared<const std::string>("secret");
    args.selection.model = "m1";
    state::AppStateEffects effects;
    effects.start_sync_authority = [authority](const core::SessionId&, rt::mpsc::Sender<core::DaemonEvent>) {
      return authority;
    };
    auto built = state::new_with_context_and_routes(std::move(args), std::move(effects));
    if (keep_events) events.emplace(std::move(built.event_receiver));
    ToolRegistry registry{{"shell_exec", std::make_shared<FakeTool>("shell_exec")}};
    built.state->services.tool_registry.store(std::move(registry));
    return built.state;
  }

  std::vector<core::DaemonEvent> drain() {
    std::vector<core::DaemonEvent> out;
    while (events) {
      auto e = events->try_recv();
      if (!e) break;
      out.push_back(std::move(*e));
    }
    return out;
  }
};

std::vector<core::CatalogDomainV1> tools_domain() { return {core::CatalogDomainKnown::tools}; }

TEST_F(CatalogPublicationTest, PublishesAsTheBaselineAnnouncesAndLeavesAnUnchangedStateAlone) {
  auto authority = std::make_shared<sync::InertSyncAuthority>();
  auto state = make(authority);
  const auto first = runtime.block_on(publish_catalog_from_state(state, tools_domain(), {}));
  ASSERT_TRUE(first && *first);
  const core::DaemonCatalogV1& published = **first;
  EXPECT_TRUE(published.mcp.empty());
  EXPECT_EQ(published.domains.size(), 8u);
  EXPECT_EQ(published.daemon_epoch, authority->epoch());
  EXPECT_EQ(published.catalog_revision.as_str(), "1");
  ASSERT_EQ(published.tools.size(), 1u);
  const auto baseline = runtime.block_on(authority->catalog_baseline());
  ASSERT_TRUE(baseline);
  EXPECT_EQ(rl::to_json(*baseline), rl::to_json(published)) << "what /daemon-state answers";

  // Nothing changed: no record, no event, the baseline kept.
  const auto second = runtime.block_on(publish_catalog_from_state(state, tools_domain(), {}));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, std::nullopt);
  EXPECT_EQ(runtime.block_on(authority->catalog_baseline()).value(), published);
  const auto sent = drain();
  ASSERT_EQ(sent.size(), 1u);
  const auto* changed = std::get_if<core::DaemonEvent::DaemonCatalogChanged>(&sent[0].v);
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ(changed->daemon_epoch, authority->epoch());
  EXPECT_EQ(changed->catalog_revision, published.catalog_revision);
  EXPECT_EQ(changed->domains, tools_domain());
}

TEST_F(CatalogPublicationTest, ListsTheLoadedFacetsScrubbedWithTheStatesInventory) {
  auto state = make(std::make_shared<sync::InertSyncAuthority>());
  facet_registry::FacetRegistry facets;
  for (const char* name : {"zeta", "alpha"}) {
    services::FacetDefinition facet;
    facet.name = name;
    facet.description = std::string("uses sk-catalog-secret-1 for ") + name;
    facet.effective_tools = {"grep", "bash"};
    facets = std::move(facets).with_facet(std::move(facet));
  }
  state->services.facet_registry.store(
      std::shared_ptr<const services::FacetRegistry>(std::make_shared<const facet_registry::FacetRegistry>(std::move(facets))));
  core::CredentialInventory inventory;
  (void)inventory.add_secret("sk-catalog-secret-1");
  state->set_credential_inventory(std::move(inventory));

  const auto published = runtime.block_on(publish_catalog_from_state(state, tools_domain(), {}));
  ASSERT_TRUE(published && *published);
  const auto& entries = (*published)->facets;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "alpha");
  EXPECT_EQ(entries[0].description, "uses " + std::string(core::kRedactionMarker) + " for alpha");
  EXPECT_EQ(entries[1].tools, (std::vector<std::string>{"bash", "grep"}));
}

TEST_F(CatalogPublicationTest, ListsTheConfiguredModels) {
  config::Config config;
  // Made in place: copying a provider record cost this file a fifth of its compile memory.
  config.providers = std::vector<config::ProviderConfig>(1);
  config.providers[0].name = "p";
  config.providers[0].api_type = config::ApiType::Test;
  for (const char* name : {"tiny", "big"}) {
    config::ModelConfig model;
    model.name = name;
    model.provider = "p";
    config.models.insert_or_assign(name, model);
  }
  auto state = make(std::make_shared<sync::InertSyncAuthority>(), true, config);
  const auto published = runtime.block_on(publish_catalog_from_state(state, tools_domain(), {}));
  ASSERT_TRUE(published && *published);
  ASSERT_EQ((*published)->models.size(), 2u);
  EXPECT_EQ((*published)->models[0].name, "big");
  EXPECT_EQ((*published)->models[1].api_type.as_str(), "test");
}

TEST_F(CatalogPublicationTest, McpServersAreListedSorted) {
  auto state = make(std::make_shared<sync::InertSyncAuthority>());
  CatalogSources sources;
  sources.mcp_servers = [] {
    return std::make_shared<const McpServerMap>(McpServerMap{
        {"web", std::make_shared<FakeMcpServer>("web", std::vector<std::string>{"fetch", "b"},
                                                McpServerStatus{McpTransport::http, McpServerState::connected, {}})},
        {"files", std::make_shared<FakeMcpServer>("files", std::vector<std::string>{})}});
  };
  const auto published = runtime.block_on(publish_catalog_from_state(state, tools_domain(), sources));
  ASSERT_TRUE(published && *published);
  ASSERT_EQ((*published)->mcp.size(), 2u);
  EXPECT_EQ((*published)->mcp[0].name, "files");
  EXPECT_EQ((*published)->mcp[1].synthetic_tools, (std::vector<std::string>{"b", "fetch"}));
}

TEST_F(CatalogPublicationTest, TheRecordSortsTheDomainsAndTheEventKeepsThemAsGiven) {
  auto authority = std::make_shared<sync::InertSyncAuthority>();
  auto state = make(authority);
  auto records = authority->subscribe();
  ASSERT_TRUE(records);
  const std::vector<core::CatalogDomainV1> changed = {core::CatalogDomainKnown::tools, core::CatalogDomainKnown::mcp,
                                                      core::CatalogDomainKnown::tools};
  const auto published = runtime.block_on(publish_catalog_from_state(state, changed, {}));
  ASSERT_TRUE(published && *published);
  auto record = records->try_recv();
  ASSERT_TRUE(record);
  const std::string text = rl::to_json((*record)->record);
  EXPECT_NE(text.find(R"("domains":["mcp","tools"])"), std::string::npos) << text;
  EXPECT_FALSE(records->try_recv()) << "one record";
  const auto sent = drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::get<core::DaemonEvent::DaemonCatalogChanged>(sent[0].v).domains, changed);
}

TEST_F(CatalogPublicationTest, OnlyAConnectedServerListsItsTools) {
  auto state = make(std::make_shared<sync::InertSyncAuthority>());
  CatalogSources sources;
  sources.mcp_servers = [] {
    // The reconnecting and the disabled server still remember the catalog they had.
    const std::vector<std::string> remembered{"fetch", "read"};
    McpServerMap servers;
    servers.emplace("a-live", std::make_shared<FakeMcpServer>("a-live", remembered,
                                                              McpServerStatus{McpTransport::http, McpServerState::connected, {}}));
    servers.emplace("b-back-soon", std::make_shared<FakeMcpServer>(
                                       "b-back-soon", remembered,
                                       McpServerStatus{McpTransport::stdio, McpServerState::reconnecting, remembered}));
    servers.emplace("c-off", std::make_shared<FakeMcpServer>(
                                 "c-off", remembered, McpServerStatus{McpTransport::stdio, McpServerState::disabled, remembered}));
    servers.emplace("d-gone", std::make_shared<FakeMcpServer>(
                                  "d-gone", remembered,
                                  McpServerStatus{McpTransport::stdio, McpServerState::disconnected, std::nullopt}));
    return std::make_shared<const McpServerMap>(std::move(servers));
  };
  const auto published = runtime.block_on(publish_catalog_from_state(state, tools_domain(), sources));
  ASSERT_TRUE(published && *published);
  const auto& mcp = (*published)->mcp;
  ASSERT_EQ(mcp.size(), 4u);
  EXPECT_EQ(mcp[0].synthetic_tools, (std::vector<std::string>{"fetch", "read"}));
  EXPECT_EQ(mcp[0].tool_count, 2u);
  const char* states[] = {"reconnecting", "disabled", "disconnected"};
  for (std::size_t i = 1; i < mcp.size(); ++i) {
    SCOPED_TRACE(mcp[i].name);
    EXPECT_EQ(mcp[i].state.as_str(), states[i - 1]);
    EXPECT_TRUE(mcp[i].synthetic_tools.empty());
    EXPECT_EQ(mcp[i].tool_count, 0u);
  }
}

TEST_F(CatalogPublicationTest, StoppedAuthorityPublishesNothing) {
  auto authority = std::make_shared<sync::InertSyncAuthority>();
  auto state = make(authority);
  authority->stop();
  base::log::Capture logs;
  const auto published = runtime.block_on(publish_catalog_from_state(state, tools_domain(), {}));
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().text, sync::kSyncAuthorityStopped);
  EXPECT_TRUE(drain().empty());
  for (const std::string& line : logs.lines())
    EXPECT_EQ(line.find("ostrawind_daemon::catalog_projection"), std::string::npos) << "a baseline that cannot be read is not logged: " << line;
}

TEST_F(CatalogPublicationTest, AuthorityStoppingBeforeThePublicationOnlyWarns) {
  auto state = make(std::make_shared<StopsBeforePublishing>());
  base::log::Capture logs;
  const auto published = runtime.block_on(publish_catalog_from_state(state, tools_domain(), {}));
  ASSERT_TRUE(published);
  EXPECT_EQ(*published, std::nullopt);
  const auto warnings = logs.lines_with_message("sync authority unavailable after committed catalog change");
  ASSERT_EQ(warnings.size(), 1u);
  const auto line = boost::json::parse(warnings[0]);
  EXPECT_EQ(line.at("target").as_string(), "ostrawind_daemon::catalog_projection");
  EXPECT_EQ(line.at("level").as_string(), "WARN");
  EXPECT_EQ(line.at("fields").at("error").as_string(), sync::kSyncAuthorityStopped);
  EXPECT_TRUE(drain().empty()) << "nothing committed, nothing announced";
}

TEST_F(CatalogPublicationTest, ClosedEventChannelOnlyWarns) {
  auto state = make(std::make_shared<sync::InertSyncAuthority>(), /*keep_events=*/false);
  base::log::Capture logs;
  EXPECT_TRUE(runtime.block_on(publish_catalog_from_state(state, tools_domain(), {})));
  const auto warnings = logs.lines_with_message("failed to emit DaemonCatalogChanged event");
  ASSERT_EQ(warnings.size(), 1u);
  const auto line = boost::json::parse(warnings[0]);
  EXPECT_EQ(line.at("target").as_string(), "ostrawind_daemon::catalog_projection");
  EXPECT_EQ(line.at("fields").at("error").as_string(), "channel closed");
}

}  // namespace
}  // namespace ow::daemon::tool_registry
