#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "core/tool/tool_definition.hpp"

namespace ow::core {
namespace {

TEST(BuiltinToolExamples, Table) {
  EXPECT_TRUE(builtin_tool_examples("Grep").empty());
  EXPECT_TRUE(builtin_tool_examples("scratch_file_read").empty());
  EXPECT_TRUE(builtin_tool_examples("mcp__docs__search").empty());
  auto services = builtin_tool_examples("shell_service");
  ASSERT_EQ(services.size(), 6u);
  EXPECT_EQ(services[0].label, "Start a named service");
  EXPECT_EQ(services[5].label, "Start a service with a copy URL for browser access");
  auto read_goal = builtin_tool_examples("read_goal");
  ASSERT_EQ(read_goal.size(), 1u);
  EXPECT_EQ(read_goal[0].input, boost::json::object{});
  EXPECT_EQ(rl::to_json(builtin_tool_examples("tool_search")[0]),
            R"({"label":"Find tools by task","input":{"query":"read files","max_results":5}})");
  EXPECT_EQ(builtin_tool_examples("subagent").size(), 5u);
  EXPECT_EQ(rl::to_json(builtin_tool_examples("subagent")[2].input),
            R"({"subagent_type":"general-purpose","prompt":"Inspect the relevant files and summarize the likely cause.","cwd":"src"})");
}

TEST(BuiltinToolExamples, IndependentLists) {
  auto a = builtin_tool_examples("grep");
  auto b = builtin_tool_examples("grep");
  EXPECT_EQ(a, b);
  a[0].input.as_object()["pattern"] = "changed";
  EXPECT_NE(a, b);
  EXPECT_EQ(b, builtin_tool_examples("grep"));
}

TEST(BuiltinToolExamples, DefinitionWithoutExamplesOmitsTheField) {
  ToolDefinition d{"scratch_file_read", "Read.", boost::json::object{}, {}, builtin_tool_examples("scratch_file_read")};
  EXPECT_EQ(rl::to_json(d), R"({"name":"scratch_file_read","description":"Read.","input_schema":{}})");
  auto back = rl::from_json<ToolDefinition>(rl::to_json(d));
  EXPECT_EQ(back, d);
}

}  // namespace
}  // namespace ow::core
