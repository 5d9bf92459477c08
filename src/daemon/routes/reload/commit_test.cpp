// The commit of a reload in process: the AGENTS.md context rendered once or twice before the
// swap and installed by it, the hits recorded for the installed files, a publication failure
// that skips what depends on it while the plugin and MCP steps still run, and the plugin
// approvals asked one after another.
#include <gtest/gtest.h>

#include <fstream>

#include "daemon/agents_ledger/agents_ledger.hpp"
#include "daemon/routes/reload/commit.hpp"
#include "daemon/routes/reload/context_refresh.hpp"
#include "daemon/routes/reload/extension_passes.hpp"
#include "daemon/routes/reload/plugin_approvals.hpp"
#include "daemon/routes/testing/route_harness_testing.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/tool_registry/registry.hpp"
#include "daemon/tool_registry/registry_services.hpp"

namespace ow::daemon::routes::config_reload {
namespace {

namespace fs = std::filesystem;
using routes::testing::RouteHarness;
using S = core::ReloadSubsystem;

// Renders the tools its template context offers, so a second render with other tools shows.
constexpr std::string_view kAgentsMd =
    "---\nostrawind: true\n---\nrules{% for t in available_tools %}{% if t == 'glob' %} with glob{% endif %}{% endfor %}\n";

config::EffectiveConfig disabling(std::vector<std::string> tools) {
  config::EffectiveConfig c;
  c.config.daemon.emplace();
  c.config.daemon->disabled_tools = std::move(tools);
  return c;
}

void write(const fs::path& path, std::string_view text) { std::ofstream(path) << text; }

// The live registry as the running daemon built it for the live configuration.
void publish_live_registry(const RouteHarness& h) {
  tool_registry::RegistryInputs inputs = tool_registry::registry_inputs_from_state(h.state(), "m1");
  tool_registry::ToolRegistryBuildReport built = tool_registry::assemble_tool_registry(inputs);
  h.state()->services.tool_registry.store(std::move(built.tools));
}

std::optional<agents_ledger::Ledger> ledger_of(const state::AppState& app) {
  return app.session.session_state.with([](const core::DurableSessionState& s) -> std::optional<agents_ledger::Ledger> {
    auto found = s.session_scratch.find(std::string(agents_ledger::kLedgerKey));
    if (found == s.session_scratch.end()) return std::nullopt;
    return agents_ledger::parse_ledger(std::optional<boost::json::value>(found->second));
  });
}

TEST(ReloadContextRefresh, TheAgentsContextIsRenderedAgainOnlyWhenTheCoreToolsChange) {
  RouteHarness h;
  write(h.dir() / "AGENTS.md", kAgentsMd);
  publish_live_registry(h);
  const struct {
    const char* name;
    std::optional<config::EffectiveConfig> next;
    int loads;
    bool with_glob;   // in the installed map's text
  } rows[] = {
      {"no new configuration", std::nullopt, 1, true},
      {"the same core tools", disabling({}), 1, true},
      {"glob disabled", disabling({"glob"}), 2, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ReloadStagedState staged;
    staged.effective_config = row.next;
    staged.model_selection = h.state()->models.active_model.get();
    const ContextRefresh refresh = h.run(refresh_context_before_commit(staged, h.state()));
    EXPECT_EQ(refresh.agents_md_loads, row.loads);
    EXPECT_TRUE(refresh.context_files_reloaded) << "the live map is empty";
    ASSERT_TRUE(staged.agents_md_map);
    ASSERT_EQ(staged.agents_md_map->size(), 1u);
    const std::string& text = staged.agents_md_map->begin()->second.content;
    EXPECT_EQ(text.find("with glob") != std::string::npos, row.with_glob) << text;
    EXPECT_TRUE(staged.project_vars);
  }
}

TEST(ReloadContextRefresh, TheSwapInstallsTheMapAndAnUnchangedFileReportsNoReload) {
  RouteHarness h;
  write(h.dir() / "AGENTS.md", "first rules\n");
  const auto reload = [&] {
    ReloadStagedState staged;
    staged.model_selection = h.state()->models.active_model.get();
    staged.config = h.state()->models.config.load();
    return h.run(commit_reload(std::move(staged), {}, h.state())).response;
  };

  EXPECT_TRUE(reload().context_files_reloaded);
  const std::map<fs::path, state::LoadedAgentsMd> installed = h.state()->agents_md.loaded_agents_md.get();
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_EQ(installed.begin()->second.content, "first rules\n");
  const std::optional<agents_ledger::Ledger> recorded = ledger_of(*h.state());
  ASSERT_TRUE(recorded);
  ASSERT_EQ(recorded->size(), 1u);
  EXPECT_EQ(recorded->front().hash, installed.begin()->second.dedup);

  EXPECT_FALSE(reload().context_files_reloaded) << "nothing changed on disk";

  write(h.dir() / "AGENTS.md", "second rules\n");
  EXPECT_TRUE(reload().context_files_reloaded);
  const std::map<fs::path, state::LoadedAgentsMd> edited = h.state()->agents_md.loaded_agents_md.get();
  EXPECT_EQ(edited.begin()->second.content, "second rules\n");
  EXPECT_EQ(ledger_of(*h.state())->back().hash, edited.begin()->second.dedup);
}

TEST(ReloadCommit, AFailedPublicationSkipsWhatDependsOnItAndStillRunsThePluginAndMcpSteps) {
  RouteHarness h;
  write(h.dir() / "AGENTS.md", "rules\n");
  publish_live_registry(h);
  const std::shared_ptr<const core::ToolMap> registry_before = h.state()->services.tool_registry.load();
  int plugin_passes = 0;
  int mcp_rebuilds = 0;
  CommitPasses passes = default_commit_passes();
  passes.publish = [](ReloadStagedState, std::shared_ptr<state::AppState>) -> rt::Task<std::expected<void, std::string>> {
    co_return std::unexpected(std::string("route store unavailable"));
  };
  passes.reload_plugins = [&](std::shared_ptr<state::AppState>) -> rt::Task<std::expected<PluginReloadResult, std::string>> {
    ++plugin_passes;
    co_return std::unexpected(std::string("lifecycle closed"));
  };
  passes.rebuild_mcp = [&](std::shared_ptr<state::AppState>) -> rt::Task<ExtensionPublication> {
    ++mcp_rebuilds;
    co_return ExtensionPublication{};
  };

  ReloadStagedState staged;
  staged.effective_config = disabling({"glob"});
  staged.config = std::make_shared<const config::EffectiveConfig>(*staged.effective_config);
  staged.model_selection = h.state()->models.active_model.get();
  const ReloadCommitOutcome outcome = h.run(commit_reload_with(std::move(staged), {}, h.state(), std::move(passes)));

  EXPECT_EQ(outcome.response.failed, (std::vector<S>{S::active_model, S::plugins}));
  EXPECT_EQ(outcome.response.failed_details,
            (std::vector<std::string>{"model routing reconciliation: route store unavailable", "plugin reload: lifecycle closed"}));
  EXPECT_FALSE(outcome.config_committed);
  EXPECT_FALSE(outcome.response.plugins_changed);
  EXPECT_FALSE(outcome.plugin_approvals);
  EXPECT_EQ(plugin_passes, 1);
  EXPECT_EQ(mcp_rebuilds, 1);
  EXPECT_FALSE(ledger_of(*h.state())) << "no AGENTS.md hit is recorded";
  EXPECT_TRUE(h.state()->agents_md.loaded_agents_md.get().empty()) << "the staged map is not installed";
  EXPECT_EQ(h.state()->services.tool_registry.load(), registry_before) << "the registry is not rebuilt";
  EXPECT_EQ(outcome.response.resulting_cursor, outcome.response.target_revision);
}

// Records each call; the second prompt can signal shutdown while it is open.
class ScriptedLifecycle final : public PluginApprovalLifecycle {
 public:
  std::expected<fs::path, std::string> resolve_plugin_approvals_path(const fs::path& project) const override {
    if (unresolvable) return std::unexpected(std::string("approvals directory is relative"));
    return project / "approvals.json";
  }
  rt::Task<std::optional<PluginApprovalAnswer>> run_approval_interrogative(PluginApprovalRequest request,
                                                                           std::shared_ptr<state::AppState> app,
                                                                           fs::path) override {
    calls.push_back("ask " + request.plugin);
    if (request.plugin == shutdown_during) (void)app->events.shutdown_sender->send(true);
    if (request.plugin == unanswered) co_return std::nullopt;
    co_return PluginApprovalAnswer{request.plugin, {}};
  }
  rt::Task<std::expected<void, std::optional<std::string>>> discover_and_gate(PluginApprovalAnswer answer) override {
    calls.push_back("pass " + answer.plugin);
    if (answer.plugin == failing) co_return std::unexpected(std::optional<std::string>("bad manifest"));
    co_return std::expected<void, std::optional<std::string>>{};
  }
  bool emit_load_failed(const std::string& message) override {
    calls.push_back("load failed: " + message);
    return true;
  }

  bool unresolvable = false;
  std::string shutdown_during;
  std::string unanswered;
  std::string failing;
  std::vector<std::string> calls;
};

PluginReloadApprovals three_requests() {
  PluginReloadApprovals approvals;
  for (const char* plugin : {"one", "two", "three"}) approvals.requests.push_back(PluginApprovalRequest{plugin, {}});
  return approvals;
}

TEST(PluginReloadApprovals, EachRequestIsAskedAndPassedInTurnUntilShutdown) {
  const struct {
    const char* name;
    bool unresolvable;
    std::string shutdown_during;
    std::string unanswered;
    std::string failing;
    std::vector<std::string> calls;
  } rows[] = {
      {"all three", false, "", "", "", {"ask one", "pass one", "ask two", "pass two", "ask three", "pass three"}},
      {"an unanswered prompt has no pass", false, "", "two", "", {"ask one", "pass one", "ask two", "ask three", "pass three"}},
      {"a failed pass reports its message", false, "", "", "one",
       {"ask one", "pass one", "load failed: bad manifest", "ask two", "pass two", "ask three", "pass three"}},
      {"a shutdown during the second drops the third", false, "two", "", "", {"ask one", "pass one", "ask two", "pass two"}},
      {"an unresolvable approvals path asks nothing", true, "", "", "", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RouteHarness h;
    auto lifecycle = std::make_shared<ScriptedLifecycle>();
    lifecycle->unresolvable = row.unresolvable;
    lifecycle->shutdown_during = row.shutdown_during;
    lifecycle->unanswered = row.unanswered;
    lifecycle->failing = row.failing;
    h.run(run_plugin_reload_approvals(h.state(), lifecycle, three_requests()));
    EXPECT_EQ(lifecycle->calls, row.calls);
  }
}

}  // namespace
}  // namespace ow::daemon::routes::config_reload
