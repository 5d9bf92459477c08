#include "daemon/tool_registry/registry_services.hpp"

#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "base/test_temp_dir.hpp"
#include "daemon/facet_registry/registry.hpp"
#include "daemon/state/app_state.hpp"

namespace ow::daemon::tool_registry {
namespace {

using Names = std::vector<std::string>;

// The resume's calls, in its order, against the real registry.
TEST(RegistryServices, ResumeSequence) {
  base::TempDir tmp;
  state::AppStateArgs args;
  args.context = state::SessionContext{core::SessionId::random(), tmp.path(), "untitled", base::Timestamp{1, 0}};
  args.sessions_root = tmp / "sessions";
  args.credential = std::make_shared<const std::string>("secret");
  args.selection.model = "m1";
  config::ModelConfig m1;
  m1.name = "m1";
  m1.edit_format = "patch";
  args.config.config.models.insert_or_assign("m1", m1);
  args.config.config.mcp_servers["files"] = config::McpServerConfig{};
  args.config.config.daemon = config::DaemonConfig{};
  args.config.config.daemon->disabled_tools = {"shell_exec", "tool_search"};
  auto state = state::new_with_context_and_routes(std::move(args)).state;

  RegistryServices::Sources sources;
  sources.facet_tools = [] { return std::vector<FacetTools>{{"execute", {"file_read", "patch_edit", "typo_tool"}}}; };
  RegistryServices services(state, sources);
  const core::DurableSessionState session;
  core::ResolvedSelectionV1 selection;
  selection.model = "m1";
  EXPECT_EQ(services.effective_registry_model(selection, session), "m1");
  session_resume::McpHandles mcp{
      {"files", std::make_shared<session_resume::McpServerHandle>(
                    session_resume::McpServerHandle{"files", session_resume::McpHandleState::disconnected, {}})}};
  session_resume::ToolRegistryBuild built = services.build_tool_registry_with_extensions_report("m1", "execute", session, mcp);
  Names names;
  for (const auto& entry : built.registry) names.push_back(entry.first);
  // The disabled shell_exec is gone, the protected tool_search stays.
  EXPECT_EQ(names, (Names{"ask_user_question", "block_goal", "compact_context", "complete_goal", "conversation_update",
                          "decision_agent", "edit_plan", "file_delete", "file_read", "file_write", "flag_important", "glob",
                          "grep", "handoff_plan", "job_block", "job_cancel", "job_result", "job_status", "list_jobs", "lsp",
                          "mcp_list_resources", "mcp_read_resource", "message_subagent", "patch_edit",
                          "popd", "propose_goal", "pushd", "read_goal", "resume_goal", "shell_monitor", "shell_service",
                          "skill", "switch_facet", "tool_flow", "tool_search", "web_fetch", "web_search", "write_plan"}));
  services.remove_disabled_tools(built.registry);
  services.publish_plugin_registries_direction_aware(built.registry);
  EXPECT_EQ(state->services.tool_registry.load()->size(), 38u);
  base::log::Capture logs;
  services.warn_unresolved_facet_tools(built.registry);
  const auto warned = logs.lines_with_message(
      "facet declares a tool that is not present in the tool registry; calls to it will fail (possible typo in "
      "ostrawind.tools, or an extension/MCP tool that is not loaded)");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("typo_tool"), std::string::npos);
}

// Publishing the session's MCP tool names resolves the loaded facets' tools again, on a copy.
TEST(RegistryServices, PublishedMcpNamesReachTheLoadedFacets) {
  base::TempDir tmp;
  state::AppStateArgs args;
  args.context = state::SessionContext{core::SessionId::random(), tmp.path(), "untitled", base::Timestamp{1, 0}};
  args.sessions_root = tmp / "sessions";
  args.credential = std::make_shared<const std::string>("secret");
  args.config.config.mcp_servers["files"] = config::McpServerConfig{};
  auto state = state::new_with_context_and_routes(std::move(args)).state;
  services::FacetDefinition execute{.name = "execute", .tools = {"grep", "tag!ALL_MCP"}};
  const auto loaded = std::make_shared<const facet_registry::FacetRegistry>(facet_registry::FacetRegistry().with_facet(execute));
  state->services.facet_registry.store(std::shared_ptr<const services::FacetRegistry>(loaded));

  RegistryServices services(state, {});
  services.set_mcp_tool_names({"mcp__files__read"});
  const auto published = state->services.facet_registry.load();
  EXPECT_NE(published.get(), loaded.get());
  EXPECT_EQ(published->get("execute")->effective_tools,
            (Names{"grep", "mcp__files__read", "tool_search", "mcp_list_resources", "mcp_read_resource"}));
  EXPECT_TRUE(loaded->get("execute")->effective_tools.empty()) << "the published registry is never changed in place";
  EXPECT_EQ(services.mcp_tool_names(), Names{"mcp__files__read"});
}

}  // namespace
}  // namespace ow::daemon::tool_registry
