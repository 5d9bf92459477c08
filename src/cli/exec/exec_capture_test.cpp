#include "cli/exec/exec_capture.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "rt/runtime.hpp"

namespace ow::cli::exec {
namespace {

TEST(ExecCaptureTest, SchemaChecks) {
  const std::string prefix = "invalid exec_structured_output schema: ";
  struct Row {
    const char* schema;
    std::optional<std::string> error_tail;   // none: accepted
  };
  const Row rows[] = {
      {R"({"type":"object","properties":{"a":{"type":"string"}}})", std::nullopt},
      {"null", "schema must be a JSON object with top-level `type: \"object\"`"},
      {R"({"properties":{}})", "schema must include top-level `type: \"object\"`"},
      {R"({"type":["object"]})", "schema top-level `type` must be exactly \"object\""},
      {R"({"type":"array"})", "schema top-level `type` must be exactly \"object\""},
      {R"({"type":"object","required":"a"})", "schema must be valid JSON Schema draft 2020-12: "},
  };
  for (const Row& row : rows) {
    auto built = build_exec_capture_tool(boost::json::parse(row.schema));
    if (!row.error_tail) {
      EXPECT_TRUE(built) << row.schema;
      continue;
    }
    ASSERT_FALSE(built) << row.schema;
    EXPECT_TRUE(built.error().starts_with(prefix + *row.error_tail)) << built.error();
  }
}

rt::Task<core::ToolOutput> call(std::shared_ptr<ExecCaptureOutput> tool, boost::json::value input) {
  core::ToolContext context("/tmp", {}, nullptr, "s", "a");
  co_return co_await tool->execute(std::move(input), context);
}

TEST(ExecCaptureTest, KeepsTheLatestCall) {
  auto tool = build_default_exec_capture_tool();
  EXPECT_EQ(tool->captured(), std::nullopt);
  EXPECT_TRUE(tool->requires_exclusive_batch());
  rt::TestRuntime runtime;
  auto first = runtime.block_on(call(tool, boost::json::parse(R"({"output":"one"})")));
  EXPECT_FALSE(first.is_error);
  (void)runtime.block_on(call(tool, boost::json::parse(R"({"output":"two"})")));
  EXPECT_EQ(tool->captured(), boost::json::parse(R"({"output":"two"})"));
  auto definition = runtime.block_on(tool->definition());
  EXPECT_EQ(definition.name, "exec_structured_output");
  EXPECT_EQ(definition.input_schema, default_output_schema());
  ASSERT_EQ(definition.examples.size(), 1u);
  EXPECT_EQ(definition.examples[0].label, "default");
}

}  // namespace
}  // namespace ow::cli::exec
