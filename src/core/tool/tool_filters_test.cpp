#include "core/tool/tool_filters.hpp"

#include <gtest/gtest.h>

namespace ow::core {
namespace {

class DenyList final : public PermissionEvaluator {
 public:
  explicit DenyList(std::set<std::string, std::less<>> names) : names_(std::move(names)) {}
  bool name_is_denied(std::string_view name) const override { return names_.contains(name); }

 private:
  std::set<std::string, std::less<>> names_;
};

TEST(ToolFilters, AlwaysPresentTools) {
  using V = std::vector<std::string>;
  EXPECT_EQ(always_present_tools({{ToolLoading::Eager, ToolLoading::Eager}, 0, {}}), V{});
  EXPECT_EQ(always_present_tools({{ToolLoading::Eager}, 1, {}}),
            (V{"tool_search", "mcp_list_resources", "mcp_read_resource"}));
  EXPECT_EQ(always_present_tools({{ToolLoading::Eager, ToolLoading::NativeDeferred}, 0, {}}), V{"tool_search"});
}

TEST(ToolFilters, ExposureAndCatalog) {
  const std::vector<std::string> effective{"grep", "glob", "lsp", "propose_goal", "tool_search", "web_fetch"};
  const std::vector<std::string> direct{"propose_goal"};
  const std::vector<std::string> always{"tool_search"};
  std::set<std::string, std::less<>> revealed{"glob"};
  DenyList deny({"web_fetch"});
  ExposureInputs in{effective, direct, always, &revealed, &deny, ToolLoading::NativeDeferred};
  struct Row {
    const char* name;
    bool exposed;
    bool catalog;
  };
  const Row deferred_rows[] = {
      {"grep", false, true},        {"glob", true, false},         {"propose_goal", true, false},
      {"tool_search", true, false}, {"web_fetch", false, false},   {"shell_exec", false, false},
  };
  for (const Row& r : deferred_rows) {
    EXPECT_EQ(is_exposed(r.name, in), r.exposed) << r.name;
    EXPECT_EQ(is_in_catalog(r.name, in), r.catalog) << r.name;
  }
  // Revealing a denied tool changes nothing.
  revealed.insert("web_fetch");
  EXPECT_FALSE(is_exposed("web_fetch", in));
  EXPECT_FALSE(is_in_catalog("web_fetch", in));

  in.loading = ToolLoading::Eager;
  EXPECT_TRUE(is_exposed("grep", in));
  EXPECT_FALSE(is_in_catalog("grep", in));
  in.loading = ToolLoading::NoTools;
  EXPECT_FALSE(is_exposed("propose_goal", in));
  EXPECT_FALSE(is_in_catalog("grep", in));
}

TEST(ToolFilters, RemovalFilters) {
  ToolMap tools{{"grep", nullptr}, {"tool_search", nullptr}, {"ask_user_question", nullptr}, {"glob", nullptr}};
  remove_disabled_tools(tools, {{}, 0, std::vector<std::string>{"tool_search", "grep", "missing"}});
  EXPECT_TRUE(tools.contains("tool_search"));
  EXPECT_FALSE(tools.contains("grep"));
  remove_disabled_tools(tools, {{}, 0, std::nullopt});
  EXPECT_EQ(tools.size(), 3u);
  filter_exec_incompatible_tools(tools);
  EXPECT_FALSE(tools.contains("ask_user_question"));
  EXPECT_EQ(tools.size(), 2u);
}

TEST(ToolFilters, ShorthandExpansion) {
  const std::vector<std::string> all{"grep", "tag!ALL", "grep"};
  auto expanded = expand_tool_shorthands(all, std::nullopt, std::nullopt, true);
  ASSERT_EQ(expanded.size(), 50u);
  EXPECT_EQ(expanded[0], "grep");
  EXPECT_EQ(expanded[1], "ask_user_question");
  EXPECT_EQ(std::count(expanded.begin(), expanded.end(), "grep"), 1);

  const std::vector<std::string> mcp{"mcp__docs__search", "mcp__docs__read", "mcp__git__log"};
  const std::vector<std::string> plugins{"fmt:format"};
  using V = std::vector<std::string>;
  EXPECT_EQ(expand_tool_shorthands(V{"mcp__docs"}, mcp, plugins, true), (V{"mcp__docs__search", "mcp__docs__read"}));
  EXPECT_EQ(expand_tool_shorthands(V{"mcp__docs__read"}, mcp, plugins, true), V{"mcp__docs__read"});
  EXPECT_EQ(expand_tool_shorthands(V{"mcp__"}, mcp, plugins, true), V{"mcp__"});
  EXPECT_EQ(expand_tool_shorthands(V{"tag!ALL_MCP", "tag!ALL_PLUGINS"}, mcp, plugins, true),
            (V{"mcp__docs__search", "mcp__docs__read", "mcp__git__log", "fmt:format"}));
  EXPECT_EQ(expand_tool_shorthands(V{"tag!ALL_MCP", "tag!ALL_PLUGINS"}, std::nullopt, std::nullopt, true), V{});
  EXPECT_EQ(expand_tool_shorthands(V{"tool_search", "grep"}, mcp, plugins, false), V{"grep"});
  EXPECT_EQ(expand_tool_shorthands(V{"tool_search"}, mcp, plugins, true), V{"tool_search"});
}

TEST(ToolFilters, SyntheticNamesAndShorthands) {
  using Pair = std::optional<std::pair<std::string_view, std::string_view>>;
  EXPECT_EQ(synth_tool_name("srv", "a__b"), "mcp__srv__a__b");
  const std::pair<std::string_view, Pair> rows[] = {
      {"mcp__srv__a__b", Pair{{"srv", "a__b"}}}, {"mcp__a__b__c", Pair{{"a", "b__c"}}},
      {"mcp__a____b", Pair{{"a", "__b"}}},       {"mcp____x", std::nullopt},
      {"mcp__a__", std::nullopt},               {"MCP__srv__t", std::nullopt},
      {"mcp__srv", std::nullopt},
  };
  for (const auto& [name, expected] : rows) EXPECT_EQ(parse_synth_tool_name(name), expected) << name;
  EXPECT_EQ(parse_mcp_server_shorthand("mcp__github"), std::optional<std::string_view>("github"));
  for (std::string_view none : {"mcp__github__create_issue", "mcp__", "mcp__srv__"})
    EXPECT_EQ(parse_mcp_server_shorthand(none), std::nullopt) << none;
}

TEST(ToolFilters, BlockLists) {
  using V = std::vector<std::string>;
  const V names{"mcp__srv__read", "mcp__srv__read_file", "mcp__srv__write", "mcp__a", "mcp__gh__delete_repo",
                "mcp__srv__read"};
  struct Row {
    V block;
    V kept;
  };
  const Row rows[] = {
      {{}, names},
      {{"mcp__srv__read"}, {"mcp__srv__read_file", "mcp__srv__write", "mcp__a", "mcp__gh__delete_repo"}},
      {{"mcp__srv__read*"}, {"mcp__srv__write", "mcp__a", "mcp__gh__delete_repo"}},
      {{"*read"}, {"mcp__srv__read_file", "mcp__srv__write", "mcp__a", "mcp__gh__delete_repo"}},
      {{"read"}, names},   // entries match synthetic names, not raw ones
      {{"*"}, {}},
      {{"**"}, {}},
      {{"mcp__srv__*"}, {"mcp__a", "mcp__gh__delete_repo"}},
      {{"*__delete_*"}, {"mcp__srv__read", "mcp__srv__read_file", "mcp__srv__write", "mcp__a", "mcp__srv__read"}},
      {{"mcp__a*a"}, names},   // the suffix may not overlap the prefix
      {{"mcp__*__*e"}, {"mcp__srv__read", "mcp__a", "mcp__gh__delete_repo", "mcp__srv__read"}},
      {{""}, names},
  };
  for (const Row& row : rows) EXPECT_EQ(filter_tools(names, row.block), row.kept) << ::testing::PrintToString(row.block);
}

}  // namespace
}  // namespace ow::core
