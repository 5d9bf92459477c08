#include "daemon/subagent_launch/tools_projection.hpp"

#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "base/test_temp_dir.hpp"
#include "daemon/services/permission_evaluator.hpp"
#include "daemon/tool_registry/registry.hpp"
#include "rt/runtime.hpp"

namespace ow::daemon::subagent::tools_projection_test {
namespace {

using Names = std::set<std::string>;

const Names kAlwaysAdded = {"exit_tool", "job_block", "job_cancel", "job_result", "job_status", "list_jobs",
                            "progress_update"};

Names with_added(Names names, const Names& more = kAlwaysAdded) {
  names.insert(more.begin(), more.end());
  return names;
}

// The session's real tool registry for one edit format.
class ToolsProjectionTest : public ::testing::Test {
 protected:
  core::ToolMap registry(std::optional<std::string> format) {
    config::EffectiveConfig config;
    config::ModelConfig model;
    model.name = "m1";
    model.edit_format = format;
    config.config.models.insert_or_assign("m1", model);
    tool_registry::RegistryInputs in;
    in.config = std::make_shared<const config::EffectiveConfig>(config);
    in.model = model;
    in.sessions_root = tmp_ / "sessions";
    in.session_id = core::SessionId::random();
    in.session_state = std::make_shared<rt::Locked<core::DurableSessionState>>();
    auto built = runtime_.block_on(tool_registry::build_tool_registry_with_extensions_report(std::move(in)));
    EXPECT_TRUE(built);
    return built ? built->tools : core::ToolMap{};
  }

  base::TempDir tmp_;
  rt::TestRuntime runtime_;
};

struct Row {
  const char* label;
  std::vector<std::string> tools;
  std::vector<std::string> undeferred;
  std::vector<std::string> deny;
  bool spawn = false;
  bool tool_search = false;
  Names effective;
  Names undefer;
};

TEST_F(ToolsProjectionTest, DefinitionRowsOverTheSearchReplaceRegistry) {
  const core::ToolMap tools = registry("search_replace");
  const Row rows[] = {
      {"nothing declared still gets the harness tools", {}, {}, {}, false, false, kAlwaysAdded, {}},
      {"and tool_search when supported", {}, {}, {}, false, true, with_added({"tool_search"}), {}},
      {"the always-removed tools never come",
       {"ask_user_question", "message_subagent", "handoff_plan", "grep"}, {}, {}, false, false,
       with_added({"grep"}), {}},
      {"an undeferred tool neither declared nor inherited is dropped", {"grep"}, {"glob", "grep"}, {}, false, false,
       with_added({"grep"}), {"grep"}},
      {"a denied undeferred tool goes silently", {"grep", "glob"}, {"glob"}, {"glob"}, false, false,
       with_added({"grep"}), {}},
      {"undeferred tool_search without support", {"grep"}, {"tool_search"}, {}, false, false, with_added({"grep"}), {}},
      {"undeferred tool_search with support", {"grep"}, {"tool_search"}, {}, false, true,
       with_added({"grep", "tool_search"}), {"tool_search"}},
      {"spawning allowed: subagent is effective, not undeferred", {}, {}, {}, true, false,
       with_added({"subagent"}), {}},
      {"spawning allowed and undeferred", {}, {"subagent"}, {}, true, false, with_added({"subagent"}), {"subagent"}},
      {"spawning not allowed, whatever tools says", {"subagent"}, {"subagent"}, {}, false, false, kAlwaysAdded, {}},
      {"edit tools of another format are not registered", {"patch_edit", "file_edit_search_replace", "file_read"}, {},
       {}, false, false, with_added({"file_edit_search_replace", "file_read"}), {}},
      {"switch_facet never stays", {"switch_facet", "grep"}, {}, {}, false, false, with_added({"grep"}), {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    services::SubagentDefinition d;
    d.name = "helper";
    d.tools = row.tools;
    d.undeferred_tools = row.undeferred;
    d.tools_deny = row.deny;
    d.allow_subagent_spawn = row.spawn;
    d.exit_tool_schema = boost::json::object{{"type", "object"}};
    const ProjectionInputs in{d, "execute", std::nullopt, nullptr, row.tool_search, tools, {}, nullptr, std::nullopt};
    const SubagentToolProjection p = project_subagent_tools(in);
    EXPECT_EQ(p.effective_tools, row.effective);
    EXPECT_EQ(p.effective_undefer, row.undefer);
  }
}

TEST_F(ToolsProjectionTest, McpShorthandsExpandAgainstTheSessionsMcpTools) {
  core::ToolMap tools = registry("search_replace");
  const std::shared_ptr<core::Tool> grep = tools.at("grep");
  tools.insert_or_assign("mcp__a__x", grep);
  tools.insert_or_assign("mcp__b__y", grep);
  struct McpRow {
    const char* label;
    std::vector<std::string> tools;
    std::vector<std::string> deny;
    Names effective;
  };
  const McpRow rows[] = {
      {"one server's shorthand names its tools only", {"mcp__a"}, {}, with_added({"mcp__a__x"})},
      {"the MCP tag names every server's tools", {"tag!ALL_MCP"}, {}, with_added({"mcp__a__x", "mcp__b__y"})},
      {"a denied MCP tool is removed", {"tag!ALL_MCP", "grep"}, {"mcp__b__y"}, with_added({"grep", "mcp__a__x"})},
      {"built-ins only: no MCP tool", {"grep"}, {}, with_added({"grep"})},
  };
  for (const McpRow& row : rows) {
    SCOPED_TRACE(row.label);
    services::SubagentDefinition d;
    d.name = "reader";
    d.tools = row.tools;
    d.tools_deny = row.deny;
    d.exit_tool_schema = boost::json::object{};
    const ProjectionInputs in{d, "execute", std::nullopt, nullptr, false, tools, {}, nullptr, std::nullopt};
    EXPECT_EQ(project_subagent_tools(in).effective_tools, row.effective);
  }
}

TEST_F(ToolsProjectionTest, TheReadToolFollowsTheEditFormat) {
  struct Format {
    const char* format;
    Names effective;
  };
  const Format formats[] = {
      {"hashline", {"file_edit_hashline", "file_read_hashline"}},
      {"search_replace", {"file_edit_search_replace", "file_read"}},
      {"patch", {"file_read", "patch_edit"}},
  };
  for (const Format& f : formats) {
    SCOPED_TRACE(f.format);
    const core::ToolMap tools = registry(f.format);
    services::SubagentDefinition d;
    d.name = "editor";
    d.tools = {"file_read", "file_read_hashline", "file_edit_search_replace", "file_edit_hashline", "patch_edit"};
    d.undeferred_tools = {"file_read"};
    d.exit_tool_schema = boost::json::object{};
    const ProjectionInputs in{d, "execute", std::nullopt, nullptr, false, tools, {}, nullptr, std::nullopt};
    const SubagentToolProjection p = project_subagent_tools(in);
    EXPECT_EQ(p.effective_tools, with_added(f.effective));
    const bool read_alias = std::string_view(f.format) == "hashline";
    EXPECT_EQ(p.effective_undefer, read_alias ? Names{"file_read_hashline"} : Names{"file_read"});
  }
}

TEST_F(ToolsProjectionTest, ConfigurationAndPermissionFiltersComeLast) {
  const core::ToolMap tools = registry("search_replace");
  services::SubagentDefinition d;
  d.name = "helper";
  d.tools = {"grep", "glob", "shell_exec"};
  // A denied tool leaves both sets at once; only the undeclared one counts as dropped.
  d.undeferred_tools = {"shell_exec", "web_fetch"};
  d.exit_tool_schema = boost::json::object{};
  const services::InMemoryPermissionEvaluator permissions({"shell_exec", "progress_update"});
  const base::log::Capture logs;
  const ProjectionInputs in{d,     "execute",     std::nullopt,
                            &permissions, false,  tools,
                            {},    nullptr,      std::vector<std::string>{"exit_tool", "job_cancel", "glob"}};
  const SubagentToolProjection p = project_subagent_tools(in);
  // The reserved exit_tool survives the configuration; the permission rules take any name.
  EXPECT_EQ(p.effective_tools, (Names{"exit_tool", "grep", "job_block", "job_result", "job_status", "list_jobs"}));
  EXPECT_TRUE(p.effective_undefer.empty());
  const auto denied = logs.lines_with_message("subagent effective tools/undefer entries dropped by permission evaluator (ToolName Deny)");
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_NE(denied[0].find(R"(\"progress_update\",\"shell_exec\")"), std::string::npos) << denied[0];
  const auto dropped = logs.lines_with_message(
      "subagent undefer entries dropped because the corresponding tool is not in the effective tool set; verify the "
      "inherited facet or declared tools list includes them");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_NE(dropped[0].find(R"([\"web_fetch\"])"), std::string::npos) << dropped[0];
  EXPECT_EQ(logs.lines_with_message("subagent effective tool projection computed").size(), 1u);
}

TEST_F(ToolsProjectionTest, InheritsTheCallersFacetWhenItIsRegistered) {
  const core::ToolMap tools = registry("search_replace");
  services::SubagentDefinition d;
  d.name = "helper";
  d.inherit_tools = true;
  d.exit_tool_schema = boost::json::object{};
  services::FacetDefinition facet{.name = "review"};
  facet.effective_tools = {"grep", "switch_facet", "shell_exec"};
  facet.undeferred_tools = {"grep"};
  const ProjectionInputs found{d, "review", facet, nullptr, false, tools, {}, nullptr, std::nullopt};
  const SubagentToolProjection inherited = project_subagent_tools(found);
  EXPECT_EQ(inherited.effective_tools, with_added({"grep", "shell_exec"}));
  EXPECT_EQ(inherited.effective_undefer, Names{"grep"});

  const ProjectionInputs gone{d, "review", std::nullopt, nullptr, false, tools, {}, nullptr, std::nullopt};
  EXPECT_EQ(project_subagent_tools(gone).effective_tools, kAlwaysAdded);
}

TEST_F(ToolsProjectionTest, ScratchAndSkillToolsNeedTheirGrounds) {
  const core::ToolMap tools = registry("search_replace");
  services::SubagentDefinition d;
  d.name = "helper";
  d.tools = {"skill", "scratch_file_write"};
  d.exit_tool_schema = boost::json::object{};
  const std::vector<std::string> eligible = {"scratch_file_read"};
  const services::InMemorySkillRegistry none;
  services::SkillDefinition hidden{.name = "hidden"};
  hidden.disable_model_invocation = true;
  const services::InMemorySkillRegistry only_hidden({hidden});
  const services::InMemorySkillRegistry usable({services::SkillDefinition{.name = "lint"}});
  struct SkillRow {
    const services::SkillRegistry* skills;
    std::vector<std::string> deny;
    bool skill;
  };
  const SkillRow rows[] = {{nullptr, {}, false}, {&none, {}, false}, {&only_hidden, {}, false},
                           {&usable, {}, true},  {&usable, {"lint"}, false}};
  for (const SkillRow& row : rows) {
    d.skills_deny = row.deny;
    const ProjectionInputs in{d, "execute", std::nullopt, nullptr, false, tools, eligible, row.skills, std::nullopt};
    const SubagentToolProjection p = project_subagent_tools(in);
    Names expected = with_added({"scratch_file_read"});
    if (row.skill) expected.insert("skill");
    EXPECT_EQ(p.effective_tools, expected);
  }
}

TEST(SubagentTemplateToolBuckets, SplitsByExposure) {
  const std::vector<std::string> tools = {"grep", "mcp__fs__read", "glob", "grep"};
  const std::vector<std::string> undefer = {"grep", "mcp__fs__read", "not_a_tool"};
  using Lists = std::pair<std::vector<std::string>, std::vector<std::string>>;
  EXPECT_EQ(subagent_template_tool_buckets(tools, undefer, 0), (Lists{{"glob", "grep", "mcp__fs__read"}, {}}));
  EXPECT_EQ(subagent_template_tool_buckets(tools, undefer, 1), (Lists{{"grep"}, {"glob", "mcp__fs__read"}}));
  EXPECT_EQ(subagent_template_tool_buckets(tools, undefer, 2), Lists{});
}

TEST(IsExpectedUnregisteredTool, ScratchEditAndReadTools) {
  EXPECT_TRUE(is_expected_unregistered_tool("scratch_patch_edit", false));
  EXPECT_TRUE(is_expected_unregistered_tool("patch_edit", false));
  EXPECT_TRUE(is_expected_unregistered_tool("file_read", true));
  EXPECT_FALSE(is_expected_unregistered_tool("file_read_hashline", false));
  EXPECT_FALSE(is_expected_unregistered_tool("grep", true));
}

}  // namespace
}  // namespace ow::daemon::subagent::tools_projection_test

namespace ow::daemon::subagent::tools_projection_test {
namespace {

TEST(SubagentSupportsToolSearch, TheModelsFlagElseTheSessionsAlwaysPresentTools) {
  auto model = [](std::string name, core::ToolLoading loading) {
    config::ModelConfig m;
    m.name = std::move(name);
    m.tool_loading = loading;
    return m;
  };
  struct Row {
    const char* label;
    core::ToolLoading selected;
    std::optional<core::ToolLoading> other;   // a second configured model
    bool mcp_server;
    bool supported;
  };
  const Row rows[] = {
      {"eager alone", core::ToolLoading::Eager, std::nullopt, false, false},
      {"the selected model defers", core::ToolLoading::NativeDeferred, std::nullopt, false, true},
      {"another configured model defers", core::ToolLoading::Eager, core::ToolLoading::NativeDeferred, false, true},
      {"an MCP server is configured", core::ToolLoading::Eager, std::nullopt, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    config::EffectiveConfig config;
    const config::ModelConfig selected = model("m1", row.selected);
    config.config.models.insert_or_assign("m1", selected);
    if (row.other) config.config.models.insert_or_assign("m2", model("m2", *row.other));
    if (row.mcp_server) config.config.mcp_servers["files"] = config::McpServerConfig{};
    EXPECT_EQ(subagent_supports_tool_search(config, selected), row.supported);
  }
}

}  // namespace
}  // namespace ow::daemon::subagent::tools_projection_test
